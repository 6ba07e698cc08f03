/*
 * Drives one WebKitGTK web view through a sequence of private documents, each with its own URL,
 * nonce and policy. A document is registered with the environment, the content rule list is
 * awaited, and then the view navigates; the policy handler lets that one navigation through and
 * refuses the rest. JSON goes in by script calls and comes back as page messages, held until a
 * handler is set. Completions carry a weak pointer, and mostly the document URL, so that answers
 * for a replaced document are recognised. View and state belong to the main thread; most public
 * calls made elsewhere queue themselves there.
 */
#include "WidgetSandbox/hosting/renderer/RendererWebView.h"

#include <webkit2/webkit2.h>

#include <cstring>

#include "WidgetSandbox/hosting/host/GLibHandOff.h"
#include "WidgetSandbox/hosting/renderer/ContentRuleList.h"
#include "WidgetSandbox/hosting/renderer/RendererEnvironment.h"
#include "WidgetSandbox/hosting/renderer/RendererPage.h"
#include "platform/MainQueue.h"
#include "platform/ProcessSettings.h"
#include "platform/Text.h"
#include "platform/ThreadCheck.h"

namespace bw {

RendererWebView::Transport RendererWebView::transport() { return ProcessSettings<Settings>::current()->transport; }

// One setting for the whole process, not for one renderer; send() reads it anew at each call, so a
// change affects the next message of renderers that already exist.
void RendererWebView::setTransport(Transport value) {
    ProcessSettings<Settings>::update([value](Settings& settings) { settings.transport = value; });
}

namespace {

using Weak = std::weak_ptr<RendererWebView>;

// Completions handed to WebKit: the renderer, weakly, and the document they began with.
struct Pending {
    Weak renderer;
    // A reused renderer is the same object with another URL, so a live weak pointer alone does not
    // prove that the answer still concerns it.
    std::string url;
};

// A failed send is reported only while the document it was meant for is still shown.
void settleSend(gpointer data, JSCValue* value, GError* error, const char* prefix) {
    // Takes over all three things it is given, the Pending, the value and the error, and frees
    // them on each path, also when the renderer is gone.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    if (value) g_object_unref(value);
    if (!error) return;
    const std::string message = error->message ? error->message : "";
    g_error_free(error);
    auto self = pending->renderer.lock();
    if (self && self->documentURL() == pending->url) {
        if (auto onDiag = self->onDiag()) onDiag("renderer", prefix + message);
    }
}

// Runs when a handler is disconnected or its view is finalized, which ends the handler's own weak
// pointer.
void deleteWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

std::shared_ptr<RendererWebView> lock(gpointer data) { return static_cast<Weak*>(data)->lock(); }

// Renderers without an environment share one private web context; their documents, views and rule
// list are their own.
std::shared_ptr<RendererEnvironment> privateHost() {
    // Kept on the heap and never freed, so renderers destroyed late in the process still find it.
    static auto* host = new std::shared_ptr<RendererEnvironment>(RendererEnvironment::make());
    return *host;
}

// The platform's raw values of navigation types: -1 other, 0 link, 1 form, 2 back/forward, 3 reload,
// 4 form resubmitted.
int navigationTypeValue(WebKitNavigationType type) {
    switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return 0;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return 1;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return 2;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return 3;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return 4;
    default: return -1;
    }
}

// Expects an ARGB32 image surface, which snapshot() checks beforehand. Cairo stores each pixel as
// one 32-bit number in the machine's byte order, so shifts give the same channels on any machine:
// 0x80402010 becomes the bytes 40 20 10 80, red, green, blue, alpha. The colours stay
// premultiplied.
Image imageOfSurface(cairo_surface_t* surface) {
    // Pending drawing must reach memory before the pixels are read directly.
    cairo_surface_flush(surface);
    Image image;
    image.width = cairo_image_surface_get_width(surface);
    image.height = cairo_image_surface_get_height(surface);
    double sx = 1;
    double sy = 1;
    cairo_surface_get_device_scale(surface, &sx, &sy);
    image.scale = sx > 0 ? sx : 1;
    image.pixels.resize(static_cast<std::size_t>(image.width * image.height * 4));
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows may be padded, so each begins at y * stride in the source, while the result is packed
    // at width * 4 bytes a row.
    const int stride = cairo_image_surface_get_stride(surface);
    for (std::int64_t y = 0; y < image.height; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
        for (std::int64_t x = 0; x < image.width; ++x) {
            const std::uint32_t argb = row[x];  // premultiplied, native endian
            std::uint8_t* out = &image.pixels[static_cast<std::size_t>((y * image.width + x) * 4)];
            out[0] = static_cast<std::uint8_t>(argb >> 16);
            out[1] = static_cast<std::uint8_t>(argb >> 8);
            out[2] = static_cast<std::uint8_t>(argb);
            out[3] = static_cast<std::uint8_t>(argb >> 24);
        }
    }
    return image;
}

}  // namespace

