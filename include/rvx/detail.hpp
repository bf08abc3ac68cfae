// Helpers shared by the core headers; not part of the public interface.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace rvx::detail {

// Kept out of line so the hot paths only carry a compare and a cold call.
[[noreturn, gnu::cold, gnu::noinline]] inline void throw_out_of_range(const char* what, std::size_t value,
                                                                 const char* domain, std::size_t size) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(value) + " is out of range for " +
                            domain + " " + std::to_string(size));
}

}  // namespace rvx::detail
