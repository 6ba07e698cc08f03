// Random bytes from the kernel's generator. Fails closed: a caller gets every byte it asked for or
// an error, never a buffer that is partly unfilled.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

#include "platform/Expected.h"

namespace bw {

enum class RandomError {
    unavailable,  // the kernel refused; the error number is kept
};

struct RandomFailure {
    RandomError kind = RandomError::unavailable;
    int errorNumber = 0;
    bool operator==(const RandomFailure&) const = default;
};

// Fills `size` bytes at `buffer`. On failure the buffer is zeroed, so stale or partial bytes never
// pass for random ones.
[[nodiscard]] bool secureRandomFill(void* buffer, std::size_t size, int* errorNumber = nullptr);

Expected<std::vector<std::uint8_t>, RandomFailure> secureRandomBytes(std::size_t size);

namespace detail {
// The same loop over an injectable source with getrandom(2)'s contract, for tests.
using RandomSource = ssize_t (*)(void* buffer, std::size_t size, unsigned flags);
bool fillRandom(RandomSource source, void* buffer, std::size_t size, int* errorNumber);
}  // namespace detail

}  // namespace bw
