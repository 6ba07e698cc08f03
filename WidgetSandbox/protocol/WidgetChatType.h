// The kind of chat a widget is shown in.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace bw {

enum class WidgetChatType { Private, Group, Supergroup, Channel };

inline constexpr std::array<WidgetChatType, 4> allWidgetChatTypes{
    WidgetChatType::Private, WidgetChatType::Group, WidgetChatType::Supergroup, WidgetChatType::Channel};

std::string_view rawValue(WidgetChatType type);
// Exact, case-sensitive.
std::optional<WidgetChatType> chatTypeFromRaw(std::string_view raw);

}  // namespace bw
