/*
 * Parses usda text into a Layer by recursive descent, straight from the characters with no
 * separate token stage. readText runs a Parser once: parse takes the header and the layer's
 * metadata, then prim and items recurse through children and variants, while property and value
 * fill in the prim in hand. The methods share the read position, the nesting depth and one memory
 * budget. A fault found on the way throws Corrupt, so a refused file gives a reason and no partial
 * layer. Paths are made absolute as they are read; references, inherits and variants are recorded
 * for later composition, not applied.
 */
#include "modelpreview/import/usd/UsdaReader.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <set>

namespace bw::Usd {

namespace {

// Thrown inside the parser only; readText turns it into the refusal.
struct Corrupt {
    std::string reason;
};

// Bytes from 0x80 up count as letters, so UTF-8 names pass without their encoding being checked.
bool identifierStart(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool identifierByte(unsigned char c) { return identifierStart(c) || (c >= '0' && c <= '9'); }

// Keeps '/', '.', '{' and '=' out of prim names, so a stored path can be split again without
// ambiguity and no prim can take the path of a variant's contents.
bool validPrimName(std::string_view name) {
    if (name.empty() || !identifierStart(static_cast<unsigned char>(name.front()))) return false;
    return std::all_of(name.begin(), name.end(), [](char c) { return identifierByte(static_cast<unsigned char>(c)); });
}

// Variant and set names are looser than prim names, but never reach into path syntax.
bool validVariantName(std::string_view name) {
    return !name.empty() && name.size() <= 256 && name.find_first_of("/{}=.<>[]\n\r") == std::string_view::npos;
}

// An absolute path from a path written relative to a prim ("../Looks/M", "Shader.outputs:rgb"); empty when
// it cannot be resolved.
std::string resolvePath(const std::string& anchor, std::string_view text) {
    // Square brackets would mark a target inside a path, a form this resolver does not support, so
    // the path counts as unresolvable.
    if (text.empty() || text.find('[') != std::string_view::npos) return {};
    std::vector<std::string> segments;
    if (text.front() != '/') {
        // Splits the anchor into names, starting past its leading slash; the root "/" gives none.
        // The names are taken unchecked, so the "{set=variant}" part of a variant's contents path
        // is kept, though the same braces written in text would be refused below.
        std::size_t start = 1;
        while (start < anchor.size()) {
            auto end = anchor.find('/', start);
            if (end == std::string::npos) end = anchor.size();
            segments.push_back(anchor.substr(start, end - start));
            start = end + 1;
        }
    }
    std::string property;
    std::size_t start = text.front() == '/' ? 1 : 0;
    // Walks the written path one segment at a time. With anchor "/World/Mesh", "../Looks/M" drops
    // Mesh and adds Looks and M, giving "/World/Looks/M", while "Shader.outputs:rgb" gives
    // "/World/Mesh/Shader.outputs:rgb". The loop runs while start equals the size too, so a
    // trailing slash yields one empty segment, which is skipped.
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view segment = text.substr(start, end - start);
        start = end + 1;
        if (segment == "..") {
            // A path that climbs above the root is unresolvable; it is not clamped to the root.
            if (segments.empty()) return {};
            segments.pop_back();
            continue;
        }
        if (segment == "." || segment.empty()) continue;
        const auto dot = segment.find('.');
        if (dot != std::string_view::npos) {
            if (end != text.size()) return {};  // a property is the last element
            property = std::string(segment.substr(dot + 1));
            segment = segment.substr(0, dot);
            if (property.empty()) return {};
        }
        // Empty here means the text began with the dot, as in ".outputs:rgb": the property belongs
        // to the anchor prim itself.
        if (!segment.empty()) {
            if (!validPrimName(segment)) return {};
            segments.emplace_back(segment);
        }
    }
    std::string path;
    for (const auto& segment : segments) path += "/" + segment;
    if (path.empty()) {
        // The root has no properties, so a property with no prim before it is refused.
        if (!property.empty()) return {};
        return "/";
    }
    return property.empty() ? path : path + "." + property;
}

// Good for one parse: the read position only goes forward, and parse moves the finished layer out.
// The text is viewed, not copied, and must outlive the parser; names and strings are copied into
// the layer, which therefore holds no views of it.
class Parser {
public:
    explicit Parser(std::string_view text) : text_(text) {}

