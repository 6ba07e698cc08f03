#include "WidgetSandbox/protocol/SdkPolicyStorage.h"

#include "WidgetSandbox/protocol/SdkPolicyValues.h"
#include "platform/Text.h"

namespace bw::SdkPolicy {

std::optional<StorageCommit> checkStorageCommit(const JSONValue& commit) {
    const JSONObject* object = commit.asObject();
    if (!object) return std::nullopt;
    StorageCommit checked;
    for (size_t i = 0; i < object->size(); ++i) {
        const std::string& key = object->keys()[i];
        std::optional<StringMap>* target = key == "local" ? &checked.local : key == "session" ? &checked.session : nullptr;
        if (!target) return std::nullopt;
        *target = checkStorageArea(object->values()[i]);
        if (!*target) return std::nullopt;
    }
    return checked;
}

std::optional<StringMap> checkStorageArea(const JSONValue& area) {
    const JSONObject* object = area.asObject();
    if (!object) return std::nullopt;
    StringMap checked;
    size_t bytes = 0;
    for (size_t i = 0; i < object->size(); ++i) {
        const std::string& key = object->keys()[i];
        const std::string* value = textValue(&object->values()[i]);
        if (!value || !isValidUTF8(key)) return std::nullopt;
        // Stop as soon as the quota is passed rather than copying a huge area first.
        bytes += key.size() + value->size();
        if (bytes > storageQuotaBytes) return std::nullopt;
        checked.emplace(key, *value);
    }
    return checked;
}

size_t storageBytes(const StringMap& area) {
    size_t bytes = 0;
    for (const auto& [key, value] : area) bytes += utf8Length(key) + utf8Length(value);
    return bytes;
}

}  // namespace bw::SdkPolicy
