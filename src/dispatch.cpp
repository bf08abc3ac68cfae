// Dispatch: the features of this CPU, those each variant needs, and the
// kernels of the variant chosen. Everything here derives from the lists of
// isa_table.hpp.
#include "dispatch.hpp"

#include <cstddef>
#include <iterator>
#include <string_view>

#include "kernels.hpp"

namespace rvx::batch {
namespace {

#define RVX_NAME(feature) #feature,
constexpr std::string_view feature_names[] = {RVX_CPU_FEATURES(RVX_NAME)};
#undef RVX_NAME

constexpr Feature feature_named(std::string_view name) {
    for (std::size_t i = 0; i < std::size(feature_names); ++i) {
        if (feature_names[i] == name) return all_features[i];
    }
    // Reached only for a name the list does not know: in a constant
    // expression that stops the build.
    throw "a kernel target names a CPU feature that dispatch does not check";
}

// The features of a target attribute's comma-separated list.
constexpr Features parse_target(std::string_view list) {
    Features features;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        features = features.with(feature_named(list.substr(0, comma)));
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return features;
}

// Indexed by Isa: what each variant's kernels are compiled for, and its name.
#define RVX_FEATURES(isa, Variant, target) parse_target(target),
constexpr Features isa_features[] = {Features(), RVX_SIMD_ISAS(RVX_FEATURES)};
#undef RVX_FEATURES

#define RVX_NAME(isa, Variant, target) #isa,
constexpr const char* isa_names[] = {"scalar", RVX_SIMD_ISAS(RVX_NAME)};
#undef RVX_NAME

static_assert(std::size(isa_features) == std::size(all_isas) && std::size(isa_names) == std::size(all_isas));

constexpr std::size_t index(Isa isa) noexcept { return static_cast<std::size_t>(isa); }

#ifdef RVX_HAVE_X86_KERNELS
Features read_cpu_features() noexcept {
    // __builtin_cpu_supports reports AVX and AVX-512 only where the operating
    // system also saves their registers.
    __builtin_cpu_init();
    Features f;
#define RVX_READ(feature) \
    if (__builtin_cpu_supports(#feature)) f = f.with(Feature::feature);
    RVX_CPU_FEATURES(RVX_READ)
#undef RVX_READ
    return f;
}
#else
Features read_cpu_features() noexcept { return {}; }
#endif

template <class Variant>
Kernels kernels_of() noexcept {
    Kernels kernels{};
#define RVX_KERNEL_SET(name, ...) kernels.name = Variant::name;
    RVX_KERNEL_MEMBERS(RVX_KERNEL_SET, RVX_KERNEL_SET)
#undef RVX_KERNEL_SET
    return kernels;
}

}  // namespace

Kernels kernels_for(Isa isa) noexcept {
    switch (isa) {
#ifdef RVX_HAVE_X86_KERNELS
#define RVX_CASE(isa, Variant, target) \
    case Isa::isa: return kernels_of<kernels::Variant>();
        RVX_SIMD_ISAS(RVX_CASE)
#undef RVX_CASE
#endif
        default: return kernels_of<kernels::Scalar>();
    }
}

Features cpu_features() noexcept {
    static const Features features = read_cpu_features();
    return features;
}

Features required_features(Isa isa) noexcept {
    return index(isa) < std::size(isa_features) ? isa_features[index(isa)] : Features();
}

bool supported(Isa isa, Features available) noexcept {
#ifndef RVX_HAVE_X86_KERNELS
    if (isa != Isa::scalar) return false;  // not built
#endif
    return available.contains(required_features(isa));
}

bool supported(Isa isa) noexcept { return supported(isa, cpu_features()); }

Isa best_isa(Features available) noexcept {
    for (std::size_t i = std::size(all_isas); i-- > 1;) {
        if (supported(all_isas[i], available)) return all_isas[i];
    }
    return Isa::scalar;
}

Isa best_isa() noexcept {
    static const Isa best = best_isa(cpu_features());
    return best;
}

const char* name(Isa isa) noexcept {
    return index(isa) < std::size(isa_names) ? isa_names[index(isa)] : isa_names[0];
}

}  // namespace rvx::batch
