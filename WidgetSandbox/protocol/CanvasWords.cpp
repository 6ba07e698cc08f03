/*
 * Splits a flat run of doubles and its joined text into a command stream with a string table, then
 * judges and measures that stream. decodeBatch checks only the framing, so a decoded batch can
 * still hold unknown names or unreadable commands; check walks it through Checker to find those.
 * canvasSizes reads the raw words with its own light walk, while commandCount and complexTexts
 * rely on the full one. The placeholder functions build on placeholders(), so they agree on which
 * occurrences count, and look the keys up in the staged batches. Nothing is kept between calls
 * except the constant word tables.
 */
#include "WidgetSandbox/protocol/CanvasWords.h"

#include <cmath>
#include <cstring>
#include <unordered_set>

#include "WidgetSandbox/protocol/OpJSONWriter.h"
#include "WidgetSandbox/protocol/OpText.h"
#include "WidgetSandbox/validation/core/ComplexText.h"
#include "WidgetSandbox/validation/core/IconExpansion.h"
#include "platform/Text.h"

namespace bw::CanvasWords {

using Command = WidgetCanvasBatch::Command;
using Value = WidgetCanvasBatch::Value;

namespace {

constexpr size_t maxCallWords = 2'000'000;
constexpr size_t maxCallTextBytes = 4'194'304;
constexpr double maxStrings = 65'536;
// Inclusive: a string of exactly this many bytes can still be clean.
constexpr size_t maxCleanBytes = 32'768;
constexpr int64_t maxCommands = 4000;
constexpr double maxCanvasSide = 16384;
// Exclusive, and below 2^53, so every whole number that validId accepts is held exactly by a
// double.
constexpr double idLimit = 1e15;

// The newline at the end of a line separates words just as a space does. Without it the last word
// of one line would fuse with the first of the next.
constexpr std::string_view methodWords =
    "save restore scale rotate translate transform setTransform resetTransform clearRect fillRect strokeRect\n"
    "beginPath closePath moveTo lineTo bezierCurveTo quadraticCurveTo arc arcTo ellipse rect roundRect\n"
    "fill stroke clip fillText strokeText setLineDash drawImage reset";
constexpr std::string_view propertyWords =
    "fillStyle strokeStyle lineWidth lineCap lineJoin miterLimit lineDashOffset textAlign textBaseline\n"
    "direction globalAlpha imageSmoothingEnabled imageSmoothingQuality";
constexpr std::string_view pathCommandWords =
    "moveTo lineTo bezierCurveTo quadraticCurveTo arc arcTo ellipse rect roundRect closePath addPath";
constexpr std::string_view gradientWords = "linear radial";

// A length word that is a whole number no greater than what is left.
bool validLength(double length, size_t left) {
    // NaN fails the first comparison. Callers subtract what they have consumed from the total, and
    // since no accepted length exceeds the rest, that subtraction cannot wrap below zero.
    return length >= 0 && OpText::isIntegral(length) && length <= static_cast<double>(left);
}

// Clean means that the text can stand between JSON quotes without escaping: no control byte, quote
// or backslash. The unsigned char matters, because bytes of non-ASCII characters would be negative
// in a signed char and fail the 0x20 test.
bool isClean(const std::string& s) {
    if (s.size() > maxCleanBytes) return false;
    for (unsigned char c : s)
        if (c < 0x20 || c == '"' || c == '\\') return false;
    return true;
}

bool validId(double id) { return std::isfinite(id) && OpText::isIntegral(id) && std::fabs(id) < idLimit; }

// Holds the rules for one batch. noteStrings must have returned true before command is called,
// because the command rules look up the flags it collects. The batch is held by reference and must
// outlive the checker.
class Checker {
public:
    explicit Checker(const WidgetCanvasBatch& batch) : batch_(batch) {}

    // False as soon as a string mentions an icon reference.
    bool noteStrings() {
        clean_.reserve(batch_.strings().size());
        // Every string is scanned, even one that no command uses. An icon reference fails the
        // batch at once, whereas an unclean string is only marked and fails the batch if a command
        // refers to it where a clean one is required.
        for (const std::string& s : batch_.strings()) {
            if (IconExpansion::mentionsIcon(s)) return false;
            clean_.push_back(isClean(s));
        }
        return true;
    }

