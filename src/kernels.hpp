// Per-block kernels behind rvx::batch: each writes
// out[k] = base + perm.permute(first + k) for k < count, where perm has a
// domain of at least two items, at most FeistelPermutation::cached_rounds
// rounds, and first + count <= perm.size().
#pragma once

#include <cstddef>

#include <rvx/feistel_permutation.hpp>

namespace rvx::batch::kernels {

void permute_run_scalar(const FeistelPermutation& perm, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept;

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RVX_HAVE_X86_KERNELS 1
void permute_run_avx2(const FeistelPermutation& perm, std::size_t first, std::size_t count, std::size_t base,
                      std::size_t* out) noexcept;
void permute_run_avx512(const FeistelPermutation& perm, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept;
#endif

}  // namespace rvx::batch::kernels
