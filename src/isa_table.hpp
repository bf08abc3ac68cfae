// The instruction sets the kernels come in and the CPU features they need:
// the one list of each. The Isa and Feature enums, the features read from
// the CPU, every variant's dispatch check and the target attributes its
// kernels are compiled with all derive from these two lists.
#pragma once

// Every CPU feature a kernel may be compiled for. Each name is at once the
// enumerator of Feature, the feature's name in a target attribute and the
// name __builtin_cpu_supports checks: GCC and Clang spell these extensions
// alike in both places.
#define RVX_CPU_FEATURES(X) X(avx2) X(avx512f) X(avx512dq) X(avx512vl) X(bmi2) X(popcnt)

// The SIMD variants, narrowest first (dispatch takes the last one the CPU
// can run): the enumerator of Isa (also the variant's name), the struct of
// its kernels (defined in src/kernels_<isa>.cpp, with the interface every
// variant shares, see kernels.hpp) and the target attribute those kernels
// are compiled with. A variant's dispatch check asks for exactly the
// features its target names; a name the feature list lacks stops the build.
// (AVX-512F implies AVX2 to the compiler, so AVX2 is listed for that variant
// too.) The scalar variant, which needs nothing, comes before all of these.
#define RVX_AVX2_TARGET "avx2"
#define RVX_AVX512_TARGET "avx2,avx512f,avx512dq,avx512vl,bmi2,popcnt"
#define RVX_SIMD_ISAS(X)              \
    X(avx2, Avx2, RVX_AVX2_TARGET) \
    X(avx512, Avx512, RVX_AVX512_TARGET)

// The SIMD variants are x86 code, built with GCC's or Clang's target
// attributes; elsewhere only the scalar one is built.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RVX_HAVE_X86_KERNELS 1
#endif
