/*
 * Fills a buffer with random bytes from the kernel, asking again for the remainder whenever a read
 * comes back short. The result is all or nothing: on failure the whole buffer is zeroed and the
 * error number is passed up, which `secureRandomBytes` wraps in a `RandomFailure`.
 */
#include "platform/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace bw {
namespace detail {

bool fillRandom(RandomSource source, void* buffer, std::size_t size, int* errorNumber) {
    auto* bytes = static_cast<unsigned char*>(buffer);
    std::size_t filled = 0;
    // Zero-length reads would loop forever; treat them as a failure too.
    int zeroReads = 0;
    while (filled < size) {
        ssize_t got = source(bytes + filled, size - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        int error = got < 0 ? errno : EIO;
        // Zero reads are counted over the whole fill, not in a row; the third one fails with
        // `EIO`. Interrupted reads are retried without limit.
        if (got == 0 && ++zeroReads < 3) continue;
        std::memset(buffer, 0, size);
        if (errorNumber) *errorNumber = error;
        return false;
    }
    return true;
}

}  // namespace detail

bool secureRandomFill(void* buffer, std::size_t size, int* errorNumber) {
    return detail::fillRandom(&getrandom, buffer, size, errorNumber);
}

Expected<std::vector<std::uint8_t>, RandomFailure> secureRandomBytes(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    int error = 0;
    if (!secureRandomFill(bytes.data(), bytes.size(), &error)) {
        return unexpected(RandomFailure{RandomError::unavailable, error});
    }
    return bytes;
}

}  // namespace bw
