/*
 * Checks how a model's texture contents become small premultiplied RGBA textures, from single
 * helper functions up to whole scenes. Most tests fill a TextureStore and call index with an image
 * object, a file name or a URL: the answer is the position in store.textures, or -1 when nothing
 * was added. A store carries its list, byte count and decoding budget from one call to the next,
 * so the order of index calls decides the expected positions. The file tests write their images
 * into temporary folders, while the scene tests go through ModelPreviewExtractor and look at the
 * payload's materials and textures. The remaining tests call the sizing, URL, PNG, JPEG and Exif
 * steps directly.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>

#include "modelpreview/import/ModelPreviewExtractor.h"
#include "modelpreview/import/TextureFiles.h"
#include "modelpreview/import/TextureImage.h"
#include "modelpreview/import/TextureResampler.h"
#include "modelpreview/import/TextureStore.h"
#include "tests/modelpreview/import/ImageFixtures.h"
#include "tests/modelpreview/import/SceneBuilders.h"

namespace bw::test {
namespace {

// Pixels are four bytes each, with colour not yet multiplied by alpha. Each call makes a new
// object, which matters because the store tells images apart by object and not by content.
std::shared_ptr<const Image> solidImage(std::int64_t width, std::int64_t height, std::array<std::uint8_t, 4> color) {
    auto image = std::make_shared<Image>();
    image->width = width;
    image->height = height;
    for (std::int64_t i = 0; i < width * height; ++i) image->pixels.insert(image->pixels.end(), color.begin(), color.end());
    return image;
}

// With the default empty folder the store reads no files, so tests that pass only image objects
// can leave it out.
TextureStore storeFor(const std::filesystem::path& folder = {}, ModelPreviewLimits limits = ModelPreviewLimits::standard()) {
    TextureStore store;
    store.limits = limits;
    store.modelFolder = folder;
    return store;
}

// Compares in steps of four bytes, so the pixel data must be a multiple of four long. An empty
// texture passes, which is why callers also check the size or the index.
bool allPixelsAre(const ModelPreviewPayload::Texture& texture, std::array<std::uint8_t, 4> color) {
    for (std::size_t i = 0; i < texture.pixels.size(); i += 4) {
        if (!std::equal(color.begin(), color.end(), texture.pixels.begin() + static_cast<std::ptrdiff_t>(i))) return false;
    }
    return true;
}

// Scale and bias work on straight colour in linear light and on alpha as it is; results are clamped and
// premultiplied again.
TEST(TextureStore, BakesScaleAndBiasIntoPremultipliedTexels) {
    struct Case {
        const char* name;
        std::array<std::uint8_t, 4> texel;
        ImportScene::TexelScaleBias scaleBias;
        std::array<std::uint8_t, 4> expected;
    };
    // In the second case red is 94 * 255 / 128 = 187 once alpha is divided out, and alpha 128 /
    // 255 + 0.5 just passes 1 and is clamped to 255. The third has no colour to divide out, so the
    // bias alone gives the result. In the fourth, 128 is about 0.22 in linear light: times 8 it
    // clamps to 255, times -4 to 0, and blue with scale 1 comes back as 128.
    const Case cases[] = {
        // Linear 0.5 is sRGB 188; 94 over alpha 128 is a little under it.
        {"colour halved in linear light", {255, 255, 255, 255}, {{0.5f, 1, 1, 1}, {0, 0, 0, 0}}, {188, 255, 255, 255}},
        {"premultiplied colour divided out first", {94, 0, 0, 128}, {{1, 1, 1, 1}, {0, 0, 0, 0.5f}}, {187, 0, 0, 255}},
        {"transparent texel made visible by bias", {0, 0, 0, 0}, {{1, 1, 1, 1}, {1, 0, 0, 1}}, {255, 0, 0, 255}},
        {"clamped at both ends", {128, 128, 128, 255}, {{8, -4, 1, 1}, {0, 0, 0, 0}}, {255, 0, 128, 255}},
        {"not finite changes nothing", {10, 20, 30, 255}, {{NAN, 1, 1, 1}, {0, 0, 0, 0}}, {10, 20, 30, 255}},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> pixels(c.texel.begin(), c.texel.end());
        // Works in place on the vector, so each case needs its own copy of the texel.
        TextureStore::bake(pixels, c.scaleBias);
        EXPECT_EQ(pixels, std::vector<std::uint8_t>(c.expected.begin(), c.expected.end())) << c.name;
    }
}

TEST(TextureStore, FitsImagesIntoTheLargestDimension) {
    struct Case {
        std::int64_t width, height, maxDimension, fittedWidth, fittedHeight;
    };
    // The longer side shrinks to the maximum and the other follows in proportion, rounded to
    // nearest: 1000 * 1024 / 3000 = 341.3 gives 341. A half goes up even from an even number, so
    // 2.5 gives 3. A side is at least 1: for 1 x 4000 the width would be 0.256 and becomes 1.
    // Smaller images such as 100 x 50 are not enlarged.
    const std::vector<Case> cases{
        {4096, 1024, 1024, 1024, 256}, {1, 4000, 1024, 1, 1024}, {100, 50, 1024, 100, 50},
        {1025, 1, 1024, 1024, 1},      {3000, 1000, 1024, 1024, 341}, {2048, 3, 1024, 1024, 2},  // 1.5 rounds up
        {2048, 5, 1024, 1024, 3},      {7, 7, 2, 2, 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TextureStore::fittedSize(c.width, c.height, c.maxDimension),
                  std::make_pair(c.fittedWidth, c.fittedHeight))
            << c.width << "x" << c.height;
    }
}

TEST(TextureStore, DrawsImageObjectsScaledIntoPremultipliedBitmaps) {
    auto store = storeFor();
    // Half-transparent on purpose: premultiplying gives 200 * 128 / 255 = 100, then 50 and 25. A
    // uniform image must keep its colour through scaling, so any change would come from the
    // resampler or from multiplying twice.
    ASSERT_EQ(store.index(solidImage(4096, 1024, {200, 100, 50, 128})), 0);
    ASSERT_EQ(store.index(solidImage(1, 4000, {10, 20, 30, 255})), 1);
    const auto& wide = store.textures[0];
    EXPECT_EQ(std::make_pair(wide.width, wide.height), std::make_pair(std::int64_t{1024}, std::int64_t{256}));
    EXPECT_TRUE(allPixelsAre(wide, {100, 50, 25, 128}));
    const auto& tall = store.textures[1];
    EXPECT_EQ(std::make_pair(tall.width, tall.height), std::make_pair(std::int64_t{1}, std::int64_t{1024}));
    EXPECT_TRUE(allPixelsAre(tall, {10, 20, 30, 255}));
    // The budget counts bytes at the fitted size and not at the source size: 1,048,576 for the
    // wide texture and 4,096 for the tall one.
    EXPECT_EQ(store.bytes, 1024 * 256 * 4 + 1024 * 4);
}

TEST(TextureStore, AveragesPixelsWhenScalingDown) {
    // 4 x 2: a white and a transparent column pair, then a red and a blue one; drawn at 2 x 1.
    auto image = std::make_shared<Image>();
    image->width = 4;
    image->height = 2;
    // The upper row is white, white, red, blue, and the lower one is transparent, transparent,
    // red, blue. Each 2 x 2 block becomes one output pixel.
    image->pixels = {255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255,
                     0,   0,   0,   0,   0,   0,   0,   0,   255, 0, 0, 255, 0, 0, 255, 255};
    auto store = storeFor({}, [] {
        auto limits = ModelPreviewLimits::standard();
        limits.maxTextureDimension = 2;
        return limits;
    }());
    ASSERT_EQ(store.index(std::shared_ptr<const Image>(image)), 0);
    // Left: two white and two transparent pixels average to 510 / 4 = 127.5, rounded to 128 in all
    // four channels. Right: red and blue each cover half the block, giving 128, 0, 128 at full
    // alpha. The averages are taken on the stored sRGB bytes, since linear light would give 188.
    EXPECT_EQ(store.textures[0].pixels, (std::vector<std::uint8_t>{128, 128, 128, 128, 128, 0, 128, 255}));
}

TEST(TextureStore, RemembersTexturesByKeyAndForgetsFailures) {
    TemporaryFolder folder;
    auto store = storeFor(folder.path());
    // Asked for before the file exists, so that the same name can be tried again below once it has
    // been written.
    EXPECT_EQ(store.index(std::string("later.png")), -1);
    writeFile(folder / "a.png", solidPng(2, 2, {1, 2, 3, 255}));
    writeFile(folder / "later.png", solidPng(3, 3, {1, 2, 3, 255}));
    EXPECT_EQ(store.index(std::string("a.png")), 0);
    EXPECT_EQ(store.index(std::string("a.png")), 0);
    EXPECT_EQ(store.index(std::string("later.png")), 1);  // the failure was not remembered
    // Kept in a variable so that both calls below pass the same object, which is what makes the
    // second one return the known index.
    const auto image = solidImage(2, 2, {0, 0, 0, 255});
    EXPECT_EQ(store.index(image), 2);
    EXPECT_EQ(store.index(image), 2);
    EXPECT_EQ(store.index(solidImage(2, 2, {0, 0, 0, 255})), 3);  // an equal but distinct object
    // Contents that are neither an image nor a name, such as a flag or a number, give no texture
    // and leave the list as it is.
    EXPECT_EQ(store.index(true), -1);
    EXPECT_EQ(store.index(0.5), -1);
    EXPECT_EQ(store.textures.size(), 4u);
}

TEST(TextureStore, DropsTexturesPastTheCountAndByteBudgets) {
    auto limits = ModelPreviewLimits::standard();
    limits.maxTextures = 3;
    limits.maxTextureBytes = 500;
    auto store = storeFor({}, limits);
    // Kept for the last check, which needs this same object again after the store has filled up.
    const auto first = solidImage(10, 10, {1, 1, 1, 255});
    EXPECT_EQ(store.index(first), 0);                               // 400 bytes
    EXPECT_EQ(store.index(solidImage(10, 10, {2, 2, 2, 255})), -1);  // would make 800
    EXPECT_EQ(store.index(solidImage(5, 5, {3, 3, 3, 255})), 1);     // 100 more: exactly 500
    // Only two of three textures are in use here, so it is the byte budget that refuses these 4
    // more bytes.
    EXPECT_EQ(store.index(solidImage(1, 1, {3, 3, 3, 255})), -1);
    // Refused images are not charged: the count is still 400 + 100.
    EXPECT_EQ(store.bytes, 500);
    limits.maxTextureBytes = 1'000'000;
    // The store reads its limits on each call, so raising the byte budget midway leaves the
    // texture count as the only limit that can be reached.
    store.limits = limits;
    EXPECT_EQ(store.index(solidImage(1, 1, {4, 4, 4, 255})), 2);
    EXPECT_EQ(store.index(solidImage(1, 1, {5, 5, 5, 255})), -1);  // a fourth texture
    EXPECT_EQ(store.index(first), 0);                               // known ones still answer when full
}

// Each material gets its own image object, so none are merged and the standard limit of 32
// textures is passed by exactly one. The last material keeps its place with texture -1 and plain
// white.
TEST(TextureStore, The33rdTextureIsDroppedAndItsMaterialStays) {
    std::vector<std::shared_ptr<Node>> nodes;
    for (int i = 0; i < 33; ++i) {
        auto material = std::make_shared<Material>();
        material->diffuse = solidImage(1, 1, {static_cast<std::uint8_t>(i), 0, 0, 255});
        nodes.push_back(node(oneTriangle({material})));
    }
    auto payload = ModelPreviewExtractor::extract(*group(nodes), ModelPreviewLimits::standard());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->materials.size(), 33u);
    EXPECT_EQ(payload->textures.size(), 32u);
    EXPECT_EQ(payload->materials[31].texture, 31);
    EXPECT_EQ(payload->materials[32].texture, -1);
    EXPECT_EQ(payload->materials[32].color, (std::array<float, 4>{1, 1, 1, 1}));
}

TEST(TextureStore, SameImagePathInTwoMaterialsIsOneTexture) {
    TemporaryFolder folder;
    writeFile(folder / "wood.png", solidPng(4, 4, {90, 60, 30, 255}));
    auto a = std::make_shared<Material>();
    auto b = std::make_shared<Material>();
    // Two separate string objects with equal text: unlike images, names are matched by value.
    a->diffuse = std::string("wood.png");
    b->diffuse = std::string("wood.png");
    auto payload = ModelPreviewExtractor::extract(*group({node(oneTriangle({a})), node(oneTriangle({b}))}),
                                                  ModelPreviewLimits::standard(), folder.path());
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->materials.size(), 2u);
    EXPECT_EQ(payload->textures.size(), 1u);
    EXPECT_EQ(payload->materials[0].texture, 0);
    EXPECT_EQ(payload->materials[1].texture, 0);
}

// One file named many ways is decoded once: its pixels are charged to the budget once, so a budget
// that holds one decoding of it serves every name.
TEST(TextureStore, OneFileUnderManyNamesIsDecodedOnce) {
    TemporaryFolder folder;
    writeFile(folder / "wood.png", solidPng(4, 4, {90, 60, 30, 255}));
    std::filesystem::create_directories(folder / "sub");
    // The link's target is relative to the folder that holds the link, so it leads to the file
    // written above.
    std::filesystem::create_symlink("wood.png", folder / "alias.png");
    auto store = storeFor(folder.path());
    // One decoding costs 4 x 4 = 16 pixels and leaves 15, one too few for a second. If a name were
    // decoded again, its index call would fail.
    store.decoding = TextureDecodeBudget(16 + 15);
    const std::string absolute = std::filesystem::absolute(folder.path()).string() + "/wood.png";
    for (const std::string& name : {std::string("wood.png"), std::string("./wood.png"), std::string("sub/../wood.png"),
                                    std::string("alias.png"), absolute, TextureFiles::fileURLString(absolute)}) {
        EXPECT_EQ(store.index(name), 0) << name;
    }
    EXPECT_EQ(store.textures.size(), 1u);
    // Shows that the one decoding was charged: from an untouched budget of 31 pixels, 16 could
    // still be taken.
    EXPECT_FALSE(store.decoding.takePixels(16));
}

TEST(TextureStore, ReportsEachTextureFileThatCouldNotBeOpenedOnce) {
    TemporaryFolder outside;
    writeFile(outside / "secret.png", solidPng(2, 2, {9, 9, 9, 255}));
    const auto model = outside / "model";
    writeFile(model / "wood.png", solidPng(4, 4, {90, 60, 30, 255}));
    std::vector<std::shared_ptr<Node>> nodes;
    // The repeated name checks that a failure is noted once, and the name leading out of the
    // folder checks that its note gives a different reason.
    for (const char* name : {"wood.png", "missing.png", "../secret.png", "missing.png"}) {
        auto material = std::make_shared<Material>();
        material->diffuse = std::string(name);
        nodes.push_back(node(oneTriangle({material})));
    }
    ModelPreviewExtractor::ExtractionNotes notes;
    auto payload = ModelPreviewExtractor::extract(*group(nodes), ModelPreviewLimits::standard(), model, &notes);
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->textures.size(), 1u);
    // Notes hold absolute paths with the dots resolved, so the expected folder is brought into the
    // same form. They come in the order in which the names were first met.
    const std::string folder = std::filesystem::absolute(model).lexically_normal().string();
    EXPECT_EQ(notes.unopenedTextures, (std::vector<std::string>{folder + "/missing.png: No such file or directory",
                                                                outside.path().string() + "/secret.png: outside the model's folder"}));
}

// What counts is where a name ends up and not how it is spelled: dots, links and absolute paths
// are fine as long as the target is a regular file inside the model folder.
TEST(TextureFiles, ReadsOnlyInsideTheModelFolder) {
    TemporaryFolder outside;
    writeFile(outside / "secret.png", solidPng(2, 2, {9, 9, 9, 255}));
    const auto model = outside / "model";
    writeFile(model / "tex.png", solidPng(2, 2, {1, 1, 1, 255}));
    writeFile(model / "sub" / "inner.png", solidPng(2, 2, {1, 1, 1, 255}));
    std::filesystem::create_symlink(outside / "secret.png", model / "escape.png");
    std::filesystem::create_symlink("tex.png", model / "alias.png");
    // A link to a folder, so that only the middle part of up/secret.png leads outside while the
    // last part is a plain file.
    std::filesystem::create_symlink(outside.path(), model / "up");
    // Opening a pipe for reading normally waits for a writer, and there is none here. The store
    // has to turn it down without waiting, or this test would hang.
    ASSERT_EQ(::mkfifo((model / "pipe.png").c_str(), 0600), 0);
    const std::string inside = model.string();
    struct Case {
        std::string contents;
        bool read;
    };
    // A file URL may name localhost or no host at all; with another host it is refused even though
    // the path itself is inside the folder.
    const std::vector<Case> cases{
        {"tex.png", true},
        {"./sub/../tex.png", true},
        {"sub/inner.png", true},
        {inside + "/tex.png", true},
        {TextureFiles::fileURLString(model / "sub" / "inner.png"), true},
        {"file://localhost" + inside + "/tex.png", true},
        {"alias.png", true},
        {"../secret.png", false},
        {"sub/../../secret.png", false},
        {(outside / "secret.png").string(), false},
        {inside + "/../secret.png", false},
        {TextureFiles::fileURLString(outside / "secret.png"), false},
        {"file://elsewhere" + inside + "/tex.png", false},
        {"escape.png", false},
        {"up/secret.png", false},
        {"sub", false},
        {"pipe.png", false},
        {"missing.png", false},
        {"/etc/passwd", false},
        {"https://example.invalid/tex.png", false},
        {"", false},
    };
    for (const auto& c : cases) {
        // A fresh store for each case, so that index 0 can only mean that this very file was read.
        auto store = storeFor(model);
        EXPECT_EQ(store.index(c.contents) == 0, c.read) << c.contents;
        auto url = storeFor(model);
        // Names with a scheme are tried as a URL value too, and both forms must agree. Plain paths
        // have no scheme and are tried as strings only.
        if (TextureFiles::scheme(c.contents)) {
            EXPECT_EQ(url.index(URL{c.contents}) == 0, c.read) << c.contents;
        }
    }
    // Without a model folder no file is read at all.
    auto none = storeFor();
    EXPECT_EQ(none.index(inside + "/tex.png"), -1);
    EXPECT_EQ(none.index(std::string("tex.png")), -1);
}

TEST(TextureFiles, ByteRangesNameAnImageInsideAFile) {
    TemporaryFolder folder;
    const auto png = solidPng(3, 2, {10, 20, 30, 255});
    // The layout is 100 bytes of 0xab, the PNG, then 50 bytes of 0xcd. The different fillers on
    // both sides make a range that is off by some bytes fail to decode.
    std::vector<std::uint8_t> pack(100 + png.size() + 50, 0xcd);
    std::fill_n(pack.begin(), 100, 0xab);
    std::copy(png.begin(), png.end(), pack.begin() + 100);
    writeFile(folder / "pack.bin", pack);
    writeFile(folder / "plain.png", png);
    const std::string packURL = TextureFiles::fileURLString(folder / "pack.bin");
    const std::string plainURL = TextureFiles::fileURLString(folder / "plain.png");
    const std::string size = std::to_string(png.size());
    struct Case {
        std::string url;
        bool read;
    };
    // The range must lie within the file: size + 51 from offset 100 ends one byte past it. The
    // offset 18446744073709551615 is the largest 64-bit value, and adding 10 would wrap round to
    // 9, so the end can't be checked with a plain sum. A missing or unreadable offset means that
    // there is no range and the whole file is used, which works for plain.png because that file is
    // itself an image.
    const std::vector<Case> cases{
        {packURL + "?offset=100&size=" + size, true},
        {packURL + "?size=" + size + "&offset=100", true},
        {packURL + "?offset=100&offset=0&size=" + size + "&size=1", true},  // the first of each name counts
        {packURL, false},                                                     // the whole pack is no image
        {packURL + "?offset=100&size=0", false},
        {packURL + "?offset=100&size=-5", false},
        {packURL + "?offset=100&size=67108865", false},
        {packURL + "?offset=100&size=" + std::to_string(png.size() + 51), false},  // past the end
        {packURL + "?offset=18446744073709551615&size=10", false},
        {packURL + "?offset=99&size=" + size, false},
        {plainURL + "?offset=abc&size=10", true},  // not a number: the whole file
        {plainURL + "?offset=-1&size=10", true},
        {plainURL + "?size=10", true},
    };
    for (const auto& c : cases) {
        auto store = storeFor(folder.path());
        const auto index = store.index(URL{c.url});
        EXPECT_EQ(index == 0, c.read) << c.url;
        if (index == 0) {
            // Reading something is not enough: the colour shows that the range led to the intended
            // image.
            EXPECT_TRUE(allPixelsAre(store.textures[0], {10, 20, 30, 255})) << c.url;
        }
    }
}

TEST(TextureFiles, ParsesFileURLs) {
    // The scheme comes back in lower case. It has to start with a letter, and a colon after a
    // slash belongs to the path, so neither of the next two strings has one.
    EXPECT_EQ(TextureFiles::scheme("FILE:///a"), "file");
    EXPECT_EQ(TextureFiles::scheme("a/b:c"), std::nullopt);
    EXPECT_EQ(TextureFiles::scheme("1http://x"), std::nullopt);
    // Percent escapes are decoded, the fragment is dropped, and the query stays in order, with an
    // item without "=" given an empty value.
    const auto url = TextureFiles::parseFileURL("file:///my%20models/a.usdz?offset=64&size=10&x#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path, "/my models/a.usdz");
    EXPECT_EQ(url->queryItems, (std::vector<std::pair<std::string, std::string>>{{"offset", "64"}, {"size", "10"}, {"x", ""}}));
    EXPECT_EQ(TextureFiles::parseFileURL("file:/abs/x.png")->path, "/abs/x.png");
    // An escape with only one digit makes the whole URL invalid. So does an escaped zero byte,
    // which would end the path early in system calls that take C strings.
    EXPECT_FALSE(TextureFiles::parseFileURL("file:///bad%2"));
    EXPECT_FALSE(TextureFiles::parseFileURL("file:///nul%00byte"));
    EXPECT_FALSE(TextureFiles::parseFileURL("http://host/x.png"));
    EXPECT_EQ(TextureFiles::fileURLString("/a b/ü.png"), "file:///a%20b/%C3%BC.png");
    // The question mark must be escaped when the URL is built, or parsing would take the rest of
    // the name for a query.
    EXPECT_EQ(TextureFiles::parseFileURL(TextureFiles::fileURLString("/a b/ü?.png"))->path, "/a b/ü?.png");
}

// Moves the bytes into the shared, constant buffer that TextureImage::decode takes.
std::shared_ptr<const std::vector<std::uint8_t>> shared(std::vector<std::uint8_t> bytes) {
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

TEST(TextureImage, DecodesPngVariantsIntoPremultipliedRgba) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> png;
        std::array<std::uint8_t, 4> expected;
    };
    // Repeats one row, so that every pixel of the image is the same and a single expected colour
    // is enough.
    const auto rows = [](int count, std::vector<std::uint8_t> row) { return std::vector<std::vector<std::uint8_t>>(count, row); };
    // 16-bit samples keep their high byte: 0xc033 gives 0xc0, where scaling by 255 / 65535 with
    // rounding would give 0xbf. The palette image uses entry 1 throughout, so black would mean
    // that the wrong entry was read. In the interlaced case colour and alpha are both 60, and 60 *
    // 60 / 255 = 14.
    const std::vector<Case> cases{
        {"straight alpha", solidPng(3, 2, {200, 100, 50, 128}), {100, 50, 25, 128}},
        {"opaque RGB", pngBytes(3, 2, rows(2, {9, 8, 7, 9, 8, 7, 9, 8, 7}), {.colorType = PNG_COLOR_TYPE_RGB}), {9, 8, 7, 255}},
        {"grey", pngBytes(3, 2, rows(2, {77, 77, 77}), {.colorType = PNG_COLOR_TYPE_GRAY}), {77, 77, 77, 255}},
        {"grey and alpha", pngBytes(3, 2, rows(2, {200, 0, 200, 0, 200, 0}), {.colorType = PNG_COLOR_TYPE_GRAY_ALPHA}), {0, 0, 0, 0}},
        {"16-bit RGB",
         pngBytes(3, 2, rows(2, std::vector<std::uint8_t>{0x40, 0x11, 0x80, 0x22, 0xc0, 0x33, 0x40, 0x11, 0x80, 0x22, 0xc0, 0x33, 0x40, 0x11, 0x80, 0x22, 0xc0, 0x33}),
                  {.colorType = PNG_COLOR_TYPE_RGB, .bitDepth = 16}),
         {0x40, 0x80, 0xc0, 255}},
        {"palette", pngBytes(3, 2, rows(2, {1, 1, 1}), {.colorType = PNG_COLOR_TYPE_PALETTE}, {{0, 0, 0}, {5, 6, 7}}), {5, 6, 7, 255}},
        {"interlaced", pngBytes(3, 2, rows(2, std::vector<std::uint8_t>(12, 60)), {.interlaced = true}), {14, 14, 14, 60}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto image = TextureImage::decode(shared(c.png));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width(), 3);
        EXPECT_EQ(image->height(), 2);
        const auto pixels = image->draw(3, 2);
        ASSERT_TRUE(pixels);
        ModelPreviewPayload::Texture texture{3, 2, *pixels};
        EXPECT_TRUE(allPixelsAre(texture, c.expected)) << int((*pixels)[0]) << " " << int((*pixels)[3]);
    }
}

// Replaces the width and height in a PNG's IHDR, with the chunk's CRC recomputed.
std::vector<std::uint8_t> withPngSize(std::vector<std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) png[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
    };
    put(16, width);
    put(20, height);
    put(29, static_cast<std::uint32_t>(::crc32(0, png.data() + 12, 17)));
    return png;
}

// Looks for a baseline (0xc0) or progressive (0xc2) frame header. After the two marker bytes come
// two of length and one of precision, so height is at 5 and width at 7, high byte first. Without
// such a header the data comes back unchanged.
std::vector<std::uint8_t> withJpegSize(std::vector<std::uint8_t> jpeg, std::uint16_t width, std::uint16_t height) {
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xff && (jpeg[i + 1] == 0xc0 || jpeg[i + 1] == 0xc2)) {  // start of frame
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8), jpeg[i + 6] = static_cast<std::uint8_t>(height);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8), jpeg[i + 8] = static_cast<std::uint8_t>(width);
            break;
        }
    }
    return jpeg;
}

// The cap for images held whole while decoding holds at its edge, for interlaced PNG as for progressive JPEG.
TEST(TextureStore, ImagesHeldWholeAreDrawnExactlyAtTheirPixelCap) {
    constexpr std::uint32_t side = 4096;
    // Ties the test to the cap: if the constant changes, this stops compiling instead of quietly
    // testing a size away from the edge.
    static_assert(std::int64_t(side) * side == TextureImage::maxInterlacedPixels);
    const std::vector<std::vector<std::uint8_t>> rows(side, std::vector<std::uint8_t>(side * 3, 200));
    const auto png = pngBytes(side, side, rows, {.colorType = PNG_COLOR_TYPE_RGB, .interlaced = true});
    const auto jpeg = jpegBytes(side, side, [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 3>{200, 200, 200}; },
                                0, true);
    for (const auto& [name, bytes] : {std::pair{"interlaced.png", png}, std::pair{"progressive.jpg", jpeg}}) {
        TemporaryFolder folder;
        writeFile(folder / name, bytes);
        auto store = storeFor(folder.path());
        store.decoding = TextureDecodeBudget::unlimited();  // the caps alone, however slow the build
        ASSERT_EQ(store.index(std::string(name)), 0) << name;
        EXPECT_EQ(store.textures[0].width, 1024) << name;
        const auto& pixels = store.textures[0].pixels;
        // Half of 1024 * 1024 * 4 bytes is the first byte of row 512, so this is a red value from
        // the middle of the picture.
        EXPECT_NEAR(pixels[pixels.size() / 2], 200, 2) << name;  // JPEG is near
        // The very last byte is the alpha of the last pixel; 255 there shows that drawing reached
        // the end of the image.
        EXPECT_EQ(pixels.back(), 255) << name;
    }
}

TEST(TextureImage, RefusesHeadersOverThePixelCapBeforeDecoding) {
    const auto png = solidPng(4, 4, {1, 2, 3, 255});
    // Succeeds although the data holds only 16 pixels, because decode judges the header and the
    // pixels are read by draw.
    EXPECT_TRUE(TextureImage::decode(shared(withPngSize(png, 8000, 8000))));    // under the cap; never drawn
    EXPECT_FALSE(TextureImage::decode(shared(withPngSize(png, 20000, 20000))));  // 400 million pixels
    // With one row this is only 70,000 pixels, so it is the limit on a single side that refuses it
    // and not the one on the area.
    EXPECT_FALSE(TextureImage::decode(shared(withPngSize(png, 70000, 1))));      // one side too long
    const auto jpeg = jpegBytes(16, 16, [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 3>{1, 2, 3}; });
    EXPECT_TRUE(TextureImage::decode(shared(withJpegSize(jpeg, 8000, 8000))));
    EXPECT_FALSE(TextureImage::decode(shared(withJpegSize(jpeg, 60000, 60000))));
    // Progressive JPEG holds all coefficients while decoding: the lower cap applies.
    const auto progressive = jpegBytes(16, 16, [](std::uint32_t, std::uint32_t) { return std::array<std::uint8_t, 3>{1, 2, 3}; }, 0, true);
    // 16 million pixels pass and 25 million do not, while the baseline JPEG below is accepted at
    // the same 25 million. The difference comes from the way of coding and not from the size.
    EXPECT_TRUE(TextureImage::decode(shared(withJpegSize(progressive, 4000, 4000))));
    EXPECT_FALSE(TextureImage::decode(shared(withJpegSize(progressive, 5000, 5000))));
    EXPECT_TRUE(TextureImage::decode(shared(withJpegSize(jpeg, 5000, 5000))));
    // A drawn image whose data ends early gives nothing rather than garbage.
    auto truncated = png;
    // Takes off the whole 12-byte end chunk and the 8 bytes before it.
    truncated.resize(truncated.size() - 20);
    const auto image = TextureImage::decode(shared(truncated));
    // The damage may be noticed by decode or only by draw; both are accepted, as long as no pixels
    // come out.
    if (image) {
        EXPECT_FALSE(image->draw(4, 4));
    }
    EXPECT_FALSE(TextureImage::decode(shared({'G', 'I', 'F', '8', '9', 'a'})));
}

TEST(TextureImage, AppliesTheJpegOrientation) {
    TemporaryFolder folder;
    // 16 x 8: red on the left half, blue on the right.
    const auto halves = [](std::uint32_t x, std::uint32_t) {
        return x < 8 ? std::array<std::uint8_t, 3>{255, 0, 0} : std::array<std::uint8_t, 3>{0, 0, 255};
    };
    struct Case {
        int orientation;
        std::int64_t width, height;
        bool redTopLeft;
        bool redTopRight;
    };
    // 0 and 1 leave the picture as it is, and 2 mirrors it and 3 turns it by 180 degrees, so red
    // moves to the right. 6 turns it clockwise, which brings the red left half to the top; 8 turns
    // it the other way and puts blue there. The last two also swap width and height.
    const std::vector<Case> cases{{0, 16, 8, true, false}, {1, 16, 8, true, false}, {2, 16, 8, false, true},
                                  {3, 16, 8, false, true},  {6, 8, 16, true, true},  {8, 8, 16, false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.orientation);
        const std::string name = "o" + std::to_string(c.orientation) + ".jpg";
        writeFile(folder / name, jpegBytes(16, 8, halves, c.orientation));
        auto store = storeFor(folder.path());
        ASSERT_EQ(store.index(name), 0);
        const auto& texture = store.textures[0];
        // Stops the case on a wrong size, since the pixel positions below are computed from it.
        ASSERT_EQ(texture.width, c.width);
        ASSERT_EQ(texture.height, c.height);
        auto isRed = [&](std::int64_t x, std::int64_t y) {
            const auto* p = texture.pixels.data() + (y * texture.width + x) * 4;
            // Thresholds instead of exact values, because JPEG does not keep colours exactly.
            return p[0] > 200 && p[2] < 60;
        };
        EXPECT_EQ(isRed(0, 0), c.redTopLeft);
        EXPECT_EQ(isRed(texture.width - 1, 0), c.redTopRight);
    }
}

TEST(TextureImage, ReadsTheOrientationFromExifOnly) {
    EXPECT_EQ(TextureImage::exifOrientation(exifOrientationBlock(6, true)), 6);
    EXPECT_EQ(TextureImage::exifOrientation(exifOrientationBlock(8, false)), 8);
    // Orientations run from 1 to 8. Any other value counts as 1, the upright picture, as do the
    // damaged and empty blocks below.
    EXPECT_EQ(TextureImage::exifOrientation(exifOrientationBlock(9)), 1);
    auto block = exifOrientationBlock(6);
    block.resize(20);  // the entry is cut off
    EXPECT_EQ(TextureImage::exifOrientation(block), 1);
    block = exifOrientationBlock(6);
    // These four bytes are the directory's offset, after the 6-byte Exif prefix and 4 bytes of
    // TIFF header. In either byte order the value is at least 0x7fffffff, so it has to be checked
    // against the block's length before anything is read there.
    block[10] = 0xff, block[11] = 0xff, block[12] = 0xff, block[13] = 0x7f;  // directory far past the end
    EXPECT_EQ(TextureImage::exifOrientation(block), 1);
    EXPECT_EQ(TextureImage::exifOrientation({}), 1);
}

}  // namespace
}  // namespace bw::test