std::shared_ptr<RendererWebView> RendererWebView::make(std::string rendererBundle, std::string theme,
                                                       std::shared_ptr<RendererEnvironment> environment) {
    std::shared_ptr<RendererWebView> renderer(
        new RendererWebView(std::move(rendererBundle), std::move(theme), std::move(environment)));
    // A separate step because weak_from_this() is empty until a shared_ptr owns the object, and
    // construct() hands weak pointers to the environment and to the signal handlers.
    renderer->construct();
    return renderer;
}

RendererWebView::RendererWebView(std::string rendererBundle, std::string theme,
                                 std::shared_ptr<RendererEnvironment> environment)
    : rendererBundle_(std::move(rendererBundle)), theme_(std::move(theme)), environment_(std::move(environment)) {}

void RendererWebView::construct() {
    auto host = environment_ ? environment_ : privateHost();
    webView_ = host->makeWebView();
    // Without a nonce the renderer is still completed, with a view and signals, so that callers
    // can ask isUsable() and call destroy() as usual; loadDocument() and send() then do nothing.
    if (!makeDocument()) isUsable_ = false;
    host->registerView(webView_, weak_from_this());
    connectSignals();
    GdkRGBA transparent{0, 0, 0, 0};
    webkit_web_view_set_background_color(webView_, &transparent);
}

bool RendererWebView::makeDocument() {
    // Later work must see URL, policy and page from one pass, so all three are replaced together.
    // The old URL is overwritten here, and whoever still has it registered must remove it first,
    // as resetForReuse() does.
    auto host = environment_ ? environment_ : privateHost();
    documentURL_ = renderer_page::makeDocumentURL();
    auto nonce = renderer_page::makeNonce();
    if (!nonce) {
        // Fail closed: a document with a guessable nonce is never served.
        html_.clear();
        csp_.clear();
        return false;
    }
    csp_ = renderer_page::contentSecurityPolicy(*nonce);
    html_ = renderer_page::documentHTML(rendererBundle_, *nonce, csp_);
    // Makes the URL answerable: navigating to it before this would find no document behind it.
    host->registerDocument(documentURL_, RendererEnvironment::Document{html_, csp_, weak_from_this()});
    return true;
}

RendererWebView::~RendererWebView() {
    // The last reference may go on a host's queue: the GTK side is let go on the main thread.
    struct Release {
        WebKitWebView* view;
        std::vector<unsigned long> signals;
        unsigned timeout;
        unsigned requestTimeout;
    };
    // The ids and the view move into a separate object because this one is gone by the time a
    // queued release runs. A timer that fires in between finds its weak pointer expired and does
    // nothing.
    auto* release = new Release{webView_, std::move(signalIds_), reuseTimer_, requestTimer_};
    auto run = [](gpointer data) -> gboolean {
        std::unique_ptr<Release> r(static_cast<Release*>(data));
        if (r->timeout) g_source_remove(r->timeout);
        if (r->requestTimeout) g_source_remove(r->requestTimeout);
        if (r->view) {
            // Disconnected before the reference is dropped, since something else may still hold
            // the view and go on emitting signals.
            for (unsigned long id : r->signals) g_signal_handler_disconnect(r->view, id);
            g_object_unref(r->view);
        }
        return G_SOURCE_REMOVE;
    };
    if (isMainThread()) {
        run(release);
    } else {
        g_idle_add(run, release);
    }
}

GtkWidget* RendererWebView::view() { return GTK_WIDGET(webView_); }

