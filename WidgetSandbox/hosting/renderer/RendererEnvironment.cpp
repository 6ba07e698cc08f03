/*
 * Sets up one WebKit context, creates web views in it, and connects each view with its renderer.
 * Requests for the private scheme arrive in `serve`, which answers from the registered documents;
 * page messages arrive in `routeMessage`, which goes from manager to view to renderer.
 * `makeWebView` records a view in `managers_` and `processGroups_`, and `registerView` adds its
 * renderer; `removeView` or `viewFinalized` takes the entries out again. The content filter may
 * settle before or after a view is made, and both orders lead to it being added. The maps hold raw
 * view pointers as keys, so they depend on that clean-up.
 */
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "WidgetSandbox/hosting/renderer/ContentRuleList.h"
#include "WidgetSandbox/hosting/renderer/RendererPage.h"
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"

namespace bw {

namespace {

// WebKit raises the client's receive threads of its web-process connections to real-time round robin
// when the process may (CAP_SYS_NICE, which root has). Spinning on an allocator lock held by the
// descheduled main thread they then starve it, up to the kernel's real-time throttle: frames of
// 950 ms. Rendering widgets needs no real-time thread, so the thread that makes the environment (the
// main thread, which starts WebKit's threads) gives up that right in its effective set. It stays
// permitted: code of the application that needs it can take it back.
void dropRealtimeRight() {
    // A pid of 0 means the calling thread. This capability version spreads the bits over two
    // 32-bit words: CAP_SYS_NICE is number 23, so its index is 23 / 32 = 0 and its mask is 1 <<
    // 23.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return;
    auto& word = data[CAP_TO_INDEX(CAP_SYS_NICE)].effective;
    if (!(word & CAP_TO_MASK(CAP_SYS_NICE))) return;
    // Only this one bit of the effective word changes. The rest goes back to the kernel as
    // `capget` returned it, which is why the sets are read first.
    word &= ~CAP_TO_MASK(CAP_SYS_NICE);
    syscall(SYS_capset, &header, data);
}

// The response of a served document: exactly these headers, the policy carried again beside the meta.
SoupMessageHeaders* pageResponseHeaders(std::size_t byteCount, const std::string& csp) {
    // The caller receives ownership. `serve` passes it on to the response, which takes the headers
    // over, so neither function frees them.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", "text/html; charset=utf-8");
    soup_message_headers_append(headers, "Content-Length", std::to_string(byteCount).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    soup_message_headers_append(headers, "X-DNS-Prefetch-Control", "off");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    return headers;
}

// Port 1 on the loopback address: nothing listens there, so a connection is refused at once.
constexpr const char* unreachableProxy = "http://127.0.0.1:1";

// The platform's code for "resource unavailable".
constexpr int resourceUnavailableCode = -1008;

}  // namespace

std::shared_ptr<RendererEnvironment> RendererEnvironment::shared() {
    // The heap-allocated pointer is never deleted, so its reference keeps the environment alive
    // and the destructor does not run at process exit.
    static auto* instance = new std::shared_ptr<RendererEnvironment>(make());
    return *instance;
}

std::shared_ptr<RendererEnvironment> RendererEnvironment::make() {
    // The constructor is private, which rules out `std::make_shared`.
    return std::shared_ptr<RendererEnvironment>(new RendererEnvironment());
}

RendererEnvironment::RendererEnvironment() {
    // This must come before any WebKit object is made: a new thread inherits the capabilities of
    // the thread that starts it, so threads started earlier would keep the right.
    dropRealtimeRight();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
    // Every network connection goes to a proxy that is not there. The policy, the rule list and the
    // navigation policy stop page loads, but WebKit itself preconnects to the host of an https link
    // while the navigation is still being decided.
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(unreachableProxy, nullptr);
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);
    // The data manager is a construction property, so it and its proxy settings have to be ready
    // before the context is created. The context keeps its own reference, and the local one is
    // dropped next.
    context_ = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, nullptr));
    g_object_unref(data);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(renderer_page::scheme);
    webkit_web_context_register_uri_scheme(
        context_, scheme.c_str(),
        [](WebKitURISchemeRequest* request, gpointer self) { static_cast<RendererEnvironment*>(self)->serve(request); },
        this, nullptr);
    // Pages of the scheme are secure contexts that no other origin may reach.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_no_access(security, scheme.c_str());
    const std::string script(renderer_page::networkBlockingScript);
    blockingScript_ = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
}

// Runs while the view is being disposed, so the pointer serves only as a key for finding entries.
// The weak reference is used up by this notification and needs no `g_object_weak_unref`.
void RendererEnvironment::viewFinalized(gpointer self, GObject* gone) {
    auto* environment = static_cast<RendererEnvironment*>(self);
    auto* view = reinterpret_cast<WebKitWebView*>(gone);
    environment->leaveProcessGroup(view);
    environment->views_.erase(view);
    std::erase_if(environment->managers_, [&](const auto& entry) { return entry.second == view; });
}