    // Judges one command by its kind; a kind without a case fails. Named kinds need a word from
    // their own table, the others must carry the name -1. The order of the tests matters: a tag is
    // compared before the argument's number or index is read.
    bool command(const Command& c, std::span<const Value> args) const {
        switch (c.kind) {
        case 0: return named(c, methods()) && args.size() <= 14 && allPass(args);
        case 1: return named(c, properties()) && args.size() == 1 && propertyValue(args[0]);
        case 2:
            return c.name == -1 && args.size() == 2 && side(args[0]) && side(args[1]);
        case 3: return named(c, gradients()) && std::isfinite(c.ident) && args.size() <= 13 && allPass(args);
        case 4:
            // Takes exactly a finite number and then a clean string of at most 255 bytes.
            return c.name == -1 && std::isfinite(c.ident) && args.size() == 2 &&
                   args[0].tag == Value::Tag::number && std::isfinite(args[0].number) &&
                   args[1].tag == Value::Tag::string && cleanString(args[1].index) &&
                   batch_.strings()[static_cast<size_t>(args[1].index)].size() < 256;
        case 5:
            return c.name == -1 && std::isfinite(c.ident) && args.size() == 1 &&
                   ((args[0].tag == Value::Tag::string && cleanString(args[0].index)) ||
                    args[0].tag == Value::Tag::null);
        case 6: return named(c, pathCommands()) && std::isfinite(c.ident) && args.size() <= 13 && allPass(args);
        }
        return false;
    }

private:
    // The index must lie within the string table; no bounds test is made here.
    bool cleanString(int64_t index) const { return clean_[static_cast<size_t>(index)]; }

    bool named(const Command& c, const WordTable& table) const {
        // The -1 test comes first because -1 cast to size_t would index far outside the table.
        return c.name != -1 && cleanString(c.name) && tableContains(batch_.strings()[static_cast<size_t>(c.name)], table);
    }

    static bool side(const Value& v) {
        // Both ends are allowed, so 0 and 16384 pass, and so does a fraction such as 300.5.
        return v.tag == Value::Tag::number && std::isfinite(v.number) && v.number >= 0 && v.number <= maxCanvasSide;
    }

    bool argumentPasses(const Value& v) const {
        switch (v.tag) {
        case Value::Tag::number:
        case Value::Tag::boolean:
        case Value::Tag::null: return true;
        case Value::Tag::string: return cleanString(v.index);
        case Value::Tag::gradient:
        case Value::Tag::path: return validId(v.number);
        case Value::Tag::node: return false;
        // A list is a range into the batch's words, not a copy. It may have up to 4096 entries,
        // and one infinite or NaN entry fails the whole argument.
        case Value::Tag::list: {
            if (v.list.size() > 4096) return false;
            const double* w = batch_.words().data();
            for (size_t i = v.list.lower; i < v.list.upper; ++i)
                if (!std::isfinite(w[i])) return false;
            return true;
        }
        }
        return false;
    }

    bool propertyValue(const Value& v) const {
        // A list is acceptable as a method argument but not as a property value, so it is ruled
        // out before the shared test.
        return v.tag != Value::Tag::list && argumentPasses(v);
    }

    bool allPass(std::span<const Value> args) const {
        for (const Value& v : args)
            if (!argumentPasses(v)) return false;
        return true;
    }

    const WidgetCanvasBatch& batch_;
    // One flag per string, under the same index as in batch_.strings().
    std::vector<bool> clean_;
};

// Digits at text[at...], 1 to 10 of them; advances at.
std::optional<int64_t> placeholderNumber(std::string_view text, size_t& at) {
    size_t start = at;
    int64_t value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        // An eleventh digit fails the match instead of being cut off. Ten digits reach at most
        // 9999999999, so the value cannot overflow. Leading zeros are accepted: "007" gives 7.
        if (at - start == 10) return std::nullopt;
        value = value * 10 + (text[at] - '0');
        ++at;
    }
    if (at == start) return std::nullopt;
    return value;
}

constexpr std::string_view placeholderHead = "{\"op\":\"canvas\",\"id\":";
constexpr std::string_view placeholderMiddle = ",\"bin\":";
// The head has 20 bytes and the middle 7; with one digit for each number and the closing brace
// that makes 30.
constexpr size_t shortestPlaceholder = 20 + 1 + 7 + 1 + 1;

std::optional<Placeholder> matchPlaceholder(std::string_view text, size_t at) {
    // The match is byte for byte: a space, another member order or an extra member makes it fail.
    // The position p is local, so a failed attempt leaves the caller's position alone.
    if (text.substr(at, placeholderHead.size()) != placeholderHead) return std::nullopt;
    size_t p = at + placeholderHead.size();
    auto id = placeholderNumber(text, p);
    if (!id || text.substr(p, placeholderMiddle.size()) != placeholderMiddle) return std::nullopt;
    p += placeholderMiddle.size();
    auto key = placeholderNumber(text, p);
    if (!key || p >= text.size() || text[p] != '}') return std::nullopt;
    return Placeholder{{at, p + 1}, *id, *key};
}

}  // namespace

