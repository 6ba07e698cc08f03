// Shared by the remote suites: a sink that records every callback, and a channel that records every
// call a facade makes without reaching any engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "remote/SandboxRemoteChannel.h"
#include "tests/engine/EngineTestSupport.h"

namespace bw::test {

// Entries as "what a|b".
class Recorder {
public:
    // Callbacks may come from another thread than the test's, so the list changes under the lock
    // and waiters are woken at once.
    void record(std::string entry) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
        changed_.notify_all();
    }
    // Returns a copy, so callers can walk it without the lock while more entries arrive.
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Entries that start with the prefix, the prefix cut off.
    std::vector<std::string> with(const std::string& prefix) const {
        std::vector<std::string> out;
        for (auto& e : entries())
            if (e.rfind(prefix, 0) == 0) out.push_back(e.substr(prefix.size()));
        return out;
    }
    // Polls until the condition holds or the limit passes, and returns which of the two happened.
    // The condition is tried before the deadline is looked at, so one that already holds succeeds
    // even with a limit of zero.
    bool waitUntil(const std::function<bool()>& ready, std::chrono::seconds limit = std::chrono::seconds(10)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        std::unique_lock lock(mutex_);
        while (true) {
            // The condition usually calls entries() or with(), which lock this same non-recursive
            // mutex; holding it here would deadlock.
            lock.unlock();
            if (ready()) return true;
            lock.lock();
            if (std::chrono::steady_clock::now() > deadline) return false;
            // The short wait covers two cases: an entry recorded between the check and the relock,
            // whose wake-up is missed, and conditions on state that record() does not announce.
            // Either is seen about 5 ms later.
            changed_.wait_for(lock, std::chrono::milliseconds(5));
        }
    }
    // True once at least this many entries start with the prefix, counting those recorded before
    // the call. For example, waitFor("request ", 2) returns at once if two requests are already
    // there.
    bool waitFor(const std::string& prefix, size_t count = 1) {
        return waitUntil([&] { return with(prefix).size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// Turns each callback into one line of text, so a test can compare order and arguments as plain
// strings.
class RecordingSink : public QuietSandboxRemoteSink, public Recorder {
public:
    // A test may replace this to choose the layout answer. It runs outside the recorder's lock, so
    // it may read the entries itself.
    std::function<LayoutQueryAnswer(const std::string&)> answerQuery = [](const std::string&) {
        return LayoutQueryAnswer{R"({"w":1})", std::nullopt};
    };
    // Raw wallet payloads in order of arrival; the text entry carries just the id.
    std::vector<std::vector<uint8_t>> wallets;

    void remoteTaskStarted() override { record("started"); }
    void remoteTaskCompleted() override { record("completed"); }
    void remoteOps(const std::string& ops, const StagedCanvasBatches& canvas) override {
        // Two staged batches beside "[1]" give "ops [1]|2"; the drawing itself is not recorded.
        record("ops " + ops + "|" + std::to_string(canvas.size()));
    }
    void remoteBinaryOps(const BinaryOpsPayload& payload, const StagedCanvasBatches&) override {
        record("binary " + std::to_string(payload.words.size()));
    }
    LayoutQueryAnswer remoteQuery(const std::string& query) override {
        // Recorded before the answer is worked out, so the entry is visible even while answerQuery
        // blocks.
        record("query " + query);
        return answerQuery(query);
    }
    void remoteListen(const std::string& text) override { record("listen " + text); }
    void remotePreventDefault(const std::string& text) override { record("pd " + text); }
    void remoteAnim(const std::string& text) override { record("anim " + text); }
    void remoteRequestsFrame() override { record("frame"); }
    void remoteLog(const std::string& level, const std::string& text) override { record("log " + level + "|" + text); }
    void remoteDiag(const std::string& kind, const std::string& detail) override { record("diag " + kind + "|" + detail); }
    void remoteBridge(const std::string& method, const std::string& args) override { record("bridge " + method + "|" + args); }
    void remoteCopyText(const std::string& text) override { record("copy " + text); }
    void remoteRequest(int64_t id, const std::string& data, bool wallet) override {
        record("request " + std::to_string(id) + "|" + data + "|" + (wallet ? "wallet" : "bot"));
    }
    void remoteWallet(int64_t id, const std::vector<uint8_t>& payload) override {
        {
            // The inner scope drops this lock before record() takes the recorder's, so the two are
            // never held together. The payload is stored first, so whoever sees the "wallet" entry
            // finds its payload already there.
            std::lock_guard lock(walletLock_);
            wallets.push_back(payload);
        }
        record("wallet " + std::to_string(id));
    }
    void remoteStorage(const std::string& commit) override { record("storage " + commit); }
    void remoteResizeAnchor(const std::string& anchor) override { record("anchor " + anchor); }
    void remoteWatchesPublicData(bool watches) override { record(watches ? "watch true" : "watch false"); }
    void remoteLoaded() override { record("loaded"); }
    void remoteStats(const SandboxStats&) override { record("stats"); }
    void remoteDied(const std::string& reason) override { record("died " + reason); }
    void remoteDisconnected() override { record("disconnected"); }

private:
    std::mutex walletLock_;
};

// Records the facade's calls; completes morph and evaluate with the values given.
class RecordingChannel : public QuietSandboxRemoteChannel, public Recorder {
public:
    // Null until attach(). Afterwards a test can call it to play the far side, and the channel
    // keeps it alive.
    std::shared_ptr<SandboxRemoteSink> sink;
    // By default the completion runs inside morph() itself. A test can put in a function that
    // answers false, or keeps the completion to call later.
    std::function<void(std::function<void(bool)>)> onMorph = [](auto completion) { completion(true); };
    std::function<void(std::function<void(std::optional<std::string>)>)> onEvaluate = [](auto completion) {
        completion(std::string("result"));
    };

    void attach(const std::shared_ptr<SandboxRemoteSink>& s) override {
        // Stored before the entry is recorded, so a test that waited for "attach" can use the
        // sink.
        sink = s;
        record("attach");
    }
    void prewarm() override { record("prewarm"); }
    // The config is dropped; an entry shows just the HTML. Several calls below likewise record
    // their name without their values.
    void start(const std::string& html, const SandboxConfig&) override { record("start " + html); }
    void event(const std::string& json) override { record("event " + json); }
    void activationEvent(const std::string& json, int64_t gesture) override {
        // Gesture 7 with the event {} gives "activation {}|7".
        record("activation " + json + "|" + std::to_string(gesture));
    }
    void frame(double) override { record("frame"); }
    void viewport(double, double, double) override { record("viewport"); }
    void resize(const std::string& json) override { record("resize " + json); }
    void theme(const std::string& theme, const StringMap&) override { record("theme " + theme); }
    void contentSafeArea(const WidgetContentSafeArea&) override { record("safeArea"); }
    void setData(const WidgetData&) override { record("data"); }
    void setVisible(bool visible) override { record(visible ? "visible true" : "visible false"); }
    void pressBegan() override { record("press"); }
    void pressEnded() override { record("release"); }
    void stop(const std::string& reason) override { record("stop " + reason); }
    void answer(int64_t request, const SandboxRemoteOutcome& outcome) override {
        std::string text = "unsupported";
        if (auto a = std::get_if<SandboxRemoteOutcome::Answer>(&outcome.value)) text = "answer " + a->text.value_or("<none>");
        if (auto f = std::get_if<WidgetRequestFailure>(&outcome.value)) text = "failure " + std::string(code(*f));
        record("answer " + std::to_string(request) + "|" + text);
    }
    void morph(const std::string&, std::function<void(bool)> completion) override {
        // Recorded before the hook runs, so "morph" precedes whatever the completion causes to be
        // recorded.
        record("morph");
        onMorph(std::move(completion));
    }
    void evaluateTrusted(const std::string&, std::function<void(std::optional<std::string>)> completion) override {
        record("evaluate");
        onEvaluate(std::move(completion));
    }
    void collectGarbage() override { record("gc"); }
    void close() override { record("close"); }
};

}  // namespace bw::test