RendererEnvironment::~RendererEnvironment() {
    *alive_ = false;
    // Views can outlive the environment. Disconnecting the message signal and withdrawing the weak
    // reference keeps both from calling back with a dangling `this`; views already finalized have
    // left `managers_`.
    for (auto& [manager, view] : managers_) {
        g_signal_handlers_disconnect_by_data(manager, this);
        g_object_weak_unref(G_OBJECT(view), &RendererEnvironment::viewFinalized, this);
    }
    if (blockingScript_) webkit_user_script_unref(blockingScript_);
    if (ruleList_) webkit_user_content_filter_unref(ruleList_);
    if (context_) g_object_unref(context_);
}

void RendererEnvironment::prewarm(std::function<void()> completion) {
    // An empty function is replaced by one that does nothing, because calling an empty
    // `std::function` throws.
    whenRuleListReady(completion ? std::move(completion) : [] {});
}

void RendererEnvironment::whenRuleListReady(std::function<void()> callback) {
    // Once settled, the callback runs inside this call, so callers must be ready for it before
    // they ask.
    if (ruleListReady_) {
        callback();
        return;
    }
    // Queued before the request starts, since the cached path below settles at once and must find
    // this callback in the list.
    ruleListWaiters_.push_back(std::move(callback));
    if (ruleListRequested_) return;
    ruleListRequested_ = true;
    if (WebKitUserContentFilter* list = content_rule_list::shared()) {
        settleRuleList(list, nullptr, "cached");
        return;
    }
    // `alive_` is the only strong owner of the flag, so the weak pointer expires with the
    // environment. The load cannot be withdrawn, and its answer must not touch `this` after that.
    std::weak_ptr<bool> alive = alive_;
    content_rule_list::load([this, alive](WebKitUserContentFilter* list, std::optional<std::string> error,
                                          std::string source) {
        if (alive.expired()) return;
        settleRuleList(list, error ? &*error : nullptr, std::move(source));
    });
}

void RendererEnvironment::settleRuleList(WebKitUserContentFilter* list, const std::string* error, std::string source) {
    if (list) {
        // A reference of the environment's own, separate from the process-wide one and released in
        // the destructor.
        ruleList_ = webkit_user_content_filter_ref(list);
        // Catches up the views made before the filter was there; later ones receive it in
        // `makeWebView`.
        for (auto& [manager, view] : managers_) webkit_user_content_manager_add_filter(manager, ruleList_);
        ruleListSource_ = std::move(source);
    } else {
        // With the error text "disk full" the source reads "unavailable (disk full)"; without any
        // text it reads "unavailable (?)".
        ruleListSource_ = "unavailable (" + (error ? *error : std::string("?")) + ")";
    }
    // Ready means settled, not obtained: after a failure `ruleList_` stays null, the waiters still
    // run, and this environment does not ask again.
    ruleListReady_ = true;
    std::vector<std::function<void()>> waiters;
    // The flag is already set, so a waiter that calls `whenRuleListReady` is answered at once and
    // adds nothing to the list. The swap also keeps the loop on a vector nobody else can change.
    waiters.swap(ruleListWaiters_);
    for (auto& waiter : waiters) waiter();
}

