// Payload checks of wallet calls: known keys, fixed address and amount formats, base64 blobs of
// bounded size, the two known networks.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "WidgetSandbox/protocol/WalletCall.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::SdkPolicy {

inline constexpr size_t maxWalletMessages = 255;
inline constexpr size_t maxWalletBocLength = 8192;   // UTF-8 bytes per payload or state-init blob
inline constexpr size_t maxWalletBocTotal = 65536;   // UTF-8 bytes of all blobs of one transaction
inline constexpr size_t maxSignDataLength = 4096;    // UTF-8 bytes of sign-data text, bytes or cell
inline constexpr size_t maxSignDataSchemaBytes = 1024;
inline constexpr std::array<std::string_view, 2> walletNetworks{"-239", "-3"};

std::optional<WalletTransaction> checkWalletTransaction(const JSONValue& value);
std::optional<SignDataPayload> checkSignDataPayload(const JSONValue& value);
// A short address (48 characters of the base64 alphabets), unchanged.
std::optional<std::string> checkWalletDestination(const JSONValue& value);
// A short address, or "0:" / "-1:" followed by 64 hex digits, unchanged.
std::optional<std::string> checkWalletAddress(const JSONValue& value);

}  // namespace bw::SdkPolicy
