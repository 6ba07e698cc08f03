// The check of a storage commit: only "local" and "session", each a map of texts within quota.
#pragma once

#include <cstddef>
#include <optional>

#include "WidgetSandbox/protocol/StringMap.h"
#include "WidgetSandbox/runtime/json/JSONValue.h"

namespace bw::SdkPolicy {

struct StorageCommit {
    std::optional<StringMap> local;
    std::optional<StringMap> session;

    bool isEmpty() const { return !local && !session; }
    bool operator==(const StorageCommit&) const = default;
};

inline constexpr size_t storageQuotaBytes = 4096;  // UTF-8 bytes per area, keys and values together

std::optional<StorageCommit> checkStorageCommit(const JSONValue& commit);
std::optional<StringMap> checkStorageArea(const JSONValue& area);
size_t storageBytes(const StringMap& area);

}  // namespace bw::SdkPolicy
