// Warm-up of the widget pools at a moment the application chooses: the renderer, engine and
// validator pools sized and filled in one call, their counters as one line of text, and (in
// WidgetWarmupTiming.h) the hook told how long each creation took. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "WidgetSandbox/hosting/host/WidgetWarmupTiming.h"

typedef struct _GtkWidget GtkWidget;

namespace bw::WidgetWarmup {

// Installs the web-view renderer as the hosts' default (installDefaultRenderer), loads the shared
// resources, warms the JSON parser, starts the shared validator threads, then raises each pool's
// target to its count and creates what is missing before returning. The renderer pool takes
// `width` always and `parkingView` only when one is given; with no renderers the content rule list
// is not started. Targets only grow here.
void prewarm(int64_t renderers, int64_t engines, int64_t validators, double width, GtkWidget* parkingView = nullptr);

// "pools: renderers I/T (hits H/N), engines I/T (hits H/N), validators I/T (hits H/N, recycled R),
// rule list SOURCE".
std::string status();

}  // namespace bw::WidgetWarmup
