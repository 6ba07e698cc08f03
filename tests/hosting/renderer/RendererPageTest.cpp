/*
 * Checks the pure text builders behind the renderer's page: document URLs, nonces, the content
 * security policy, the HTML that inlines the bundle, string literals, the blocking script and rule
 * list, and clipped URLs. No web view is needed, since the functions are called directly and their
 * strings compared. Several tests pin exact lengths or whole outputs, so a deliberate change to
 * one of these texts has to be made here as well.
 */
#include "WidgetSandbox/hosting/renderer/RendererPage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>

namespace bw::renderer_page {
namespace {

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The length of 50 is 13 for the prefix, 36 for the UUID and 1 for the closing slash. Hyphens sit
// at 8, 13, 18 and 23 of the UUID, and upper-case hex digits are refused.
TEST(RendererPage, DocumentURLsAreFreshLowerCaseUUIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string url = makeDocumentURL();
        ASSERT_EQ(url.size(), 50u) << url;
        ASSERT_EQ(url.substr(0, 13), "bxwidget://w-");
        ASSERT_EQ(url.back(), '/');
        const std::string uuid = url.substr(13, 36);
        for (std::size_t k = 0; k < uuid.size(); ++k) {
            if (k == 8 || k == 13 || k == 18 || k == 23) {
                ASSERT_EQ(uuid[k], '-') << url;
            } else {
                ASSERT_TRUE(isLowerHex(uuid[k])) << url;
            }
        }
        ASSERT_TRUE(seen.insert(url).second) << "repeated " << url;
    }
}

// Stricter than base64, which also uses plus, slash and padding: only letters and digits may
// appear, and the length stays at 24 whatever had to be replaced.
TEST(RendererPage, NoncesAreFreshAlphanumericAndFullLength) {
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        auto nonce = makeNonce();
        ASSERT_TRUE(nonce.hasValue());
        ASSERT_EQ(nonce->size(), 24u);
        for (char c : *nonce) {
            ASSERT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << *nonce;
        }
        ASSERT_TRUE(seen.insert(*nonce).second) << "repeated " << *nonce;
    }
}

// Kept outside the function because the source is passed as a plain function with a fixed
// signature, leaving no parameter for the count.
int failuresLeft = 0;
ssize_t flakySource(void* buffer, std::size_t size, unsigned) {
    if (failuresLeft > 0) {
        --failuresLeft;
        errno = EAGAIN;
        return -1;
    }
    // All bits set gives six-bit groups of 63, the slash in base64. It is the extreme case for the
    // replacement of characters that aren't alphanumeric.
    std::memset(buffer, 0xFF, size);  // encodes to "/" only
    return static_cast<ssize_t>(size);
}

TEST(RendererPage, NonceRetriesTheRandomSourceThenFailsClosed) {
    struct Case {
        int failures;
        bool nonce;
    };
    // Two failures still give a nonce on the third try, while three end in an error, so the source
    // is asked at most three times. The case of 1000 shows that a source that stays broken doesn't
    // cause endless retries.
    for (const Case c : {Case{0, true}, Case{2, true}, Case{3, false}, Case{1000, false}}) {
        // Set anew for each case, because one that gives up early leaves failures uncounted.
        failuresLeft = c.failures;
        auto nonce = renderer_page::detail::makeNonce(flakySource);
        ASSERT_EQ(nonce.hasValue(), c.nonce) << c.failures;
        if (nonce) {
            // Every slash was replaced by an x, and the length was kept.
            EXPECT_EQ(*nonce, "xxxxxxxxxxxxxxxxxxxxxxxx");
        } else {
            // The source's errno is carried out in the error instead of a weaker nonce being
            // returned.
            EXPECT_EQ(nonce.error().errorNumber, EAGAIN);
        }
    }
}

