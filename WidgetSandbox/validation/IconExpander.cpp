/*
 * Swaps "icon:" tokens in attribute values and op JSON for short numbered substitutes, and later
 * puts the full images back into validated ops. Both expand methods find tokens and hand them to
 * resolve(), which asks the host at most once per cached token and keeps accepted images in urls_.
 * A substitute is the shared prefix plus the image's position there, so urls_ only grows and
 * positions stay valid across batches. restore() reads that number back and copies the image in.
 * startBatch() must run before each batch, since it clears the batch counters but leaves the cache
 * and the widget totals.
 */
#include "WidgetSandbox/validation/IconExpander.h"

#include <algorithm>
#include <cstdio>

#include "WidgetSandbox/validation/URLPolicy.h"
#include "platform/SecureRandom.h"
#include "platform/Text.h"

namespace bw {

namespace {

constexpr std::string_view pngPrefix =
    "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAE0lEQVR4AWM8Y2z8nwEImBigAAAh4QI1lhEEowAAAABJ"
    "RU5ErkJggg==#bw";

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isIconNameChar(char c) { return isAlnum(c) || c == '_' || c == '.' || c == '-'; }
bool isQueryChar(char c) {
    return isAlnum(c) || c == '=' || c == '&' || c == '.' || c == '%' || c == '#' || c == '_' || c == '-';
}
bool isMemberNameChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c == '-'; }

// The end of "icon:" [name]{0,96} ("?" [query]{0,400})? read greedily from `at`, or npos.
size_t tokenEnd(std::string_view s, size_t at) {
    if (s.substr(at, 5) != "icon:") return std::string_view::npos;
    size_t i = at + 5;
    for (size_t n = 0; n < 96 && i < s.size() && isIconNameChar(s[i]); ++n) ++i;
    if (i < s.size() && s[i] == '?') {
        ++i;
        for (size_t n = 0; n < 400 && i < s.size() && isQueryChar(s[i]); ++n) ++i;
    }
    return i;
}

bool isSeparator(char32_t c) {
    return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}
bool isWhiteSpace(char32_t c) { return (c >= 0x09 && c <= 0x0D) || c == 0x85 || isSeparator(c); }

// Where the token of a url( reference starting at `at` begins, or npos.
size_t referenceToken(std::string_view s, size_t at, bool json) {
    if (at + 4 > s.size() || (s[at] | 0x20) != 'u' || (s[at + 1] | 0x20) != 'r' || (s[at + 2] | 0x20) != 'l' ||
        s[at + 3] != '(')
        return std::string_view::npos;
    size_t i = at + 4;
    // Inside JSON text a quote within a string is written with a backslash, so two bytes are
    // skipped instead of one.
    if (json && i + 1 < s.size() && s[i] == '\\' && (s[i + 1] == '"' || s[i + 1] == '\'')) i += 2;
    else if (i < s.size() && (s[i] == '"' || s[i] == '\'')) i += 1;
    while (i < s.size()) {
        // A malformed sequence is no space, and never swallows the bytes after its lead.
        const UTF8Read read = readUTF8(s, i);
        if (!(json ? isWhiteSpace(read.scalar) : isSeparator(read.scalar))) break;
        i += read.length;
    }
    return s.substr(i, 5) == "icon:" ? i : std::string_view::npos;
}

}  // namespace

std::optional<std::string> IconExpander::makeStandInPrefix() {
    uint64_t random = 0;
    if (!secureRandomFill(&random, sizeof random)) return std::nullopt;
    // 64 bits make 16 hexadecimal digits, padded with zeros so the prefix length never varies,
    // plus the terminator.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
    return std::string(pngPrefix) + hex;
}

IconExpander::IconExpander(Resolver resolver, ImageTypes imageTypes, Diagnostic diag, std::string standInPrefix)
    : resolver_(std::move(resolver)),
      imageTypes_(std::move(imageTypes)),
      diag_(std::move(diag)),
      prefix_(std::move(standInPrefix)) {}

// limitReported_ also makes the expand loops stop early, so leaving it set would keep later
// batches from being expanded.
void IconExpander::startBatch() {
    icons_ = 0;
    bytes_ = 0;
    limitReported_ = false;
}

