#include "WidgetSandbox/protocol/WidgetStorage.h"

namespace bw {

std::string_view rawValue(WidgetStorageArea area) {
    return area == WidgetStorageArea::Session ? "session" : "local";
}

std::optional<WidgetStorageArea> storageAreaFromRaw(std::string_view raw) {
    if (raw == "local") return WidgetStorageArea::Local;
    if (raw == "session") return WidgetStorageArea::Session;
    return std::nullopt;
}

}  // namespace bw
