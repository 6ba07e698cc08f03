/*
 * Turns "file:" URLs into paths and back, and opens and reads files confined to one folder. The
 * URL functions work on text alone: a path from parseFileURL() may point anywhere until
 * openInside() has checked it. openInside() hands over a descriptor, and readRange() and readAll()
 * work on that descriptor, so they read the file that was checked even if its name has since been
 * given to another. Failures come back as an empty result.
 */
#include "modelpreview/import/TextureFiles.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace bw::TextureFiles {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "a%20b" becomes "a b"; a '+' stays a '+'. "%00" yields a NUL inside the string, so a caller that
// passes the result on as a C string has to look for one.
std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The second digit sits at i + 2, so "a%4" is refused here instead of being read past its
        // end.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// True when relative is a plain downward path: not empty, not absolute, no leading "..".
bool staysBelow(const std::filesystem::path& relative) {
    if (relative.empty() || relative.is_absolute()) return false;
    auto first = relative.begin();
    // lexically_relative() of normalized paths puts every ".." it needs at the front, so looking
    // at the first component is enough.
    return first != relative.end() && *first != "..";
}

int openBeneath(int directory, const std::filesystem::path& relative) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // The kernel enforces this at each step of the lookup, links included, so no check of the text
    // can go stale before the open.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long fd = ::syscall(SYS_openat2, directory, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // openat2 gives EAGAIN when a rename or mount during the lookup kept it from being sure
        // that a ".." stayed inside; the lookup is simply repeated.
        if (errno == EINTR || errno == EAGAIN) continue;
        if (errno != ENOSYS) return -1;
        break;
    }
    // Kernels before 5.6: resolve every link ourselves and check where the path ends.
    char resolvedFolder[PATH_MAX];
    char resolvedFile[PATH_MAX];
    const std::string folderLink = "/proc/self/fd/" + std::to_string(directory);
    // readlink() writes no terminator, hence the byte held back for it.
    const ssize_t length = ::readlink(folderLink.c_str(), resolvedFolder, sizeof resolvedFolder - 1);
    if (length <= 0) return -1;
    resolvedFolder[length] = 0;
    const std::filesystem::path joined = std::filesystem::path(resolvedFolder) / relative;
    if (::realpath(joined.c_str(), resolvedFile) == nullptr) return -1;
    // Compared by components: below "/m", "/m/tex/a.png" gives "tex/a.png", while "/models/a.png"
    // gives "../models/a.png" and is refused.
    const auto inside = std::filesystem::path(resolvedFile).lexically_relative(resolvedFolder);
    if (!staysBelow(inside)) return -1;
    return ::open(resolvedFile, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
}

}  // namespace

// Lowercases the name, so callers can compare it directly. A drive letter passes as a scheme too:
// "C:\tex.png" gives "c".
std::optional<std::string> scheme(std::string_view text) {
    if (text.empty() || !isAlpha(text[0])) return std::nullopt;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            std::string name(text.substr(0, i));
            for (char& ch : name) {
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            }
            return name;
        }
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    return std::nullopt;
}

std::optional<FileURL> parseFileURL(std::string_view text) {
    if (scheme(text) != "file") return std::nullopt;
    std::string_view rest = text.substr(5);
    // The fragment goes first, because a '?' after the '#' belongs to the fragment and starts no
    // query.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        const auto slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost") return std::nullopt;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    FileURL url;
    auto path = percentDecoded(rest);
    // A NUL would end the name early once it is used as a C string, so that another file than the
    // one named would be opened.
    if (!path || path->empty() || path->find('\0') != std::string::npos) return std::nullopt;
    url.path = std::move(*path);
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (item.empty()) continue;
        const auto equals = item.find('=');
        // Names and values are decoded only after splitting, so "x=a%26b" is one item with the
        // value "a&b". An item without '=' gets an empty value.
        auto name = percentDecoded(item.substr(0, equals));
        auto value = percentDecoded(equals == std::string_view::npos ? std::string_view() : item.substr(equals + 1));
        if (!name || !value) return std::nullopt;
        url.queryItems.emplace_back(std::move(*name), std::move(*value));
    }
    return url;
}

std::string fileURLString(const std::filesystem::path& absolutePath) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "file://";
    // Unsigned, so that bytes from 0x80 up index hex correctly: the two UTF-8 bytes C3 A9 become
    // "%C3%A9".
    for (unsigned char c : absolutePath.string()) {
        const bool plain = isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '/' || c == '-' ||
                           c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

UniqueFd openInside(const std::filesystem::path& folder, const std::filesystem::path& path) {
    auto refuse = [](int error) {
        errno = error;
        return UniqueFd();
    };
    if (folder.empty() || path.empty()) return refuse(ENOENT);
    UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return {};
    std::filesystem::path relative = path;
    // A relative path goes on unchecked, since openBeneath() does the confining; an absolute one
    // must first be rewritten relative to the folder.
    if (path.is_absolute()) {
        // An absolute name counts only when it names something under the folder, as given or resolved.
        relative = path.lexically_normal().lexically_relative(std::filesystem::absolute(folder).lexically_normal());
        // With a folder "/link" that points to "/data/m", the path "/data/m/a.png" first gives
        // "../data/m/a.png"; against the resolved folder it gives "a.png".
        if (!staysBelow(relative)) {
            char resolved[PATH_MAX];
            if (::realpath(folder.c_str(), resolved) == nullptr) return {};
            relative = path.lexically_normal().lexically_relative(resolved);
        }
        if (!staysBelow(relative)) return refuse(EXDEV);
    }
    UniqueFd file(openBeneath(directory.get(), relative));
    if (!file) return {};
    struct stat status {};
    // Asked of the open descriptor, not of the path, so the answer holds for the very file that
    // will be read.
    if (::fstat(file.get(), &status) != 0) return {};
    if (!S_ISREG(status.st_mode)) return refuse(S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    // Opened without blocking (a FIFO would hang the open); reads are plain blocking reads.
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

std::optional<std::vector<std::uint8_t>> readRange(int fd, std::uint64_t offset, std::int64_t size) {
    // The bound on offset keeps it from turning negative as an off_t. A size of 0 gives an empty
    // vector without any read.
    if (size < 0 || offset > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // pread() may return fewer bytes than asked, hence the loop, and it leaves the
        // descriptor's own position alone. 0 means the file ended too early.
        const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

std::optional<std::vector<std::uint8_t>> readAll(int fd, std::int64_t maxBytes) {
    struct stat status {};
    // The limit is tested before readRange() allocates a buffer of the file's size.
    if (::fstat(fd, &status) != 0 || status.st_size < 0 || status.st_size > maxBytes) return std::nullopt;
    auto bytes = readRange(fd, 0, status.st_size);
    if (!bytes) return std::nullopt;
    // A file that grew since fstat: refuse rather than read a different file than measured.
    std::uint8_t extra;
    if (::pread(fd, &extra, 1, status.st_size) > 0) return std::nullopt;
    return bytes;
}

}  // namespace bw::TextureFiles