// The host is asked once and the set is kept for the life of this object. Without a callback the
// set is empty, and every image is then refused.
const TextSet& IconExpander::allowedTypes() {
    if (!allowedTypes_) allowedTypes_ = imageTypes_ ? imageTypes_() : TextSet();
    return *allowedTypes_;
}

void IconExpander::batchLimit(const std::string& detail) {
    if (limitReported_) return;
    limitReported_ = true;
    if (diag_) diag_("icon-limit", detail);
}

void IconExpander::widgetLimit(const std::string& detail) {
    if (widgetLimitReported_) return;
    widgetLimitReported_ = true;
    if (diag_) diag_("icon-limit", detail);
}

// Three digits are enough because resolve() takes in at most maxWidgetTokens (256) distinct
// tokens, so the highest index is 255. restore() relies on this fixed width; index 7 gives "007".
std::string IconExpander::substitute(size_t index) const {
    char digits[24];  // room for any size_t, which is what GCC checks once the call is inlined
    std::snprintf(digits, sizeof digits, "%03zu", index);
    return prefix_ + digits;
}

std::optional<std::string> IconExpander::acceptableDataImage(std::string_view answer) {
    if (answer.size() < minImageBytes || answer.size() > maxImageBytes || answer.substr(0, 11) != "data:image/")
        return std::nullopt;
    // Quotes, brackets, backslashes, spaces and '#' are all refused, so the image can later
    // replace a substitute inside url() or a JSON string without any escaping.
    for (char c : answer) {
        bool allowed = isAlnum(c) || c == '%' || c == '+' || c == ',' || c == '-' || c == '.' || c == '/' || c == ':' ||
                       c == ';' || c == '=' || c == '_' || c == '~';
        if (!allowed) return std::nullopt;
    }
    return std::string(answer);
}

// An empty result means the caller leaves the token as it stands. Batch limits apply to every use,
// widget limits only to tokens not yet in the cache.
std::optional<std::string> IconExpander::resolve(std::string_view token) {
    if (icons_ >= maxBatchIcons) {
        batchLimit("more than " + std::to_string(maxBatchIcons) + " icon: URLs in one batch");
        return std::nullopt;
    }
    // Counted before the cache lookup, so repeats of one token use up the batch allowance too.
    ++icons_;
    int64_t index;
    if (auto hit = cache_.find(token); hit != cache_.end()) {
        index = hit->second;
    } else {
        // Cached tokens never get here, so they keep working after the widget limit is reached.
        // The refused token is not cached, which keeps the map at 256 entries.
        if (cache_.size() >= maxWidgetTokens || resolvedBytes_ >= maxWidgetBytes) {
            widgetLimit("more than " + std::to_string(maxWidgetTokens) + " distinct icon: tokens or " +
                        std::to_string(maxWidgetBytes) + " bytes of icons in this widget");
            return std::nullopt;
        }
        std::string usable;
        if (auto answer = resolver_ ? resolver_(token) : std::nullopt) {
            auto image = acceptableDataImage(*answer);
            auto type = image ? URLPolicy::dataMediaType(*image) : std::nullopt;
            if (type && allowedTypes().count(*type)) usable = std::move(*image);
        }
        // The image that would cross the limit is dropped and its token cached as a failure.
        // Setting the total to the maximum makes every later new token fail the check above,
        // without another call to the resolver.
        if (resolvedBytes_ + static_cast<int64_t>(usable.size()) > maxWidgetBytes) {
            cache_.emplace(std::string(token), -1);
            resolvedBytes_ = maxWidgetBytes;
            widgetLimit("more than " + std::to_string(maxWidgetBytes) + " bytes of icons in this widget");
            return std::nullopt;
        }
        resolvedBytes_ += static_cast<int64_t>(usable.size());
        // -1 records a token without a usable image, so the resolver is not asked about it again.
        index = -1;
        if (!usable.empty()) {
            index = static_cast<int64_t>(urls_.size());
            urls_.push_back(std::move(usable));
        }
        cache_.emplace(std::string(token), index);
    }
    if (index < 0) return std::nullopt;
    const std::string& url = urls_[static_cast<size_t>(index)];
    // Each use is charged at the full image size, not the size of the substitute, because that is
    // what restoring writes. With images of 65536 bytes, 32 uses fill the 2097152 byte batch
    // limit.
    if (bytes_ + static_cast<int64_t>(url.size()) > maxBatchBytes) {
        batchLimit("icon: expansion over " + std::to_string(maxBatchBytes) + " bytes in one batch");
        return std::nullopt;
    }
    bytes_ += static_cast<int64_t>(url.size());
    return substitute(static_cast<size_t>(index));
}