    Layer parse() {
        // Stricter than a test for the leading word alone: the version has to match as well. The
        // rest of the header line is then ignored.
        if (!(text_.starts_with("#usda 1.") || text_.starts_with("#sdf 1.4.32"))) fail("not a usda 1 file");
        while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
        if (accept('(')) {
            // The handler checks the kind before it reads a value, so a known key with the wrong
            // type of value is ignored and does not refuse the file.
            metadata([&](const std::string& key, Value& value) {
                const auto* text = value.kind == Value::Kind::text && !value.texts.empty() ? &value.texts.front() : nullptr;
                if (key == "defaultPrim" && text) layer_.defaultPrim = *text;
                else if (key == "upAxis" && text) layer_.upAxis = *text;
                else if (key == "metersPerUnit" && value.kind == Value::Kind::number && value.numbers.size() == 1) {
                    layer_.metersPerUnit = value.numbers.front();
                } else if (key == "subLayers") {
                    noteSkipped("sublayers", "the layer", value);
                }
            });
        }
        while (true) {
            skipSpace();
            // Space and comments have to be skipped before this test, or a trailing newline would
            // be taken for the start of another prim.
            if (pos_ == text_.size()) break;
            prim("/", &layer_.rootPrims, true);
        }
        return std::move(layer_);
    }

private:
    // Throws with the current position, as in "bad number at byte 812". Being noreturn, it lets
    // prim leave its specifier unset on the failing branch.
    [[noreturn]] void fail(const std::string& reason) const {
        throw Corrupt{reason + " at byte " + std::to_string(pos_)};
    }

    // Counts one level of nesting for its scope. Prims, variants, arrays, tuples, dictionaries and
    // metadata blocks all recurse and share this count, so no mix of them can run the stack out.
    // When the constructor throws, the destructor does not run and the count stays raised, which
    // does not matter because the throw ends the parse.
    struct Nest {
        explicit Nest(Parser& parser) : parser_(parser) {
            if (++parser_.depth_ > maxTextNesting) parser_.fail("nesting too deep");
        }
        ~Nest() { --parser_.depth_; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
        Parser& parser_;
    };

    // Skips space and comments and then looks without taking. The end of the text reads as '\0',
    // which matches none of the characters the grammar asks for, so loops waiting for a closing
    // bracket fall through to a failure at the end.
    char peekChar() {
        skipSpace();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    void skipSpace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Newlines and semicolons count as plain space, so statements are told apart by the
            // grammar alone, not by where a line ends.
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';') {
                ++pos_;
            } else if (c == '#' || text_.substr(pos_, 2) == "//") {
                while (pos_ < text_.size() && text_[pos_] != '\n' && text_[pos_] != '\r') ++pos_;
            } else if (text_.substr(pos_, 2) == "/*") {
                const auto end = text_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) fail("unterminated comment");
                pos_ = end + 2;
            } else {
                break;
            }
        }
    }

    // Takes the character only when it is the next one after space; otherwise only the space is
    // consumed.
    bool accept(char c) {
        if (peekChar() != c) return false;
        ++pos_;
        return true;
    }
    void expect(char c) {
        if (!accept(c)) fail(std::string("expected '") + c + "'");
    }

    void checkLength(std::size_t length) const {
        if (length > maxTokenLength) fail("token too long");
    }