void RendererWebView::postToMain(std::function<void(RendererWebView&)> work) {
    struct Call {
        Weak renderer;
        std::function<void(RendererWebView&)> work;
    };
    // Held weakly, so queued work does not prolong the renderer's life and is dropped if it has
    // ended. A call made directly on the main thread runs at once and can therefore overtake one
    // queued earlier from another thread.
    auto* call = new Call{weak_from_this(), std::move(work)};
    handOff(call);
    // Always queued (an invoke could run it right here when no thread holds the main context).
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            // The receiving half of handOff() above; the destroy notify does the same, as it also
            // runs when the source is removed without having been dispatched.
            takeOver(data);
            auto* call = static_cast<Call*>(data);
            // The locked pointer keeps the renderer alive until the work returns, even if the work
            // lets go of the last other reference.
            if (auto renderer = call->renderer.lock()) call->work(*renderer);
            return G_SOURCE_REMOVE;
        },
        call, [](gpointer data) {
            takeOver(data);
            delete static_cast<Call*>(data);
        });
}

void RendererWebView::diag(const std::string& code, const std::string& detail) {
    if (onDiag_) onDiag_(code, detail);
}

void RendererWebView::setOnMessage(MessageHandler handler) {
    if (!isMainThread()) return postToMain([h = std::move(handler)](RendererWebView& r) mutable { r.setOnMessage(std::move(h)); });
    onMessage_ = std::move(handler);
    // Delivers what the page said before a handler existed, in order of arrival. A pooled renderer
    // relies on this: its ready message usually comes while no host is attached.
    flushBuffered();
}

void RendererWebView::setOnDiag(DiagHandler handler) {
    if (!isMainThread()) return postToMain([h = std::move(handler)](RendererWebView& r) mutable { r.setOnDiag(std::move(h)); });
    onDiag_ = std::move(handler);
}

void RendererWebView::flushBuffered() {
    checkOnMainThread("RendererWebView");
    if (!onMessage_ || buffered_.empty()) return;
    std::vector<std::string> messages;
    // Taken out before the first call, so a handler that sets another handler, and so comes back
    // here, finds nothing to deliver twice.
    messages.swap(buffered_);
    bufferedBytes_ = 0;
    for (const std::string& message : messages) {
        if (!onMessage_) break;  // a handler may clear itself
        onMessage_(message);
    }
}

void RendererWebView::load() {
    if (!isMainThread()) return postToMain([](RendererWebView& r) { r.load(); });
    loadDocument(false);
}

void RendererWebView::loadDocument(bool afterReuse) {
    checkOnMainThread("RendererWebView");
    // Also covers a renderer whose document could not be made.
    if (!isUsable_) return;
    // Copied, because documentURL_ may name another document by the time the rule list is ready;
    // the callbacks compare the two and give up when they differ.
    const std::string url = documentURL_;
    Weak weak = weak_from_this();
    if (environment_) {
        environment_->whenRuleListReady([weak, url, afterReuse] {
            auto self = weak.lock();
            if (!self || !self->isUsable_ || self->documentURL_ != url) return;
            const std::string& source = self->environment_->ruleListSource();
            if (source.starts_with("unavailable")) {
                // The load goes on without the list. The page's own policy and the scheme handler
                // remain in force.
                self->diag("renderer", "content rule list " + source + "; relying on CSP + scheme handler");
            }
            self->navigate(url, afterReuse);
        });
        return;
    }
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(webView_);
    // A list already loaded in this process is used at once. Otherwise it is loaded first, and the
    // navigation waits for the answer, whether that is a list or an error.
    if (WebKitUserContentFilter* list = content_rule_list::shared()) {
        webkit_user_content_manager_add_filter(manager, list);
        navigate(url, afterReuse);
        return;
    }
    content_rule_list::load([weak, url, afterReuse](WebKitUserContentFilter* list, std::optional<std::string> error,
                                                     std::string) {
        auto self = weak.lock();
        if (!self || !self->isUsable_ || self->documentURL_ != url) return;
        if (list) {
            webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(self->webView_), list);
        } else {
            self->diag("renderer", "content rule list unavailable (" + error.value_or("?") +
                                       "); relying on CSP + scheme handler");
        }
        self->navigate(url, afterReuse);
    });
}

