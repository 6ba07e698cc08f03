// The kind of chat a widget is shown in.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace bw {

enum class WidgetChatType { privateChat, group, supergroup, channel };

inline constexpr std::array<WidgetChatType, 4> allWidgetChatTypes{
    WidgetChatType::privateChat, WidgetChatType::group, WidgetChatType::supergroup, WidgetChatType::channel};

std::string_view rawValue(WidgetChatType type);
// Exact, case-sensitive.
std::optional<WidgetChatType> chatTypeFromRaw(std::string_view raw);

}  // namespace bw
