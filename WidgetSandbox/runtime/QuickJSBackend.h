// Which engine runs a widget's script: QuickJS-ng in the process, or inside the WebAssembly box.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bw {

enum class QuickJSBackend : uint8_t { native, boxed };

// Exactly "native" or "boxed"; nothing for any other text.
std::optional<QuickJSBackend> quickJSBackendFromRaw(std::string_view raw);
std::string_view rawValue(QuickJSBackend backend);

// The process-wide default backend (`default`), `native` at start. Atomic: a host may read it on
// one thread while the application sets it on another.
QuickJSBackend defaultQuickJSBackend();
void setDefaultQuickJSBackend(QuickJSBackend backend);

// Whether this build carries an optimised boxed engine.
bool isBoxedAvailable();

}  // namespace bw