// The first document is loaded by a request with a timer. A reused view navigates from inside its
// current page instead, where location.replace() puts the new document in place of the old history
// entry, so no way back to the former widget's page is left. That path starts no request timer, as
// the reuse timer already limits it.
void RendererWebView::navigate(const std::string& url, bool afterReuse) {
    checkOnMainThread("RendererWebView");
    if (!afterReuse) {
        loadRequest(url);
        return;
    }
    // The trailing undefined gives the script a plain result, so nothing of the call has to be
    // carried back.
    const std::string script = "location.replace(" + renderer_page::jsStringLiteral(url) + ");undefined";
    webkit_web_view_evaluate_javascript(
        webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            if (value) g_object_unref(value);
            if (!error) return;
            g_error_free(error);
            auto self = pending->renderer.lock();
            // The script may report an error although the navigation was already accepted, since
            // it tears down the page it runs in. documentLoaded_ tells the two apart; an ordinary
            // request is the fallback just when the navigation never reached decidePolicy().
            if (!self || !self->isUsable_ || self->documentURL_ != pending->url || self->documentLoaded_) return;
            self->loadRequest(pending->url);
        },
        new Pending{weak_from_this(), url});
}

// WebKitGTK's requests carry no time-out of their own: a timer stands for it, and a load that has had
// no answer when it fires is stopped and reported as failed, as a timed-out request would be.
void RendererWebView::loadRequest(const std::string& url) {
    // One timer at a time: without this an earlier one would keep running with its id lost.
    cancelRequestTimeout();
    requestTimer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(requestTimeout_ * 1000),
        [](gpointer data) -> gboolean {
            auto* pending = static_cast<Pending*>(data);
            auto self = pending->renderer.lock();
            if (!self) return G_SOURCE_REMOVE;
            // The source ends with this return, so its id is cleared first; cancelRequestTimeout()
            // would otherwise remove a source that is gone.
            self->requestTimer_ = 0;
            if (!self->isUsable_ || self->documentURL_ != pending->url) return G_SOURCE_REMOVE;
            // WebKit answers the stop with a cancelled error, which the load-failed handler leaves
            // unreported, so the line below is the one report of the time-out.
            webkit_web_view_stop_loading(self->webView_);
            self->diag("renderer", "document load failed: The request timed out.");
            return G_SOURCE_REMOVE;
        },
        new Pending{weak_from_this(), url}, [](gpointer data) { delete static_cast<Pending*>(data); });
    webkit_web_view_load_uri(webView_, url.c_str());
}

void RendererWebView::cancelRequestTimeout() {
    if (!requestTimer_) return;
    g_source_remove(requestTimer_);
    requestTimer_ = 0;
}

void RendererWebView::send(const std::string& json) {
    if (!isMainThread()) return postToMain([j = json](RendererWebView& r) { r.send(j); });
    if (!isUsable_) return;
    // Freed by settleSend(), which both branches reach through their completion.
    auto* pending = new Pending{weak_from_this(), documentURL_};
    if (transport() == Transport::callAsync) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        // Here the JSON travels as a named argument and needs no escaping as script text, but a
        // GVariant string has to be valid UTF-8.
        g_variant_builder_add(&builder, "{sv}", "json", g_variant_new_string(repairedUTF8(json).c_str()));
        const char* body = "__bwReceive(json)";
        webkit_web_view_call_async_javascript_function(
            webView_, body, static_cast<gssize>(std::strlen(body)), g_variant_builder_end(&builder), nullptr, nullptr,
            nullptr,
            [](GObject* object, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
                settleSend(data, value, error, "callAsyncJavaScript failed: ");
            },
            pending);
        return;
    }
    // The page receives a string, not an object: {"a":1} is sent as
    // __bwReceive("{\"a\":1}");undefined.
    const std::string script = "__bwReceive(" + renderer_page::jsStringLiteral(json) + ");undefined";
    webkit_web_view_evaluate_javascript(
        webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            settleSend(data, value, error, "evaluateJavaScript failed: ");
        },
        pending);
}

