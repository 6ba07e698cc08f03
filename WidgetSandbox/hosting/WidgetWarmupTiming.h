// The application's hook for timing the objects the pools create: told, on the thread that made
// each one, a label ("engine-create", "validator-create", "renderer-create", "shell-create") and
// how many milliseconds the creation took. None at start. Any thread.
#pragma once

#include <functional>
#include <string>

namespace bw::WidgetWarmup {

using MainThreadWork = std::function<void(const std::string& label, double milliseconds)>;

MainThreadWork mainThreadWork();
void setMainThreadWork(MainThreadWork hook);
// Calls the hook, when set, with the media-clock time elapsed since `startedAt` (seconds).
void reportCreation(const std::string& label, double startedAt);

}  // namespace bw::WidgetWarmup
