#include "modelpreview/import/ModelFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bw::ModelFile {

using Error = ModelPreviewImportError;

Expected<UniqueFd, Error> open(const std::filesystem::path& file, std::int64_t maxFileSize) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return unexpected(Error::emptyModel);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return unexpected(Error::failed);
    if (status.st_size < 1) return unexpected(Error::emptyModel);
    if (status.st_size > maxFileSize) return unexpected(Error::tooLarge);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(Error::failed);
    return fd;
}

Expected<std::vector<std::uint8_t>, Error> read(int fd, std::int64_t maxFileSize) {
    std::vector<std::uint8_t> bytes;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0 && status.st_size <= maxFileSize) {
        bytes.reserve(static_cast<std::size_t>(status.st_size));
    }
    std::vector<std::uint8_t> chunk(chunkSize);
    for (;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(bytes.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(Error::failed);
        if (n == 0) return bytes;
        if (n > maxFileSize - static_cast<std::int64_t>(bytes.size())) return unexpected(Error::tooLarge);
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
}

}  // namespace bw::ModelFile
