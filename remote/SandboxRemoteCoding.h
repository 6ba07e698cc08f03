// Everything a remote engine's records and payloads become on the wire between the client and the
// Strandel service. Encoders never fail outward (a writer problem gives an empty blob, which every
// decoder reads as nothing); decoders treat their input as hostile: they bound sizes before they
// allocate and answer nothing for anything they cannot read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/protocol/WalletCall.h"
#include "WidgetSandbox/protocol/WidgetCanvasBatch.h"
#include "WidgetSandbox/protocol/WidgetContentSafeArea.h"
#include "WidgetSandbox/protocol/WidgetData.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"
#include "remote/SandboxRemoteOutcome.h"

namespace bw::SandboxRemoteCoding {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Records (JSON, except the statistics).
Bytes encode(const SandboxConfig& config);
std::optional<SandboxConfig> decodeConfig(ByteView blob);
Bytes encode(const WidgetContentSafeArea& area);
std::optional<WidgetContentSafeArea> decodeSafeArea(ByteView blob);
Bytes encode(const WidgetData& data);
std::optional<WidgetData> decodeData(ByteView blob);
Bytes encode(const SandboxRemoteOutcome& outcome);
std::optional<SandboxRemoteOutcome> decodeOutcome(ByteView blob);
Bytes encode(const WalletCall& call);
std::optional<WalletCall> decodeWallet(ByteView blob);
std::vector<double> encode(const SandboxStats& stats);
std::optional<SandboxStats> decodeStats(std::span<const double> values);
// Missing or non-numeric insets read as 0.
WidgetContentSafeArea safeAreaFromObject(const JSONObject& object);

inline constexpr size_t maxWalletBytes = 1'048'576;  // as the client reads them
inline constexpr double maxStatValue = 1e15;

// The limits of a configuration that came from the other process, held to sane ranges: a value that
// is not a number, or one that would switch a limit off or make it absurd, cannot reach the engine.
SandboxConfig clampedLimits(SandboxConfig config);

// Payloads.
inline constexpr int64_t maxCanvasBatches = 4096;
inline constexpr int64_t maxCanvasWords = 4'194'304;
inline constexpr int64_t maxCanvasStrings = 131'072;
inline constexpr int64_t maxCanvasStringBytes = 33'554'432;
inline constexpr size_t maxCanvasBlobBytes =
    4 + maxCanvasBatches * 16 + maxCanvasWords * 8 + maxCanvasStrings * 4 + maxCanvasStringBytes;
inline constexpr size_t maxBinaryWords = 8'388'608;
inline constexpr size_t maxBinaryStringBytes = 67'108'864;

std::pair<Bytes, Bytes> encode(const BinaryOpsPayload& payload);
std::optional<BinaryOpsPayload> decodeBinary(ByteView words, ByteView strings);
Bytes encode(const StagedCanvasBatches& canvas);
std::optional<StagedCanvasBatches> decodeCanvas(ByteView blob);

}  // namespace bw::SandboxRemoteCoding
