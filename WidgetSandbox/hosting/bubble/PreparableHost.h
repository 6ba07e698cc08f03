// What the preparer needs of a widget host: its readiness figures, a hook on its executor for every
// published change, and destruction.
#pragma once

#include <functional>
#include <optional>

namespace bw {

struct WidgetReadiness {
    double height = 0;                     // points; 0 until known
    bool rendered = false;                 // the renderer drew the page
    std::optional<double> firstContentMs;  // the widget showed content
    bool dead = false;

    bool operator==(const WidgetReadiness&) const = default;
};

class PreparableHost {
public:
    virtual ~PreparableHost() = default;

    virtual WidgetReadiness diagnostics() const = 0;
    // Called on the host's executor with every published change.
    virtual void setOnChangeOnExecutor(std::function<void(const WidgetReadiness&)> onChange) = 0;
    virtual void destroy() = 0;
};

}  // namespace bw
