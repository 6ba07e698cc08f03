/*
 * Copies an open model file into a new file of the service's own, in bounded chunks. copyModel()
 * first lets checkSource() turn away unsuitable files cheaply, then copyBytes() reads and writes
 * until the end of the file, counting the bytes itself instead of relying on the measured size.
 */
#include "modelpreview/service/ModelCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/UniqueFd.h"

namespace bw::ModelCopy {

Expected<std::int64_t, ModelPreviewImportError> checkSource(int fd, std::int64_t maxFileSize) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return unexpected(ModelPreviewImportError::failed);
    const std::int64_t size = status.st_size;
    // Outside 1 to maxFileSize bytes, as the importer's own size rule answers in process.
    if (size < 1 || size > maxFileSize) return unexpected(ModelPreviewImportError::tooLarge);
    return size;
}

namespace {

// write() may take only part of the bytes: if 300000 of 1048576 are written, the loop goes on with
// the other 748576. An interrupted call is repeated.
bool writeAll(int fd, const std::uint8_t* bytes, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

}  // namespace

std::optional<ModelPreviewImportError> copyBytes(int fd, const std::filesystem::path& destination,
                                                 std::int64_t maxFileSize, const std::function<bool()>& expired) {
    // O_EXCL fails if anything already has this name, so an existing file is not overwritten; mode
    // 0600 keeps other users out.
    UniqueFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) return ModelPreviewImportError::failed;
    std::vector<std::uint8_t> chunk(chunkSize);
    std::int64_t total = 0;
    for (;;) {
        if (expired && expired()) return ModelPreviewImportError::failed;
        // Positioned reads: from the start, whatever the sender's offset, and without moving it.
        ssize_t n = ::pread(fd, chunk.data(), chunk.size(), total);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ModelPreviewImportError::failed;
        if (n == 0) return std::nullopt;
        total += n;
        // Checked before the write, so the copy on disk does not grow past maxFileSize.
        if (total > maxFileSize) return ModelPreviewImportError::tooLarge;
        if (!writeAll(out.get(), chunk.data(), std::size_t(n))) return ModelPreviewImportError::failed;
    }
}

std::optional<ModelPreviewImportError> copyModel(int fd, const std::filesystem::path& destination,
                                                 std::int64_t maxFileSize, const std::function<bool()>& expired) {
    auto size = checkSource(fd, maxFileSize);
    if (!size) return size.error();
    return copyBytes(fd, destination, maxFileSize, expired);
}

}  // namespace bw::ModelCopy
