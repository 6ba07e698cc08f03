// The web-view renderer: one widget page in a WebKitGTK web view. Its only document is a private page
// of the "bxwidget" scheme; it delivers the host's JSON messages into the page's __bwReceive, accepts
// the page's messages from the handler "bw", refuses every navigation, window, dialog and file panel
// the page asks for, and reports problems through `onDiag`. With an environment it can be reset and
// reused for another widget.
//
// Threads: every GTK and WebKit call runs on the main thread. Operations called on another thread are
// posted there and run in call order; callbacks (`onMessage`, `onDiag`, completions) arrive on the main
// thread. Completions from WebKit hold the renderer weakly and compare the document URL they began
// with, so nothing late acts on a newer document.
//
// Page messages are outside input: a body above `maxMessageBytes` is dropped, and while no handler is
// set at most `maxBufferedMessages` (and `maxBufferedBytes`) wait; the rest are dropped and reported.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/Renderer.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace bw {

class RendererEnvironment;

// One message of the page as the script message handler saw it.
struct PageMessage {
    bool mainFrame = true;
    std::string frameURL;
    std::string handlerName;
    std::optional<std::string> body;  // none when the page posted something other than a string
};

class RendererWebView final : public Renderer, public std::enable_shared_from_this<RendererWebView> {
public:
    enum class Transport { evaluate, callAsync };
    // The renderer library's part of the library's configuration (`ProcessSettings<Settings>`).
    struct Settings {
        // How `send` reaches the page.
        Transport transport = Transport::evaluate;
    };
    // That of the settings in force; setting it replaces that one field.
    static Transport transport();
    static void setTransport(Transport value);

    static constexpr std::size_t maxMessageBytes = 8u << 20;
    static constexpr std::size_t maxBufferedMessages = 4096;
    static constexpr std::size_t maxBufferedBytes = 32u << 20;
    static constexpr double reuseTimeoutSeconds = 5.0;
    // How long a load of the document may go without an answer before it is given up as failed.
    static constexpr double requestTimeoutSeconds = 60.0;

    // Main thread. Without an environment the renderer builds a private configuration and cannot be reset.
    // A renderer whose nonce cannot be made (no random source) is unusable from the start and loads nothing.
    static std::shared_ptr<RendererWebView> make(std::string rendererBundle, std::string theme,
                                                 std::shared_ptr<RendererEnvironment> environment);
    ~RendererWebView();
    RendererWebView(const RendererWebView&) = delete;
    RendererWebView& operator=(const RendererWebView&) = delete;

    GtkWidget* view() override;
    WebKitWebView* webView() const { return webView_; }

    MessageHandler onMessage() const override { return onMessage_; }
    // Setting a handler delivers, in order, what the page posted while there was none.
    void setOnMessage(MessageHandler handler) override;
    DiagHandler onDiag() const override { return onDiag_; }
    void setOnDiag(DiagHandler handler) override;

    void load() override;
    void send(const std::string& json) override;
    void setTheme(const std::string& colorScheme) override;
    void evaluate(const std::string& script, EvaluateCompletion completion) override;
    void snapshot(SnapshotCompletion completion) override;
    void destroy() override;
    // true: a fresh document whose page is ready; false: the renderer can no longer be used.
    void resetForReuse(std::function<void(bool)> completion);
    // How long a reset waits for its page's ready message (tests shorten it).
    void setReuseTimeout(double seconds) { reuseTimeout_ = seconds; }
    // How long a load of the document waits for its answer (tests shorten it).
    void setRequestTimeout(double seconds) { requestTimeout_ = seconds; }

    // State, read on the main thread.
    bool isReady() const { return isReady_; }
    bool isUsable() const { return isUsable_; }
    bool documentLoaded() const { return documentLoaded_; }
    const std::string& documentURL() const { return documentURL_; }
    const std::string& theme() const { return theme_; }
    std::size_t bufferedCount() const { return buffered_.size(); }

    // Intake of one page message (the environment routes them here).
    void receiveScriptMessage(const PageMessage& message);
    // A request of the private scheme the handler refused for this renderer's view.
    void reportBlockedRequest(const std::string& url);

private:
    RendererWebView(std::string rendererBundle, std::string theme, std::shared_ptr<RendererEnvironment> environment);
    void construct();
    bool makeDocument();
    void loadDocument(bool afterReuse);
    void navigate(const std::string& url, bool afterReuse);
    // Loads the document as a request with the request time-out.
    void loadRequest(const std::string& url);
    void cancelRequestTimeout();
    void finishReuse(bool success);
    void flushBuffered();
    void diag(const std::string& code, const std::string& detail);
    void connectSignals();
    // Posts `work` to the main thread with the renderer held weakly (callers on other threads).
    void postToMain(std::function<void(RendererWebView&)> work);

    // WebKit signal handlers.
    bool decidePolicy(void* decision, int type);
    void webProcessTerminated();
    void loadFailed(int loadEvent, const std::string& message);

    WebKitWebView* webView_ = nullptr;
    MessageHandler onMessage_;
    DiagHandler onDiag_;
    bool isReady_ = false;
    std::string documentURL_;
    std::string html_;
    std::string csp_;
    std::string rendererBundle_;
    std::string theme_;
    std::function<void(bool)> reuseCompletion_;
    unsigned reuseTimer_ = 0;
    double reuseTimeout_ = reuseTimeoutSeconds;
    unsigned requestTimer_ = 0;
    double requestTimeout_ = requestTimeoutSeconds;
    bool isUsable_ = true;
    std::shared_ptr<RendererEnvironment> environment_;
    bool documentLoaded_ = false;
    std::vector<std::string> buffered_;
    std::size_t bufferedBytes_ = 0;
    bool droppedReported_ = false;
    bool destroyed_ = false;
    std::vector<unsigned long> signalIds_;
};

}  // namespace bw
