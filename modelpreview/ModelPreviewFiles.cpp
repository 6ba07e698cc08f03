/*
 * Places a model's contents under a chosen name, by hard link or, when linking fails, by copy, and
 * returns the resulting path. preparedURL opens the temporary directory, the model-preview folder
 * and the key's folder one inside the other, then works relative to the last descriptor, so
 * renaming a parent folder meanwhile does not change where it writes. An entry already there is
 * kept when it matches the source and is removed first when it does not. Failures of system calls
 * come back as error codes taken from errno.
 */
#include "modelpreview/ModelPreviewFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/UniqueFd.h"
#include "modelpreview/ModelPreviewFormat.h"

namespace bw::ModelPreviewFiles {

namespace {

using Result = Expected<std::filesystem::path, std::error_code>;

// Reads errno at the moment of the call, so it has to come straight after the failed call. In a
// return statement it is evaluated before the local objects are destroyed.
std::error_code lastError() { return {errno, std::generic_category()}; }

using Fd = UniqueFd;

// A folder this user alone can use: created 0700, never followed through a symbolic link, and refused
// when someone else owns it.
Expected<Fd, std::error_code> openPrivateFolder(int parent, const std::string& name) {
    // EEXIST is accepted because the folder stays between calls; what the existing entry is gets
    // checked on the opened descriptor.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(lastError());
    Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return unexpected(lastError());
    struct stat st {};
    // Owner and mode are read from the open descriptor, not the name, so they describe the very
    // folder that is returned.
    if (::fstat(fd.get(), &st) != 0) return unexpected(lastError());
    if (st.st_uid != ::geteuid()) return unexpected(std::make_error_code(std::errc::permission_denied));
    // A folder made earlier may be open to others: 0755 & 077 is 055, so it is narrowed to 0700
    // rather than refused.
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return unexpected(lastError());
    return fd;
}

std::filesystem::path temporaryBase() {
    const char* env = std::getenv("TMPDIR");
    if (env && env[0] == '/') return env;
    return "/tmp";
}

std::string privateFolderName() { return "bw-" + std::to_string(::geteuid()); }

// Keys and stems name one ordinary entry of their folder: the rule has removed every slash, and these
// three would name the folder itself or its parent.
bool namesFolderItself(const std::string& name) { return name.empty() || name == "." || name == ".."; }

Expected<Fd, std::error_code> openTemporaryDirectory() {
    Fd base(::open(temporaryBase().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base.valid()) return unexpected(lastError());
    return openPrivateFolder(base.get(), privateFolderName());
}

struct FileState {
    bool present = false;
    struct stat st {};
};

// Any failure of fstatat counts as not present, not just a missing entry.
FileState statOf(int dirFd, const char* path, int flags) {
    FileState state;
    state.present = ::fstatat(dirFd, path, &state.st, flags) == 0;
    return state;
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A hard link is the source itself; a copy carries the source's modification time, so it is current
// while the source keeps both its size and that time. Size alone would keep a stale copy of a same-size
// edit.
bool stillMatches(const FileState& source, const FileState& target) {
    // With the source gone and the target present this is false, so preparedURL drops the old
    // entry and goes on to link or copy, where the error surfaces.
    if (!source.present || !target.present) return source.present == target.present;
    if (source.st.st_dev == target.st.st_dev && source.st.st_ino == target.st.st_ino) return true;
    return source.st.st_size == target.st.st_size && sameTime(source.st.st_mtim, target.st.st_mtim);
}

std::error_code copyFile(const std::string& sourcePath, int folder, const std::string& name) {
    Fd source(::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.valid()) return lastError();
    // O_EXCL fails on an entry that has appeared meanwhile instead of writing into it; such an
    // entry could be a hard link, and writing would then change the source.
    Fd target(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!target.valid()) return lastError();
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) break;
        std::error_code error;
        if (got < 0) error = lastError();
        // write may take fewer bytes than offered: with got = 1000 and put = 400, the next round
        // offers the remaining 600 from offset 400.
        for (ssize_t done = 0; !error && done < got;) {
            ssize_t put = ::write(target.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) error = lastError();
            else done += put;
        }
        if (error) {
            // A partial copy must not be taken for the model later.
            ::unlinkat(folder, name.c_str(), 0);
            return error;
        }
    }
    // The times are set after the last write, because a write would move the modification time
    // that stillMatches compares on the next call. A failure here is not reported: the contents
    // are complete, and a differing time only leads to a fresh link or copy.
    struct stat st {};
    if (::fstat(source.get(), &st) == 0) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(target.get(), times);
    }
    return {};
}

}  // namespace

std::string applyNameRule(std::string_view name) {
    // The length is spelled out because the literal holds a NUL, where a view built from the
    // pointer alone would end.
    static constexpr std::string_view replaced{"/\\:?%*|\"<>\0", 11};
    std::string out(name);
    for (char& c : out)
        if (replaced.find(c) != std::string_view::npos) c = '_';
    return out;
}

Expected<std::filesystem::path, std::error_code> temporaryDirectory() {
    auto fd = openTemporaryDirectory();
    if (!fd) return unexpected(fd.error());
    return temporaryBase() / privateFolderName();
}

Expected<std::filesystem::path, std::error_code> preparedURL(const std::string& sourcePath,
                                                             const std::optional<std::string>& fileName,
                                                             const std::string& fileExtension,
                                                             const std::string& key) {
    // The extension does not pass through applyNameRule, so it is checked here, before any folder
    // is made.
    if (fileExtension.find('/') != std::string::npos || fileExtension.find('\0') != std::string::npos)
        return unexpected(std::make_error_code(std::errc::invalid_argument));

    std::string keyName = applyNameRule(key);
    // The rule leaves an empty key, "." and ".." as they are, so they need a substitute name.
    if (namesFolderItself(keyName)) keyName = "_";
    auto temporary = openTemporaryDirectory();
    if (!temporary) return unexpected(temporary.error());
    auto previews = openPrivateFolder(temporary->get(), "model-preview");
    if (!previews) return unexpected(previews.error());
    auto folder = openPrivateFolder(previews->get(), keyName);
    if (!folder) return unexpected(folder.error());

    // The extension is cut before slashes are replaced: "a/b.obj" becomes "a/b" and then the stem
    // "a_b".
    std::string stem = applyNameRule(fileName ? ModelPreviewFormat::deletingPathExtension(*fileName) : "model");
    if (namesFolderItself(stem)) stem = "model";
    const std::string name = fileExtension.empty() ? stem : stem + "." + fileExtension;
    const std::filesystem::path target = temporaryBase() / privateFolderName() / "model-preview" / keyName / name;

    // A symbolic link at the target is examined itself, whereas the source is followed to its
    // file.
    FileState existing = statOf(folder->get(), name.c_str(), AT_SYMLINK_NOFOLLOW);
    if (existing.present) {
        if (stillMatches(statOf(AT_FDCWD, sourcePath.c_str(), 0), existing)) return target;
        ::unlinkat(folder->get(), name.c_str(), 0);
    }
    // AT_SYMLINK_FOLLOW links the file behind a symbolic link in the source path, not the link.
    // Any failure, such as a source on another file system, leads on to the copy.
    if (::linkat(AT_FDCWD, sourcePath.c_str(), folder->get(), name.c_str(), AT_SYMLINK_FOLLOW) == 0) return target;
    if (std::error_code error = copyFile(sourcePath, folder->get(), name)) return unexpected(error);
    return target;
}

}  // namespace bw::ModelPreviewFiles
