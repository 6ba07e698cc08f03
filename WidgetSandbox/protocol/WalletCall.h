// Wallet calls a widget hands to the user's wallet: send a transaction or sign data.
// Values are passed on as texts; only the wallet checks look inside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw {

struct WalletMessage {
    std::string address;
    std::string amount;
    std::optional<std::string> payload;
    std::optional<std::string> stateInit;

    bool operator==(const WalletMessage&) const = default;
};

struct WalletTransaction {
    std::optional<int64_t> validUntil;
    std::optional<std::string> network;
    std::optional<std::string> from;
    std::vector<WalletMessage> messages;

    // "messages" always; "valid_until", "network", "from" when present. "valid_until" is exact up to
    // 2^53 here (every value the wallet check admits); jsonText() writes it exactly for any int64.
    JSONObject json() const;
    std::string jsonText() const;

    bool operator==(const WalletTransaction&) const = default;
};

struct SignDataPayload {
    enum class Kind { text, binary, cell };

    Kind type = Kind::text;
    std::optional<std::string> text;
    std::optional<std::string> bytes;
    std::optional<std::string> schema;
    std::optional<std::string> cell;
    std::optional<std::string> network;
    std::optional<std::string> from;

    // "type" always; every other member when present, whatever the kind.
    JSONObject json() const;

    bool operator==(const SignDataPayload&) const = default;
};

std::string_view rawValue(SignDataPayload::Kind kind);
std::optional<SignDataPayload::Kind> signDataKindFromRaw(std::string_view raw);

struct WalletCall {
    struct SendTransaction {
        WalletTransaction transaction;
        std::string data;
        bool operator==(const SendTransaction&) const = default;
    };
    struct SignData {
        SignDataPayload payload;
        std::string data;
        bool operator==(const SignData&) const = default;
    };

    std::variant<SendTransaction, SignData> value;

    // "sendTransaction" or "signData".
    std::string_view method() const;
    // The data text that accompanies either kind of call.
    const std::string& data() const;

    bool operator==(const WalletCall&) const = default;
};

}  // namespace bw
