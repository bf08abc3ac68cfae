// Dispatch asks for every CPU feature a variant's kernels are compiled for,
// so a machine (or a virtual machine) that hides one of them gets a narrower
// variant instead of an illegal instruction.
#include <gtest/gtest.h>

#include "batch.hpp"

namespace {

using rvx::batch::Feature;
using rvx::batch::Features;
using rvx::batch::Isa;

TEST(Dispatch, EachVariantIsRefusedWhenAnyOfItsFeaturesIsMissing) {
    for (const Isa isa : rvx::batch::all_isas) {
        if (isa == Isa::scalar) continue;
        const Features needed = rvx::batch::required_features(isa);
        if (!rvx::batch::supported(isa, Features::all())) GTEST_SKIP() << "no x86 kernels in this build";
        EXPECT_TRUE(rvx::batch::supported(isa, needed)) << rvx::batch::name(isa);
        for (const Feature f : rvx::batch::all_features) {
            const bool refused = !rvx::batch::supported(isa, Features::all().without(f));
            EXPECT_EQ(refused, needed.has(f)) << rvx::batch::name(isa) << " without feature " << static_cast<int>(f);
        }
    }
}

TEST(Dispatch, TheAvx512KernelsNeedBmi2AndPopcntToo) {
    if (!rvx::batch::supported(Isa::avx512, Features::all())) GTEST_SKIP() << "no x86 kernels in this build";
    const Features needed = rvx::batch::required_features(Isa::avx512);
    for (const Feature f : {Feature::avx512f, Feature::avx512dq, Feature::avx512vl, Feature::bmi2, Feature::popcnt}) {
        EXPECT_TRUE(needed.has(f)) << static_cast<int>(f);
    }
    // AVX-512 without BMI2 (as some virtual machines report it) falls back to AVX2.
    EXPECT_EQ(rvx::batch::best_isa(Features::all().without(Feature::bmi2)), Isa::avx2);
    EXPECT_EQ(rvx::batch::best_isa(Features::all().without(Feature::avx2)), Isa::scalar);
    EXPECT_EQ(rvx::batch::best_isa(Features()), Isa::scalar);
    EXPECT_EQ(rvx::batch::best_isa(Features::all()), Isa::avx512);
}

TEST(Dispatch, ThisCpuGetsItsWidestSupportedVariant) {
    EXPECT_TRUE(rvx::batch::supported(Isa::scalar, Features()));
    EXPECT_TRUE(rvx::batch::supported(rvx::batch::best_isa()));
    EXPECT_EQ(rvx::batch::best_isa(), rvx::batch::best_isa(rvx::batch::cpu_features()));
}

}  // namespace
