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

// Where a position of a block shuffle falls: the block position it is read
// at and the item offset inside that block.
struct Location {
    std::size_t block_position;
    std::size_t offset;
};

// Marks a round count already checked against the limit, so that networks
// built per block or per epoch skip the check.
struct CheckedRounds {
    std::size_t value;
};

}  // namespace rvx::detail
