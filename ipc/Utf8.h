// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bw::ipc {

bool isValidUtf8(const uint8_t* bytes, size_t size);
inline bool isValidUtf8(std::string_view text) {
    return isValidUtf8(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace bw::ipc
