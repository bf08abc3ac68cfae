// Epoch sampler: the two-level shuffle of one epoch at a time, every epoch's
// order derived from the base seed and the epoch number alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "detail.hpp"
#include "io_block_shuffle.hpp"
#include "keys.hpp"
#include "split_mix64.hpp"

namespace rvx {

class Sampler {
public:
    // std::invalid_argument when block_size is 0 or rounds exceeds
    // FeistelPermutation::max_rounds.
    explicit Sampler(std::size_t dataset_size, std::size_t block_size = 1024, std::uint64_t seed = 42,
                     std::size_t rounds = default_rounds)
        : seed_(seed),
          dataset_size_(dataset_size),
          block_size_(block_size),
          rounds_(rounds),
          block_shuffle_(epoch_shuffle(0)) {}

    // The new shuffle is built before anything is assigned, so a failure leaves
    // the sampler in its previous epoch.
    void set_epoch(std::size_t epoch) {
        block_shuffle_ = epoch_shuffle(epoch);
        epoch_ = epoch;
    }

    [[nodiscard]] std::size_t size() const noexcept { return dataset_size_; }
    [[nodiscard]] std::size_t block_size() const noexcept { return block_size_; }
    [[nodiscard]] std::size_t num_blocks() const noexcept { return block_shuffle_.num_blocks(); }
    [[nodiscard]] std::size_t epoch() const noexcept { return epoch_; }
    [[nodiscard]] std::uint64_t seed() const noexcept { return seed_; }
    [[nodiscard]] std::size_t rounds() const noexcept { return rounds_; }

    [[nodiscard]] std::size_t operator[](std::size_t position) const { return block_shuffle_.permute(position); }

    [[nodiscard]] std::size_t get_block_to_load(std::size_t position) const {
        return block_shuffle_.get_block_to_load(position);
    }

    [[nodiscard]] std::vector<std::size_t> get_intra_block_order(std::size_t block_id) const {
        return block_shuffle_.get_intra_block_order(block_id);
    }

    // The current epoch's two-level order, which operator[] evaluates.
    [[nodiscard]] const IOBlockShuffle& block_shuffle() const noexcept { return block_shuffle_; }

private:

    [[nodiscard]] IOBlockShuffle epoch_shuffle(std::size_t epoch) const {
        return IOBlockShuffle(dataset_size_, block_size_, keys::sampler_epoch(seed_, epoch), rounds_);
    }

    std::uint64_t seed_;
    std::size_t dataset_size_;
    std::size_t block_size_;
    std::size_t rounds_;
    std::size_t epoch_ = 0;
    IOBlockShuffle block_shuffle_;  // the current epoch's, seeded with hash(seed, epoch)
};

}  // namespace rvx
