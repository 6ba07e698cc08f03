// The application's hook for timing the objects the pools create: told, on the thread that made
// each one, a label ("engine-create", "validator-create", "renderer-create", "shell-create") and
// how many milliseconds the creation took. It is `HostingSettings::mainThreadWork`, part of the
// library's configuration; none by default. Any thread.
#pragma once

#include <functional>
#include <string>

namespace bw::WidgetWarmup {

using MainThreadWork = std::function<void(const std::string& label, double milliseconds)>;

// The hook of the configuration in force.
MainThreadWork mainThreadWork();
// Calls the hook, when set, with the media-clock time elapsed since `startedAt` (seconds).
void reportCreation(const std::string& label, double startedAt);

}  // namespace bw::WidgetWarmup