void RendererWebView::setTheme(const std::string& colorScheme) {
    if (!isMainThread()) return postToMain([t = colorScheme](RendererWebView& r) { r.setTheme(t); });
    // WebKitGTK has no appearance per view; the page learns its colours from the host's theme message.
    theme_ = colorScheme;
}

void RendererWebView::evaluate(const std::string& script, EvaluateCompletion completion) {
    if (!isMainThread()) return postToMain([s = script, c = std::move(completion)](RendererWebView& r) mutable { r.evaluate(s, std::move(c)); });
    using Completion = EvaluateCompletion;
    // The callback owns the completion and does not touch the renderer, so the answer is delivered
    // even if the renderer has ended by then.
    webkit_web_view_evaluate_javascript(
        webView_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Completion> done(static_cast<Completion*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
            std::optional<std::string> text;
            // The completion gets no text for an undefined result or an error, and cannot tell
            // which it was. Other results arrive in their JavaScript string form, so null comes as
            // "null" and 3 as "3".
            if (value && !jsc_value_is_undefined(value)) {
                gchar* s = jsc_value_to_string(value);
                if (s) text = repairedUTF8(s);
                g_free(s);
            }
            if (value) g_object_unref(value);
            if (error) g_error_free(error);
            if (*done) (*done)(std::move(text));
        },
        new Completion(std::move(completion)));
}

void RendererWebView::snapshot(SnapshotCompletion completion) {
    if (!isMainThread()) return postToMain([c = std::move(completion)](RendererWebView& r) mutable { r.snapshot(std::move(c)); });
    using Completion = SnapshotCompletion;
    webkit_web_view_get_snapshot(
        webView_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr,
        [](GObject* object, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Completion> done(static_cast<Completion*>(data));
            GError* error = nullptr;
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, &error);
            std::optional<Image> image;
            // A surface of another kind or pixel format is not converted: the completion then gets
            // no image, the same answer as for an error.
            if (surface && cairo_surface_get_type(surface) == CAIRO_SURFACE_TYPE_IMAGE &&
                cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) {
                image = imageOfSurface(surface);
            }
            if (surface) cairo_surface_destroy(surface);
            if (error) g_error_free(error);
            if (*done) (*done)(std::move(image));
        },
        new Completion(std::move(completion)));
}

void RendererWebView::receiveScriptMessage(const PageMessage& message) {
    checkOnMainThread("RendererWebView");
    // The exact URL match drops messages that the previous document posted before a reset but that
    // arrive after it, so they cannot reach the next host or count as its ready signal.
    if (!isUsable_ || !message.mainFrame || message.frameURL != documentURL_ || message.handlerName != "bw" ||
        !message.body) {
        return;
    }
    const std::string& body = *message.body;
    if (body.size() > maxMessageBytes) {
        // One flag serves both kinds of drop, so a page that floods the host yields a single
        // diagnostic until the renderer is reset.
        if (!droppedReported_) {
            droppedReported_ = true;
            diag("renderer", "page message dropped: " + std::to_string(body.size()) + " bytes");
        }
        return;
    }
    // The plain message {"type":"ready"} has 16 bytes; the limit of 19 leaves room for three more,
    // and anything longer with the same beginning is not taken as the signal. The flag is set
    // before delivery, so a handler already sees the renderer as ready.
    if (!isReady_ && body.starts_with("{\"type\":\"ready\"") && body.size() <= 19) isReady_ = true;
    if (onMessage_) {
        onMessage_(repairedUTF8(body));
    } else if (buffered_.size() < maxBufferedMessages && bufferedBytes_ + body.size() <= maxBufferedBytes) {
        bufferedBytes_ += body.size();
        buffered_.push_back(repairedUTF8(body));
    } else if (!droppedReported_) {
        droppedReported_ = true;
        diag("renderer", "page messages dropped: " + std::to_string(buffered_.size()) + " waiting for a handler");
    }
    // Comes after the message was stored, so a renderer is reported reusable with its ready
    // message already waiting for the next handler. Later messages call this again, which does
    // nothing once the completion and the timer are cleared.
    if (isReady_) finishReuse(true);
}

void RendererWebView::reportBlockedRequest(const std::string& url) {
    diag("url-blocked", "renderer subresource request refused: " + renderer_page::clippedURL(url));
}