TEST(RendererPage, PolicyClosesEveryLoadButInlineStyleAndDataMedia) {
    const std::string csp = contentSecurityPolicy("ABCDEFGHIJKLMNOPQRSTUVWX");
    // The exact length catches a directive added or dropped that the searches below don't look
    // for.
    EXPECT_EQ(csp.size(), 262u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(csp.rfind("default-src 'none'; script-src 'nonce-ABCDEFGHIJKLMNOPQRSTUVWX'; ", 0), 0u);
    // These two directives don't fall back to default-src, so they have to be spelled out.
    EXPECT_TRUE(csp.ends_with("; form-action 'none'; base-uri 'none'")) << csp;
    // The policy is placed inside a double-quoted attribute of the page, which a double quote
    // would end.
    EXPECT_EQ(csp.find('"'), std::string::npos);
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
    for (const char* directive : {"connect-src 'none'", "frame-src 'none'", "child-src 'none'", "worker-src 'none'",
                                  "img-src data: blob:", "font-src data:", "media-src data: blob:"}) {
        EXPECT_NE(csp.find(directive), std::string::npos) << directive;
    }
}

// The order matters: a policy in a meta element governs only what follows it, so it must stand
// before the script. The script's nonce is what lets it run under that policy.
TEST(RendererPage, DocumentInlinesTheBundleBehindThePolicy) {
    const std::string html = documentHTML("go();", "NONCE", "CSP");
    EXPECT_EQ(html,
              "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
              "<meta http-equiv=\"Content-Security-Policy\" content=\"CSP\">"
              "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">"
              "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
              "<script nonce=\"NONCE\">go();</script></head><body></body></html>");
}

// The HTML parser ends a script at its closing tag in any letter case, even inside a JavaScript
// string. A backslash after the angle bracket hides it from the parser and leaves the string's
// value alone, though the tag's name comes out in lower case. Near misses such as the style tag
// stay untouched.
TEST(RendererPage, BundleCannotLeaveItsScriptElement) {
    struct Case {
        std::string bundle;
        std::string inlined;
    };
    const Case cases[] = {
        {"a='</script>'", "a='<\\/script>'"},
        {"a='</SCRIPT >'", "a='<\\/script >'"},
        {"a='</ScRiPt'", "a='<\\/script'"},
        {"a='<!--'", "a='<\\!--'"},
        {"a='<!-'", "a='<!-'"},
        {"a='</style>'", "a='</style>'"},
        {"</script</script", "<\\/script<\\/script"},
        // Malformed UTF-8 is repaired, so the page never sees bytes that decode differently.
        {"a='\xC3('", "a='\xEF\xBF\xBD('"},
        {"b='\xE2\x80\xA8'", "b='\xE2\x80\xA8'"},
    };
    for (const Case& c : cases) {
        const std::string html = documentHTML(c.bundle, "N", "C");
        const std::string start = "<script nonce=\"N\">";
        const std::size_t at = html.find(start) + start.size();
        // Looks for the last closing tag, so a closing tag left unescaped in the bundle falls
        // within the compared text and fails the case.
        const std::size_t end = html.rfind("</script></head>");
        EXPECT_EQ(html.substr(at, end - at), c.inlined) << c.bundle;
    }
}

// Control characters below 0x20 become escapes, but 0x7F stays raw. The angle bracket is escaped
// so that no literal can close a script element. Invalid UTF-8 is replaced byte by byte: the three
// bytes of a lone surrogate give three replacement characters.
TEST(RendererPage, StringLiteralsEscapeWhatCouldEndOrBreakThem) {
    struct Case {
        std::string text;
        std::string literal;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"\t", "\"\\u0009\""},
        {"a\nb\rc", "\"a\\nb\\rc\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"</script>", "\"\\x3c/script>\""},
        {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
        {"it's", "\"it's\""},
        {"\x7F\x1F\x01", "\"\x7F\\u001f\\u0001\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
        {"lone \xED\xA0\x80", "\"lone \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const Case& c : cases) EXPECT_EQ(jsStringLiteral(c.text), c.literal) << c.text;
}

TEST(RendererPage, BlockingScriptAndRuleListTexts) {
    EXPECT_EQ(networkBlockingScript.size(), 450u);
    EXPECT_TRUE(networkBlockingScript.starts_with("(function () {\n"));
    EXPECT_TRUE(networkBlockingScript.ends_with("\n})();"));
    // The names are searched with their quotes, so that 'open' isn't found inside a longer word.
    for (const char* name : {"'fetch'", "'XMLHttpRequest'", "'WebSocket'", "'EventSource'", "'RTCPeerConnection'",
                             "'webkitRTCPeerConnection'", "'Worker'", "'SharedWorker'", "'importScripts'", "'open'",
                             "'sendBeacon'"}) {
        EXPECT_NE(networkBlockingScript.find(name), std::string_view::npos) << name;
    }
    EXPECT_EQ(ruleListJSON.size(), 336u);
    for (const char* pattern : {"^http://.*", "^https://.*", "^ws://.*", "^wss://.*", "^ftp://.*"}) {
        EXPECT_NE(ruleListJSON.find(std::string("{\"trigger\":{\"url-filter\":\"") + pattern +
                                    "\"},\"action\":{\"type\":\"block\"}}"),
                  std::string_view::npos)
            << pattern;
    }
}

TEST(RendererPage, DiagnosticURLsStopAfter120Characters) {
    EXPECT_EQ(clippedURL(std::string(200, 'a')), std::string(120, 'a'));
    EXPECT_EQ(clippedURL("short"), "short");
    // Characters, not bytes: a multi-byte character at the edge stays whole.
    const std::string accented = std::string(119, 'a') + "\xC3\xA9" + "zzz";
    // The kept text is 120 characters but 121 bytes, as the accented letter takes two.
    EXPECT_EQ(clippedURL(accented), std::string(119, 'a') + "\xC3\xA9");
}

}  // namespace
}  // namespace bw::renderer_page
