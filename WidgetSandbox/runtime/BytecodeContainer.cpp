/*
 * Decodes a container's header and hashes source text; the format, length and hash come back as
 * stored, for the caller to compare.
 */
#include "WidgetSandbox/runtime/BytecodeContainer.h"

#include "WidgetSandbox/runtime/box/qjs_helpers.h"
#include "platform/ByteReader.h"

namespace bw::BytecodeContainer {

static_assert(headerSize == QJS_BWQB_HEADER_SIZE && currentFormat == QJS_BWQB_FORMAT);

std::optional<Header> header(std::span<const uint8_t> container) {
    if (container.size() < headerSize) return std::nullopt;
    ByteReader reader(container);
    if (*reader.takeText(4) != "BWQB") return std::nullopt;
    // Braced initialisers run left to right, so the reads follow the stored order; 4 + 4 + 8 + 8
    // bytes make up the 24 checked above.
    return Header{*reader.u32(), *reader.u64(), *reader.u64()};
}

uint64_t sourceHash(std::string_view source) {
    return qjs_bytecode_source_hash(reinterpret_cast<const uint8_t*>(source.data()), source.size());
}

}  // namespace bw::BytecodeContainer