void RendererWebView::finishReuse(bool success) {
    checkOnMainThread("RendererWebView");
    // Moved out before it is called: a reset has its completion run at most once, and the callback
    // may begin another reset, which is refused while this member is set.
    auto completion = std::move(reuseCompletion_);
    reuseCompletion_ = nullptr;
    if (reuseTimer_) {
        g_source_remove(reuseTimer_);
        reuseTimer_ = 0;
    }
    // A failed reset is final. The flag changes before the callback so that the callback sees the
    // renderer as unusable.
    if (!success) isUsable_ = false;
    if (completion) completion(success);
}

void RendererWebView::resetForReuse(std::function<void(bool)> completion) {
    if (!isMainThread()) return postToMain([c = std::move(completion)](RendererWebView& r) mutable { r.resetForReuse(std::move(c)); });
    // Refused without touching the current document when the renderer has no environment, is
    // unusable, or has a reset under way. The refusal calls back before this function returns, so
    // callers must have their own state in place beforehand.
    if (!isUsable_ || !environment_ || reuseCompletion_) {
        if (completion) completion(false);
        return;
    }
    // The former host's handlers go first, so nothing that the steps below set off can reach it.
    onMessage_ = nullptr;
    onDiag_ = nullptr;
    buffered_.clear();
    bufferedBytes_ = 0;
    droppedReported_ = false;
    cancelRequestTimeout();
    webkit_web_view_stop_loading(webView_);
    if (GtkWidget* parent = gtk_widget_get_parent(view())) gtk_container_remove(GTK_CONTAINER(parent), view());
    // Must precede makeDocument(), which overwrites documentURL_; afterwards the old entry could
    // no longer be named, and its page would stay registered.
    environment_->removeDocument(documentURL_);
    if (!makeDocument()) {
        isUsable_ = false;
        if (completion) completion(false);
        return;
    }
    isReady_ = false;
    // Lets decidePolicy() accept one more navigation, the one to the new URL.
    documentLoaded_ = false;
    // An absent completion is replaced by an empty function, because a set member is what marks a
    // reset as under way.
    reuseCompletion_ = completion ? std::move(completion) : [](bool) {};
    reuseTimer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(reuseTimeout_ * 1000),
        [](gpointer data) -> gboolean {
            if (auto self = lock(data)) {
                // Cleared first so that finishReuse() does not try to remove the source that is
                // running now.
                self->reuseTimer_ = 0;
                self->finishReuse(false);
            }
            return G_SOURCE_REMOVE;
        },
        new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
    // Success is not known yet. It comes when the new page posts its ready message and
    // receiveScriptMessage() calls finishReuse(true); otherwise the timer, destroy() or the end of
    // the web process reports failure.
    loadDocument(true);
}

// Ends the renderer's work but not the object: the view stays referenced until the destructor, so
// a pointer from view() holds while the renderer does. A second call returns at once.
void RendererWebView::destroy() {
    if (!isMainThread()) return postToMain([](RendererWebView& r) { r.destroy(); });
    if (destroyed_) return;
    destroyed_ = true;
    isUsable_ = false;
    onMessage_ = nullptr;
    onDiag_ = nullptr;
    buffered_.clear();
    bufferedBytes_ = 0;
    // Tells a waiting pool that the reset failed. The handlers are already cleared and the
    // renderer is marked unusable, so the callback cannot start it again.
    finishReuse(false);
    cancelRequestTimeout();
    auto host = environment_ ? environment_ : privateHost();
    // Both registrations belong to the environment that construct() chose, found again by the same
    // rule.
    host->removeDocument(documentURL_);
    host->removeView(webView_);
    webkit_web_view_stop_loading(webView_);
    if (GtkWidget* parent = gtk_widget_get_parent(view())) gtk_container_remove(GTK_CONTAINER(parent), view());
}

