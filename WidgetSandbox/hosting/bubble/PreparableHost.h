// What the preparer and the bubble need of a widget host: the figures of its diagnostics they read,
// the operations they call, and hooks for every published change.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "WidgetSandbox/protocol/WidgetContentSafeArea.h"
#include "WidgetSandbox/protocol/WidgetResizeAnchor.h"
#include "WidgetSandbox/protocol/WidgetTheme.h"

namespace bw {

struct HostReport {
    double height = 0;                     // points; 0 until known
    bool rendered = false;                 // the renderer drew the page
    std::optional<double> firstContentMs;  // the widget showed content
    bool dead = false;
    WidgetResizeAnchor resizeAnchor = WidgetResizeAnchor::top;

    bool operator==(const HostReport&) const = default;
};

class PreparableHost {
public:
    virtual ~PreparableHost() = default;

    virtual HostReport diagnostics() const = 0;
    // Called on the host's executor with every published change.
    virtual void setOnChangeOnExecutor(std::function<void(const HostReport&)> onChange) = 0;
    virtual void destroy() = 0;
};

class BubbleHost : public PreparableHost {
public:
    // Each runs on the host's executor (at once when it is current, else posted).
    virtual void setVisible(bool visible) = 0;
    virtual void setTheme(const WidgetTheme& theme) = 0;
    virtual void setContentSafeArea(const WidgetContentSafeArea& area) = 0;
    // The completion runs on the main queue with whether the new document took over.
    virtual void morph(const std::string& html, std::function<void(bool)> completion) = 0;
    // Moves the host's work to the main thread; the continuation runs there afterwards.
    virtual void moveToMain(std::function<void()> continuation) = 0;
    // Called on the main queue with every published change.
    virtual void setOnChange(std::function<void(const HostReport&)> onChange) = 0;
};

}  // namespace bw
