#include "modelpreview/import/ModelFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "modelpreview/HugePages.h"

namespace bw::ModelFile {

using Error = ModelPreviewImportError;

Expected<UniqueFd, Error> open(const std::filesystem::path& file, std::int64_t maxFileSize) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return unexpected(Error::emptyModel);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return unexpected(Error::failed);
    // An empty file is outside the size rule as much as one too large: the service's copy refuses both alike.
    if (status.st_size < 1 || status.st_size > maxFileSize) return unexpected(Error::tooLarge);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return unexpected(Error::failed);
    return fd;
}

Expected<HugePageVector<std::uint8_t>, Error> read(int fd, std::int64_t maxFileSize) {
    HugePageVector<std::uint8_t> bytes;
    std::size_t stated = 0;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > 0 && status.st_size <= maxFileSize) {
        stated = static_cast<std::size_t>(status.st_size);
        bytes.reserve(stated);
    }
    // Chunks land in place while the stated size has room; past it (a file that grew, or the end) a small
    // probe reads on, so reaching the end costs no extra room.
    std::size_t filled = 0;
    std::uint8_t probe[4096];
    for (;;) {
        const std::size_t room = filled < stated ? stated - filled : 0;
        const std::size_t want = room > 0 ? std::min<std::size_t>(room, chunkSize) : sizeof probe;
        if (room > 0) bytes.resize(filled + want);
        std::uint8_t* into = room > 0 ? bytes.data() + filled : probe;
        const ssize_t n = ::pread(fd, into, want, static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return unexpected(Error::failed);
        if (n > maxFileSize - static_cast<std::int64_t>(filled)) return unexpected(Error::tooLarge);
        if (room > 0) {
            bytes.resize(filled + static_cast<std::size_t>(n));
        } else {
            bytes.insert(bytes.end(), probe, probe + n);
        }
        filled += static_cast<std::size_t>(n);
        if (n == 0) return bytes;
    }
}

}  // namespace bw::ModelFile
