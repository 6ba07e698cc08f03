/*
 * Checks the binary crate reader against files built in memory by CrateWriter. A sample crate is
 * written and read back value by value, and a second one covers variants and inherits. The integer
 * decoder and the decompressor are also called directly, with limits on counts, sizes and the
 * expansion budget. For the refusal cases the sample or a small crate is damaged, either by
 * patching finished bytes at known offsets or by changing the path tree before it is written, and
 * each result must fail to read.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "modelpreview/import/usd/CrateCoding.h"
#include "modelpreview/import/usd/UsdcReader.h"
#include "tests/modelpreview/import/usd/CrateWriter.h"

namespace bw::Usd {
namespace {

using UsdTest::CrateWriter;

// One mesh prim under a root, with the value forms the reader decodes.
CrateWriter sampleCrate() {
    CrateWriter w;
    w.spec("/", CrateWriter::pseudoRoot, {{"upAxis", w.tokenValue("Z")}, {"metersPerUnit", w.doubleValue(1)},
                                          {"primChildren", w.tokenVector({"Root"})}});
    w.spec("/Root", CrateWriter::prim, {{"specifier", w.specifierValue(0)}, {"typeName", w.tokenValue("Xform")},
                                        {"primChildren", w.tokenVector({"Mesh"})}});
    w.spec("/Root/Mesh", CrateWriter::prim, {{"specifier", w.specifierValue(0)}, {"typeName", w.tokenValue("Mesh")}});
    std::vector<std::int32_t> indices;
    // Every fourth value drops to -1, so the differences between neighbours change sign and size:
    // 2000 to -1 is -2001, while 34000 to -1 is -34001, which no longer fits in 16 bits.
    for (int i = 0; i < 40; ++i) indices.push_back(i % 4 == 3 ? -1 : i * 1000);
    w.spec("/Root/Mesh.ints", CrateWriter::attribute, {{"default", w.compressedInts(indices)}});
    std::vector<float> weights;
    // Just two distinct values occur, which suits a lookup table.
    for (int i = 0; i < 32; ++i) weights.push_back(i % 3 == 0 ? 0.25f : 0.5f);
    w.spec("/Root/Mesh.lut", CrateWriter::attribute, {{"default", w.compressedFloats(weights, true)}});
    std::vector<float> whole;
    // Whole numbers from -10 to 9, which can be stored as integers without loss.
    for (int i = 0; i < 20; ++i) whole.push_back(static_cast<float>(i - 10));
    w.spec("/Root/Mesh.whole", CrateWriter::attribute, {{"default", w.compressedFloats(whole, false)}});
    w.spec("/Root/Mesh.points", CrateWriter::attribute,
           {{"default", w.arrayValue(CrateWriter::Vec3f, {0, 0, 0, 1, 0, 0, 1, 1, 0}, 3)}, {"interpolation", w.tokenValue("vertex")}});
    // There is no default value here, so a reader must fall back on the samples: 7 at time 2 and 9
    // at time 5.
    w.spec("/Root/Mesh.sampled", CrateWriter::attribute,
           {{"timeSamples", w.timeSamples({2, 5}, {w.doubleValue(7), w.doubleValue(9)})}});
    w.spec("/Root/Mesh.material:binding", CrateWriter::relationship, {{"targetPaths", w.pathListOp({"/Root/Looks"})}});
    return w;
}

TEST(UsdcReader, ReadsWhatTheWriterWrote) {
    const auto bytes = sampleCrate().finish();
    const auto layer = readCrate(bytes);
    // ASSERT ends the test here on failure, since the lines below dereference the layer.
    ASSERT_TRUE(layer) << layer.error();
    EXPECT_EQ(layer->upAxis, "Z");
    EXPECT_EQ(layer->metersPerUnit, 1.0);
    EXPECT_EQ(layer->rootPrims, std::vector<std::string>{"Root"});
    const auto& mesh = layer->prims.at("/Root/Mesh");
    EXPECT_EQ(mesh.typeName, "Mesh");
    EXPECT_EQ(mesh.specifier, Specifier::def);
    EXPECT_EQ(layer->prims.at("/Root").children, std::vector<std::string>{"Mesh"});

    const auto& ints = mesh.properties.at("ints").value.numbers;
    ASSERT_EQ(ints.size(), 40u);
    EXPECT_EQ(ints[2], 2000);
    EXPECT_EQ(ints[3], -1);  // deltas wrap as unsigned
    const auto& lut = mesh.properties.at("lut").value.numbers;
    ASSERT_EQ(lut.size(), 32u);
    // 0.25 and 0.5 are exact in binary, so widening from float to double permits an exact
    // comparison.
    EXPECT_EQ(lut[0], 0.25);
    EXPECT_EQ(lut[1], 0.5);
    const auto& whole = mesh.properties.at("whole").value.numbers;
    ASSERT_EQ(whole.size(), 20u);
    EXPECT_EQ(whole[0], -10);
    EXPECT_EQ(whole[19], 9);
    const auto& points = mesh.properties.at("points");
    EXPECT_EQ(points.value.numbers, (std::vector<double>{0, 0, 0, 1, 0, 0, 1, 1, 0}));
    EXPECT_EQ(points.interpolation, "vertex");
    // Time samples: the earliest one is kept.
    const auto& sampled = mesh.properties.at("sampled");
    ASSERT_TRUE(sampled.firstSample);
    EXPECT_EQ(sampled.firstSample->numbers, std::vector<double>{7});
    // Compares addresses: with no default present, resolved() must point at the stored sample
    // itself and not at some other value.
    EXPECT_EQ(sampled.resolved(), &*sampled.firstSample);
    const auto& binding = mesh.properties.at("material:binding");
    EXPECT_TRUE(binding.isRelationship);
    EXPECT_EQ(binding.targets, std::vector<std::string>{"/Root/Looks"});
}


// Variant sets, their variants' contents and inherits are kept for composition, as the text reader keeps
// them.
TEST(UsdcReader, KeepsVariantsAndInherits) {
    CrateWriter w;
    w.spec("/", CrateWriter::pseudoRoot, {{"primChildren", w.tokenVector({"Shape"})}});
    w.spec("/Shape", CrateWriter::prim, {{"specifier", w.specifierValue(0)}, {"inheritPaths", w.pathListOp({"/Base"})}});
    // An empty selection in the braces names the variant set itself; {kind=two} below names one
    // variant of it.
    w.spec("/Shape/{kind=}", CrateWriter::variantSet, {{"variantChildren", w.tokenVector({"one", "two"})}});
    w.spec("/Shape/{kind=two}", CrateWriter::variant, {{"primChildren", w.tokenVector({"M"})}});
    w.spec("/Shape/{kind=two}/M", CrateWriter::prim, {{"specifier", w.specifierValue(0)}, {"typeName", w.tokenValue("Mesh")}});
    w.spec("/Shape/{kind=two}/M.extent", CrateWriter::attribute, {{"default", w.doubleValue(2)}});
    const auto bytes = w.finish();
    const auto layer = readCrate(bytes);
    ASSERT_TRUE(layer) << layer.error();
    const auto& shape = layer->prims.at("/Shape");
    EXPECT_EQ(shape.inherits, std::vector<std::string>{"/Base"});
    // Variant one has no spec of its own in this crate, yet it must be listed, because the names
    // come from the set's variantChildren.
    EXPECT_EQ(shape.variantSets, (std::vector<VariantSet>{{"kind", {"one", "two"}}}));
    // The variant's contents hang under its own path, so M is a child of that path and not of
    // /Shape. The next check spells the path out, which also pins the format that variantPath
    // produces.
    EXPECT_EQ(layer->prims.at(variantPath("/Shape", "kind", "two")).children, std::vector<std::string>{"M"});
    EXPECT_EQ(layer->prims.at("/Shape/{kind=two}/M").properties.at("extent").value.numbers, std::vector<double>{2});
}
TEST(UsdcCoding, IntegerCodesAndWidths) {
    // common = 5; codes: 0 (common), 1 (int8 -3), 2 (int16 300), 3 (int32 -70000).
    ByteWriter encoded;
    encoded.i32(5);
    // Two bits per value, lowest pair first: 00, 01, 10, 11. The values are differences, so the
    // running sums are 5, 5 - 3 = 2, 2 + 300 = 302 and 302 - 70000 = -69698.
    encoded.u8(0b11100100);
    encoded.write<std::int8_t>(-3);
    encoded.write<std::int16_t>(300);
    encoded.i32(-70000);
    const auto values = CrateCoding::decodeIntegers(encoded.bytes(), 4, 4);
    ASSERT_TRUE(values);
    const std::vector<std::int32_t> expected{5, 2, 302, 302 - 70000};
    // The cast brings a sum that wrapped below zero back to its signed value, as for the last
    // element.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(static_cast<std::int32_t>((*values)[i]), expected[i]) << i;
    // A value read past the buffer, or a count the codes cannot hold, is refused.
    EXPECT_FALSE(CrateCoding::decodeIntegers(std::span(encoded.bytes()).first(encoded.size() - 1), 4, 4));
    // A count of 2^31 over a 12-byte buffer must be rejected from the sizes alone, without trying
    // to allocate room for the result.
    EXPECT_FALSE(CrateCoding::decodeIntegers(encoded.bytes(), std::uint64_t{1} << 31, 4));
    EXPECT_FALSE(CrateCoding::decodeIntegers(encoded.bytes(), 4, 2));
}

TEST(UsdcCoding, DecompressionIsBoundedAndExact) {
    const std::vector<std::uint8_t> raw(1000, 7);
    const auto blob = CrateWriter::compress(raw);
    Budget budget;
    EXPECT_EQ(CrateCoding::decompress(blob, 1000, true, budget), raw);
    EXPECT_FALSE(CrateCoding::decompress(blob, 999, true, budget));   // output must fit exactly
    EXPECT_FALSE(CrateCoding::decompress(blob, 1001, true, budget));
    // A tiny blob claiming a huge output is refused before anything that size is allocated.
    Budget small;
    // 2^40 bytes is a tebibyte. A separate budget is used so that the next line can show that the
    // refusal spent none of it.
    EXPECT_FALSE(CrateCoding::decompress(blob, std::uint64_t{1} << 40, true, small));
    EXPECT_EQ(small.bytes, Budget().bytes);
    // Chunk counts: one chunk framed with its length reads; 200 (a negative signed char) is corrupt.
    ByteWriter chunked;
    chunked.u8(1);
    // The blob's leading chunk-count byte is dropped, so the length covers just the compressed
    // data. The new layout is one count byte, a 4-byte length and then that data.
    chunked.i32(static_cast<std::int32_t>(blob.size() - 1));
    chunked.append(std::span(blob).subspan(1));
    EXPECT_EQ(CrateCoding::decompress(chunked.bytes(), 1000, true, budget), raw);
    auto badCount = chunked.bytes();
    badCount[0] = 200;
    EXPECT_FALSE(CrateCoding::decompress(badCount, 1000, true, budget));
    auto negativeLength = chunked.bytes();
    // The length occupies bytes 1 to 4 in little-endian order, so byte 4 is its top byte and 0x80
    // sets the sign bit.
    negativeLength[4] = 0x80;
    EXPECT_FALSE(CrateCoding::decompress(negativeLength, 1000, true, budget));
    // The budget caps what a file may expand to in total.
    Budget tight{.bytes = 999};
    EXPECT_FALSE(CrateCoding::decompress(blob, 1000, true, tight));
}

// Overwrites eight bytes in place and keeps the file size. memcpy allows an unaligned offset; the
// caller must make sure that at + 8 stays within the buffer.
void patch64(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value) { std::memcpy(bytes.data() + at, &value, 8); }

TEST(UsdcReader, RefusesHostileCrates) {
    std::vector<std::uint64_t> sections;
    // finish also reports where each section starts, and the cuts and patches below are placed by
    // those offsets.
    const auto good = sampleCrate().finish({}, &sections);
    // The undamaged crate must read first; otherwise the refusals below would prove nothing about
    // the damage.
    ASSERT_TRUE(readCrate(good));
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Case> cases;
    // Truncated at each section, inside the bootstrap and just before the end.
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Keeps the bytes before section i, so the section and all that follows it are gone while
        // the bootstrap still refers to them.
        cases.push_back({"cut at section " + std::to_string(i), std::vector(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(sections[i]))});
    }
    cases.push_back({"cut in the bootstrap", std::vector(good.begin(), good.begin() + 40)});
    cases.push_back({"cut before the end", std::vector(good.begin(), good.end() - 1)});
    {
        auto bytes = good;
        // The version follows the 8-byte identifier as major, minor and patch, so byte 9 is the
        // minor number.
        bytes[9] = 15;
        cases.push_back({"newer minor version", bytes});
    }
    {
        auto bytes = good;
        // The bootstrap holds the offset of the table of contents at byte 16. The file size is the
        // first offset that lies outside the file.
        patch64(bytes, 16, bytes.size());
        cases.push_back({"contents past the end", bytes});
    }
    {
        auto bytes = good;
        patch64(bytes, sections[0], std::uint64_t{1} << 40);  // token count
        cases.push_back({"token count past the text", bytes});
        // Starts again from the good bytes, so that each case carries a single change.
        bytes = good;
        patch64(bytes, sections[0] + 8, std::uint64_t{1} << 40);  // uncompressed token bytes
        cases.push_back({"token text bomb", bytes});
    }
    {
        // The two first sections overlap: the strings section claims the tokens' bytes.
        auto bytes = good;
        std::uint64_t toc;
        std::memcpy(&toc, bytes.data() + 16, 8);
        // The table of contents is an 8-byte count followed by 32-byte entries: a 16-byte name,
        // then start and size. Skipping the count, one entry and one name reaches the start field
        // of the second entry.
        patch64(bytes, toc + 8 + 32 + 16, sections[0]);
        cases.push_back({"overlapping sections", bytes});
    }
    {
        // An int[] of 2^31 elements claimed over a stream of a few bytes.
        CrateWriter w;
        w.spec("/", CrateWriter::pseudoRoot, {{"primChildren", w.tokenVector({"P"})}});
        // Taken just before the array is written, so that its count can be found again in the
        // finished file.
        const auto at = w.position();
        std::vector<std::int32_t> values(16, 1);
        const auto rep = w.compressedInts(values);
        w.spec("/P", CrateWriter::prim, {{"specifier", w.specifierValue(0)}});
        w.spec("/P.a", CrateWriter::attribute, {{"default", rep}});
        auto bytes = w.finish();
        // Rounds up to the next multiple of 8, where the array begins: 93 becomes 93 + 3 = 96. The
        // outer % 8 leaves a position that is already aligned unchanged.
        const auto start = at + (8 - at % 8) % 8;
        patch64(bytes, start, std::uint64_t{1} << 31);
        cases.push_back({"integer array claiming 2^31 elements", bytes});
    }
    {
        // An uncompressed array whose count runs past the file.
        CrateWriter w;
        w.spec("/", CrateWriter::pseudoRoot, {});
        const auto at = w.position();
        const auto rep = w.arrayValue(CrateWriter::Vec3f, {0, 0, 0}, 3);
        w.spec("/P", CrateWriter::prim, {});
        w.spec("/P.points", CrateWriter::attribute, {{"default", rep}});
        auto bytes = w.finish();
        // The array begins with its 64-bit count. At 12 bytes per Vec3f, a billion elements would
        // need 12 GB, far more than the file holds.
        patch64(bytes, at + (8 - at % 8) % 8, 1'000'000'000);
        cases.push_back({"array count past the end", bytes});
    }
    {
        CrateWriter w;
        // The shift binds tighter than |, so bit 57 is added to an otherwise valid token value.
        w.spec("/", CrateWriter::pseudoRoot, {{"upAxis", w.tokenValue("Y") | std::uint64_t{1} << 57}});
        cases.push_back({"reserved value bits", w.finish()});
    }
    {
        // Time samples whose value jump points back at itself.
        CrateWriter w;
        w.spec("/", CrateWriter::pseudoRoot, {});
        const auto rep = w.timeSamples({1}, {w.doubleValue(1)});
        w.spec("/P", CrateWriter::prim, {});
        w.spec("/P.a", CrateWriter::attribute, {{"timeSamples", rep}});
        auto bytes = w.finish();
        // The low 48 bits of the value are its payload, here the file offset of the time samples
        // record. The jump stored there is signed, so -8 is written in two's complement.
        patch64(bytes, rep & ((std::uint64_t{1} << 48) - 1), static_cast<std::uint64_t>(-8));
        cases.push_back({"backward time samples jump", bytes});
    }
    // Path trees: a sibling jump back to an earlier entry, a slot filled twice, a jump past the end.
    const auto tampered = [](auto&& change) {
        // A new sample crate is built for each call, so one change can't carry over into the next
        // case.
        CrateWriter w = sampleCrate();
        CrateWriter::Tamper tamper;
        tamper.paths = change;
        return w.finish(tamper);
    };
    cases.push_back({"sibling jump onto the child", tampered([](auto&, auto&, auto& jumps) {
                         // A positive jump is the distance to the next sibling, while the entry
                         // right after holds the first child. Cutting the distance to 1 makes both
                         // refer to the same entry.
                         for (auto& jump : jumps) {
                             if (jump > 1) jump = 1;
                         }
                     })});
    // A jump of 0 says that a sibling follows directly, but nothing comes after the last entry.
    cases.push_back({"sibling past the last entry", tampered([](auto&, auto&, auto& jumps) { jumps.back() = 0; })});
    // Besides positive distances, the format defines 0 for a sibling, -1 for a child and -2 for a
    // leaf, so -3 has no meaning.
    cases.push_back({"bad jump", tampered([](auto&, auto&, auto& jumps) { jumps.back() = -3; })});
    // Two entries of the tree now claim the same place in the path table, which would leave one
    // path overwritten and another unset.
    cases.push_back({"path slot used twice", tampered([](auto& indexes, auto&, auto&) { indexes[2] = indexes[1]; })});
    cases.push_back({"empty element", tampered([](auto&, auto& elements, auto&) { elements.back() = 0; })});
    // A negative element marks a property name, with its token index as the magnitude. This one
    // asks for token 2,147,483,647, and it can still be negated without overflowing 32 bits.
    cases.push_back({"element token out of range", tampered([](auto&, auto& elements, auto&) { elements.back() = -0x7fffffff; })});
    for (const auto& c : cases) {
        const auto layer = readCrate(c.bytes);
        EXPECT_FALSE(layer) << c.name;
    }
}

}  // namespace
}  // namespace bw::Usd
