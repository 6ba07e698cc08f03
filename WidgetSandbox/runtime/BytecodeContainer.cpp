#include "WidgetSandbox/runtime/BytecodeContainer.h"

#include <cstring>

#include "WidgetSandbox/runtime/box/qjs_helpers.h"

namespace bw::BytecodeContainer {

static_assert(headerSize == QJS_BWQB_HEADER_SIZE && currentFormat == QJS_BWQB_FORMAT);

namespace {
uint64_t little(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
}  // namespace

std::optional<Header> header(std::span<const uint8_t> container) {
    if (container.size() < headerSize || std::memcmp(container.data(), "BWQB", 4) != 0) return std::nullopt;
    const uint8_t* p = container.data();
    return Header{static_cast<uint32_t>(little(p + 4, 4)), little(p + 8, 8), little(p + 16, 8)};
}

uint64_t sourceHash(std::string_view source) {
    return qjs_bytecode_source_hash(reinterpret_cast<const uint8_t*>(source.data()), source.size());
}

}  // namespace bw::BytecodeContainer
