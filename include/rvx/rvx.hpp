// Umbrella header: the whole core, header-only and free of Python.
#pragma once

#include "split_mix64.hpp"
#include "keys.hpp"
#include "feistel_permutation.hpp"
#include "simple_shuffle.hpp"
#include "io_block_shuffle.hpp"
#include "sampler.hpp"
#include "window_shuffle.hpp"
#include "epoch_key.hpp"