// Returns none when nothing changed, so the caller can go on with its own value. A value that is
// one whole token is replaced only under a suitable member name; url( references are replaced
// under any name or none.
std::optional<std::string> IconExpander::expandAttribute(std::string_view value, std::optional<std::string_view> name) {
    if (value.size() < 5 || !mentionsIcon(value)) return std::nullopt;
    std::string current(value);
    if (name && *name != "data" && *name != "text" && !name->empty() && name->size() <= 32 &&
        std::all_of(name->begin(), name->end(), isMemberNameChar) && tokenEnd(value, 0) == value.size()) {
        if (auto replaced = resolve(value)) current = *replaced;
    }
    std::string out;
    size_t copied = 0;
    bool replacedAny = false;
    for (size_t at = 0; at < current.size();) {
        size_t token = referenceToken(current, at, false);
        if (token == std::string_view::npos) {
            ++at;
            continue;
        }
        // After a batch limit no further token is tried, but the replacements made so far are
        // kept.
        if (limitReported_) break;
        size_t end = tokenEnd(current, token);
        if (auto replaced = resolve(std::string_view(current).substr(token, end - token))) {
            out.append(current, copied, token - copied);
            out += *replaced;
            copied = end;
            replacedAny = true;
        }
        // Moves past the token even when it was not replaced, so it is not charged twice.
        at = end;
    }
    if (replacedAny) {
        out.append(current, copied);
        current = std::move(out);
    }
    if (current == value) return std::nullopt;
    return current;
}

// Makes two passes over raw JSON text without parsing it: first members whose whole value is a
// token, then url( references in the result. In both, text before `copied` has already been
// written out, and a `copied` of 0 means nothing was replaced.
std::string IconExpander::expandText(std::string text) {
    if (!mentionsIcon(text)) return text;
    // Members whose whole string value is a token: "name":"icon:…" with a quote right after it.
    std::string members;
    size_t copied = 0, searched = 0;
    for (size_t hit; (hit = text.find("\":\"icon:", searched)) != std::string::npos;) {
        // Skips the three characters ":" between name and token. In {"src":"icon:a"} the hit is 5,
        // the token starts at 8 and ends at 14, where the closing quote must stand.
        size_t token = hit + 3;
        size_t end = tokenEnd(text, token);
        // Set before the checks below, so that a rejected match still moves the search forward.
        searched = token;
        size_t nameStart = hit;
        while (nameStart > copied && isMemberNameChar(text[nameStart - 1])) --nameStart;
        size_t nameLength = hit - nameStart;
        std::string_view name(text.data() + nameStart, nameLength);
        // The name needs its own opening quote, and that quote must lie after the text already
        // copied, so one match cannot reach back into the previous one.
        if (nameStart == 0 || nameStart - 1 < copied || text[nameStart - 1] != '"' || nameLength < 1 ||
            nameLength > 32 || name == "data" || name == "text" || end >= text.size() || text[end] != '"')
            continue;
        if (limitReported_) break;
        if (auto replaced = resolve(std::string_view(text).substr(token, end - token))) {
            members.append(text, copied, token - copied);
            members += *replaced;
            copied = end;
        }
        searched = end;
    }
    if (copied > 0) {
        members.append(text, copied);
        text = std::move(members);
    }
    std::string out;
    copied = 0;
    for (size_t at = 0; at < text.size();) {
        size_t token = referenceToken(text, at, true);
        if (token == std::string::npos) {
            ++at;
            continue;
        }
        if (limitReported_) break;
        size_t end = tokenEnd(text, token);
        if (auto replaced = resolve(std::string_view(text).substr(token, end - token))) {
            out.append(text, copied, token - copied);
            out += *replaced;
            copied = end;
        }
        at = end;
    }
    if (copied == 0) return text;
    out.append(text, copied);
    return out;
}

