// Which variant of the batch kernels runs: the CPU features a variant needs,
// those this CPU has, and the widest variant that can run with them. The
// lists of variants and features live in isa_table.hpp.
#pragma once

#include <cstdint>

#include "isa_table.hpp"

namespace rvx::batch {

#define RVX_ENUMERATOR(isa, Kernels, target) isa,
enum class Isa { scalar, RVX_SIMD_ISAS(RVX_ENUMERATOR) };
#undef RVX_ENUMERATOR

// Every variant, narrowest first.
#define RVX_ENUMERATOR(isa, Kernels, target) Isa::isa,
inline constexpr Isa all_isas[] = {Isa::scalar, RVX_SIMD_ISAS(RVX_ENUMERATOR)};
#undef RVX_ENUMERATOR

// The CPU extensions the kernels are compiled for.
#define RVX_ENUMERATOR(feature) feature,
enum class Feature : unsigned { RVX_CPU_FEATURES(RVX_ENUMERATOR) };
#undef RVX_ENUMERATOR

#define RVX_ENUMERATOR(feature) Feature::feature,
inline constexpr Feature all_features[] = {RVX_CPU_FEATURES(RVX_ENUMERATOR)};
#undef RVX_ENUMERATOR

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

}  // namespace rvx::batch
