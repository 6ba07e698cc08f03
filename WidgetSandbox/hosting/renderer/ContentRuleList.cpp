/*
 * Fetches a compiled WebKit content filter from an on-disk store, compiles it from JSON when the
 * lookup yields none, and hands the result to the callers waiting for it. `load` queues a waiter
 * and starts the lookup; `looked` either ends the request or starts a compile, whose answer
 * arrives in `saved`. Both paths end in `finish`, which delivers from a later turn of the main
 * loop. The steps share the single `State` without a lock, so they must run on one thread.
 */
#include "WidgetSandbox/hosting/renderer/ContentRuleList.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "WidgetSandbox/hosting/renderer/RendererPage.h"

namespace bw::content_rule_list {

namespace {

// `list` and `store` are owned references. `requested` stays true from the call that starts a
// lookup until the answer is delivered, not merely until the store replies.
struct State {
    WebKitUserContentFilter* list = nullptr;
    std::vector<Waiter> waiters;
    bool requested = false;
    std::string directory;
    std::string json{renderer_page::ruleListJSON};
    WebKitUserContentFilterStore* store = nullptr;
};

State& state() {
    static State* s = new State;  // lives for the process, as the list does
    return *s;
}

void finish(WebKitUserContentFilter* list, std::optional<std::string> error, const char* source) {
    State& s = state();
    // The store answers on the main context; this hop keeps waiters out of its call stack.
    struct Result {
        WebKitUserContentFilter* list;
        std::optional<std::string> error;
        std::string source;
    };
    // Owned by the idle source: its destroy function deletes it after the callback has returned,
    // so the fields stay valid while the waiters run.
    auto* result = new Result{list, std::move(error), source};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto* r = static_cast<Result*>(data);
            State& st = state();
            // The state takes over the reference that the store's finish call returned. A failed
            // answer stores null here, so `shared()` then returns null.
            if (st.list) webkit_user_content_filter_unref(st.list);
            st.list = r->list;
            st.requested = false;
            std::vector<Waiter> waiters;
            // The queue is emptied and `requested` cleared before any waiter runs. A waiter that
            // calls `load` again therefore starts a new request instead of growing the vector
            // being iterated.
            waiters.swap(st.waiters);
            for (auto& waiter : waiters) waiter(r->list, r->error, r->source);
            return G_SOURCE_REMOVE;
        },
        result, [](gpointer data) { delete static_cast<Result*>(data); });
    (void)s;
}

void saved(GObject* store, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    WebKitUserContentFilter* list =
        webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    std::optional<std::string> text;
    if (!list && error && error->message) text = error->message;
    if (error) g_error_free(error);
    finish(list, std::move(text), "compiled");
}

void looked(GObject* store, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    WebKitUserContentFilter* list =
        webkit_user_content_filter_store_load_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
    // The lookup's error text is dropped because any failed lookup, including the ordinary missing
    // entry, leads to a compile; only a compile error reaches the waiters.
    if (error) g_error_free(error);
    if (list) {
        finish(list, std::nullopt, "lookup");
        return;
    }
    State& s = state();
    GBytes* source = g_bytes_new(s.json.data(), s.json.size());
    webkit_user_content_filter_store_save(WEBKIT_USER_CONTENT_FILTER_STORE(store),
                                          std::string(renderer_page::ruleListIdentifier).c_str(), source, nullptr,
                                          saved, nullptr);
    g_bytes_unref(source);
}

}  // namespace

std::string storeDirectory() {
    const char* cache = g_get_user_cache_dir();
    gchar* path = g_build_filename(cache, "bw-widget", "content-filters", nullptr);
    std::string out = path;
    g_free(path);
    return out;
}

WebKitUserContentFilter* shared() { return state().list; }

void load(Waiter waiter) {
    State& s = state();
    s.waiters.push_back(std::move(waiter));
    // Three calls before the answer cause one lookup and leave three waiters, which `finish`
    // serves together.
    if (s.requested) return;
    s.requested = true;
    if (!s.store) {
        if (s.directory.empty()) s.directory = storeDirectory();
        s.store = webkit_user_content_filter_store_new(s.directory.c_str());
        if (!s.store) {
            std::fprintf(stderr, "renderer: no content rule list store at %s\n", s.directory.c_str());
            std::abort();
        }
    }
    webkit_user_content_filter_store_load(s.store, std::string(renderer_page::ruleListIdentifier).c_str(), nullptr,
                                          looked, nullptr);
}

void detail::resetForTesting(std::string directory, std::string json) {
    State& s = state();
    // The store is dropped along with the list so that the next `load` opens one in the new
    // directory. An empty `directory` makes it fall back to `storeDirectory()`.
    if (s.list) webkit_user_content_filter_unref(s.list);
    s.list = nullptr;
    if (s.store) g_object_unref(s.store);
    s.store = nullptr;
    s.requested = false;
    s.directory = std::move(directory);
    s.json = std::move(json);
}

}  // namespace bw::content_rule_list
