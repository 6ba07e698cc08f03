/*
 * Calls URLPolicy's static members directly and checks for three outcomes: an accepted value, a
 * refusal given as an empty optional, and emptyImage standing in for content whose size can't be
 * read. Data URLs are built from small image headers and go either through the full check or
 * through DataBytes, which decodes the body, and sniffImageSize, which walks the decoded headers.
 * The tests share no fixture, but the decode count belongs to the class, so the caching test
 * compares readings of it.
 */
#include <gtest/gtest.h>

#include <string>

#include "WidgetSandbox/validation/URLPolicy.h"
#include "tests/validation/ImageBytes.h"

namespace bw {
namespace {

using test::dataURL;

const TextSet mime{"image/png", "image/gif", "image/jpeg", "image/webp"};

std::optional<std::string> checkUrl(const std::string& value, bool images = true) {
    return URLPolicy::checkURLValue(value, images, mime);
}

// An accepted fragment comes back normalised, with outer whitespace removed, while a refused value
// is an empty optional. Ordinary https and relative URLs are refused here just like script
// schemes.
TEST(UrlPolicy, FragmentsAndRefusedSchemes) {
    EXPECT_EQ(checkUrl("#"), "#");
    EXPECT_EQ(checkUrl("#top"), "#top");
    EXPECT_EQ(checkUrl("  #x\n"), "#x");
    EXPECT_EQ(checkUrl("#a\tb"), "#ab");  // tabs are removed anywhere first
    // The scheme check has to see through mixed case, embedded tabs and newlines, and leading
    // control characters. The last two entries name an image type but have no comma, so they hold
    // no body.
    const char* refused[] = {
        "#a b", "#a(", "#a)", "#a\"", "#a'", "#a<", "#a>", "#a\\", "#a\xC2\xA0", "#a\xE3\x80\x80",
        "https://x", "a.png", "", "javascript:alert(1)", "JaVaScRiPt:alert(1)", "java\tscript:alert(1)",
        "java\nscript:x", " \x01javascript:x", "\xC2\xA0javascript:x", "vbscript:x", "data:text/html,<script>",
        "data:image/svg+xml,<svg onload=alert(1)>", "blob:x", "filesystem:x", "bxwidget://other", "//evil",
        "\\\\evil", "data:image/png", "data:image/png;base64",
    };
    for (const char* value : refused) EXPECT_FALSE(checkUrl(value)) << value;
    // Data URLs only where the caller allows them.
    std::string png = dataURL("image/png", test::pngHeader(4, 4));
    EXPECT_EQ(checkUrl(png), png);
    EXPECT_FALSE(checkUrl(png, false));
}

TEST(UrlPolicy, MediaTypes) {
    EXPECT_EQ(URLPolicy::dataMediaType("data:IMAGE/PNG;base64,x"), "image/png");
    EXPECT_EQ(URLPolicy::dataMediaType("data: image/gif ,x"), "image/gif");
    // An empty type is still an answer: the optional holds an empty string, unlike the nullopt
    // below, where no comma ends the header.
    EXPECT_EQ(URLPolicy::dataMediaType("data:,x"), "");
    EXPECT_FALSE(URLPolicy::dataMediaType("data:image/png"));
    EXPECT_FALSE(URLPolicy::dataMediaType("data:image/png;base64"));
    // The scheme matches in upper case too, and the result keeps the caller's spelling.
    std::string upper = "DATA:image/png;base64," + test::base64(test::pngHeader(2, 2));
    EXPECT_EQ(checkUrl(upper), upper);
}

// 1024 x 1024 is 1048576 pixels and is kept; one more column makes 1049600 and is refused. In the
// overflow row, 0xFFFFFFFF squared is 1 when cut to 32 bits, so a wrapped product would look small
// enough to keep.
TEST(UrlPolicy, ImageSizesDecideDataImages) {
    struct Case {
        const char* label;
        std::string url;
        bool kept;  // else refused
    };
    const Case cases[] = {
        {"png 1024x1024", dataURL("image/png", test::pngHeader(1024, 1024)), true},
        {"png 1025x1024", dataURL("image/png", test::pngHeader(1025, 1024)), false},
        {"png 0x5", dataURL("image/png", test::pngHeader(0, 5)), true},
        {"png with overflowing dimensions", dataURL("image/png", test::pngHeader(0xFFFFFFFF, 0xFFFFFFFF)), false},
        {"gif under a png type", dataURL("image/png", test::gifHeader(20, 20, 10, 30)), true},
        {"gif too wide", dataURL("image/gif", test::gifHeader(2000, 600, 0, 1)), false},
        {"progressive jpeg", dataURL("image/jpeg", test::jpegHeader(0xC2, 640, 480)), true},
        {"huge jpeg", dataURL("image/jpeg", test::jpegHeader(0xC0, 4000, 4000)), false},
    };
    // has_value separates refused from kept only; a kept row may be the URL itself or emptyImage.
    for (const auto& c : cases) EXPECT_EQ(URLPolicy::checkDataImage(c.url).has_value(), c.kept) << c.label;
}

TEST(UrlPolicy, UnsizedContentBecomesTheEmptyImage) {
    const std::string unsized[] = {
        dataURL("image/png", std::string("\x89PNG\r\n\x1A\n", 8)),
        dataURL("image/png", "<html><script>alert(1)</script></html>"),
        dataURL("image/jpeg", std::string("\xFF\xD8\xFF\xDA\x00\x02", 6) + std::string(20, '\0')),
        "data:image/png;base64,!!!!",
        "data:image/png;base64,A",
        "data:image/png;base64,AAA=A",
        "data:image/png,plain%20text",
    };
    for (const auto& url : unsized) EXPECT_EQ(URLPolicy::checkDataImage(url), URLPolicy::emptyImage) << url;
}

// The image reaches 10 + 30 = 40 across, past the 20 given first, so the larger extent must win;
// the height stays 7.
TEST(UrlPolicy, GifWalkUsesTheDescriptor) {
    URLPolicy::DataBytes bytes(dataURL("image/gif", test::gifHeader(20, 7, 10, 30)));
    auto size = URLPolicy::sniffImageSize(bytes);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, 40);
    EXPECT_EQ(size->second, 7);
}

TEST(UrlPolicy, HostileHeaderWalksEndWithoutASize) {
    std::string gif = "GIF89a";
    test::le16(gif, 10);
    test::le16(gif, 10);
    // The explicit length is needed: a literal starting with NUL would otherwise append nothing.
    gif += std::string("\x00\x00\x00", 3);
    // 300 blocks of five bytes follow each other with no image after them, so the walk must give
    // up without a size.
    for (int i = 0; i < 300; ++i) gif += std::string("\x21\xF9\x01\x00\x00", 5);
    URLPolicy::DataBytes extensions(dataURL("image/gif", gif));
    EXPECT_FALSE(URLPolicy::sniffImageSize(extensions));

    std::string jpeg("\xFF\xD8", 2);
    for (int i = 0; i < 2000; ++i) jpeg += std::string("\xFF\xD0", 2);
    URLPolicy::DataBytes markers(dataURL("image/jpeg", jpeg));
    EXPECT_FALSE(URLPolicy::sniffImageSize(markers));
}

TEST(UrlPolicy, SlowPathDecodesLikeThePlainBody) {
    std::string bytes = test::pngHeader(300, 200) + std::string(5000, 'x');
    std::string plain = test::base64(bytes);
    std::string broken, escaped;
    for (size_t i = 0; i < plain.size(); ++i) {
        broken += plain[i];
        // A line break follows indexes 75, 151 and so on, giving lines of 76 characters.
        if (i % 76 == 75) broken += "\r\n";
        escaped += plain[i] == '+' ? std::string("%2B") : std::string(1, plain[i]);
    }
    for (const std::string& body : {plain, broken, escaped}) {
        URLPolicy::DataBytes d("data:image/png;base64," + body);
        ASSERT_TRUE(d.ensure(0, bytes.size())) << body.size();
        bool same = true;
        // The cast matters where char is signed: 0x89 would otherwise compare as -119 against 137.
        for (size_t i = 0; i < bytes.size(); ++i) same = same && d.byte(i) == uint8_t(bytes[i]);
        EXPECT_TRUE(same);
    }
    // Padding may be left out whole but not in part: QQ and QQ== give one byte, QQ= is refused. A
    // lone Q carries six bits, too few for a byte.
    EXPECT_EQ(URLPolicy::decodeBase64(std::u16string(u"QQ")), (std::vector<uint8_t>{'A'}));
    EXPECT_EQ(URLPolicy::decodeBase64(std::u16string(u"QQ==")), (std::vector<uint8_t>{'A'}));
    EXPECT_FALSE(URLPolicy::decodeBase64(std::u16string(u"QQ=")));
    EXPECT_FALSE(URLPolicy::decodeBase64(std::u16string(u"QUFB=")));
    EXPECT_FALSE(URLPolicy::decodeBase64(std::u16string(u"Q")));
    // Counts the trailing units of an unfinished percent escape, which must wait for the next
    // chunk: % holds back 1, %2 holds back 2, a complete %2B none.
    EXPECT_EQ(URLPolicy::heldBackUnits(u"ab%"), 1u);
    EXPECT_EQ(URLPolicy::heldBackUnits(u"ab%2"), 2u);
    EXPECT_EQ(URLPolicy::heldBackUnits(u"ab%2B"), 0u);
}

TEST(UrlPolicy, RepeatedDecisionIsCached) {
    // The odd size and the trailing text keep this URL apart from those of the other tests, so the
    // first call here is the one that fills the cache.
    std::string url = dataURL("image/png", test::pngHeader(17, 19) + "cache");
    URLPolicy::checkDataImage(url);
    size_t before = URLPolicy::DataBytes::decodeCount();
    EXPECT_EQ(URLPolicy::checkDataImage(url), url);
    EXPECT_EQ(URLPolicy::DataBytes::decodeCount(), before);
}

}  // namespace
}  // namespace bw
