/*
 * Checks what a renderer gets from the Renderer base without overriding it, using
 * RecordingRenderer to catch what comes out. Typed batches are expected to end in send() and
 * limits in the message handler, so the tests compare the exact JSON there. The last cases check
 * the free functions that turn paint limits into raw names and messages.
 */
#include <gtest/gtest.h>

#include "WidgetSandbox/hosting/host/Renderer.h"
#include "tests/hosting/RecordingRenderer.h"

namespace bw {
namespace {

using test::RecordingRenderer;

TEST(WidgetHostRenderer, DefaultSnapshotAnswersNoneAtOnce) {
    RecordingRenderer renderer;
    bool answered = false;
    // The callback writes to a local by reference and is checked right after the call, so an
    // answer that came later would fail.
    renderer.snapshot([&](std::optional<Image> image) {
        answered = true;
        EXPECT_FALSE(image.has_value());
    });
    EXPECT_TRUE(answered);
}

TEST(WidgetHostRenderer, DefaultTypedBatchIsOneWrappedSendEvenWhenEmpty) {
    RecordingRenderer renderer;
    EXPECT_FALSE(renderer.acceptsTypedOps());
    // An empty batch must still be sent, with an empty list.
    renderer.sendOps({});
    renderer.sendOps({WidgetOp::makeText(3, "a\"b")});
    auto sent = renderer.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], "{\"type\":\"ops\",\"ops\":[]}");
    // The ops part is built with WidgetOp::json itself, so this pins the wrapping and leaves the
    // escaping of the quote to that function.
    EXPECT_EQ(sent[1], "{\"type\":\"ops\",\"ops\":" + WidgetOp::json({WidgetOp::makeText(3, "a\"b")}) + "}");
}

TEST(WidgetHostRenderer, LimitExceededPostsThePageForm) {
    struct Case {
        WidgetPaintLimit limit;
        int64_t count;
        std::string expected;
    };
    // A negative count is posted as zero: -5 becomes 0, while 3 and 20 go through unchanged.
    const Case cases[] = {
        {WidgetPaintLimit::backdrop, 3, R"({"type":"limit","code":"backdrop-limit","count":3})"},
        {WidgetPaintLimit::paint, -5, R"({"type":"limit","code":"paint-limit","count":0})"},
        {WidgetPaintLimit::paint, 20, R"({"type":"limit","code":"paint-limit","count":20})"},
    };
    for (const auto& c : cases) {
        RecordingRenderer renderer;
        std::vector<std::string> posted;
        renderer.setOnMessage([&](const std::string& json) { posted.push_back(json); });
        renderer.limitExceeded(c.limit, c.count);
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0], c.expected);
    }
    // Measures the literal rather than a posted message; a two-digit count would make it 51.
    EXPECT_EQ(std::string(R"({"type":"limit","code":"backdrop-limit","count":3})").size(), 50u);
}

TEST(WidgetHostRenderer, LimitExceededWithoutHandlerKeepsNothing) {
    RecordingRenderer renderer;
    renderer.limitExceeded(WidgetPaintLimit::paint, 30);
    std::vector<std::string> posted;
    // Set only after the limit was reported: a report made without a handler is lost, not saved
    // for the next one.
    renderer.setOnMessage([&](const std::string& json) { posted.push_back(json); });
    EXPECT_TRUE(posted.empty());
    EXPECT_TRUE(renderer.sent().empty());
}

TEST(WidgetHostPaintLimit, RawValuesAreExactWholeTexts) {
    const std::pair<std::string, std::optional<WidgetPaintLimit>> cases[] = {
        {"paint-limit", WidgetPaintLimit::paint},
        {"backdrop-limit", WidgetPaintLimit::backdrop},
        {"paint", std::nullopt},
        {"", std::nullopt},
        {"Paint-Limit", std::nullopt},
        {"paint-limit ", std::nullopt},
        {"backdrop", std::nullopt},
    };
    // Matching takes the whole text and its case, so a shortened name or a trailing space gives no
    // limit.
    for (const auto& [text, expected] : cases) EXPECT_EQ(widgetPaintLimitFromRaw(text), expected) << text;
    // The round trip covers each listed limit, so one added to allCases without a matching raw
    // name fails here.
    for (auto limit : WidgetPaintLimits::allCases) EXPECT_EQ(widgetPaintLimitFromRaw(rawValue(limit)), limit);
}

TEST(WidgetHostPaintLimit, MessageNamesCountPhraseAndMaximum) {
    EXPECT_EQ(message(WidgetPaintLimit::backdrop, 3), "Paint limit exceeded: 3 boxes with backdrop-filter (max 2)");
    EXPECT_EQ(message(WidgetPaintLimit::paint, 20),
              "Paint limit exceeded: 20 boxes with shadows, filters or transparency (max 16)");
    // The message keeps a negative count as given, unlike limitExceeded, which posts it as 0.
    EXPECT_EQ(message(WidgetPaintLimit::paint, -1),
              "Paint limit exceeded: -1 boxes with shadows, filters or transparency (max 16)");
}

}  // namespace
}  // namespace bw
