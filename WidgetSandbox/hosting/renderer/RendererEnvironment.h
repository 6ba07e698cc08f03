// One WebKit environment shared by many web-view renderers: one web context (one web process pool)
// over an ephemeral data store, the network-blocking user script, the page message handler "bw",
// the content rule list, and one handler of the private scheme that serves every renderer's document
// from memory, and only to that renderer's own view.
//
// Main thread only, no locks. The environment refers to renderers weakly; a renderer holds its
// environment strongly. Each view gets a user content manager of its own (a page message names no
// view, so the manager tells which view posted it); what the environment shares goes into each.
//
// Views share web processes, a few to a process: a process of its own costs a view about 30 MiB, a
// page in a shared one a few. The pages run no widget script (the widget's script runs in its engine;
// the page only applies validated ops), so what one page could reach of another is what it was sent.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitUserScript WebKitUserScript;
typedef struct _WebKitUserContentFilter WebKitUserContentFilter;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _GObject GObject;

namespace bw {

class RendererWebView;

class RendererEnvironment {
public:
    // The process's environment, made on first use and never torn down.
    static std::shared_ptr<RendererEnvironment> shared();
    // A separate environment (tests; the process normally uses `shared()`).
    static std::shared_ptr<RendererEnvironment> make();
    ~RendererEnvironment();
    RendererEnvironment(const RendererEnvironment&) = delete;
    RendererEnvironment& operator=(const RendererEnvironment&) = delete;

    // Starts the rule list if nobody has and runs the callback once it is settled (at once when it is).
    void prewarm(std::function<void()> completion = {});
    void whenRuleListReady(std::function<void()> callback);
    bool ruleListReady() const { return ruleListReady_; }
    // "none", "cached", "lookup", "compiled" or "unavailable (<reason>)".
    const std::string& ruleListSource() const { return ruleListSource_; }

    // A new web view of the environment (floating reference sunk: the caller owns one reference), in
    // the web process of an earlier view when one has room.
    WebKitWebView* makeWebView();
    // How many views share one web process (at least 1), for the views made from now on.
    void setViewsPerWebProcess(std::size_t count) { viewsPerWebProcess_ = count > 0 ? count : 1; }
    std::size_t viewsPerWebProcess() const { return viewsPerWebProcess_; }

    // Documents served by the scheme handler, and the renderer of each view.
    struct Document {
        std::string html;
        std::string csp;
        std::weak_ptr<RendererWebView> owner;
    };
    void registerDocument(const std::string& url, Document document);
    void removeDocument(const std::string& url);
    void registerView(WebKitWebView* view, std::weak_ptr<RendererWebView> renderer);
    // Removes the view's entry and every entry whose renderer is gone.
    void removeView(WebKitWebView* view);
    std::size_t documentCount() const { return documents_.size(); }
    std::size_t viewCount() const { return views_.size(); }

    WebKitWebContext* context() const { return context_; }

private:
    RendererEnvironment();
    void settleRuleList(WebKitUserContentFilter* list, const std::string* error, std::string source);
    std::shared_ptr<RendererWebView> rendererOf(WebKitWebView* view) const;
    void serve(WebKitURISchemeRequest* request);
    static void viewFinalized(void* self, GObject* gone);
    void leaveProcessGroup(WebKitWebView* view);
    void routeMessage(WebKitUserContentManager* manager, const char* body, bool isString);

    WebKitWebContext* context_ = nullptr;
    WebKitUserScript* blockingScript_ = nullptr;
    WebKitUserContentFilter* ruleList_ = nullptr;
    std::map<std::string, Document> documents_;
    std::map<WebKitWebView*, std::weak_ptr<RendererWebView>> views_;
    std::map<WebKitUserContentManager*, WebKitWebView*> managers_;
    // The views made together into one web process, each group led by the view the others relate to.
    std::vector<std::vector<WebKitWebView*>> processGroups_;
    std::size_t viewsPerWebProcess_ = 6;
    bool ruleListReady_ = false;
    bool ruleListRequested_ = false;
    std::vector<std::function<void()>> ruleListWaiters_;
    std::string ruleListSource_ = "none";
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace bw
