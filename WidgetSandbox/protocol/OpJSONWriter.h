// The one writer of op objects. Typed ops (`WidgetOp`, the text the renderer page reads) and ops
// turned from binary batches share every member name and order; the binary form differs only where
// its readers expect it: strings escaped by the JSON model's rules, "important" written only when
// true, an element's attributes as one object (left out when there are none) and no "adopt", canvas
// numbers as JavaScript writes them, and null for canvas commands that cannot be written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"

namespace bw {

class OpJSONWriter {
public:
    enum class Form : uint8_t { typed, binary };

    OpJSONWriter(std::string& out, Form form) : out_(out), form_(form) {}

    void style(int64_t id, std::string_view name, std::string_view value, bool important);
    void attribute(int64_t id, std::string_view name, std::string_view value);
    void removeAttribute(int64_t id, std::string_view name);
    // "text", "comment" or "data": a node and its character data.
    void characterData(std::string_view op, int64_t id, std::string_view data);
    void insert(int64_t parent, int64_t id, std::optional<int64_t> before);
    void remove(int64_t id);
    void css(int64_t id, std::string_view text);
    // `batch` may be null (no batch staged or kept).
    void canvas(int64_t id, const WidgetCanvasBatch* batch);
    // The placeholder that the canvas words staged under `key` replace later.
    void canvasPlaceholder(int64_t id, int64_t key);

    // An element: begin, then each attribute in the order to write, then end.
    void beginElement(int64_t id, std::string_view tag, bool svg, std::size_t attributeCount);
    void elementAttribute(std::string_view name, std::string_view value);
    void endElement(std::string_view adopt = {});

private:
    void head(std::string_view op, int64_t id);
    void member(std::string_view key, std::string_view value);
    void quoted(std::string_view text);

    std::string& out_;
    Form form_;
    std::size_t attributeCount_ = 0;
    std::size_t attributesWritten_ = 0;
};

}  // namespace bw
