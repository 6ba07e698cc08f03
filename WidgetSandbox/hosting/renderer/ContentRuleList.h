// The process-wide content rule list "bw-no-network-v2": looked up in the per-user store, compiled
// into it when missing, and shared by every web view of the process. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

typedef struct _WebKitUserContentFilter WebKitUserContentFilter;

namespace bw::content_rule_list {

// A borrowed reference; the list stays alive for the process once obtained.
WebKitUserContentFilter* shared();

// Answers on the main thread with the list (or none), the failure text (or none) and how it was
// obtained: "lookup" or "compiled". Callers that join while a request is outstanding are answered
// by it, in the order they joined. After a failure the next call asks again.
using Waiter = std::function<void(WebKitUserContentFilter* list, std::optional<std::string> error, std::string source)>;
void load(Waiter waiter);

// The per-user folder of compiled lists: $XDG_CACHE_HOME/bw-widget/content-filters.
std::string storeDirectory();

namespace detail {
// Tests: compile `json` (not the real list) into `directory`, forgetting any list obtained so far.
void resetForTesting(std::string directory, std::string json);
}  // namespace detail

}  // namespace bw::content_rule_list
