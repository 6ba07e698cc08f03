/*
 * One table serves both directions between a storage area and its text, so a name changed there
 * changes for reading and writing alike.
 */
#include "WidgetSandbox/protocol/WidgetStorage.h"

#include "platform/RawTable.h"

namespace bw {

namespace {
constexpr RawTable<WidgetStorageArea, 2> storageAreas{{
    {WidgetStorageArea::local, "local"},
    {WidgetStorageArea::session, "session"},
}};
}  // namespace

std::string_view rawValue(WidgetStorageArea area) { return rawText(storageAreas, area); }
std::optional<WidgetStorageArea> storageAreaFromRaw(std::string_view raw) { return fromRawText(storageAreas, raw); }

}  // namespace bw
