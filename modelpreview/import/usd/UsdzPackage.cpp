/*
 * Reads a zip archive's directory from bytes in memory and returns the name and byte range of each
 * entry, without copying entry data. readPackage() works from the end of the archive: it finds the
 * end record, reads the central directory into records, compares each with its local header, then
 * orders the entries by position and checks that the first is a layer. Package::resolve() later
 * joins an asset path to the root layer's folder through pathInside() and looks the result up with
 * find(). rootLayer() needs at least one entry, which is why an archive without entries is
 * refused.
 */
#include "modelpreview/import/usd/UsdzPackage.h"

#include <algorithm>
#include <set>

#include "platform/ByteReader.h"

namespace bw::Usd {

namespace {

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t centralSignature = 0x02014b50;
constexpr std::uint32_t localSignature = 0x04034b50;
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t maxCommentSize = 65535;
constexpr std::uint64_t alignment = 64;

Unexpected<std::string> refuse(std::string reason) { return unexpected("usdz: " + std::move(reason)); }

// Changes only the ASCII letters A to Z, whatever the locale; other bytes pass through unchanged.
std::string lowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// A dot counts only after the last slash: "tex/Wood.PNG" gives "png", while "a.b/wood" gives an
// empty string.
std::string extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    const auto slash = name.rfind('/');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return lowercased(name.substr(dot + 1));
}

bool safeName(std::string_view name) {
    if (name.empty() || name.front() == '/') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The <= lets an empty last segment be looked at too; start then becomes size + 1 and ends the
    // loop. Whole segments are compared, so "a/../b" is refused and "a..b" is not.
    while (start <= name.size()) {
        auto end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

struct CentralRecord {
    std::uint16_t flags, method;
    std::uint32_t compressedSize, size, localOffset;
    std::string name;
};

}  // namespace

std::optional<std::string> pathInside(std::string_view folder, std::string_view assetPath) {
    if (assetPath.empty() || assetPath.front() == '/') return std::nullopt;
    // The length 4 is spelled out because the set ends in a NUL, which a view built from a plain C
    // string would leave out.
    if (assetPath.find_first_of(std::string_view("\\[]\0", 4)) != std::string_view::npos) return std::nullopt;
    if (assetPath.find(':') != std::string_view::npos) return std::nullopt;  // a URL or a drive
    std::vector<std::string_view> segments;
    // Appends to the shared segment list, so splitting folder and then assetPath already yields
    // the joined path. A ".." is refused even where the result would stay inside, as in
    // "a/../b.png".
    const auto split = [&](std::string_view text) {
        std::size_t start = 0;
        while (start <= text.size()) {
            auto end = text.find('/', start);
            if (end == std::string_view::npos) end = text.size();
            const auto segment = text.substr(start, end - start);
            if (segment == "..") return false;
            if (!segment.empty() && segment != ".") segments.push_back(segment);
            start = end + 1;
        }
        return true;
    };
    if (!split(folder) || !split(assetPath) || segments.empty()) return std::nullopt;
    std::string joined;
    for (const auto segment : segments) {
        if (!joined.empty()) joined += '/';
        joined += segment;
    }
    return joined;
}

const PackageEntry* Package::find(std::string_view name) const {
    // The comparison is exact, case included. The pointer returned points into entries and holds
    // only while that vector is unchanged.
    for (const auto& entry : entries) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

// With the root layer "scene/main.usda", the folder is "scene" and "./tex/a.png" resolves to
// "scene/tex/a.png". A root layer at the top level gives an empty folder.
const PackageEntry* Package::resolve(std::string_view assetPath) const {
    const std::string_view root = rootLayer().name;
    const auto slash = root.rfind('/');
    const auto folder = slash == std::string_view::npos ? std::string_view() : root.substr(0, slash);
    const auto path = pathInside(folder, assetPath);
    return path ? find(*path) : nullptr;
}

Expected<Package, std::string> readPackage(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < endRecordSize) return refuse("too short for a zip archive");
    // The end record is the last 22 bytes plus a comment that reaches exactly to the end of the file.
    std::optional<std::size_t> endAt;
    // The comment length is a 16-bit field, which bounds the search: in an archive of 100000 bytes
    // it goes no lower than 100000 - 22 - 65535 = 34443.
    const std::size_t lowest = bytes.size() > endRecordSize + maxCommentSize ? bytes.size() - endRecordSize - maxCommentSize : 0;
    // Starts one past the last possible place, since at-- lowers the index after the comparison.
    // This way offset 0 is still tried and the unsigned index is not used after it wraps.
    for (std::size_t at = bytes.size() - endRecordSize + 1; at-- > lowest;) {
        ByteReader probe(bytes.subspan(at));
        if (probe.u32() != endSignature) continue;
        probe.seek(20);
        // A signature that merely occurs inside the comment is passed over unless the length read
        // there also fits the end of the file exactly.
        if (probe.u16() == bytes.size() - at - endRecordSize) {
            endAt = at;
            break;
        }
    }
    if (!endAt) return refuse("no end of central directory");
    ByteReader end(bytes.subspan(*endAt));
    end.skip(4);
    // Each declarator is a full expression, so the fields are read from left to right in file
    // order. The 22 bytes are known to be there, so the reads can be dereferenced.
    const auto disk = *end.u16(), directoryDisk = *end.u16(), diskEntries = *end.u16(), entryCount = *end.u16();
    const auto directorySize = *end.u32(), directoryOffset = *end.u32();
    if (disk != 0 || directoryDisk != 0 || diskEntries != entryCount) return refuse("multi-disk archive");
    if (entryCount == 0xffff || directorySize == 0xffffffff || directoryOffset == 0xffffffff) return refuse("zip64");
    if (entryCount == 0) return refuse("no entries");
    // Added in 64 bits, because the sum of two 32-bit values could wrap and pass the check.
    if (std::uint64_t{directoryOffset} + directorySize > *endAt) return refuse("central directory out of bounds");

    ByteReader directory(bytes.subspan(directoryOffset, directorySize));
    std::vector<CentralRecord> records;
    std::set<std::string> names;
    for (std::uint16_t i = 0; i < entryCount; ++i) {
        // The fixed part is 46 bytes, so its fields below all read.
        if (directory.remaining() < 46 || directory.u32() != centralSignature) return refuse("bad central directory record");
        directory.skip(4);
        const auto flags = directory.u16(), method = directory.u16();
        directory.skip(8);
        const auto compressedSize = directory.u32(), size = directory.u32();
        const auto nameLength = directory.u16(), extraLength = directory.u16(), commentLength = directory.u16();
        directory.skip(8);
        const auto localOffset = directory.u32();
        const auto name = directory.takeText(*nameLength);
        if (!name || !directory.skip(std::uint64_t{*extraLength} + *commentLength)) {
            return refuse("truncated central directory");
        }
        if (*flags & 0x0001) return refuse("encrypted entry");
        // With this flag the sizes follow the data instead of standing in the local header, so the
        // header comparison below could not work.
        if (*flags & 0x0008) return refuse("entry with a data descriptor");
        if (*method != 0) return refuse("compressed entry");
        if (*compressedSize != *size) return refuse("entry sizes disagree");
        if (*size == 0xffffffff || *localOffset == 0xffffffff) return refuse("zip64");
        if (!safeName(*name)) return refuse("unsafe entry name");
        // find() returns the first match, so a second entry of the same name could not be reached.
        if (!names.insert(std::string(*name)).second) return refuse("repeated entry name");
        if (extensionOf(*name) == "usdz") return refuse("nested package");
        records.push_back({*flags, *method, *compressedSize, *size, *localOffset, std::string(*name)});
    }

    Package package;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // local header start, data end
    for (const auto& record : records) {
        // The reader ends where the central directory begins, so neither a local header nor entry
        // data can reach into it. It starts at byte 0, which makes its offsets package offsets.
        ByteReader local(bytes.subspan(0, directoryOffset));
        // The fixed part is 30 bytes.
        if (!local.seek(record.localOffset) || local.remaining() < 30 || local.u32() != localSignature) {
            return refuse("bad local header");
        }
        local.skip(2);
        const auto flags = local.u16(), method = local.u16();
        local.skip(8);
        const auto compressedSize = local.u32(), size = local.u32();
        const auto nameLength = local.u16(), extraLength = local.u16();
        const auto name = local.takeText(*nameLength);
        if (!name || !local.skip(*extraLength)) return refuse("truncated local header");
        if (flags != record.flags || method != record.method || compressedSize != record.compressedSize ||
            size != record.size || *name != record.name) {
            return refuse("local header disagrees with the central directory");
        }
        const std::uint64_t dataOffset = local.offset();
        // The extra field usually provides the padding: a header at offset 0 with an 8-byte name
        // ends at 30 + 8 = 38 and needs 26 extra bytes to reach 64.
        if (dataOffset % alignment != 0) return refuse("entry data not 64-byte aligned");
        if (!local.skip(record.size)) return refuse("entry data runs past the central directory");
        spans.emplace_back(record.localOffset, dataOffset + record.size);
        package.entries.push_back({record.name, dataOffset, record.size});
    }
    // Indices are sorted, not the entries, so that spans and package.entries keep matching
    // positions.
    std::vector<std::size_t> order(package.entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](auto a, auto b) { return spans[a].first < spans[b].first; });
    for (std::size_t i = 1; i < order.size(); ++i) {
        // Comparing neighbours is enough: once sorted by start, an entry that clears the one
        // before it clears all earlier ones. Gaps are allowed.
        if (spans[order[i]].first < spans[order[i - 1]].second) return refuse("overlapping entries");
    }
    std::vector<PackageEntry> sorted;
    for (const auto i : order) sorted.push_back(std::move(package.entries[i]));
    package.entries = std::move(sorted);
    // The root is the entry that lies first in the file, which need not be the first one in the
    // central directory.
    const auto rootExtension = extensionOf(package.rootLayer().name);
    if (rootExtension != "usda" && rootExtension != "usdc" && rootExtension != "usd") {
        return refuse("the first entry is not a layer");
    }
    return package;
}

}  // namespace bw::Usd