WebKitWebView* RendererEnvironment::makeWebView() {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    webkit_user_content_manager_add_script(manager, blockingScript_);
    if (ruleList_) webkit_user_content_manager_add_filter(manager, ruleList_);
    // Connected before the handler is registered below, so that no message can arrive without a
    // receiver.
    g_signal_connect(manager, "script-message-received::bw",
                     G_CALLBACK(+[](WebKitUserContentManager* m, WebKitJavascriptResult* result, gpointer self) {
                         // The value belongs to `result` and is not released here, whereas the
                         // converted string is a copy that must be freed. Anything but a string is
                         // passed on as a null body.
                         JSCValue* value = webkit_javascript_result_get_js_value(result);
                         const bool isString = value && jsc_value_is_string(value);
                         gchar* text = isString ? jsc_value_to_string(value) : nullptr;
                         static_cast<RendererEnvironment*>(self)->routeMessage(m, text, isString);
                         g_free(text);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(manager, "bw");

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    // Picks the first group with room, so places freed by removed views are filled again. With a
    // limit of 6 and groups of 6 and 4 views, the new view joins the second; with groups of 6 and
    // 6 it starts a third.
    auto group = std::find_if(processGroups_.begin(), processGroups_.end(),
                              [&](const auto& members) { return members.size() < viewsPerWebProcess_; });
    // `front()` needs a group with at least one member, which `leaveProcessGroup` ensures by
    // dropping empty groups.
    WebKitWebView* related = group == processGroups_.end() ? nullptr : group->front();
    // A related view takes the context of the view it relates to, which is this one's.
    auto* view = WEBKIT_WEB_VIEW(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                        "user-content-manager", manager, "settings", settings, nullptr)
                                         : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                        "user-content-manager", manager, "settings", settings, nullptr));
    g_object_unref(settings);
    g_object_ref_sink(view);
    if (group == processGroups_.end()) {
        processGroups_.push_back({view});
    } else {
        group->push_back(view);
    }
    // Neither pointer is a counted reference. The entry is valid only as long as the view lives,
    // hence the weak reference taken next.
    managers_[manager] = view;
    // A view released without its renderer's destroy() must not leave its entries behind.
    g_object_weak_ref(G_OBJECT(view), &RendererEnvironment::viewFinalized, this);
    g_object_unref(manager);  // the view holds it
    return view;
}

// Registering a URL again replaces its document and owner. Later requests see the new one, while a
// response already built has its own copy of the bytes.
void RendererEnvironment::registerDocument(const std::string& url, Document document) {
    documents_[url] = std::move(document);
}

void RendererEnvironment::removeDocument(const std::string& url) { documents_.erase(url); }

void RendererEnvironment::registerView(WebKitWebView* view, std::weak_ptr<RendererWebView> renderer) {
    views_[view] = std::move(renderer);
}

void RendererEnvironment::leaveProcessGroup(WebKitWebView* view) {
    // When the leading view leaves, the next one takes its place: {A, B, C} without A becomes {B,
    // C}, and new views then relate to B.
    for (auto& members : processGroups_) std::erase(members, view);
    std::erase_if(processGroups_, [](const auto& members) { return members.empty(); });
}

// Must be called while the view is still alive, because its weak reference is withdrawn here. A
// repeated call finds no manager entry and changes nothing more.
void RendererEnvironment::removeView(WebKitWebView* view) {
    // The view is on its way out; the ones after it relate to the group's remaining views.
    leaveProcessGroup(view);
    views_.erase(view);
    std::erase_if(views_, [](const auto& entry) { return entry.second.expired(); });
    // The predicate also does the clean-up for the matching entry. Without it, a later message or
    // the view's finalization would still call into this environment.
    std::erase_if(managers_, [&](const auto& entry) {
        if (entry.second != view) return false;
        g_signal_handlers_disconnect_by_data(entry.first, this);
        g_object_weak_unref(G_OBJECT(view), &RendererEnvironment::viewFinalized, this);
        return true;
    });
}

// Null both for a view that was never registered and for one whose renderer has ended. The
// returned pointer keeps the renderer alive while the caller uses it.
std::shared_ptr<RendererWebView> RendererEnvironment::rendererOf(WebKitWebView* view) const {
    auto found = views_.find(view);
    return found == views_.end() ? nullptr : found->second.lock();
}

// A message is dropped silently when its manager is no longer listed or the view has no living
// renderer, as can happen during teardown.
void RendererEnvironment::routeMessage(WebKitUserContentManager* manager, const char* body, bool isString) {
    auto found = managers_.find(manager);
    if (found == managers_.end()) return;
    WebKitWebView* view = found->second;
    auto renderer = rendererOf(view);
    if (!renderer) return;
    PageMessage message;
    message.handlerName = "bw";
    message.mainFrame = true;
    const char* uri = webkit_web_view_get_uri(view);
    message.frameURL = uri ? uri : "";
    if (isString && body) message.body = std::string(body);
    renderer->receiveScriptMessage(message);
}

void RendererEnvironment::serve(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const std::string url = uri ? uri : "";
    // The whole URL has to match the registered key, so the same address with a query added counts
    // as unknown.
    auto found = uri ? documents_.find(url) : documents_.end();
    if (found != documents_.end()) {
        auto owner = found->second.owner.lock();
        // Knowing a URL is not enough: a request from a view other than the owner's falls through
        // to the failure below, as does one whose owner is gone.
        if (owner && owner->webView() == view) {
            const Document& document = found->second;
            // Copies the HTML, so the document may be removed or replaced while WebKit is still
            // reading the stream.
            GBytes* bytes = g_bytes_new(document.html.data(), document.html.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* response =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(document.html.size()));
            webkit_uri_scheme_response_set_status(response, 200, nullptr);
            webkit_uri_scheme_response_set_content_type(response, "text/html; charset=utf-8");
            webkit_uri_scheme_response_set_http_headers(response, pageResponseHeaders(document.html.size(), document.csp));
            webkit_uri_scheme_request_finish_with_response(request, response);
            g_object_unref(response);
            g_object_unref(stream);
            g_bytes_unref(bytes);
            return;
        }
    }
    // Reached for unknown URLs and for known ones asked for by the wrong view. The report goes to
    // the renderer of the asking view, not to the document's owner.
    if (auto renderer = rendererOf(view)) {
        renderer->reportBlockedRequest(url);
    }
    // The request is finished with an error even when no renderer was found to tell; left
    // unanswered, the load would stay pending.
    GError* error = g_error_new_literal(g_quark_from_static_string("bw-renderer-url-error"), resourceUnavailableCode,
                                        "resource unavailable");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

}  // namespace bw
