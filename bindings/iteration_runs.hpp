// Iteration over a block shuffle or a sampler, a run of positions at a time.
//
// The sequence iterator asks for positions 0, 1, 2, ... one call each, and a
// lookup on its own is a chain of dependent hashes, several times the cost of
// the call. So the iteration slot computes the next run of positions with
// the batch kernels (the same values, position by position, as the lookup:
// every path is bit-identical) and serves the following calls from it.
//
// A few runs are kept for the whole process, each keyed by what fixes the
// order (the shuffle's size, block size, seed and rounds), not by the
// object: a new epoch or another object with another order never reads
// one, and one with the same order may. The GIL, which every call holds,
// serialises their use.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include <rvx/io_block_shuffle.hpp>
#include <rvx/sampler.hpp>

#include "../src/batch.hpp"

namespace rvx::bindings {

// The block shuffle a class's lookup evaluates, for the classes whose
// iteration is served by runs; none for the others.
inline const IOBlockShuffle* runs_of(const IOBlockShuffle& shuffle) noexcept { return &shuffle; }
inline const IOBlockShuffle* runs_of(const Sampler& sampler) noexcept {
    return &sampler.block_shuffle();
}
template <class T>
const IOBlockShuffle* runs_of(const T&) noexcept {
    return nullptr;
}

class IterationRuns {
public:
    // The value at `position` of `shuffle`'s sequence from a run; none when
    // no run holds it or continues to it (the caller then looks it up), and
    // past the end.
    std::optional<std::size_t> at(const IOBlockShuffle& shuffle, std::size_t position) noexcept {
        if (position >= shuffle.dataset_size()) return std::nullopt;
        const Key key{shuffle.dataset_size(), shuffle.block_size(), shuffle.seed(), shuffle.rounds()};
        Run* run = nullptr;
        for (Run& held : runs_) {
            if (held.key == key) run = &held;
        }
        if (run != nullptr && position - run->start < run->count) return run->values[position - run->start];
        if (run == nullptr) {
            run = &runs_[next_];  // the oldest
            next_ = (next_ + 1) % std::size(runs_);
            run->key = key;
        } else if (position == run->start + run->count) {
            // An iteration going on: runs double, from a short first one.
            const std::size_t length = run->count == 0 ? first_length : std::min(2 * run->count, max_length);
            run->start = position;
            run->count = std::min(length, shuffle.dataset_size() - position);
            // One thread: a run is far too short to share.
            batch::fill(shuffle, position, run->count, run->values, batch::best_isa(), 1);
            return run->values[0];
        }
        // A first lookup, or a jump: the lookup serves it, and a run starts
        // if the next call asks for the next position.
        run->start = position + 1;
        run->count = 0;
        return std::nullopt;
    }

private:
    // A run starts only when a second position follows the first, starts
    // short and doubles while the iteration goes on, so that lookups in any
    // other pattern (several iterations in turn, more than there are runs)
    // cost one lookup each, as without runs.
    static constexpr std::size_t first_length = 16;
    static constexpr std::size_t max_length = 256;

    struct Key {
        std::size_t dataset_size = 0;
        std::size_t block_size = 0;
        std::uint64_t seed = 0;
        std::size_t rounds = 0;
        bool operator==(const Key&) const noexcept = default;
    };

    struct Run {
        Key key;
        std::size_t start = 0;
        std::size_t count = 0;
        std::size_t values[max_length];
    };

    // A few iterations in turn (zip over samplers) each keep their own.
    Run runs_[4];
    std::size_t next_ = 0;
};

}  // namespace rvx::bindings