std::vector<std::string> words(std::string_view wordList) {
    std::vector<std::string> result;
    size_t start = 0;
    // The loop runs one step past the end so that the last word is stored without a separator
    // after it. Runs of separators yield no empty words, because i > start fails for them.
    for (size_t i = 0; i <= wordList.size(); ++i) {
        if (i == wordList.size() || wordList[i] == ' ' || wordList[i] == '\n') {
            if (i > start) result.emplace_back(wordList.substr(start, i - start));
            start = i + 1;
        }
    }
    return result;
}

WordTable wordTable(std::string_view wordList) {
    WordTable table;
    // A word of 33 bytes or more has no bucket and is dropped here, which agrees with the size
    // test in tableContains.
    for (std::string& word : words(wordList))
        if (word.size() < table.size()) table[word.size()].push_back(std::move(word));
    return table;
}

bool tableContains(std::string_view candidate, const WordTable& table) {
    if (candidate.empty() || candidate.size() >= table.size()) return false;
    for (const std::string& word : table[candidate.size()])
        if (std::memcmp(word.data(), candidate.data(), candidate.size()) == 0) return true;
    return false;
}

const WordTable& methods() {
    // Built on the first call and shared afterwards; C++ guarantees that concurrent first calls
    // initialise a local static once.
    static const WordTable table = wordTable(methodWords);
    return table;
}
const WordTable& properties() {
    static const WordTable table = wordTable(propertyWords);
    return table;
}
const WordTable& pathCommands() {
    static const WordTable table = wordTable(pathCommandWords);
    return table;
}
const WordTable& gradients() {
    static const WordTable table = wordTable(gradientWords);
    return table;
}

std::optional<WidgetCanvasBatch> decodeBatch(std::span<const double> words, std::string_view text) {
    const size_t count = words.size();
    if (count < 1 || count > maxCallWords || text.size() > maxCallTextBytes) return std::nullopt;
    const double last = words[count - 1];
    // Written as !(last >= 0) so that NaN is rejected too. All bounds are tested while the value
    // is still a double, which keeps the cast below within range.
    if (!(last >= 0) || !OpText::isIntegral(last) || last > static_cast<double>(count - 1) || last > maxStrings)
        return std::nullopt;
    const size_t stringCount = static_cast<size_t>(last);
    // The layout is commands, then lengths, then the count. With 9 words and a last word of 2, the
    // commands take words 0 to 5, the lengths words 6 and 7, and the count word 8.
    const size_t commandWords = count - 1 - stringCount;
    std::span<const double> lengths = words.subspan(commandWords, stringCount);

    std::vector<std::string> strings;
    strings.reserve(stringCount);
    bool ascii = true;
    for (unsigned char c : text)
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    // In ASCII text one byte is one UTF-16 unit, so the lengths can cut the bytes directly and the
    // conversion is avoided. One byte of 0x80 or more sends the whole text down the other path:
    // "é" has two bytes but counts as one unit.
    if (ascii) {
        size_t at = 0;
        for (double length : lengths) {
            if (!validLength(length, text.size() - at)) return std::nullopt;
            size_t n = static_cast<size_t>(length);
            strings.emplace_back(text.substr(at, n));
            at += n;
        }
        // The lengths must use up the text exactly; leftover text makes the call malformed just as
        // an overlong length does.
        if (at != text.size()) return std::nullopt;
    } else {
        // Offsets count the units of the script's own string, lone surrogates included.
        std::u16string units = toUTF16(text, LoneSurrogates::keep);
        size_t at = 0;
        for (double length : lengths) {
            if (!validLength(length, units.size() - at)) return std::nullopt;
            size_t n = static_cast<size_t>(length);
            strings.push_back(fromUTF16(std::u16string_view(units).substr(at, n)));
            at += n;
        }
        if (at != units.size()) return std::nullopt;
    }
    // Only the command words are kept, since the lengths and the count have done their work. They
    // may be empty here, which check refuses.
    return WidgetCanvasBatch(std::vector<double>(words.begin(), words.begin() + static_cast<ptrdiff_t>(commandWords)),
                             std::move(strings));
}

bool check(const WidgetCanvasBatch& batch) {
    Checker checker(batch);
    if (!checker.noteStrings()) return false;
    if (batch.words().empty()) return false;
    int64_t commands = 0;
    return batch.forEach([&](const Command& c, std::span<const Value> args) {
        // The counter rises before the comparison, so command 4000 passes and command 4001 fails
        // without its arguments being examined.
        return ++commands <= maxCommands && checker.command(c, args);
    });
}

