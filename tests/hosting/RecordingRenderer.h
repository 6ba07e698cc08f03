// A renderer that records what its host asks of it and lets a test play the page.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "WidgetSandbox/hosting/host/Renderer.h"

namespace bw::test {

// The mutex guards the handlers and the records, and the readers return copies, so a test may look
// while the host is still working. The view pointer is outside it: set it before other threads use
// the renderer.
class RecordingRenderer : public Renderer {
public:
    GtkWidget* view() override { return view_; }
    void setView(GtkWidget* view) { view_ = view; }

    MessageHandler onMessage() const override {
        std::lock_guard lock(mutex_);
        return onMessage_;
    }
    void setOnMessage(MessageHandler handler) override {
        std::lock_guard lock(mutex_);
        onMessage_ = std::move(handler);
    }
    DiagHandler onDiag() const override {
        std::lock_guard lock(mutex_);
        return onDiag_;
    }
    void setOnDiag(DiagHandler handler) override {
        std::lock_guard lock(mutex_);
        onDiag_ = std::move(handler);
    }

    void load() override {
        std::lock_guard lock(mutex_);
        ++loads_;
    }
    void send(const std::string& json) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(json);
    }
    void setTheme(const std::string& colorScheme) override {
        std::lock_guard lock(mutex_);
        themes_.push_back(colorScheme);
    }
    void evaluate(const std::string& script, EvaluateCompletion completion) override {
        {
            // The inner scope frees the lock before the completion runs, so the completion may
            // call back into the renderer. It runs before evaluate returns, with a fixed text
            // whatever the script.
            std::lock_guard lock(mutex_);
            evaluated_.push_back(script);
        }
        if (completion) completion(std::optional<std::string>("evaluated"));
    }
    void destroy() override {
        std::lock_guard lock(mutex_);
        // Counted rather than flagged, so a test can tell a second destroy from the first.
        ++destroys_;
    }

    // The page posting a message.
    void post(const std::string& json) {
        // onMessage() returns a copy with the lock already released, so the handler may answer
        // through send(), which locks again. Without a handler the message is dropped.
        if (auto handler = onMessage()) handler(json);
    }

    std::vector<std::string> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    std::vector<std::string> themes() const {
        std::lock_guard lock(mutex_);
        return themes_;
    }
    int loads() const {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    int destroys() const {
        std::lock_guard lock(mutex_);
        return destroys_;
    }

private:
    mutable std::mutex mutex_;
    // A borrowed pointer: no reference is taken or released here.
    GtkWidget* view_ = nullptr;
    MessageHandler onMessage_;
    DiagHandler onDiag_;
    std::vector<std::string> sent_;
    std::vector<std::string> themes_;
    std::vector<std::string> evaluated_;
    int loads_ = 0;
    int destroys_ = 0;
};

}  // namespace bw::test
