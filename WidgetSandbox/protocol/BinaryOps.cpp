/*
 * Decodes one batch of 32-bit words and UTF-8 string bytes into a list of ops, and writes such ops
 * out as JSON. decode checks the header and sizes, then a Decoder walks the words in order while a
 * second cursor takes each inline string from the bytes, so the two streams must list strings in
 * the same order. Strings interned by the batch stay in the decoder until the whole batch has been
 * read, and only then go to the caller's table. The writers take decoded ops and put element
 * attributes in property order on the way out.
 */
#include "WidgetSandbox/protocol/BinaryOps.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "WidgetSandbox/protocol/OpJSONWriter.h"
#include "WidgetSandbox/validation/core/IconExpansion.h"
#include "platform/ByteReader.h"
#include "platform/RawTable.h"
#include "platform/Text.h"

namespace bw {

// Checks no limits: the decoder has already held the entries to the count and byte limits. With
// `reset` the old entries go first, so the new ones are numbered from 0.
void BinaryInternTable::append(std::vector<BinaryString> strings, bool reset) {
    if (reset) {
        strings_.clear();
        bytes_ = 0;
    }
    strings_.reserve(strings_.size() + strings.size());
    for (BinaryString& s : strings) {
        // The size has to be read before the move on the next line empties the string.
        bytes_ += s.s.size();
        strings_.push_back(std::move(s));
    }
}

namespace BinaryOps {

namespace {
// One row per Failure::Case; a new case needs its own row and a larger count in the type.
constexpr RawTable<Failure::Case, 9> caseNames{{
    {Failure::Case::opcode, "opcode"},
    {Failure::Case::header, "header"},
    {Failure::Case::truncated, "truncated"},
    {Failure::Case::string, "string"},
    {Failure::Case::intern, "intern"},
    {Failure::Case::count, "count"},
    {Failure::Case::flags, "flags"},
    {Failure::Case::json, "json"},
    {Failure::Case::canvasKey, "canvasKey"},
}};
}  // namespace

std::string Failure::text() const {
    std::string name(rawText(caseNames, kind));
    if (kind == Case::opcode) name += "(" + std::to_string(opcode) + ")";
    return name;
}

namespace {

using Case = Failure::Case;

// Named objects rather than literals at the calls, because Decoder::string takes a pointer to the
// view.
constexpr std::string_view kTagContext = "tag", kDataContext = "data", kNameContext = "name", kValueContext = "value";

// The view owns nothing and is valid only while the bytes stay in place.
std::string_view textOf(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The read position in the batch's string bytes.
struct Strings {
    ByteReader reader;
    // Settled once for the whole batch: when true, units and bytes are the same number and read
    // needs no scan.
    bool ascii = true;  // every byte of the batch

    explicit Strings(const std::vector<uint8_t>& bytes)
        : reader(bytes), ascii(asciiPrefixLength(textOf(bytes)) == bytes.size()) {}

    // Exactly `units` UTF-16 units of strict UTF-8 from the cursor; a supplementary character may
    // not stand where only one unit is still wanted.
    bool read(size_t units, BinaryString& out) {
        std::optional<std::string_view> text;
        if (ascii) {
            text = reader.takeText(units);
        } else {
            // Units and bytes differ here: two units of "aé" are three bytes, so the byte length
            // is worked out before the cursor moves.
            const size_t length = checkedLength(units);
            if (length == npos) return false;
            text = reader.takeText(length);
        }
        if (!text) return false;
        out.s.assign(*text);
        out.units = static_cast<int64_t>(units);
        return true;
    }

private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // The bytes of the next `units` units; ASCII runs go eight bytes at a time.
    size_t checkedLength(size_t units) const {
        const std::string_view rest = textOf(reader.bytes().subspan(reader.offset()));
        const size_t n = rest.size();
        size_t at = 0, made = 0;
        // Asking for 3 units of "a" plus a four-byte emoji: the run gives at 1, made 1; the emoji
        // gives made 3, at 5, so 5 is returned. Asking for 2 units leaves one for the emoji and
        // fails.
        while (made < units) {
            if (at >= n) return npos;
            if (static_cast<uint8_t>(rest[at]) < 0x80) {
                // The run is cut to the units still wanted, so it cannot take characters of the
                // next string. The byte just tested is ASCII, so the run is at least one long and
                // the loop moves on.
                const size_t run = asciiPrefixLength(rest.substr(at, std::min(n - at, units - made)));
                at += run;
                made += run;
                continue;
            }
            const UTF8Read read = readUTF8(rest, at);
            if (!read.valid()) return npos;
            const size_t size = read.length;
            // A four-byte sequence is a surrogate pair in UTF-16: one unit is counted here, the
            // other by the shared increment below.
            if (size == 4) {
                if (units - made < 2) return npos;
                ++made;
            }
            at += size;
            ++made;
        }
        return at;
    }
};

// Reads a single batch. It borrows the payload and the table, which must outlive it, and never
// writes to the table. A reader that meets bad input records the cause in `failure_` and returns
// false, and `run` turns that into the Failure.
class Decoder {
public:
    Decoder(const BinaryOpsPayload& payload, const BinaryInternTable& table, IconExpansion* icons)
        : words_(payload.words.data()), wordCount_(payload.words.size()), strings_(payload.strings), table_(table) {
        // Leaving `icons_` null for a batch without any mention spares each string the expansion
        // attempt.
        if (icons && payload.strings.size() >= 5 &&
            IconExpansion::mentionsIcon({reinterpret_cast<const char*>(payload.strings.data()), payload.strings.size()}))
            icons_ = icons;
    }

    // Needs at least two words, or the subtraction below would wrap, and a non-negative
    // `expected`; decode checks both first.
    Expected<Result, Failure> run(int64_t expected) {
        Result result;
        // Every op takes at least two words, so a batch cannot make us reserve for ops it cannot hold.
        const int64_t possible = static_cast<int64_t>((wordCount_ - 2) / 2);
        // A ten-word batch that claims 200,000 ops reserves (10 - 2) / 2 = 4 slots.
        result.ops.reserve(static_cast<size_t>(std::min({expected, maxOps, possible})));
        // Words 0 and 1 are the header and the op count.
        pos_ = 2;
        while (pos_ < wordCount_) {
            const size_t opcodeAt = pos_;
            const int32_t opcode = words_[pos_++];
            // Interning and reset are not ops: both continue before the count goes up.
            if (opcode == 0) {
                if (!intern()) return fail();
                continue;
            }
            if (opcode == 12) {
                // A reset may only be the first word after the two header words. Later on it would
                // change what index 0 means for references already read.
                if (opcodeAt != 2) return fail(Case::intern);
                reset_ = true;
                continue;
            }
            if (opcode < 0 || opcode > 12) return unexpected(Failure{Case::opcode, opcode});
            // Built in place in the list; an op past the limit is read the same way and dropped.
            if (!readOp(opcode, result.ops)) return fail();
            ++result.count;
            // Counting goes on past the limit, so the batch is still read to its end and its total
            // can be compared with the header.
            if (result.count > maxOps) {
                if (!result.overflowed) {
                    result.overflowed = true;
                    // Swapping with an empty vector gives the memory back, where clear would keep
                    // the capacity.
                    std::vector<BinaryOp>().swap(result.ops);
                } else {
                    result.ops.pop_back();
                }
                referencedBytes_ = 0;  // the op is dropped and holds nothing
            }
        }
        // The total includes ops that were dropped for overflow.
        if (result.count != expected) return fail(Case::count);
        // Every string byte must have been used; leftovers mean that the words and the strings
        // disagree.
        if (!strings_.reader.atEnd()) return fail(Case::string);
        return result;
    }

    // Moves the entries out, so call it once, after `run` has succeeded.
    std::vector<BinaryString> takeFresh() { return std::move(fresh_); }
    bool reset() const { return reset_; }

private:
    Unexpected<Failure> fail(Case c) {
        failure_ = c;
        return fail();
    }
    Unexpected<Failure> fail() { return unexpected(Failure{failure_, 0}); }
    // Returns false so that a reader can record the cause and leave in one statement.
    bool bad(Case c) {
        failure_ = c;
        return false;
    }

    bool word(int32_t& out) {
        if (pos_ >= wordCount_) return bad(Case::truncated);
        out = words_[pos_++];
        return true;
    }
    // Sign-extends, so negative ids stay negative.
    bool word(int64_t& out) {
        int32_t w;
        if (!word(w)) return false;
        out = w;
        return true;
    }

    // After a reset the table's entries still exist but count as gone, so numbering starts again
    // from this batch's own.
    size_t internCount() const { return reset_ ? fresh_.size() : table_.strings().size() + fresh_.size(); }
    // The caller checks the index. Committed entries come first: with 10 of them, index 12 is
    // `fresh_[2]`.
    const BinaryString& internAt(size_t i) const {
        if (reset_) return fresh_[i];
        const size_t committed = table_.strings().size();
        return i < committed ? table_.strings()[i] : fresh_[i - committed];
    }

    bool inlineString(int32_t units, BinaryString& out) {
        // The sign is tested before the cast, which would turn a negative length into a huge one.
        if (units < 0 || !strings_.read(static_cast<size_t>(units), out)) return bad(Case::string);
        return true;
    }

    // `context` (may be null) names what the string is, for icon expansion; a pointer, since an
    // optional passed by value on this hot path costs a stalled reload of its own stack bytes.
    bool string(BinaryString& out, const std::string_view* context) {
        // Zero or more is the length of an inline string; a negative word names an interned entry
        // by its complement: -1 is entry 0, -3 is entry 2.
        int32_t r;
        if (!word(r)) return false;
        if (r < 0) {
            const size_t index = static_cast<uint32_t>(~r);
            if (index >= internCount()) return bad(Case::intern);
            out = internAt(index);
            // Each reference copies its entry, so without a budget a few megabytes of words that name one
            // long entry over and over would decode to gigabytes.
            referencedBytes_ += out.s.size();
            if (referencedBytes_ > maxReferencedBytes) return bad(Case::intern);
        } else if (!inlineString(r, out)) {
            return false;
        }
        if (icons_) {
            if (auto replacement = icons_->expandAttribute(
                    out.s, context ? std::optional<std::string_view>(*context) : std::nullopt)) {
                out.s = std::move(*replacement);
                // The replacement can differ in length, so the unit count is taken again.
                out.units = static_cast<int64_t>(utf16Length(out.s));
            }
        }
        return true;
    }

    bool intern() {
        int32_t index, length;
        if (!word(index) || !word(length)) return false;
        // This limit is in UTF-16 units; the byte size is known only once the string is read,
        // hence the second check below.
        if (length < 0 || static_cast<size_t>(length) > maxInternUnits) return bad(Case::intern);
        const size_t current = internCount();
        // The index must be the next free one: with 40 committed and 2 fresh entries only 42 is
        // accepted, so gaps and redefinitions fail.
        if (index < 0 || static_cast<size_t>(index) != current || current >= maxInternEntries) return bad(Case::intern);
        BinaryString s;
        if (!inlineString(length, s)) return false;
        // A reset frees the whole byte budget, though the table itself is cleared only when the
        // batch is committed.
        const size_t committed = reset_ ? 0 : table_.bytes();
        if (committed + freshBytes_ + s.s.size() > maxInternBytes) return bad(Case::intern);
        freshBytes_ += s.s.size();
        fresh_.push_back(std::move(s));
        return true;
    }

    bool flag(bool& out) {
        int32_t w;
        if (!word(w)) return false;
        if (w != 0 && w != 1) return bad(Case::flags);
        out = w == 1;
        return true;
    }

    // Converts to a fresh op of kind T; the list constructs from it, so the op is made in its slot,
    // and so is its T rather than a cleared temporary moved in. Not an element: the variant's first
    // kind answers "not default constructible" to both compilers, having been asked while its
    // enclosing class was still incomplete.
    template <typename T>
    struct Fresh {
        operator BinaryOp() const {
            if constexpr (std::is_same_v<T, BinaryOp::Element>)
                return BinaryOp{T{}};
            else
                return BinaryOp{decltype(BinaryOp::op)(std::in_place_type<T>)};
        }
    };

    // A new op of kind T at the end of `ops`.
    template <typename T>
    static T& add(std::vector<BinaryOp>& ops) {
        // The op was just made as a T, so the pointer is not null. The reference lasts until the
        // list next grows.
        return *std::get_if<T>(&ops.emplace_back(Fresh<T>{}).op);
    }

    // Most kinds are appended before their fields are read, so a failure can leave a half-filled
    // op at the end; `run` then discards the whole result. Fields are read in stream order, which
    // the short-circuit operators keep.
    bool readOp(int32_t opcode, std::vector<BinaryOp>& ops) {
        switch (opcode) {
        case 1: {
            auto& e = add<BinaryOp::Element>(ops);
            int32_t k;
            if (!word(e.id) || !string(e.tag, &kTagContext) || !flag(e.svg) || !word(k)) return false;
            // An attribute takes at least two words, so 7 remaining words allow no more than 3.
            // Checking before the resize keeps a false count from allocating memory.
            if (k < 0 || static_cast<size_t>(k) > (wordCount_ - pos_) / 2) return bad(Case::count);
            e.attributes.resize(static_cast<size_t>(k));
            for (auto& [name, value] : e.attributes) {
                if (!string(name, nullptr)) return false;
                // The value is read with its own attribute's name as context, so the name has to
                // come first. The view stays valid because the list is not resized in this loop.
                const std::string_view attributeName(name.s);
                if (!string(value, &attributeName)) return false;
            }
            return true;
        }
        case 2: {
            auto& t = add<BinaryOp::Text>(ops);
            return word(t.id) && string(t.data, &kDataContext);
        }
        case 3: {
            auto& c = add<BinaryOp::Comment>(ops);
            return word(c.id) && string(c.data, &kDataContext);
        }
        case 4: {
            auto& d = add<BinaryOp::Data>(ops);
            return word(d.id) && string(d.data, &kDataContext);
        }
        case 5: {
            auto& a = add<BinaryOp::Attribute>(ops);
            return word(a.id) && string(a.name, &kNameContext) && string(a.value, &kValueContext);
        }
        case 6: {
            auto& r = add<BinaryOp::RemoveAttribute>(ops);
            return word(r.id) && string(r.name, &kNameContext);
        }
        case 7: {
            auto& i = add<BinaryOp::Insert>(ops);
            return word(i.parent) && word(i.id) && word(i.before);
        }
        case 8: {
            auto& r = add<BinaryOp::Remove>(ops);
            return word(r.id);
        }
        case 9: {
            auto& s = add<BinaryOp::Style>(ops);
            return word(s.id) && string(s.name, &kNameContext) && string(s.value, &kValueContext) && flag(s.important);
        }
        case 10: {
            auto& c = add<BinaryOp::Canvas>(ops);
            int32_t key;
            if (!word(c.id) || !word(key)) return false;
            // A key may appear once per batch; ops dropped for overflow count too.
            if (!canvasKeys_.insert(key).second) return bad(Case::canvasKey);
            c.key = key;
            return true;
        }
        case 11: {
            int32_t length;
            BinaryString text;
            // Always inline: a negative length fails here instead of naming an interned entry.
            if (!word(length) || !inlineString(length, text)) return false;
            if (icons_) text.s = icons_->expandText(std::move(text.s));
            auto value = JSONValue::parse(text.s);
            if (!value) return bad(Case::json);
            // Added only after the parse succeeds, unlike the other kinds.
            add<BinaryOp::Json>(ops).value = std::move(*value);
            return true;
        }
        }
        return bad(Case::opcode);
    }

    const int32_t* words_;
    size_t wordCount_;
    size_t pos_ = 0;
    Strings strings_;
    const BinaryInternTable& table_;
    IconExpansion* icons_ = nullptr;
    std::vector<BinaryString> fresh_;  // interned by this batch
    // Bytes in `fresh_`, kept as a running sum for the limit check in `intern`.
    size_t freshBytes_ = 0;
    size_t referencedBytes_ = 0;  // copied from interned entries into the ops held
    bool reset_ = false;
    std::unordered_set<int32_t> canvasKeys_;
    Case failure_ = Case::header;
};

// True for a canonical array index, 0 to 4294967294: "0" and "17" pass, "01" and "4294967295" do
// not. Ten digits at most cannot overflow the 64-bit value.
bool isIndexName(std::string_view name) {
    if (name.empty() || name.size() > 10) return false;
    if (name[0] == '0') return name.size() == 1;
    uint64_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= 4'294'967'294ull;
}

// Only for names that isIndexName accepts; nothing is checked here.
uint64_t indexValue(std::string_view name) {
    uint64_t value = 0;
    for (char c : name) value = value * 10 + static_cast<uint64_t>(c - '0');
    return value;
}

// True when the list is already what an object built from it would hold.
bool alreadyOrdered(const BinaryOp::AttributeList& attributes) {
    // An index name sends the list through reordered even if it already stands in the right place.
    for (const auto& a : attributes)
        if (isIndexName(a.first.s)) return false;
    const size_t n = attributes.size();
    // Up to eight names need at most 28 comparisons and no allocation; longer lists sort views of
    // the names and look for equal neighbours.
    if (n <= 8) {
        for (size_t i = 0; i < n; ++i)
            for (size_t j = i + 1; j < n; ++j)
                if (attributes[i].first.s == attributes[j].first.s) return false;
        return true;
    }
    std::vector<std::string_view> names;
    names.reserve(n);
    for (const auto& a : attributes) names.push_back(a.first.s);
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// For b=1, 2=x, b=3, 1=y the loop leaves b=3, 2=x, 1=y; the partition gives 2=x, 1=y, b=3; the
// sort gives 1=y, 2=x, b=3.
BinaryOp::AttributeList reordered(const BinaryOp::AttributeList& attributes) {
    BinaryOp::AttributeList unique;
    // The keys view names in `attributes`, not in `unique`, whose strings can move as it grows.
    std::unordered_map<std::string_view, size_t> position;
    for (const auto& a : attributes) {
        auto [it, inserted] = position.try_emplace(a.first.s, unique.size());
        if (inserted)
            unique.push_back(a);
        else
            unique[it->second].second = a.second;
    }
    // Must be stable: the other names keep the order in which they first appeared.
    std::stable_partition(unique.begin(), unique.end(), [](const auto& a) { return isIndexName(a.first.s); });
    auto firstOther = std::find_if(unique.begin(), unique.end(), [](const auto& a) { return !isIndexName(a.first.s); });
    // Names are unique and canonical by now, so no two values are equal and a plain sort is
    // enough.
    std::sort(unique.begin(), firstOther,
              [](const auto& x, const auto& y) { return indexValue(x.first.s) < indexValue(y.first.s); });
    return unique;
}

}  // namespace

Expected<Result, Failure> decode(const BinaryOpsPayload& payload, BinaryInternTable& intern, IconExpansion* icons) {
    const auto& words = payload.words;
    // The size test stands before the two reads of `words`, so an empty or one-word batch fails
    // without touching them.
    if (payload.strings.size() > maxStringBytes || words.size() < 2 || words.size() > maxWords ||
        words[0] != headerWord || words[1] < 0)
        return unexpected(Failure{Case::header, 0});
    Decoder decoder(payload, intern, icons);
    auto result = decoder.run(words[1]);
    // A failed batch leaves the table as it was. An overflowed one counts as a success and still
    // commits its strings, so later batches can refer to them.
    if (result) intern.append(decoder.takeFresh(), decoder.reset());
    return result;
}

BinaryOp::AttributeList orderedAttributes(const BinaryOp::AttributeList& attributes) {
    if (alreadyOrdered(attributes)) return attributes;
    return reordered(attributes);
}

// Appends to `out` and keeps what is there, which lets opsJSON build its array in one buffer.
void writeOp(const BinaryOp& op, const StagedCanvasBatches& canvas, bool placeholders, std::string& out) {
    OpJSONWriter writer(out, OpJSONWriter::Form::binary);
    std::visit(
        [&](const auto& o) {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, BinaryOp::Element>) {
                auto writeElement = [&](const BinaryOp::AttributeList& attributes) {
                    writer.beginElement(o.id, o.tag.s, o.svg, attributes.size());
                    for (const auto& [name, value] : attributes) writer.elementAttribute(name.s, value.s);
                    writer.endElement();
                };
                // A list already in order is written from the op itself, without a copy.
                if (alreadyOrdered(o.attributes))
                    writeElement(o.attributes);
                else
                    writeElement(reordered(o.attributes));
            } else if constexpr (std::is_same_v<T, BinaryOp::Text>) {
                writer.characterData("text", o.id, o.data.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::Comment>) {
                writer.characterData("comment", o.id, o.data.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::Data>) {
                writer.characterData("data", o.id, o.data.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::Attribute>) {
                writer.attribute(o.id, o.name.s, o.value.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::RemoveAttribute>) {
                writer.removeAttribute(o.id, o.name.s);
            } else if constexpr (std::is_same_v<T, BinaryOp::Insert>) {
                // 0 stands for no following sibling and is passed on as an empty optional.
                writer.insert(o.parent, o.id, o.before == 0 ? std::nullopt : std::optional<int64_t>(o.before));
            } else if constexpr (std::is_same_v<T, BinaryOp::Remove>) {
                writer.remove(o.id);
            } else if constexpr (std::is_same_v<T, BinaryOp::Style>) {
                writer.style(o.id, o.name.s, o.value.s, o.important);
            } else if constexpr (std::is_same_v<T, BinaryOp::Canvas>) {
                if (placeholders) {
                    writer.canvasPlaceholder(o.id, o.key);
                } else {
                    auto it = canvas.find(o.key);
                    // A key with nothing staged gives a null pointer; otherwise the pointer is
                    // into `canvas`, which outlives the call.
                    writer.canvas(o.id, it != canvas.end() ? &it->second : nullptr);
                }
            } else {
                // The value writes itself straight into the buffer, bypassing the op writer.
                o.value.write(out);
            }
        },
        op.op);
}

std::string writeOp(const BinaryOp& op, const StagedCanvasBatches& canvas, bool placeholders) {
    std::string out;
    out.reserve(64);
    writeOp(op, canvas, placeholders, out);
    return out;
}

std::string opsJSON(const std::vector<BinaryOp>& ops, const StagedCanvasBatches& canvas, bool placeholders) {
    std::string out;
    // 64 bytes per op is only a starting size, plus two for the brackets; the string grows if ops
    // are longer.
    out.reserve(ops.size() * 64 + 2);
    out += '[';
    for (size_t i = 0; i < ops.size(); ++i) {
        // The comma goes before each op but the first, so an empty list gives "[]".
        if (i) out += ',';
        writeOp(ops[i], canvas, placeholders, out);
    }
    out += ']';
    return out;
}

}  // namespace BinaryOps

}  // namespace bw
