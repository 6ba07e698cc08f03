// The widget's key-value storage as the client keeps it.
#pragma once

#include <optional>
#include <string_view>

#include "WidgetSandbox/protocol/StringMap.h"

namespace bw {

struct WidgetStorage {
    StringMap local;
    StringMap session;

    bool operator==(const WidgetStorage&) const = default;
};

enum class WidgetStorageArea { local, session };

std::string_view rawValue(WidgetStorageArea area);
std::optional<WidgetStorageArea> storageAreaFromRaw(std::string_view raw);

}  // namespace bw
