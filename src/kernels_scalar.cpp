#include "kernels.hpp"

namespace rvx::batch::kernels {

void permute_run_scalar(const FeistelPermutation& perm, std::size_t first, std::size_t count, std::size_t base,
                        std::size_t* out) noexcept {
    for (std::size_t k = 0; k < count; ++k) out[k] = base + perm.permute_unchecked(first + k);
}

}  // namespace rvx::batch::kernels
