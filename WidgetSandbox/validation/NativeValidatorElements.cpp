// Elements and attributes: which tag the renderer gets, which of its own html, head and body an
// element is adopted as, and which attributes survive in what form.
#include "WidgetSandbox/runtime/json/Clipped.h"
#include "WidgetSandbox/validation/NativeValidator.h"
#include "WidgetSandbox/validation/StylesheetScanner.h"
#include "WidgetSandbox/validation/URLPolicy.h"

namespace bw {

using ValidatorReaders::lowercasedName;

namespace {

// Decides what an element and its attributes become before the renderer hears of them.
// createElement picks the rendered tag from the tables and records the node even when nothing is
// rendered, so that later ops on its id still find it. Attributes then take the same path at
// creation and in setAttribute: canvas sizes are counted, sanitizeAttribute returns the pairs that
// survive, countAttribute charges their text, and the result goes to out_. An empty answer from
// sanitizeAttribute means the attribute is not kept.
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A letter must come first and a colon is not allowed: "h1" and "my-card" pass, "1h" and
// "svg:rect" do not.
bool validTag(std::string_view tag) {
    if (tag.empty() || !isLetter(tag[0])) return false;
    for (char c : tag)
        if (!isLetter(c) && !isDigit(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

bool NativeValidator::createElement(int64_t id, std::string_view tag, bool svg,
                                    const std::vector<std::pair<std::string, std::optional<std::string>>>& input) {
    if (!validTag(tag)) return false;
    const std::string t = lowercasedName(tag);
    const bool isStyle = t == "style";
    std::optional<std::string> rendered;
    std::optional<std::string> adopt;
    Attributes attributes;
    if (svg && isStyle) {
        rendered = "style";
    } else if (!svg || isStyle) {
        // Looked up before the replacements, so a tag in both tables is dropped. rendered then
        // stays empty, which later makes the node one that is mirrored but not rendered.
        if (tables_.dropped.count(t)) {
            if (!tables_.securityDropped.count(t)) diag("profile", "<" + t + "> dropped");
            else if (t != "script" && t != "title" && t != "meta") diag("tag-dropped", "<" + t + ">");
        } else if (auto r = tables_.replace.find(t); r != tables_.replace.end()) {
            rendered = r->second;
            attributes.emplace_back("data-bx-tag", t);
            diag("profile", "<" + t + "> rendered as <" + r->second + ">");
        } else if (!isStyle && !tables_.html.count(t)) {
            // A tag that no table knows, such as "my-card", becomes a span with
            // data-bx-tag="my-card". A style element skips this test and keeps its tag even if the
            // html table lacks it.
            rendered = "span";
            attributes.emplace_back("data-bx-tag", t);
            diag("tag-replaced", "<" + t + "> rendered as <span>");
        } else {
            rendered = t;
        }
        // The first html, head and body are matched to the renderer's own. A second body becomes a
        // div with data-bx-tag="body", since the renderer's body is already taken.
        bool* adopted = t == "html" ? &adoptedHTML_ : t == "head" ? &adoptedHead_ : t == "body" ? &adoptedBody_ : nullptr;
        if (rendered && adopted) {
            if (!*adopted) {
                *adopted = true;
                adopt = t;
            } else {
                rendered = "div";
                attributes = {{"data-bx-tag", t}};
            }
        }
    } else if (auto s = tables_.svg.find(t); s != tables_.svg.end() && (!tables_.dropped.count(t) || t == "title")) {
        // The table is searched by the lowercased name and supplies the spelling to render. An svg
        // title gets here even if the dropped table lists title.
        rendered = s->second;
    } else if (!tables_.dropped.count(t)) {
        diag("tag-dropped", "<svg:" + std::string(tag) + ">");
    }

    ++nodeSeq_;
    // A known id is refused rather than overwritten, because the existing node may already have a
    // parent, children and counted text.
    if (nodes_.count(id) || static_cast<int64_t>(nodes_.size()) >= tables_.maxNodes) return false;
    Node& n = nodes_[id];
    n.id = id;
    n.kind = Kind::element;
    n.tag = rendered.value_or("");
    n.svg = svg;
    n.rendered = rendered.has_value();
    n.isStyle = isStyle;
    n.adopted = adopt.has_value();
    n.seq = nodeSeq_;
    if (!rendered) return true;

    // The renderer never hears of an element whose creation fails, so the mirror must not call it rendered.
    auto fail = [&n] {
        n.rendered = false;
        n.adopted = false;
        n.tag.clear();
        return false;
    };
    // The default 45000 pixels are counted before the attributes are read, so a canvas without
    // size attributes is in the budget too; width="600" then changes its share to 600 * 150 =
    // 90000.
    if (!svg && n.tag == "canvas" && !canvasResize(n, 300, 150)) return fail();
    for (const auto& [name, value] : input) {
        if (!value) continue;
        if (auto length = ValidatorReaders::overLength(*value, tables_.maxAttr)) {
            // With stop set, one overlong attribute fails the whole element; without it, just that
            // attribute is left out.
            if (tables_.stop) {
                attributeLimit(*length);
                return fail();
            }
            continue;
        }
        if (!canvasSizeAttribute(n, name, *value)) return fail();
        // An attribute over its text budget is skipped and the element is still created, whereas
        // setAttribute refuses its op in that case.
        for (auto& pair : sanitizeAttribute(n, name, *value))
            if (countAttribute(n, pair.first, pair.second)) attributes.push_back(std::move(pair));
    }
    out_.push_back(WidgetOp::makeElement(id, n.tag, svg, std::move(attributes), adopt));
    return true;
}

std::optional<std::string> NativeValidator::attributeName(const Node& node, std::string_view name) const {
    if (name.empty() || !(isLetter(name[0]) || name[0] == '_')) return std::nullopt;
    for (char c : name)
        if (!isLetter(c) && !isDigit(c) && c != '.' && c != '-' && c != '_' && c != ':') return std::nullopt;
    std::string l = lowercasedName(name);
    // Tested on the lowercased name, so "OnClick" is caught as well.
    if (startsWith(l, "on")) return std::nullopt;  // event handlers are never kept
    if (node.svg) {
        // Both spellings end up as href, so they share one text slot, and removing either removes
        // the same rendered attribute.
        if (l == "xlink:href") return std::string("href");
        if (auto c = tables_.svgCase.find(l); c != tables_.svgCase.end()) return c->second;
    }
    return l;
}

// The first rule that matches decides, so the order of the tests is part of the policy. The URL
// test stands before the allow-lists, and a URL attribute is therefore judged by urlAttribute even
// when an allow-list names it too.
NativeValidator::Attributes NativeValidator::sanitizeAttribute(const Node& node, std::string_view name,
                                                               std::string_view value) {
    auto effective = attributeName(node, name);
    if (!effective) return {};
    const std::string& n = *effective;
    // Lowercased again because svgCase may have given n capitals, while the tables below are
    // searched in lower case; n is kept for the output.
    const std::string l = lowercasedName(n);
    auto oracle = oracle_.lock();
    // Without an oracle the style is emptied, not passed through unchecked.
    if (l == "style") return {{"style", oracle ? oracle->cssAttr(value) : std::string()}};
    if (tables_.url.count(l)) return urlAttribute(node, n, l, value);
    // This prefix is kept for markers that this code adds itself, such as data-bx-tag. The test
    // must come before the general "data-" rule, which would let a widget set them.
    if (startsWith(l, "data-bx-")) return {};
    if (startsWith(l, "data-") || startsWith(l, "aria-")) return {{l, std::string(value)}};
    if (tables_.silent.count(l)) return {};
    if (!(node.svg ? tables_.svgAttributes : tables_.attributes).count(l)) {
        diag("attr-dropped", node.tag + "[" + l + "]");
        return {};
    }
    if (!node.svg) return {{n, std::string(value)}};
    const std::string context = node.tag + "[" + l + "]";
    if (tables_.animationTags.count(node.tag)) {
        if (l == "attributename" && StylesheetScanner::mentionsSrcOrHref(value)) return {};
        if (tables_.animationValues.count(l)) {
            if (!oracle) return {};
            std::string joined;
            size_t start = 0;
            for (;;) {
                // The list is checked piece by piece: "1;2" finds end at 1 and checks "1", then
                // starts at 2, finds no further semicolon and checks "2". One refused piece drops
                // the whole attribute. For the last piece end is npos, and substr cuts the length
                // to what is left.
                size_t end = value.find(';', start);
                auto part = oracle->cssValue(value.substr(start, end - start), context);
                if (!part) return {};
                joined += *part;
                if (end == std::string_view::npos) break;
                joined += ';';
                start = end + 1;
            }
            return {{n, joined}};
        }
    }
    if (tables_.css.count(l)) {
        auto answer = oracle ? oracle->cssValue(value, context) : std::nullopt;
        if (!answer) return {};
        return {{n, *answer}};
    }
    if (l == "font-family") {
        auto answer = oracle ? oracle->cssProp("font-family", value) : std::nullopt;
        if (!answer || answer->empty()) return {};
        return {{n, *answer}};
    }
    return {{n, std::string(value)}};
}

NativeValidator::Attributes NativeValidator::urlAttribute(const Node& node, const std::string& n,
                                                          const std::string& l, std::string_view value) {
    const std::string& tag = node.tag;
    auto blocked = [&]() -> Attributes {
        diag("url-blocked", tag + "[" + l + "]=" + clipped(value, 80));
        return {};
    };
    const bool href = l == "href" || l == "xlink:href";
    if (tag == "a" && href) {
        std::string normal = URLPolicy::normalize(value);
        // A link that leaves the document is defused to "#", and data-bx-link marks it. A fragment
        // link keeps its checked target and gets no marker.
        if (normal.empty() || normal[0] != '#') return {{n, "#"}, {"data-bx-link", ""}};
        auto answer = URLPolicy::checkURLValue(value, false, tables_.mime);
        return {{n, answer.value_or("#")}};
    }
    if (node.svg) {
        if (!href) return blocked();
        if (tag == "image") {
            auto answer = URLPolicy::checkURLValue(value, true, tables_.mime);
            // A fragment is refused as an image source, but an empty answer is let through; the
            // empty test also guards the index.
            if (answer && (answer->empty() || (*answer)[0] != '#')) return {{n, *answer}};
            return blocked();
        }
        if (tables_.fragmentTags.count(tag)) {
            auto answer = URLPolicy::checkURLValue(value, tag == "feImage", tables_.mime);
            if (answer) return {{n, *answer}};
        }
        return blocked();
    }
    if (l == "src" && (tag == "img" || tag == "input")) {
        auto answer = URLPolicy::checkURLValue(value, true, tables_.mime);
        if (answer && (answer->empty() || (*answer)[0] != '#')) return {{"src", *answer}};
        diag("url-blocked", tag + "[" + l + "]=" + clipped(value, 80));
        // A blocked img still shows the placeholder and carries a marker, while a blocked input
        // just gets no src.
        if (tag == "img") return {{"src", tables_.placeholder}, {"data-bx-placeholder", ""}};
        return {};
    }
    // Dropped without a diagnostic, unlike the other refusals here.
    if (l == "usemap") return {};
    return blocked();
}

bool NativeValidator::countAttribute(Node& node, const std::string& name, const std::string& value) {
    if (tables_.textBudget <= 0 && tables_.complexTextBudget <= 0) return true;
    // For a style just the quoted text is charged, as that is the part StylesheetScanner extracts.
    if (name == "style") return updateTextSlot(node, "attr:" + name, StylesheetScanner::quotedText(value));
    bool text = tables_.textAttributes.count(name) > 0;
    for (const std::string& prefix : tables_.textAttributePrefixes) text = text || startsWith(name, prefix);
    return !text || updateTextSlot(node, "attr:" + name, value);
}

bool NativeValidator::setAttribute(int64_t id, std::string_view name, std::string_view value) {
    Node* n = find(id);
    if (!n || n->kind != Kind::element) return false;
    // Accepted without an op, because the renderer does not know this element.
    if (!n->rendered) return true;
    if (!canvasSizeAttribute(*n, name, value)) return false;
    Attributes pairs = sanitizeAttribute(*n, name, value);
    if (pairs.empty()) {
        if (auto effective = attributeName(*n, name)) {
            // The earlier value must go when the new one is refused, or the renderer would keep
            // showing it and its text would stay charged.
            dropTextSlot(*n, "attr:" + *effective);
            out_.push_back(WidgetOp::makeRemoveAttribute(id, *effective));
        }
        return true;
    }
    for (auto& [pairName, pairValue] : pairs) {
        // Charged before it is queued, so a value over budget does not reach out_.
        if (!countAttribute(*n, pairName, pairValue)) return false;
        out_.push_back(WidgetOp::makeAttribute(id, pairName, pairValue));
    }
    return true;
}

bool NativeValidator::removeAttribute(int64_t id, std::string_view name) {
    Node* n = find(id);
    if (!n || n->kind != Kind::element) return false;
    if (!n->rendered) return true;
    auto effective = attributeName(*n, name);
    if (!effective) return true;
    // No value puts this side of a canvas back to its default, and that can raise the pixel total
    // and stop the widget.
    if (!canvasSizeAttribute(*n, name, std::nullopt)) return false;
    dropTextSlot(*n, "attr:" + *effective);
    out_.push_back(WidgetOp::makeRemoveAttribute(id, *effective));
    // urlAttribute may have added this marker along with the href, so the two are removed
    // together.
    if (n->tag == "a" && (*effective == "href" || *effective == "xlink:href"))
        out_.push_back(WidgetOp::makeRemoveAttribute(id, "data-bx-link"));
    return true;
}

}  // namespace bw
