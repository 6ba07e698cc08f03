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

// The runtime layer's part of the library's configuration (`ProcessSettings<RuntimeSettings>`).
struct RuntimeSettings {
    // The process-wide default backend: a host's engine unless its options name another, and the
    // engine pool's backend when the pool is made.
    QuickJSBackend defaultBackend = QuickJSBackend::native;

    bool operator==(const RuntimeSettings&) const = default;
};

// `defaultBackend` of the settings in force; any thread.
QuickJSBackend defaultQuickJSBackend();

// Whether this build carries an optimised boxed engine.
bool isBoxedAvailable();

}  // namespace bw
