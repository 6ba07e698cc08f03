/*
 * Converts chat types to and from their texts through one table, so both directions agree.
 */
#include "WidgetSandbox/protocol/WidgetChatType.h"

#include "platform/RawTable.h"

namespace bw {

namespace {
// The texts need not match the enumerators: privateChat is written "private".
constexpr RawTable<WidgetChatType, 4> chatTypes{{
    {WidgetChatType::privateChat, "private"},
    {WidgetChatType::group, "group"},
    {WidgetChatType::supergroup, "supergroup"},
    {WidgetChatType::channel, "channel"},
}};
}  // namespace

std::string_view rawValue(WidgetChatType type) { return rawText(chatTypes, type); }
std::optional<WidgetChatType> chatTypeFromRaw(std::string_view raw) { return fromRawText(chatTypes, raw); }

}  // namespace bw
