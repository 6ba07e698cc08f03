// An engine that runs nothing and records what its host asks of it, for tests of what the host
// turns the page's messages and its own operations into. While a `RecordingEngineRoute` lives,
// every host made (through the engine route) gets one.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "WidgetSandbox/engine/SandboxEngine.h"
#include "WidgetSandbox/engine/SandboxEngineRoute.h"
#include "WidgetSandbox/hosting/host/WidgetHost.h"
#include "platform/ProcessSettings.h"

namespace bw::test {

// One mutex guards the delegate, configuration, calls and data, so a host may drive the engine on
// one thread while a test reads on another; the readers hand out copies. The features and backend
// are const and need no lock. Requests such as frame, resize and theme are ignored and leave no
// entry.
class RecordingEngine final : public SandboxEngine {
public:
    RecordingEngine(std::set<std::string> features, QuickJSBackend backend)
        : features_(std::move(features)), backend_(backend) {}

    // "pressBegan", "pressEnded", "event <type>", "activation:<gesture> <type>", "start",
    // "setData", "visible <0|1>", "stop <reason>", in call order.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clearCalls() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }
    // The configuration of the last `start`, and the data of every `setData`.
    std::vector<WidgetData> data() const {
        std::lock_guard lock(mutex_);
        return data_;
    }

    std::shared_ptr<SandboxEngineDelegate> delegate() const override {
        std::lock_guard lock(mutex_);
        // The delegate is held weakly, so this is null once its owner has let it go; the engine
        // does not keep a host alive.
        return delegate_.lock();
    }
    void setDelegate(const std::shared_ptr<SandboxEngineDelegate>& delegate) override {
        std::lock_guard lock(mutex_);
        delegate_ = delegate;
    }
    SandboxConfig config() const override {
        std::lock_guard lock(mutex_);
        return config_;
    }
    bool isRemote() const override { return false; }
    const std::set<std::string>& runtimeFeatures() const override { return features_; }
    QuickJSBackend backend() const override { return backend_; }
    void setAfterBoot(AfterBoot) override {}
    BinaryInternTable& internTable() override { return intern_; }
    bool isPrewarmed() override { return false; }
    std::optional<std::map<std::string, int64_t>> memoryUsage() override { return std::nullopt; }

    void prewarm() override {}
    void start(std::string, SandboxConfig config) override {
        // The configuration and the entry change under one lock, so a test that sees "start" also
        // finds its configuration. Calling record() here would lock the mutex twice and deadlock.
        std::lock_guard lock(mutex_);
        config_ = config;
        calls_.push_back("start");
    }
    // Leaves the same entry as the start with a configuration, but keeps config() as it was.
    void start() override { record("start"); }
    void event(std::string json) override { record("event " + typeOf(json)); }
    void activationEvent(std::string json, int64_t gesture) override {
        // Gesture 7 with {"type":"click"} is recorded as "activation:7 click".
        record("activation:" + std::to_string(gesture) + " " + typeOf(json));
    }
    void frame(double) override {}
    void viewport(double, double, double) override {}
    void resize(std::string) override {}
    void theme(std::string, StringMap) override {}
    void contentSafeArea(WidgetContentSafeArea) override {}
    void setData(WidgetData data) override {
        // As in start, the data and its entry are stored together, so the number of "setData"
        // entries matches data() until clearCalls, which empties only the calls.
        std::lock_guard lock(mutex_);
        data_.push_back(std::move(data));
        calls_.push_back("setData");
    }
    void setVisible(bool visible) override { record(visible ? "visible 1" : "visible 0"); }
    void pressBegan() override { record("pressBegan"); }
    void pressEnded() override { record("pressEnded"); }
    void stop(std::string reason) override { record("stop " + reason); }
    // Shows up as "stop terminated", with no entry of its own; the delegate is not told.
    void terminate() override { stop("terminated"); }
    void morph(std::string, std::function<void(bool)> completion) override {
        // Answers before returning, on the caller's thread, so a host waiting for the completion
        // is not left hanging.
        if (completion) completion(false);
    }
    void evaluateTrusted(std::string, std::function<void(std::optional<std::string>)> completion) override {
        if (completion) completion(std::nullopt);
    }
    void collectGarbage() override {}
    void chargeValidator(double) override {}

private:
    static std::string typeOf(const std::string& json) {
        // The object and type pointers look into this parsed value, so it must outlive them; the
        // result is a copy. Text that does not parse, is not an object, or has no string "type"
        // gives "?", so the call is still recorded.
        auto parsed = JSONValue::parse(json);
        const JSONObject* object = parsed ? parsed->asObject() : nullptr;
        const JSONValue* type = object ? object->value("type") : nullptr;
        return type && type->asString() ? *type->asString() : "?";
    }
    void record(std::string call) {
        // Callers must not hold the mutex already, as it is not recursive.
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    const std::set<std::string> features_;
    const QuickJSBackend backend_;
    BinaryInternTable intern_;
    mutable std::mutex mutex_;
    std::weak_ptr<SandboxEngineDelegate> delegate_;
    // What config() answers until a start brings a configuration.
    SandboxConfig config_{0, 0, 1, "light"};
    std::vector<std::string> calls_;
    std::vector<WidgetData> data_;
};

// Routes every engine made while it lives to a new `RecordingEngine`.
class RecordingEngineRoute {
public:
    RecordingEngineRoute()
        : route_(SandboxEngineRoute::Settings{[](const std::set<std::string>& features, QuickJSBackend backend) {
              // Each call makes a fresh engine, so hosts made under one route do not share
              // records.
              return std::make_shared<RecordingEngine>(features, backend);
          }}) {}
    RecordingEngineRoute(const RecordingEngineRoute&) = delete;
    RecordingEngineRoute& operator=(const RecordingEngineRoute&) = delete;

    // The host must have been made while the route was in force: an engine of another type makes
    // the cast throw std::bad_cast. The reference does not keep the engine alive.
    static RecordingEngine& of(const WidgetHost& host) { return dynamic_cast<RecordingEngine&>(*host.engine()); }

private:
    // Holds the route for this object's lifetime; engines already made stay with their hosts after
    // it ends.
    SettingsScope<SandboxEngineRoute::Settings> route_;
};

}  // namespace bw::test