void RendererWebView::connectSignals() {
    auto connect = [this](const char* signal, GCallback callback) {
        // Each handler owns a weak pointer of its own. A strong one would let the view keep the
        // renderer alive while the renderer holds the view, and neither would end.
        signalIds_.push_back(g_signal_connect_data(webView_, signal, callback, new Weak(weak_from_this()), deleteWeak,
                                                   GConnectFlags(0)));
    };
    connect("decide-policy",
            G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) -> gboolean {
                auto self = lock(data);
                if (!self) {
                    // With the renderer gone nobody can vouch for the URL, so the navigation is
                    // refused. TRUE tells WebKit that the decision is made; otherwise its default
                    // handling would follow.
                    webkit_policy_decision_ignore(decision);
                    return TRUE;
                }
                return self->decidePolicy(decision, static_cast<int>(type));
            }));
    connect("load-failed",
            G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer data) -> gboolean {
                // A load this renderer refused (its policy said no, or it stopped it) is not a failure.
                const bool refused = error && (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
                                               g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED));
                auto self = lock(data);
                // Any end of the load ends the wait, including a refusal that is not reported
                // below.
                if (self) self->cancelRequestTimeout();
                if (self && !refused) self->loadFailed(static_cast<int>(event), error && error->message ? error->message : "");
                // Marks the failure as handled, which keeps WebKit from loading its own error page
                // into the view.
                return TRUE;
            }));
    connect("load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                // The document answered: the request's wait is over.
                if (event != WEBKIT_LOAD_COMMITTED && event != WEBKIT_LOAD_FINISHED) return;
                if (auto self = lock(data)) self->cancelRequestTimeout();
            }));
    connect("web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
                if (auto self = lock(data)) self->webProcessTerminated();
            }));
    connect("create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                // No view is offered, so WebKit opens no new window.
                return nullptr;
            }));
    connect("script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer) -> gboolean {
                // Nothing is shown: alerts return at once, confirms answer false, prompts answer null.
                const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
                if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
                    webkit_script_dialog_confirm_set_confirmed(dialog, FALSE);
                }
                return TRUE;
            }));
    connect("run-file-chooser", G_CALLBACK(+[](WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) -> gboolean {
                if (auto self = lock(data)) self->diag("renderer", "file panel refused");
                webkit_file_chooser_request_cancel(request);
                return TRUE;
            }));
    connect("context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                // TRUE keeps the menu from being shown.
                return TRUE;
            }));
    connect("permission-request", G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                webkit_permission_request_deny(request);
                return TRUE;
            }));
}

// Decides all three kinds of question and always answers true, so WebKit's defaults never apply. A
// response is used if its URI is the document's own, a new window is refused, and a navigation
// passes once for each document. The flag is set at the decision, not when loading ends, so a
// reload of the same URL is refused too.
bool RendererWebView::decidePolicy(void* decisionPointer, int typeValue) {
    auto* decision = static_cast<WebKitPolicyDecision*>(decisionPointer);
    const auto type = static_cast<WebKitPolicyDecisionType>(typeValue);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        WebKitURIResponse* response = webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
        const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
        if (uri && documentURL_ == uri) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return true;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // Reported without a URL, unlike the refused navigations below.
        diag("navigation-blocked", "window.open");
        webkit_policy_decision_ignore(decision);
        return true;
    }
    if (!documentLoaded_ && isUsable_ && uri && documentURL_ == uri) {
        documentLoaded_ = true;
        webkit_policy_decision_use(decision);
        return true;
    }
    webkit_policy_decision_ignore(decision);
    const int kind = action ? navigationTypeValue(webkit_navigation_action_get_navigation_type(action)) : -1;
    // The three bytes are the UTF-8 form of a right arrow, U+2192. A refused link click reads as
    // 0, the arrow and the clipped URL.
    diag("navigation-blocked", std::to_string(kind) + " \xE2\x86\x92 " + (uri ? renderer_page::clippedURL(uri) : ""));
    return true;
}

void RendererWebView::loadFailed(int loadEvent, const std::string& message) {
    const auto event = static_cast<WebKitLoadEvent>(loadEvent);
    // Before the commit the document itself never arrived; after it, a page is already shown and
    // the failure is reported as one of navigation.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
        diag("renderer", "document load failed: " + message);
    } else {
        diag("renderer", "navigation failed: " + message);
    }
}

void RendererWebView::webProcessTerminated() {
    diag("renderer", "web content process terminated");
    // Called even when no reset is waiting, because it also marks the renderer unusable. The pool
    // then discards it in take() or recycle() instead of handing out a view without a page.
    finishReuse(false);
}

}  // namespace bw