    // An identifier, namespaced ones joined with ':' when allowed; empty when none starts here.
    std::string_view identifier(bool namespaced) {
        skipSpace();
        const auto start = pos_;
        if (pos_ >= text_.size() || !identifierStart(static_cast<unsigned char>(text_[pos_]))) return {};
        while (pos_ < text_.size()) {
            // A ':' is taken only when a name follows it, so "primvars:st" is one word, while a
            // colon before a space or a digit is left for the caller. Without namespaced, the same
            // text stops at "primvars".
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (identifierByte(c)) {
                ++pos_;
            } else if (namespaced && c == ':' && pos_ + 1 < text_.size() &&
                       identifierStart(static_cast<unsigned char>(text_[pos_ + 1]))) {
                ++pos_;
            } else {
                break;
            }
        }
        checkLength(pos_ - start);
        return text_.substr(start, pos_ - start);
    }
    // Puts the position back where it was, before the skipped space. The word stays valid because
    // it is a view of the text, not of parser state.
    std::string_view peekIdentifier() {
        const auto saved = pos_;
        const auto word = identifier(false);
        pos_ = saved;
        return word;
    }

    // Reads a single or triple quoted string; the caller has already seen the opening quote. An
    // empty string closes at its second quote, since three in a row are needed to open the triple
    // form.
    std::string stringLiteral() {
        skipSpace();
        const char quote = text_[pos_];
        const bool triple = text_.substr(pos_, 3) == std::string(3, quote);
        pos_ += triple ? 3 : 1;
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated string");
            const char c = text_[pos_];
            // Inside a triple quoted string one or two quotes are plain text; it takes three
            // together to close it.
            if (c == quote && (!triple || text_.substr(pos_, 3) == std::string(3, quote))) {
                pos_ += triple ? 3 : 1;
                break;
            }
            if (!triple && (c == '\n' || c == '\r')) fail("newline in a string");
            ++pos_;
            if (c != '\\') {
                out += c;
            } else {
                if (pos_ >= text_.size()) fail("unterminated string");
                const char e = text_[pos_++];
                switch (e) {
                    case 'n': out += '\n'; break;
                    case 't': out += '\t'; break;
                    case 'r': out += '\r'; break;
                    case 'a': out += '\a'; break;
                    case 'b': out += '\b'; break;
                    case 'f': out += '\f'; break;
                    case 'v': out += '\v'; break;
                    // Takes at most two hex digits: "\x41" gives 4 * 16 + 1 = 65, the letter A.
                    // Setting bit 0x20 folds upper case onto lower case before 'a' is subtracted.
                    case 'x': {
                        int value = 0, digits = 0;
                        while (digits < 2 && pos_ < text_.size() && std::isxdigit(static_cast<unsigned char>(text_[pos_]))) {
                            const char h = text_[pos_++];
                            value = value * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                            ++digits;
                        }
                        out += static_cast<char>(value);
                        break;
                    }
                    default:
                        // Takes at most three octal digits: "\101" gives 64 + 0 + 1 = 65. Three
                        // digits can reach 511, so the mask keeps the low byte, and "\777" becomes
                        // 255.
                        if (e >= '0' && e <= '7') {
                            int value = e - '0', digits = 1;
                            while (digits < 3 && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '7') {
                                value = value * 8 + (text_[pos_++] - '0');
                                ++digits;
                            }
                            out += static_cast<char>(value & 0xff);
                        } else {
                            // Other escapes stand for the character itself, which covers escaped
                            // quotes and backslashes.
                            out += e;
                        }
                }
            }
            // Checked as the text grows, so an endless string stops at the limit instead of being
            // gathered whole first.
            checkLength(out.size());
        }
        return out;
    }

    // Reads @path@ or @@@path@@@. Backslashes are kept as they are, except that "\@@@" inside the
    // triple form stands for three plain at signs.
    std::string assetPath() {
        skipSpace();
        const bool triple = text_.substr(pos_, 3) == "@@@";
        pos_ += triple ? 3 : 1;
        std::string out;
        while (true) {
            if (pos_ >= text_.size()) fail("unterminated asset path");
            // Has to be tried before the closing test: if the backslash were copied on its own,
            // the three signs after it would end the path.
            if (triple && text_.substr(pos_, 4) == "\\@@@") {
                out += "@@@";
                pos_ += 4;
            } else if (triple ? text_.substr(pos_, 3) == "@@@" : text_[pos_] == '@') {
                pos_ += triple ? 3 : 1;
                break;
            } else {
                if (text_[pos_] == '\n' || text_[pos_] == '\r') fail("newline in an asset path");
                out += text_[pos_++];
            }
            checkLength(out.size());
        }
        return out;
    }

    // Returns the text between the angle brackets unresolved; targets turns it into an absolute
    // path. Another '<' or a newline met before the '>' means the path was never closed.
    std::string pathLiteral() {
        expect('<');
        const auto end = text_.find_first_of("<>\n\r", pos_);
        if (end == std::string_view::npos || text_[end] != '>') fail("unterminated path");
        checkLength(end - pos_);
        std::string out(text_.substr(pos_, end - pos_));
        pos_ = end + 1;
        return out;
    }

    double number() {
        skipSpace();
        auto start = pos_;
        if (start >= text_.size()) fail("expected a number");
        if (pos_ < text_.size() && (text_[pos_] == '-' || text_[pos_] == '+')) ++pos_;
        if (text_.substr(pos_, 3) == "inf" || text_.substr(pos_, 3) == "nan") {
            pos_ += 3;
        } else {
            while (pos_ < text_.size()) {
                const char c = text_[pos_];
                // A sign belongs to the number only right after an exponent letter: "1e-3" is read
                // whole, while "1-3" stops after the 1.
                const bool sign = (c == '-' || c == '+') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
                if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' || c == 'E' || sign)) break;
                ++pos_;
            }
        }
        checkLength(pos_ - start);
        // from_chars accepts a leading minus but not a plus, so the plus is stepped over.
        if (text_[start] == '+') ++start;
        double value = 0;
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, value);
        if (error == std::errc::result_out_of_range) {
            value = text_[start] == '-' ? -HUGE_VAL : HUGE_VAL;
        } else if (error != std::errc() || end != text_.data() + pos_) {
            // The scan above is loose about dots and exponents; requiring from_chars to use every
            // scanned character is what rejects "1.2.3".
            fail("bad number");
        }
        return value;
    }

    // Call before adding an element. The first element fixes the value's kind. A flat 16 bytes is
    // charged whatever the element's type, so the default budget of 2^30 bytes allows 67,108,864
    // elements in the whole file; dropped values are charged too and nothing is given back.
    void push(Value& out, Value::Kind kind) {
        if (out.kind == Value::Kind::none) out.kind = kind;
        if (!budget_.charge(1, 16)) fail("over the memory budget");
    }

    // One element of a value: a scalar, a tuple (flattened) or a dictionary (skipped).
    void element(Value& out, bool isQuaternion) {
        const char c = peekChar();
        if (c == '(') {
            Nest nest(*this);
            ++pos_;
            // Where this tuple's numbers begin, so that in an array of quaternions the earlier
            // ones are left alone.
            const auto first = out.numbers.size();
            while (!accept(')')) {
                element(out, false);
                accept(',');
            }
            // Text writes quaternions real part first; the layer keeps them as (i, j, k, real).
            if (isQuaternion && out.numbers.size() - first == 4) {
                // Rotating left by one turns the written (1, 0.1, 0.2, 0.3) into (0.1, 0.2, 0.3,
                // 1).
                std::rotate(out.numbers.begin() + static_cast<std::ptrdiff_t>(first),
                            out.numbers.begin() + static_cast<std::ptrdiff_t>(first) + 1, out.numbers.end());
            }
        } else if (c == '"' || c == '\'') {
            push(out, Value::Kind::text);
            out.texts.push_back(stringLiteral());
        } else if (c == '@') {
            push(out, Value::Kind::asset);
            out.texts.push_back(assetPath());
            if (peekChar() == '<') pathLiteral();  // a reference's prim: not followed
            if (accept('(')) metadata([](const std::string&, Value&) {});  // a layer offset
        } else if (c == '<') {
            // A path in angle brackets becomes a text and a file becomes an asset. prim relies on
            // that difference to tell a reference within this layer from one to another file.
            push(out, Value::Kind::text);
            out.texts.push_back(pathLiteral());
        } else if (c == '{') {
            dictionary(out);
        } else if (c == '-' || c == '+' || c == '.' || std::isdigit(static_cast<unsigned char>(c))) {
            push(out, Value::Kind::number);
            out.numbers.push_back(number());
        } else {
            const auto word = identifier(true);
            if (word.empty()) fail("expected a value");
            if (word == "None") {
                // A None marks the value as blocked only when nothing has set its kind yet;
                // resolved() then passes over it.
                if (out.kind == Value::Kind::none) out.kind = Value::Kind::block;
            } else if (word == "true" || word == "false") {
                push(out, Value::Kind::number);
                // Booleans are kept as the numbers 1 and 0, so "active = false" reaches prim as 0.
                out.numbers.push_back(word == "true" ? 1 : 0);
            } else if (word == "inf" || word == "nan") {
                // Only the unsigned words come this way; "-inf" starts with a sign and goes
                // through number.
                push(out, Value::Kind::number);
                out.numbers.push_back(word == "inf" ? HUGE_VAL : NAN);
            } else {
                push(out, Value::Kind::text);
                // Any other bare word is kept as a text, just as if it had been quoted.
                out.texts.emplace_back(word);
            }
        }
    }

    Value value(bool isQuaternion) {
        Value out;
        if (peekChar() == '[') {
            Nest nest(*this);
            ++pos_;
            out.isArray = true;
            // A missing bracket cannot loop for ever: at the end of the text, element finds no
            // value and fails.
            while (!accept(']')) {
                element(out, isQuaternion);
                accept(',');
            }
            // An empty array still says what it holds: nothing, which readers take as no elements.
            if (out.kind == Value::Kind::none) out.kind = Value::Kind::number;
        } else {
            element(out, isQuaternion);
        }
        return out;
    }

    // Entries whose value is one text are kept in out as key, value, key, value (a variant selection map is
    // such a dictionary); the rest is parsed and dropped.
    void dictionary(Value& out) {
        // Reads entries written as type, key, '=', value. The type is read and dropped, since the
        // kind of the value comes from how it is written.
        Nest nest(*this);
        expect('{');
        while (!accept('}')) {
            if (peekChar() == '"' || peekChar() == '\'') {
                stringLiteral();
            } else if (identifier(true).empty()) {
                fail("expected a dictionary entry");
            }
            // The brackets of an array type are matched right after the type word, with no space
            // between.
            if (text_.substr(pos_, 2) == "[]") pos_ += 2;
            std::string key;
            if (peekChar() == '"' || peekChar() == '\'') key = stringLiteral();
            else key = std::string(identifier(true));
            if (key.empty()) fail("expected a dictionary key");
            expect('=');
            const auto entry = value(false);
            // Keeps the pairs whole: { string look = "red" } adds "look" and "red". A nested
            // dictionary fails the size test, because even one kept entry of its own makes two
            // texts, so its pairs never leak into this one.
            if (entry.kind == Value::Kind::text && entry.texts.size() == 1 && !entry.isArray) {
                push(out, Value::Kind::text);
                out.texts.push_back(std::move(key));
                out.texts.push_back(entry.texts.front());
            }
        }
    }

    // A spline's body, which the previewer does not evaluate: braces matched, strings stepped over.
    void skipBraced() {
        expect('{');
        // Starts at 1 for the brace just taken. peekChar steps over comments, so braces inside a
        // comment are not counted either.
        std::size_t open = 1;
        while (open > 0) {
            const char c = peekChar();
            if (c == '\0') fail("unterminated block");
            if (c == '"' || c == '\'') {
                stringLiteral();
                continue;
            }
            if (c == '{') ++open;
            if (c == '}') --open;
            ++pos_;
        }
    }

    static bool isListOp(std::string_view word) {
        return word == "prepend" || word == "append" || word == "add" || word == "delete" || word == "reorder";
    }

    // A parenthesised metadata block (the '(' already taken): bare strings, and [list op] key [= value].
    template <typename Handler>
    void metadata(Handler&& handler) {
        Nest nest(*this);
        while (!accept(')')) {
            const char c = peekChar();
            if (c == '"' || c == '\'') {
                stringLiteral();
                continue;
            }
            auto key = identifier(true);
            if (key.empty()) fail("expected metadata");
            if (isListOp(key)) key = identifier(true);
            if (key.empty()) fail("expected metadata");
            const std::string name(key);
            if (accept('=')) {
                auto parsed = value(false);
                // Called only for a key with a value; a bare key is stepped over.
                handler(name, parsed);
            }
        }
    }

    // def|over|class [Type] "name" [( metadata )] { items }
    void prim(const std::string& parentPath, std::vector<std::string>* siblings, bool keep) {
        Nest nest(*this);
        const auto specifierWord = identifier(false);
        Specifier specifier;
        if (specifierWord == "def") specifier = Specifier::def;
        else if (specifierWord == "over") specifier = Specifier::over;
        else if (specifierWord == "class") specifier = Specifier::classSpec;
        else fail("expected a prim");
        std::string typeName;
        // The type is optional: def "A" has none, while def Mesh "A" has Mesh, and the quote tells
        // them apart.
        if (peekChar() != '"' && peekChar() != '\'') {
            typeName = std::string(identifier(true));
            if (typeName.empty()) fail("expected a prim type or name");
        }
        if (peekChar() != '"' && peekChar() != '\'') fail("expected a prim name");
        const auto name = stringLiteral();
        if (!validPrimName(name)) fail("bad prim name");
        const auto path = childPath(parentPath, name);
        Prim scratch;
        Prim* target = &scratch;
        if (keep) {
            // A prim stated twice is one prim, listed once among its siblings.
            auto [found, inserted] = layer_.prims.try_emplace(path);
            if (inserted) siblings->push_back(name);
            // Nested prims are added to the same map while this one is still being filled. That
            // works because unordered_map keeps references to its elements valid when it grows; a
            // container that moves its elements would leave this pointer and the children list
            // dangling.
            target = &found->second;
        }
        Prim& prim = *target;
        // When a prim is stated again the later specifier wins, but a statement without a type
        // keeps the type already known. Properties and children gather in the same prim.
        prim.specifier = specifier;
        if (!typeName.empty()) prim.typeName = typeName;
        if (accept('(')) {
            metadata([&](const std::string& key, Value& value) {
                if (key == "active" && value.kind == Value::Kind::number && !value.numbers.empty()) {
                    prim.active = value.numbers.front() != 0;
                } else if (key == "references" || key == "payload") {
                    // Other layers are never opened; a prim of this one is composed.
                    if (value.kind == Value::Kind::asset && keep) noteSkipped(key, path, value);
                    if (value.kind == Value::Kind::text) {
                        // One path that cannot be resolved refuses the whole file, since targets
                        // fails instead of leaving it out.
                        for (auto& target : targets(path, value)) prim.references.push_back(std::move(target));
                    }
                } else if (key == "inherits" && value.kind == Value::Kind::text) {
                    for (auto& target : targets(path, value)) prim.inherits.push_back(std::move(target));
                } else if (key == "variants" && value.kind == Value::Kind::text) {
                    // The texts come from dictionary as key, value pairs; { string look = "red" }
                    // selects red for the set look. The bound leaves out a last text with no
                    // partner.
                    for (std::size_t i = 0; i + 1 < value.texts.size(); i += 2) {
                        prim.variantSelections[value.texts[i]] = value.texts[i + 1];
                    }
                }
            });
        }
        expect('{');
        // The opening brace is taken here and the closing one by items, which variantSet uses in
        // the same way.
        items(path, prim, keep);
    }

    // The body of a prim or variant, up to and including its '}'.
    void items(const std::string& path, Prim& prim, bool keep) {
        // Items are told apart by their first word. Whatever is not a nested prim, a variant set
        // or a reorder statement goes to property, which fails if no name starts there, so the
        // loop moves on or throws.
        while (!accept('}')) {
            if (pos_ >= text_.size()) fail("unterminated prim");
            const auto word = peekIdentifier();
            if (word == "def" || word == "over" || word == "class") {
                // The parameter named prim hides the method, hence the explicit this.
                this->prim(path, &prim.children, keep);
            } else if (word == "variantSet") {
                // Variants may hold variant sets of their own, since their bodies come back
                // through items.
                variantSet(path, prim, keep);
            } else if (word == "reorder" && (peekAfter("nameChildren") || peekAfter("properties"))) {
                // The statement is read and dropped, leaving children in the order they were
                // stated. The second word had to be checked because "reorder" can also begin a
                // relationship or a connection.
                identifier(false);
                identifier(false);
                expect('=');
                value(false);
            } else {
                property(path, prim);
            }
        }
    }

    // Compares the second word from here and then puts the position back, so the caller still has
    // both words to take.
    bool peekAfter(std::string_view next) {
        const auto saved = pos_;
        identifier(false);
        const bool match = identifier(false) == next;
        pos_ = saved;
        return match;
    }

    // Each variant's items become a prim of their own (variantPath), for composition to choose from.
    void variantSet(const std::string& path, Prim& owner, bool keep) {
        identifier(false);
        if (peekChar() != '"' && peekChar() != '\'') fail("expected a variant set name");
        const auto name = stringLiteral();
        if (!validVariantName(name)) fail("bad variant set name");
        expect('=');
        expect('{');
        Nest nest(*this);
        auto found = std::find_if(owner.variantSets.begin(), owner.variantSets.end(),
                                  [&](const VariantSet& set) { return set.name == name; });
        // A set stated twice is merged into the one already listed, and its later variants follow
        // the earlier ones.
        if (found == owner.variantSets.end()) found = owner.variantSets.insert(owner.variantSets.end(), VariantSet{name, {}});
        const std::size_t setIndex = static_cast<std::size_t>(found - owner.variantSets.begin());
        while (!accept('}')) {
            if (peekChar() != '"' && peekChar() != '\'') fail("expected a variant name");
            const auto variant = stringLiteral();
            if (!validVariantName(variant)) fail("bad variant name");
            const auto contentsPath = variantPath(path, name, variant);
            Prim scratch;
            Prim* contents = &scratch;
            if (keep) {
                auto [at, inserted] = layer_.prims.try_emplace(contentsPath);
                // Listed only when first seen, so a repeated variant adds to its contents without
                // changing the order, and the order decides the default.
                if (inserted) owner.variantSets[setIndex].variants.push_back(variant);
                contents = &at->second;
            }
            if (accept('(')) metadata([](const std::string&, Value&) {});
            expect('{');
            Nest inner(*this);
            // Only the items are filled in, so the contents prim keeps the default specifier over
            // and has no type name.
            items(contentsPath, *contents, keep);
        }
    }

    // Makes each path absolute, in the order written. A None or an empty array is not a text and
    // gives no targets.
    std::vector<std::string> targets(const std::string& primPath, const Value& value) {
        std::vector<std::string> out;
        if (value.kind != Value::Kind::text) return out;
        for (const auto& text : value.texts) {
            auto resolved = resolvePath(primPath, text);
            if (resolved.empty()) fail("unresolvable path");
            out.push_back(std::move(resolved));
        }
        return out;
    }

    // Reads [list op] [custom] [uniform, varying or config] type name, then an optional suffix,
    // value and metadata. Each optional word is replaced by the next one when it matches, so word
    // ends up as the type, or as rel.
    void property(const std::string& primPath, Prim& prim) {
        auto word = identifier(false);
        std::string_view listOp;
        if (isListOp(word)) {
            listOp = word;
            word = identifier(false);
        }
        if (word == "custom") word = identifier(false);
        if (word == "uniform" || word == "varying" || word == "config") word = identifier(false);
        if (word.empty()) fail("expected a property");
        const bool isRelationship = word == "rel";
        bool isQuaternion = false;
        if (!isRelationship) {
            // The type name is used only here: the component order of a quaternion cannot be told
            // from the value itself.
            isQuaternion = word.starts_with("quat");
            if (text_.substr(pos_, 2) == "[]") pos_ += 2;
        }
        const std::string name(identifier(true));
        if (name.empty()) fail("expected a property name");
        // A property may be spread over several statements, such as a default, a .timeSamples and
        // a .connect, and they all meet in this one entry. A declaration with no value still
        // creates it.
        auto& property = prim.properties[name];
        property.isRelationship = isRelationship;
        if (text_.substr(pos_, 1) == ".") {
            ++pos_;
            const auto suffix = identifier(false);
            expect('=');
            if (suffix == "connect") {
                const auto connected = value(false);
                // The paths of a delete or a reorder are parsed to get past them but add no
                // targets.
                if (listOp != "delete" && listOp != "reorder") {
                    auto resolved = targets(primPath, connected);
                    property.targets.insert(property.targets.end(), resolved.begin(), resolved.end());
                }
            } else if (suffix == "timeSamples") {
                timeSamples(property, isQuaternion);
            } else if (suffix == "spline" || suffix == "default") {
                // Writing ".default" stores to the same place as a plain assignment.
                if (suffix == "default") property.value = value(isQuaternion);
                else skipBraced();
            } else {
                fail("unknown property suffix");
            }
        } else if (accept('=')) {
            auto parsed = value(isQuaternion);
            if (isRelationship) {
                if (listOp != "delete" && listOp != "reorder") {
                    auto resolved = targets(primPath, parsed);
                    property.targets.insert(property.targets.end(), resolved.begin(), resolved.end());
                }
            } else {
                property.value = std::move(parsed);
            }
        }
        if (accept('(')) {
            metadata([&](const std::string& key, Value& value) {
                const auto* text = value.kind == Value::Kind::text && !value.texts.empty() ? &value.texts.front() : nullptr;
                if (key == "interpolation" && text) property.interpolation = *text;
                else if (key == "bindMaterialAs" && text) property.bindMaterialAs = *text;
                else if (key == "elementSize" && value.kind == Value::Kind::number && !value.numbers.empty()) {
                    // An elementSize that is not a whole number becomes 0: 3 stays 3 and 2.5 gives
                    // 0. Without the key the size stays 1.
                    property.elementSize = wholeNumber(value.numbers.front()).value_or(0);
                }
            });
        }
    }

    // { time: value, ... }: only the earliest sample is kept; times are finite and never repeated.
    void timeSamples(Property& property, bool isQuaternion) {
        Nest nest(*this);
        expect('{');
        std::set<double> times;
        while (!accept('}')) {
            const double time = number();
            // Finiteness is tested first, because a NaN has no place in the set's ordering.
            if (!std::isfinite(time) || !times.insert(time).second) fail("bad sample time");
            expect(':');
            auto sample = value(isQuaternion);
            // The time has just been inserted, so it equals the first of the set only when it is
            // the earliest so far. For times 5, 1, 3 the sample at 5 is stored, the one at 1
            // replaces it and the one at 3 is dropped.
            if (time == *times.begin()) property.firstSample = std::move(sample);
            accept(',');
        }
    }

    // An arc to other layers is never followed; the assets it names are reported instead.
    void noteSkipped(const std::string& what, const std::string& owner, const Value& value) {
        std::string note = what + " of " + owner;
        // Two files give a line such as "references of /World @a.usd@ @b.usd@".
        for (const auto& named : value.texts) note += value.kind == Value::Kind::asset ? " @" + named + "@" : " <" + named + ">";
        // Caps the report at 64 lines; later ones are dropped and the parse goes on.
        if (layer_.skipped.size() < 64) layer_.skipped.push_back(std::move(note));
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    // Raised and lowered by Nest alone.
    int depth_ = 0;
    Budget budget_;
    Layer layer_;
};

}  // namespace

// The boundary where the parser's exception becomes an error value, prefixed with "usda: ". Only
// Corrupt is caught, so a failed allocation still reaches the caller as an exception.
Expected<Layer, std::string> readText(std::string_view text) {
    try {
        return Parser(text).parse();
    } catch (const Corrupt& fault) {
        return unexpected("usda: " + fault.reason);
    }
}

}  // namespace bw::Usd