// Returns none when no substitute was replaced. The budget is shared by the caller across many
// strings, and once it overflows the remaining substitutes stay in the text.
std::optional<std::string> IconExpander::restore(std::string_view text, RestoreBudget& budget) const {
    const size_t need = prefix_.size() + 3;
    if (text.size() < need) return std::nullopt;
    std::string out;
    size_t copied = 0;
    size_t at = 0;
    while (!budget.overflowed && at + need <= text.size()) {
        size_t hit = text.find(prefix_, at);
        if (hit == std::string_view::npos || hit + need > text.size()) break;
        std::string_view digits = text.substr(hit + prefix_.size(), 3);
        bool valid = std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        size_t index = valid ? size_t((digits[0] - '0') * 100 + (digits[1] - '0') * 10 + (digits[2] - '0')) : 0;
        // A prefix without three digits, or with a number no image has, is left as ordinary text.
        // The search resumes one character on.
        if (!valid || index >= urls_.size()) {
            at = hit + 1;
            continue;
        }
        const std::string& url = urls_[index];
        if (budget.remaining < static_cast<int64_t>(url.size())) {
            budget.overflowed = true;
            break;
        }
        budget.remaining -= static_cast<int64_t>(url.size());
        out.append(text.substr(copied, hit - copied));
        out += url;
        copied = hit + need;
        at = copied;
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

// Rebuilds arrays and objects all the way down, restoring string values but not member names.
// `changed` is only ever set to true, so the caller has to start it at false.
JSONValue IconExpander::restoreValue(const JSONValue& value, RestoreBudget& budget, bool& changed) const {
    if (const auto* s = value.asString()) {
        if (auto restored = restore(*s, budget)) {
            changed = true;
            return JSONValue::string(std::move(*restored));
        }
        return value;
    }
    if (const auto* list = value.asArray()) {
        JSONValue::Array items;
        for (const JSONValue& item : *list) items.push_back(restoreValue(item, budget, changed));
        return JSONValue::array(std::move(items));
    }
    if (const auto* object = value.asObject()) {
        JSONObject members;
        for (size_t i = 0; i < object->size(); ++i)
            members.setValue(restoreValue(object->values()[i], budget, changed), object->keys()[i]);
        return JSONValue::object(std::move(members));
    }
    return value;
}

std::vector<WidgetOp> IconExpander::restore(std::vector<WidgetOp> ops) const {
    if (urls_.empty()) return ops;
    // One budget covers the whole batch of ops, so many small values count together and an
    // overflow is reported once, after the loop.
    RestoreBudget budget;
    auto text = [&](std::string& s) {
        if (auto restored = restore(s, budget)) s = std::move(*restored);
    };
    for (WidgetOp& op : ops) {
        switch (op.kind) {
        case WidgetOp::Kind::style:
        case WidgetOp::Kind::attribute:
        case WidgetOp::Kind::text:
        case WidgetOp::Kind::data:
        case WidgetOp::Kind::css: text(op.value); break;
        case WidgetOp::Kind::element:
            for (auto& attribute : op.attributes) text(attribute.second);
            break;
        case WidgetOp::Kind::other:
            if (op.fields) {
                bool changed = false;
                JSONValue restored = restoreValue(JSONValue::object(*op.fields), budget, changed);
                // The op is read again from its fields only if a string really changed; otherwise
                // it passes through untouched.
                if (changed) op = WidgetOp::read(*restored.asObject());
            }
            break;
        default: break;
        }
    }
    reportRestoreOverflow(budget);
    return ops;
}

void IconExpander::reportRestoreOverflow(const RestoreBudget& budget) const {
    if (budget.overflowed && diag_)
        diag_("icon-limit", "icon: URLs over " + std::to_string(maxRestoreBytes) + " bytes in one batch of validated ops");
}

}  // namespace bw
