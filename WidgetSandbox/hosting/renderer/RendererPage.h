// The widget page a web-view renderer makes for itself: its private URL, the per-document nonce,
// the content security policy, the document text with the renderer bundle inlined, the string
// literals that carry texts into the page, the network-blocking user script and the content rule
// list. Pure functions of their arguments (but the random URL and nonce); callable on any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/Expected.h"
#include "platform/SecureRandom.h"

namespace bw::renderer_page {

// The private scheme every widget document is served from.
inline constexpr std::string_view scheme = "bxwidget";

// "bxwidget://w-" + a fresh lower-case random UUID + "/". Ends the process when the system's random
// source stays unavailable: a guessable document URL is not an option.
std::string makeDocumentURL();

// 24 characters of [A-Za-z0-9] from 18 random bytes. Fails closed: the random source is retried a
// few times and a failure is returned rather than a nonce from unfilled bytes.
Expected<std::string, RandomFailure> makeNonce();

namespace detail {
// The same over an injectable source with getrandom(2)'s contract, for tests.
Expected<std::string, RandomFailure> makeNonce(bw::detail::RandomSource source);
}  // namespace detail

std::string contentSecurityPolicy(std::string_view nonce);

// The whole page: the policy in a meta element, then the bundle inlined in the nonce script.
// The bundle is repaired to valid UTF-8 and cannot close its script element or open a comment.
std::string documentHTML(std::string_view bundle, std::string_view nonce, std::string_view csp);

// A double-quoted JavaScript string literal that evaluates to the text (malformed UTF-8 reads as
// U+FFFD). Never contains "<", a raw line break or a raw line or paragraph separator.
std::string jsStringLiteral(std::string_view text);

// Injected at document start into every frame: the ways out of the page become undefined and cannot
// be put back.
extern const std::string_view networkBlockingScript;

inline constexpr std::string_view ruleListIdentifier = "bw-no-network-v2";
extern const std::string_view ruleListJSON;

// Texts of URLs in diagnostics stop after this many characters.
inline constexpr std::size_t diagnosticURLCharacters = 120;
std::string clippedURL(std::string_view url);

}  // namespace bw::renderer_page