std::pair<int64_t, bool> commandCount(std::span<const double> words, size_t stringCount) {
    CanvasBatchWalker walker(words, stringCount);
    Command command;
    std::vector<Value> arguments;
    int64_t count = 0;
    for (;;) {
        switch (walker.next(command, arguments)) {
        case CanvasBatchWalker::Step::end: return {count, false};
        // Commands counted before the fault are discarded, so a caller never sees a partial count.
        case CanvasBatchWalker::Step::malformed: return {0, true};
        case CanvasBatchWalker::Step::command: ++count; break;
        }
    }
}

// Each command has four leading words, the kind first and the argument count fourth, then a tag
// and payload pair per argument. For 2, -1, 0, 2, 0, 300, 0, 150 the result is one resize of 300
// by 150 with index 0 and offset 0, and p moves on to 8. An unreadable command ends the walk, but
// resizes already found are kept.
std::vector<CanvasResize> canvasSizes(std::span<const double> words) {
    std::vector<CanvasResize> sizes;
    const size_t count = words.size();
    const double* w = words.data();
    size_t p = 0;
    int64_t ordinal = 0;
    // p never passes count, so the unsigned difference cannot wrap. One to three words left over
    // end the walk quietly.
    while (count - p >= 4) {
        double argc = w[p + 3];
        if (!OpText::isIntegral(argc) || argc < 0 || argc > 64) break;
        size_t q = p + 4;
        bool readable = true;
        for (int i = 0; i < static_cast<int>(argc); ++i) {
            if (count - q < 2) {
                readable = false;
                break;
            }
            double tag = w[q], payload = w[q + 1];
            q += 2;
            // Tag 5 is followed by as many extra words as its payload says. They must be skipped,
            // or list entries would be read as the next argument's tag.
            if (tag == 5) {
                if (!validLength(payload, count - q)) {
                    readable = false;
                    break;
                }
                q += static_cast<size_t>(payload);
            }
        }
        if (!readable) break;
        auto inRange = [](double x) { return std::isfinite(x) && x >= 0 && x <= maxCanvasSide; };
        // Words p + 4 to p + 7 are sure to exist only once argc is at least 2, so that test must
        // precede them. Tag 0 on the first argument means no list words follow it, which puts the
        // second argument's tag at p + 6.
        if (w[p] == 2 && argc >= 2 && argc <= 15 && w[p + 4] == 0 && w[p + 6] == 0 && inRange(w[p + 5]) &&
            inRange(w[p + 7]))
            sizes.push_back({ordinal, static_cast<int64_t>(p), w[p + 5], w[p + 7]});
        // Counts every readable command, not just resizes, so the index is a position among all
        // commands.
        ++ordinal;
        p = q;
    }
    return sizes;
}

std::vector<ComplexTextEntry> complexTexts(const WidgetCanvasBatch& batch) {
    std::vector<ComplexTextEntry> entries;
    const auto& strings = batch.strings();
    bool drawsText = false;
    bool anyComplex = false;
    // A cheap pass over the strings first: unless a text-drawing name and some complex text both
    // occur, no command can yield an entry and the walk is skipped.
    for (const std::string& s : strings) {
        if (s == "fillText" || s == "strokeText") drawsText = true;
        if (!anyComplex && isComplexText(s)) anyComplex = true;
    }
    if (!drawsText || !anyComplex) return entries;

    std::vector<int64_t> units(strings.size(), -1);  // -1: not computed yet
    batch.forEach([&](const Command& c, std::span<const Value> args) {
        if (c.kind != 0 || c.name == -1 || args.empty() || args[0].tag != Value::Tag::string) return true;
        const std::string& name = strings[static_cast<size_t>(c.name)];
        if (name != "fillText" && name != "strokeText") return true;
        size_t index = static_cast<size_t>(args[0].index);
        // The units are worked out once per string, however many commands draw it. Text that is
        // not complex is stored as 0, which also marks it as computed.
        if (units[index] < 0) units[index] = isComplexText(strings[index]) ? complexTextUnits(strings[index]) : 0;
        // The range steps back over the four leading words: arguments starting at word 12 give a
        // range from word 8. The callback returns true in all cases so that the walk goes on.
        if (units[index] > 0) entries.push_back({{c.arguments.lower - 4, c.arguments.upper}, units[index]});
        return true;
    });
    return entries;
}

