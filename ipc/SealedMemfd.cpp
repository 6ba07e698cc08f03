/*
 * Carries a block of bytes between processes in a memory file that is frozen once filled.
 * makeSealedMemfd fills and then seals; mapSealedMemfd checks the seals before anything else about
 * the file, since only then do the size and layout it reads stay true.
 */
#include "ipc/SealedMemfd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace bw::ipc {

namespace {
constexpr int requiredSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
}

UniqueFd makeSealedMemfd(const uint8_t* bytes, size_t size) {
    UniqueFd fd(::memfd_create("bw-ipc", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) return {};
    if (::ftruncate(fd.get(), off_t(size)) != 0) return {};
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd.get(), bytes + done, size - done, off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        done += size_t(n);
    }
    // Sealing comes last, as the write seal would refuse the pwrite calls above. F_SEAL_SEAL
    // closes the set of seals itself.
    if (::fcntl(fd.get(), F_ADD_SEALS, requiredSeals | F_SEAL_SEAL) != 0) return {};
    return fd;
}

Expected<Blob, MemfdError> mapSealedMemfd(int fd, uint64_t expectedSize, uint64_t maxSize) {
    if (expectedSize > maxSize) return unexpected(MemfdError::tooLarge);
    int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & requiredSeals) != requiredSeals) return unexpected(MemfdError::notSealed);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return unexpected(MemfdError::systemFailure);
    if (uint64_t(st.st_size) != expectedSize) return unexpected(MemfdError::sizeMismatch);
    // mmap refuses a length of zero, so an empty value gets an empty Blob.
    if (expectedSize == 0) return Blob();
    // Reading a hole through a shared mapping allocates a page: a sparse gigabyte would cost us
    // a gigabyte. The write seal keeps holes from being punched later.
    if (::lseek(fd, 0, SEEK_HOLE) != off_t(expectedSize)) return unexpected(MemfdError::sparse);
    void* base = ::mmap(nullptr, size_t(expectedSize), PROT_READ, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return unexpected(MemfdError::systemFailure);
    return Blob::adoptMapping(base, size_t(expectedSize));
}

}  // namespace bw::ipc
