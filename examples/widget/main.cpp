// Boots a widget's HTML file in a local sandbox engine and prints the op batches, logs and
// diagnostics it produces; --click ID sends a trusted click to a node after loading.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WidgetSandbox/engine/LocalSandboxEngine.h"

namespace {

// Prints each engine callback except the statistics as a line of text, and lets the main thread
// wait for the load. Main reads the options and the file, starts the engine with this delegate,
// waits for it to load, posts the clicks in the order given and then lets the engine settle before
// ending it. The mutex guards both the output and the loaded flag, as callbacks and the waiting
// thread can meet there. Each wait on the engine has a limit, and a missed one ends the process at
// once.
class PrintingDelegate : public bw::SandboxEngineDelegate {
public:
    void engineOps(bw::SandboxEngine&, const std::string& ops) override { print("ops", ops); }
    bw::LayoutQueryAnswer engineQuery(bw::SandboxEngine&, const std::string& query) override {
        print("query", query);
        // There is no layout to ask here, so each query gets the same error as its answer and the
        // widget's script can go on.
        return {"{\"error\":\"no host\"}", std::nullopt};
    }
    void engineListen(bw::SandboxEngine&, const std::string& text) override { print("listen", text); }
    void enginePreventDefault(bw::SandboxEngine&, const std::string& text) override { print("preventDefault", text); }
    void engineRequestsFrame(bw::SandboxEngine&) override { print("frame requested", ""); }
    void engineLog(bw::SandboxEngine&, const std::string& level, const std::string& text) override {
        print("log " + level, text);
    }
    void engineDiag(bw::SandboxEngine&, const std::string& code, const std::string& detail) override {
        print("diag " + code, detail);
    }
    void engineBridge(bw::SandboxEngine&, const std::string& method, const std::string& args) override {
        print("bridge " + method, args);
    }
    void engineLoaded(bw::SandboxEngine&) override {
        print("loaded", "");
        // Taken only after print() has let go of the same mutex; std::mutex cannot be locked twice
        // by one thread, so the order must stay.
        std::lock_guard lock(mutex_);
        loaded_ = true;
        changed_.notify_all();
    }
    void engineStats(bw::SandboxEngine&, const bw::SandboxStats&) override {}
    void engineDied(bw::SandboxEngine&, const std::string& reason) override {
        print("died", reason);
        std::lock_guard lock(mutex_);
        // A death also ends the wait, as no load would follow it. waitLoaded() then returns true,
        // and the "died" line tells the two apart.
        loaded_ = true;
        changed_.notify_all();
    }
    bool waitLoaded() {
        std::unique_lock lock(mutex_);
        // The flag is tested before sleeping and after each wake-up, so a load that came before
        // the wait is not missed. False means that 10 seconds went by.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return loaded_; });
    }

private:
    void print(const std::string& what, const std::string& text) {
        std::lock_guard lock(mutex_);
        std::cout << what << (text.empty() ? "" : ": ") << text << "\n" << std::flush;
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    bool loaded_ = false;
};

// Whether the engine's thread comes round to a block posted now within `seconds`. A thread held
// by a script nothing interrupts never does; waiting for it, or joining it, would keep the tool from
// exiting.
bool answers(bw::LocalSandboxEngine& engine, int seconds) {
    // Shared with the block, which may run long after this function has given up and returned.
    auto reached = std::make_shared<std::promise<void>>();
    auto future = reached->get_future();
    engine.queue().async([reached] { reached->set_value(); });
    return future.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
}

// Ends the process without releasing the engine, whose thread cannot be joined.
[[noreturn]] void abandon(const char* why) {
    // _Exit flushes no streams and runs no destructors, so what was printed has to be pushed out
    // first.
    std::cout << std::flush;
    std::cerr << "bw-widget: " << why << "\n" << std::flush;
    std::_Exit(1);
}

int usage() {
    std::fputs("usage: bw-widget [--backend native|boxed] [--click NODE_ID]... FILE.html\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bw::QuickJSBackend backend = bw::QuickJSBackend::native;
    std::vector<std::string> clicks;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--backend" && i + 1 < argc) {
            std::string name = argv[++i];
            if (name != "native" && name != "boxed") return usage();
            backend = name == "boxed" ? bw::QuickJSBackend::boxed : bw::QuickJSBackend::native;
        } else if (arg == "--click" && i + 1 < argc) {
            std::string id = argv[++i];
            // The id goes into the event's JSON unquoted, as a number, so only digits are let
            // through, ten at most.
            if (id.empty() || id.size() > 10 || id.find_first_not_of("0123456789") != std::string::npos) return usage();
            clicks.push_back(id);
        } else if (path.empty() && arg[0] != '-') {
            path = arg;
        } else {
            return usage();
        }
    }
    if (path.empty()) return usage();
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "bw-widget: cannot read " << path << "\n";
        return 1;
    }
    // The extra brackets keep this from being read as a function declaration.
    std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto delegate = std::make_shared<PrintingDelegate>();
    auto engine = bw::LocalSandboxEngine::create(html, bw::SandboxConfig(400, 300, 2, "light"),
                                            bw::SandboxResources::shared(), backend);
    // Set before start(), so that the first callbacks already have somewhere to go.
    engine->setDelegate(delegate);
    engine->start();
    if (!delegate->waitLoaded()) abandon("the widget did not load within 10 s");
    // Raised before each use, so the clicks carry the numbers 1, 2, 3 and so on.
    int64_t gesture = 0;
    for (const auto& id : clicks)
        engine->activationEvent("{\"type\":\"click\",\"target\":" + id + ",\"detail\":1}", ++gesture);
    // Let the posted tasks, and timers due at once, run.
    if (!answers(*engine, 10)) abandon("the engine did not come back within 10 s");
    // The first round trip lets work already queued finish, the pause gives short timers time to
    // fire, and the second waits out what they started.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!answers(*engine, 10)) abandon("the engine did not come back within 10 s");
    engine->terminate();
    // Returning from main releases the engine, which joins its thread, so the thread must first
    // show that it is not stuck.
    if (!answers(*engine, 10)) abandon("the engine did not stop within 10 s");
    return 0;
}
