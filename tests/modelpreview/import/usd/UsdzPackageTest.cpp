/*
 * Builds small zip archives in memory, runs readPackage on them and checks which ones it takes as
 * a usdz package. One well-formed archive shows what a reader gets back: entries in archive order,
 * the first as root layer, and offsets that point straight at the stored bytes. The refused
 * archives break one rule apiece, and their case names are printed on failure, so a lost rule can
 * be told from the message. Path handling is covered twice, through resolve on a read package and
 * through pathInside on plain strings.
 */
#include <gtest/gtest.h>

#include "modelpreview/import/usd/UsdzPackage.h"
#include "tests/modelpreview/import/usd/UsdTestFiles.h"

namespace bw::Usd {
namespace {

using UsdTest::bytesOf;
using UsdTest::storedZip;

const std::vector<std::uint8_t> layerText = bytesOf("#usda 1.0\n");

TEST(UsdzPackage, ReadsAlignedStoredEntriesWithTheFirstAsRoot) {
    const auto zip = storedZip({{"dir/scene.usda", layerText}, {"dir/tex/a.png", bytesOf("png")}});
    const auto package = readPackage(zip);
    ASSERT_TRUE(package) << package.error();
    ASSERT_EQ(package->entries.size(), 2u);
    EXPECT_EQ(package->rootLayer().name, "dir/scene.usda");
    for (const auto& entry : package->entries) EXPECT_EQ(entry.dataOffset % 64, 0u) << entry.name;
    // Stored entries need no decoding, so dataOffset and size alone must cut the three bytes of
    // "png" out of the archive.
    EXPECT_EQ(std::string(zip.begin() + static_cast<std::ptrdiff_t>(package->entries[1].dataOffset),
                          zip.begin() + static_cast<std::ptrdiff_t>(package->entries[1].dataOffset + package->entries[1].size)),
              "png");
    // Asset paths resolve against the root layer's folder and never leave the package.
    EXPECT_EQ(package->resolve("tex/a.png"), &package->entries[1]);
    EXPECT_EQ(package->resolve("./tex/./a.png"), &package->entries[1]);
    // Normalised from "dir", this path would name the second entry again; it is refused all the
    // same because it climbs out of the root layer's folder on the way.
    EXPECT_EQ(package->resolve("../dir/tex/a.png"), nullptr);
    EXPECT_EQ(package->resolve("/dir/tex/a.png"), nullptr);
    EXPECT_EQ(package->resolve("other.usdz[tex/a.png]"), nullptr);
}

TEST(UsdzPackage, RefusesWhatIsNotAPlainStoredPackage) {
    const std::vector<UsdTest::ZipEntry> good{{"a.usda", layerText}, {"b.png", bytesOf("png")}};
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
    };
    // In the zip format method 8 is deflate, flag bit 0 marks encryption and flag bit 3 (value 8)
    // a data descriptor.
    const std::vector<Case> cases{
        {"deflated entry", storedZip(good, {.method = 8})},
        {"encrypted entry", storedZip(good, {.flags = 1})},
        {"data descriptor", storedZip(good, {.flags = 8})},
        {"misaligned entry", storedZip(good, {.misalign = true})},
        {"local sizes disagree", storedZip(good, {.localSizeDiffers = true})},
        {"first entry is not a layer", storedZip({{"b.png", bytesOf("png")}, {"a.usda", layerText}})},
        {"nested package", storedZip({{"a.usda", layerText}, {"inner.usdz", bytesOf("PK")}})},
        {"repeated name", storedZip({{"a.usda", layerText}, {"a.usda", layerText}})},
        {"dot-dot name", storedZip({{"a.usda", layerText}, {"x/../../b.png", bytesOf("png")}})},
        {"absolute name", storedZip({{"/a.usda", layerText}})},
        {"drive name", storedZip({{"C:a.usda", layerText}})},
        {"backslash name", storedZip({{"a\\b.usda", layerText}})},
        {"no entries", storedZip({})},
        {"empty file", {}},
        {"not a zip", bytesOf("#usda 1.0\n this is text, long enough to hold an end record")},
    };
    for (const auto& c : cases) EXPECT_FALSE(readPackage(c.bytes)) << c.name;
}

TEST(UsdzPackage, RefusesEveryTruncationAndZip64Marker) {
    const auto zip = storedZip({{"a.usda", layerText}, {"b.png", bytesOf("png")}});
    for (std::size_t length = 0; length < zip.size(); ++length) {
        EXPECT_FALSE(readPackage(std::span(zip).first(length))) << length;
    }
    auto zip64 = zip;
    // The end record is 22 bytes long without a comment and holds the directory offset at byte 16,
    // so its four bytes start 6 from the end. All ones there means that the real value is in a
    // zip64 record.
    zip64[zip64.size() - 6] = 0xff;  // the directory offset
    zip64[zip64.size() - 5] = 0xff;
    zip64[zip64.size() - 4] = 0xff;
    zip64[zip64.size() - 3] = 0xff;
    EXPECT_FALSE(readPackage(zip64));
    auto multiDisk = zip;
    // Byte 4 of the same record, 18 from the end, is the low byte of this disk's number.
    multiDisk[zip.size() - 18] = 1;
    EXPECT_FALSE(readPackage(multiDisk));
}

TEST(UsdzPackage, PathInsideKeepsToTheFolder) {
    struct Case {
        const char* folder;
        const char* path;
        std::optional<std::string> expected;
    };
    // With folder "f", "t/../../a.png" enters t, returns to f and then leaves it, so it is refused
    // although "a.png" would still lie in the package.
    const std::vector<Case> cases{
        {"", "a.png", "a.png"},
        {"f", "./t/a.png", "f/t/a.png"},
        {"f/g", "a.png", "f/g/a.png"},
        {"", "../a.png", std::nullopt},
        {"f", "t/../../a.png", std::nullopt},
        {"", "/etc/passwd", std::nullopt},
        {"", "https://example.invalid/a.png", std::nullopt},
        {"", "pkg.usdz[a.png]", std::nullopt},
        {"", "a\\b.png", std::nullopt},
        {"", "", std::nullopt},
        {"", ".", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pathInside(c.folder, c.path), c.expected) << c.folder << " + " << c.path;
}

}  // namespace
}  // namespace bw::Usd
