// Where and how a widget is shown.
#pragma once

#include <optional>

#include "WidgetSandbox/protocol/WidgetChatType.h"
#include "WidgetSandbox/protocol/WidgetViewer.h"

namespace bw {

struct WidgetContext {
    bool isCopy = false;
    bool canQuery = false;
    bool backgroundQuery = false;
    std::optional<WidgetChatType> chatType;
    std::optional<WidgetViewer> viewer;
    bool preview = false;
    bool wallet = false;

    // The context an engine applies: a preview may not query or use a wallet, and a wallet is only
    // offered to a widget that may query.
    WidgetContext effective() const;

    bool operator==(const WidgetContext&) const = default;
};

}  // namespace bw
