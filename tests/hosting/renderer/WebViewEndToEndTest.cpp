// The counter widget all the way: its engine in the sandboxed Strandel service, the trusted
// validator (native model on and off), and a real web view on the virtual display.
#include <gtest/gtest.h>

#include <cctype>

#include <filesystem>
#include <set>
#include <string>

#include "WidgetSandbox/hosting/host/MainQueueGLib.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "WidgetSandbox/hosting/host/WidgetValidator.h"
#include "tests/hosting/ServiceEngine.h"
#include "tests/hosting/TrustedValidatorCapture.h"
#include "tests/hosting/renderer/WebViewHarness.h"

namespace bw::testing {
namespace {

const auto endToEndMainQueue = MainQueueGLib::install();
// The process's default: the trusted validator.
const WidgetValidatorMaker defaultMaker = WidgetValidators::maker();

std::shared_ptr<const SandboxResources> builtResources() {
    static auto resources = std::make_shared<const SandboxResources>(std::filesystem::path(BW_WIDGET_BUNDLE_DIR));
    return resources;
}

// A coloured box to find in the snapshot, the count and its button.
const char* counterInService =
    R"w(<div style="width:120px;height:60px;background:rgb(0,128,255)"></div>)w"
    R"w(<span id="n">0</span><button id="b">+1</button>)w"
    R"w(<script>let n = 0; b.onclick = () => { n++; document.getElementById("n").textContent = String(n); };</script>)w";

std::string shownText(WidgetHost& host) {
    std::optional<std::string> text;
    host.evaluateInRenderer("document.body ? document.body.innerText : ''", [&](std::string t) { text = std::move(t); });
    spinUntil([&] { return text.has_value(); }, 20);
    return text.value_or("");
}

TEST(WebViewEndToEnd, CounterRendersCountsAClickAndSnapshots) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    test::ServiceEngine service;
    struct Case {
        const char* name;
        std::set<std::string> features;
        bool native;
    };
    const Case cases[] = {
        {"native model", {"binaryOps"}, true},
        {"script model", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TrustedValidatorCapture trusted(defaultMaker);
        WidgetHost::Options options;
        options.features = c.features;
        std::shared_ptr<RendererWebView> webView;
        auto host = WidgetHost::make(
            counterInService, "light", 320, options, builtResources(),
            [&](std::shared_ptr<const SandboxResources> resources, const std::string& theme, double) {
                webView = RendererWebView::make(resources->rendererBundle(), theme, RendererEnvironment::shared());
                return webView;
            },
            WidgetExecutor::make());
        ASSERT_TRUE(host);
        ASSERT_TRUE(webView);
        ASSERT_TRUE(trusted.made);
        EXPECT_EQ(trusted.made->trusted()->usesNativeModel(), c.native);
        ASSERT_NE(host->view()->widget(), nullptr);
        Parking parking(host->view()->widget(), 320, 200);

        ASSERT_TRUE(spinUntil([&] { return host->diagnostics().loaded; }, 60));
        // The span's count, then the button's label.
        ASSERT_TRUE(spinUntil([&] { return shownText(*host) == "0+1"; }, 60)) << shownText(*host);

        // A click in the page goes to the engine in the service and comes back as the new count.
        host->evaluateInRenderer("document.querySelector('button').click(); 'clicked'", [](std::string) {});
        ASSERT_TRUE(spinUntil([&] { return shownText(*host) == "1+1"; }, 60)) << shownText(*host);

        spinFor(0.3);  // a frame or two to paint
        std::optional<Image> image;
        bool done = false;
        host->snapshot([&](std::optional<Image> i) {
            image = std::move(i);
            done = true;
        });
        ASSERT_TRUE(spinUntil([&] { return done; }));
        ASSERT_TRUE(image.has_value());
        const auto at = [&](double x, double y) {
            return image->pixel(static_cast<std::int64_t>(x * image->scale), static_cast<std::int64_t>(y * image->scale));
        };
        // The box sits at the top left (wherever the page's margin puts it, its middle is inside).
        const std::array<std::uint8_t, 4> blue{0, 128, 255, 255};
        EXPECT_EQ(at(60, 35), blue);
        EXPECT_EQ(at(20, 20), blue);
        EXPECT_NE(at(250, 35), blue);
        EXPECT_NE(at(60, 180), blue);

        EXPECT_FALSE(host->diagnostics().dead);
        EXPECT_EQ(host->diagnostics().diags.count("validator-error"), 0u);
        host->destroy();
        spinFor(0.1);
    }
}

// Named elements become properties of the document and of their form: markup can put an img named
// "body" at document.body and an input named "insertBefore" at form.insertBefore. The page must keep
// working on the real DOM all the same.
TEST(WebViewEndToEnd, NamedElementsCannotShadowThePagesOwnDom) {
    ASSERT_TRUE(startGtk()) << "no display (run under xvfb-run)";
    const std::string widget =
        R"w(<img name="body" alt=""><img name="head" alt=""><form name="createElement"></form>)w"
        R"w(<form name="documentElement"></form><form name="createTextNode"></form><form name="addEventListener"></form>)w"
        R"w(<form id="f"><input name="insertBefore"><input name="appendChild"><input name="removeChild">)w"
        R"w(<input name="firstChild"><input name="setAttribute"><input name="style"><input name="parentNode">)w"
        R"w(<span id="n">0</span></form><button id="b">+1</button>)w"
        R"w(<script>let n = 0; b.onclick = () => { const s = document.createElement("b"); s.textContent = String(++n);)w"
        R"w( const f = document.getElementById("f"); f.replaceChild(s, f.querySelector("span, b")); f.style.color = "red";)w"
        R"w( f.setAttribute("data-n", String(n)); };</script>)w";
    test::TrustedValidatorCapture trusted(defaultMaker);
    std::shared_ptr<RendererWebView> webView;
    auto host = WidgetHost::make(
        widget, "light", 320, WidgetHost::Options{}, builtResources(),
        [&](std::shared_ptr<const SandboxResources> resources, const std::string& theme, double) {
            webView = RendererWebView::make(resources->rendererBundle(), theme, RendererEnvironment::shared());
            return webView;
        },
        WidgetExecutor::make());
    ASSERT_TRUE(host && webView);
    Parking parking(host->view()->widget(), 320, 200);
    // Read past the img that is document.body here.
    const auto bodyText = [&] {
        std::optional<std::string> text;
        host->evaluateInRenderer(
            "Object.getOwnPropertyDescriptor(Document.prototype, 'body').get.call(document).innerText",
            [&](std::string t) { text = std::move(t); });
        spinUntil([&] { return text.has_value(); }, 20);
        std::string visible;
        for (char c : text.value_or(""))
            if (!std::isspace(static_cast<unsigned char>(c))) visible += c;
        return visible;
    };
    ASSERT_TRUE(spinUntil([&] { return host->diagnostics().loaded; }, 60));
    ASSERT_TRUE(spinUntil([&] { return bodyText() == "0+1"; }, 60)) << bodyText();
    host->evaluateInRenderer("document.getElementById('b').click(); 'clicked'", [](std::string) {});
    ASSERT_TRUE(spinUntil([&] { return bodyText() == "1+1"; }, 60)) << bodyText();
    std::optional<std::string> styled;
    host->evaluateInRenderer("HTMLFormElement.prototype.getAttribute.call(document.getElementById('f'), 'data-n')",
                             [&](std::string t) { styled = std::move(t); });
    ASSERT_TRUE(spinUntil([&] { return styled.has_value(); }, 20));
    EXPECT_EQ(*styled, "1");
    const auto diags = host->diagnostics().diags;
    const auto violations = diags.find("renderer-violation");
    EXPECT_TRUE(violations == diags.end()) << violations->second.details.front();
    EXPECT_FALSE(host->diagnostics().dead);
    host->destroy();
    spinFor(0.1);
}

}  // namespace
}  // namespace bw::testing
