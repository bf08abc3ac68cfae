// Batch evaluation of IOBlockShuffle::permute over a run of positions, with
// SIMD variants chosen at run time and large requests split across cores.
// Every variant writes exactly what permute() gives, position by position.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rvx/io_block_shuffle.hpp>
#include <rvx/window_shuffle.hpp>

namespace rvx::batch {

enum class Isa { scalar, avx2, avx512 };

// The CPU extensions the kernels are compiled for.
enum class Feature : unsigned { avx2, avx512f, avx512dq, avx512vl, bmi2, popcnt };
inline constexpr Feature all_features[] = {Feature::avx2,     Feature::avx512f, Feature::avx512dq,
                                           Feature::avx512vl, Feature::bmi2,    Feature::popcnt};

// A set of features: what a CPU offers, or what a variant needs.
class Features {
public:
    constexpr Features() noexcept = default;

    [[nodiscard]] static constexpr Features all() noexcept {
        Features set;
        for (const Feature f : all_features) set = set.with(f);
        return set;
    }
    [[nodiscard]] constexpr Features with(Feature f) const noexcept { return Features(bits_ | bit(f)); }
    [[nodiscard]] constexpr Features without(Feature f) const noexcept { return Features(bits_ & ~bit(f)); }
    [[nodiscard]] constexpr bool has(Feature f) const noexcept { return (bits_ & bit(f)) != 0; }
    [[nodiscard]] constexpr bool contains(Features other) const noexcept { return (other.bits_ & ~bits_) == 0; }
    constexpr bool operator==(const Features&) const noexcept = default;

private:
    constexpr explicit Features(std::uint32_t bits) noexcept : bits_(bits) {}
    static constexpr std::uint32_t bit(Feature f) noexcept { return std::uint32_t{1} << static_cast<unsigned>(f); }

    std::uint32_t bits_ = 0;
};

// The features of this CPU (and operating system), read once.
[[nodiscard]] Features cpu_features() noexcept;
// Every feature the variant's kernels are compiled for.
[[nodiscard]] Features required_features(Isa isa) noexcept;
// Whether the variant is built and can run with `available`.
[[nodiscard]] bool supported(Isa isa, Features available) noexcept;
[[nodiscard]] bool supported(Isa isa) noexcept;
// The widest variant that can run with `available`, or on this CPU.
[[nodiscard]] Isa best_isa(Features available) noexcept;
[[nodiscard]] Isa best_isa() noexcept;
[[nodiscard]] const char* name(Isa isa) noexcept;

// Asked by the calling thread between chunks of work, whatever the thread
// count; when it answers true, the fill stops early. Chunks are short (a few
// milliseconds at most), so an answer takes effect promptly.
struct StopCheck {
    bool (*stop_requested)(void* context) = nullptr;
    void* context = nullptr;
};

// Writes shuffle.permute(start + k) to out[k] for k < count, with the best
// variant and as many threads as the request is worth and the process may
// run at once. Requires start + count <= shuffle.dataset_size(). Returns
// false when `check` stopped it, leaving out[] partly written; every thread
// it started has ended by then.
bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
          StopCheck check = {});

// The same with the variant and the thread count fixed (threads 0 counts as 1;
// a variant this CPU lacks falls back to scalar).
bool fill(const IOBlockShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads, StopCheck check = {});

// The same for a windowed order: out[k] = shuffle.permute(start + k).
bool fill(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
          StopCheck check = {});
bool fill(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out, Isa isa,
          unsigned threads, StopCheck check = {});

// Where the sample at each position lies in its window's blocks: out[k] is
// slot * block_size + offset for the sample at offset `offset` of the block
// in slot `slot` of its window (WindowShuffle::window_block), that is, its
// offset in its block for a window of one block.
bool fill_window_offsets(const WindowShuffle& shuffle, std::size_t start, std::size_t count, std::size_t* out,
                         StopCheck check = {});

}  // namespace rvx::batch