std::vector<Placeholder> placeholders(std::string_view text) {
    std::vector<Placeholder> found;
    std::unordered_set<int64_t> seen;
    size_t at = 0;
    while (at < text.size()) {
        const void* hit = std::memchr(text.data() + at, '{', text.size() - at);
        if (!hit) break;
        size_t brace = static_cast<size_t>(static_cast<const char*>(hit) - text.data());
        // Any later brace has even less text after it, so the search can stop altogether.
        if (text.size() - brace < shortestPlaceholder) break;
        auto match = matchPlaceholder(text, brace);
        if (!match) {
            at = brace + 1;
            continue;
        }
        // A repeated key is skipped but its text is still stepped over. It therefore stays as it
        // is in expandPlaceholders and breaks the unbroken sequence that canvasOnlyBatches needs.
        if (seen.insert(match->key).second) found.push_back(*match);
        at = match->range.upper;
    }
    return found;
}

std::string expandPlaceholders(std::string_view text, const StagedCanvasBatches& canvas) {
    std::vector<Placeholder> found = placeholders(text);
    if (found.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    size_t copied = 0;
    // The placeholders are in text order and do not overlap, so one forward pass is enough: copy
    // the text up to the placeholder, write the canvas, and continue behind it.
    for (const Placeholder& p : found) {
        out.append(text.data() + copied, p.range.lower - copied);
        auto it = canvas.find(p.key);
        OpJSONWriter(out, OpJSONWriter::Form::binary).canvas(p.id, it != canvas.end() ? &it->second : nullptr);
        copied = p.range.upper;
    }
    out.append(text.data() + copied, text.size() - copied);
    return out;
}

namespace {

// Upper bounds of the JSON the expansion writes: a number with its comma, a string quoted with every
// byte escaped at its longest ("\u00XX" for a control byte, "\uXXXX" for a line separator's three).
constexpr size_t numberBytes = 32;
// Six bytes for each input byte, plus two quotes and a comma: 10 bytes of text count as 63.
size_t quotedBytes(const std::string& text) { return 6 * text.size() + 3; }

}  // namespace

bool expansionFits(std::string_view text, const StagedCanvasBatches& canvas, size_t limit) {
    // Starts from the full text, placeholders included, which keeps the estimate on the high side.
    // A fillText with a 5-byte string and two numbers then adds 64 + 51 + 33 + 64 = 212.
    size_t total = text.size();
    for (const Placeholder& p : placeholders(text)) {
        auto it = canvas.find(p.key);
        if (it == canvas.end()) continue;
        const WidgetCanvasBatch& batch = it->second;
        const auto& strings = batch.strings();
        total += numberBytes * 2;
        // A malformed stream is written as null: only what the walk reaches counts.
        batch.forEach([&](const WidgetCanvasBatch::Command& command, std::span<const WidgetCanvasBatch::Value> values) {
            total += numberBytes * 2;
            if (command.name >= 0) total += quotedBytes(strings[static_cast<size_t>(command.name)]);
            for (const auto& value : values) {
                using Tag = WidgetCanvasBatch::Value::Tag;
                if (value.tag == Tag::string)
                    total += quotedBytes(strings[static_cast<size_t>(value.index)]);
                else if (value.tag == Tag::list)
                    total += numberBytes * (value.list.size() + 1);
                else
                    total += numberBytes;
            }
            // Ends the walk as soon as the limit is passed, so a huge batch costs no more work
            // than needed to refuse it.
            return total <= limit;
        });
        if (total > limit) return false;
    }
    return total <= limit;
}

std::optional<std::vector<std::pair<int64_t, WidgetCanvasBatch>>> canvasOnlyBatches(
    std::string_view text, const StagedCanvasBatches& canvas) {
    if (canvas.empty() || text.size() < 2 || text.front() != '[' || text.back() != ']') return std::nullopt;
    std::vector<Placeholder> found = placeholders(text);
    // The first placeholder must follow the opening bracket directly and the last must touch the
    // closing one. The loop below then allows exactly one comma between neighbours, so whitespace
    // or any other op gives none.
    if (found.empty() || found.front().range.lower != 1 || found.back().range.upper != text.size() - 1)
        return std::nullopt;
    for (size_t i = 1; i < found.size(); ++i) {
        size_t gap = found[i - 1].range.upper;
        if (found[i].range.lower != gap + 1 || text[gap] != ',') return std::nullopt;
    }
    std::vector<std::pair<int64_t, WidgetCanvasBatch>> batches;
    batches.reserve(found.size());
    for (const Placeholder& p : found) {
        auto it = canvas.find(p.key);
        // One key without a batch voids the whole result rather than leaving a gap in it.
        if (it == canvas.end()) return std::nullopt;
        batches.emplace_back(p.id, it->second);
    }
    return batches;
}

}  // namespace bw::CanvasWords
