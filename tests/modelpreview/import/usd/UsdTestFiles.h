// Small files for the USD reader tests: stored zip packages (with faults on request) and usda text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ByteReader.h"

namespace bw::UsdTest {

struct ZipEntry {
    std::string name;
    std::vector<std::uint8_t> data;
};

// The faults alter header fields and padding but not the entry bytes, which are written as they
// are. A nonzero method therefore announces a compression that was not applied. Method and flags
// go into both the local and the central header, so the two agree.
struct ZipFaults {
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    bool misalign = false;      // the second entry's data lands off the 64-byte grid
    bool localSizeDiffers = false;
};

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Bitwise reflected CRC-32, as zip uses. 0u - (crc & 1) is all ones when the low bit is set and
// zero otherwise, so the polynomial is mixed in without a branch.
inline std::uint32_t crc32(const std::vector<std::uint8_t>& data) {
    std::uint32_t crc = 0xffffffff;
    for (const auto byte : data) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A zip archive of stored entries, each entry's data padded (in the local extra field) to 64 bytes.
inline std::vector<std::uint8_t> storedZip(const std::vector<ZipEntry>& entries, const ZipFaults& faults = {}) {
    ByteWriter out;
    std::vector<std::uint32_t> offsets;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        offsets.push_back(static_cast<std::uint32_t>(out.size()));
        // 30 is the fixed size of a local header. An entry at offset 0 with a 5-character name
        // gets 64 - 35 = 29 extra bytes, so its data starts at 64.
        std::size_t extra = (64 - (out.size() + 30 + entry.name.size()) % 64) % 64;
        if (extra > 0 && extra < 4) extra += 64;  // room for an extra-field header
        // Adding 4 leaves room for the extra-field header even when no padding was due. An archive
        // with one entry is not affected.
        if (faults.misalign && i == 1) extra += 4;
        out.u32(0x04034b50);
        out.u16(20);
        out.u16(faults.flags);
        out.u16(faults.method);
        out.u16(0);
        out.u16(0x21);  // 1 January 1980
        out.u32(crc32(entry.data));
        out.u32(static_cast<std::uint32_t>(entry.data.size()));
        // Raises the uncompressed size in the local header alone; the compressed size and the
        // central record keep the true length.
        out.u32(static_cast<std::uint32_t>(entry.data.size() + (faults.localSizeDiffers ? 1 : 0)));
        out.u16(static_cast<std::uint16_t>(entry.name.size()));
        out.u16(static_cast<std::uint16_t>(extra));
        out.append(entry.name);
        if (extra >= 4) {
            out.u16(0x1986);
            out.u16(static_cast<std::uint16_t>(extra - 4));
            for (std::size_t k = 4; k < extra; ++k) out.u8(0);
        }
        out.append(entry.data);
    }
    const auto directory = out.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        out.u32(0x02014b50);
        out.u16(20);
        out.u16(20);
        out.u16(faults.flags);
        out.u16(faults.method);
        out.u16(0);
        out.u16(0x21);
        out.u32(crc32(entry.data));
        out.u32(static_cast<std::uint32_t>(entry.data.size()));
        out.u32(static_cast<std::uint32_t>(entry.data.size()));
        out.u16(static_cast<std::uint16_t>(entry.name.size()));
        // The central record declares no extra field, so a reader has to take the padding length
        // from the local header to find the data.
        out.u16(0);
        out.u16(0);
        out.u16(0);
        out.u16(0);
        out.u32(0);
        out.u32(offsets[i]);
        out.append(entry.name);
    }
    // Measured before the end record is written, so that the record's own bytes are not counted.
    const auto directorySize = out.size() - directory;
    out.u32(0x06054b50);
    out.u16(0);
    out.u16(0);
    out.u16(static_cast<std::uint16_t>(entries.size()));
    out.u16(static_cast<std::uint16_t>(entries.size()));
    out.u32(static_cast<std::uint32_t>(directorySize));
    out.u32(static_cast<std::uint32_t>(directory));
    out.u16(0);
    return std::move(out).take();
}

}  // namespace bw::UsdTest
