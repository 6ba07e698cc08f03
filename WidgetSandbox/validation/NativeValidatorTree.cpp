// Tree edits: character nodes, data, insertion and removal, keeping the mirror, its counters and
// the renderer's tree in step. Every walk is iterative: a widget can build a chain as deep as its
// node limit.
#include <algorithm>

#include "WidgetSandbox/validation/NativeValidator.h"
#include "WidgetSandbox/validation/StylesheetScanner.h"
#include "platform/Text.h"

namespace bw {

// Checks come before the node is created, so a refusal leaves the mirror and totals unchanged.
// Comments count towards the total text but not the complex total, and produce no op.
bool NativeValidator::createCharacterNode(int64_t id, std::string_view data, bool text) {
    if (nodes_.count(id) || static_cast<int64_t>(nodes_.size()) >= tables_.maxNodes) return false;
    int64_t complex = text ? StylesheetScanner::complexUnitCount(data) : 0;
    if (!complexBudgetAllows(complex) || !churnCheck(data)) return false;
    ++nodeSeq_;
    Node& n = nodes_[id];
    n.id = id;
    n.kind = text ? Kind::text : Kind::comment;
    n.rendered = text;
    n.data = std::string(data);
    n.complex = complex;
    n.seq = nodeSeq_;
    totals_.complexText += complex;
    totals_.totalText += static_cast<int64_t>(utf16Length(data));
    if (text) out_.push_back(WidgetOp::makeText(id, n.data));
    return true;
}

bool NativeValidator::setData(int64_t id, std::string_view data) {
    Node* n = find(id);
    if (!n || (n->kind != Kind::text && n->kind != Kind::comment)) return false;
    int64_t complex = n->kind == Kind::text ? StylesheetScanner::complexUnitCount(data) : 0;
    if (!complexBudgetAllows(complex - n->complex) || !churnCheck(data)) return false;
    totals_.complexText += complex - n->complex;
    // The old length is read from n->data, so this must run before the new text is stored.
    totals_.totalText += static_cast<int64_t>(utf16Length(data)) - static_cast<int64_t>(utf16Length(n->data));
    n->complex = complex;
    n->data = std::string(data);
    if (n->parent) {
        if (Node* parent = find(*n->parent); parent && parent->isStyle) {
            // Text inside a style element reaches the renderer through the sheet, so the parent is
            // marked for renewal instead of sending a data op.
            markStyleDirty(parent->id);
            return true;
        }
    }
    if (n->rendered) out_.push_back(WidgetOp::makeData(id, n->data));
    return true;
}

bool NativeValidator::insertNode(int64_t parentId, int64_t id, std::optional<int64_t> before) {
    Node* n = find(id);
    Node* parent = find(parentId);
    if (!n || !parent || parent->kind == Kind::text || parent->kind == Kind::comment) return false;
    if (parentId == id) return false;
    // Only a node with children can end up inside itself; skipping the walk for leaves keeps a
    // widget that builds a deep chain one node at a time linear.
    for (const Node* up = parent; !n->children.empty() && up->parent;) {
        if (*up->parent == id) return false;
        up = node(*up->parent);
        if (!up) break;
    }
    if (before) {
        const Node* b = node(*before);
        // `before` must already be a child of this parent. It cannot be the moved node, whose own
        // entry is about to be taken out of the list.
        if (!b || b->parent != parentId || *before == id) return false;
    }

    // Every refusal lies above this point, so a failed insert leaves the tree as it was. Detaching
    // must precede the search for `before`, because a move within the same parent shifts the
    // positions.
    detach(*n);
    n->parent = parentId;
    auto& siblings = parent->children;
    auto at = before ? std::find(siblings.begin(), siblings.end(), *before) : siblings.end();
    at = siblings.insert(at, id);
    if (parent->isStyle) markStyleDirty(parentId);

    if (n->rendered && !n->adopted && parent->kind == Kind::element && parent->rendered && !parent->isStyle) {
        std::optional<int64_t> next;
        // The renderer can only place a node before a sibling it holds, so unattached ones are
        // passed over. Inserting A into [comment, B] before the comment names B, if B is attached.
        for (auto it = at + 1; it != siblings.end() && !next; ++it)
            if (const Node* sibling = node(*it); sibling && sibling->attached) next = *it;
        out_.push_back(WidgetOp::makeInsert(id, parentId, next));
        n->attached = true;
    } else if (n->rendered && n->kind != Kind::element && !n->adopted && parent->isStyle) {
        // Its text reaches the renderer only as part of the parent's sheet from now on.
        out_.push_back(WidgetOp::makeRemove(id));
        n->rendered = false;
        n->attached = false;
    } else if (n->attached) {
        // The new place is not shown by the renderer, so a node it still holds at the old place is
        // parked under the limbo id.
        out_.push_back(WidgetOp::makeInsert(id, tables_.limbo, std::nullopt));
        n->attached = false;
    }
    return true;
}

// Changes the mirror only and sends no op. `attached` keeps its value, which insertNode later uses
// to tell whether the renderer still holds the node somewhere.
void NativeValidator::detach(Node& n) {
    if (!n.parent) return;
    if (Node* parent = find(*n.parent)) {
        auto& siblings = parent->children;
        if (auto it = std::find(siblings.begin(), siblings.end(), n.id); it != siblings.end()) siblings.erase(it);
        if (parent->isStyle) markStyleDirty(parent->id);
    }
    n.parent.reset();
}

void NativeValidator::markStyleDirty(int64_t id) {
    // A sheet that is already dirty keeps its first number: if 7, 9 and 7 again are marked, 7
    // stays ahead of 9.
    if (!dirtyStyles_.count(id)) dirtyStyles_[id] = ++dirtySeq_;
}

bool NativeValidator::removeNode(int64_t id) {
    Node* n = find(id);
    if (!n) return false;
    if (n->adopted) {
        // An adopted node stays and only its children go. The list is copied because each removal
        // erases its entry from n->children through detach.
        const std::vector<int64_t> children = n->children;
        for (int64_t child : children)
            if (child >= 2 && child <= 2147483647) removeNode(child);
        return true;
    }
    detach(*n);
    if (n->rendered) out_.push_back(WidgetOp::makeRemove(id));
    // One remove op for the top node covers the descendants attached beneath it, while this walk
    // takes every node of the subtree out of the mirror and the totals.
    std::vector<int64_t> stack{id};
    while (!stack.empty()) {
        int64_t current = stack.back();
        stack.pop_back();
        auto it = nodes_.find(current);
        if (it == nodes_.end()) continue;
        Node& m = it->second;
        totals_.complexText -= m.complex;
        totals_.totalText -= static_cast<int64_t>(utf16Length(m.data));
        totals_.cssRules -= m.cssRules;
        totals_.cssKeyframes -= m.cssKeyframes;
        if (m.canvasSize) totals_.canvasPixels -= m.canvasSize->width * m.canvasSize->height;
        for (const auto& [slot, counted] : m.textSlots) {
            totals_.totalText -= counted.length;
            totals_.complexText -= counted.complex;
        }
        // The children are moved out first, because erasing the entry destroys `m`.
        const std::vector<int64_t> children = std::move(m.children);
        nodes_.erase(it);
        dirtyStyles_.erase(current);
        // A rendered child that is not attached does not sit under its parent in the renderer, so
        // it needs a remove op of its own. This has to happen while the child is still in nodes_.
        for (int64_t child : children)
            if (const Node* c = node(child); c && c->rendered && !c->attached) out_.push_back(WidgetOp::makeRemove(child));
        // Pushed in reverse so that the first child is popped first and the subtree is cleared in
        // document order.
        stack.insert(stack.end(), children.rbegin(), children.rend());
    }
    return true;
}

}  // namespace bw
