// The engine a host holds: one widget's script, run by a local engine on a thread of this process
// (`LocalSandboxEngine`) or by an engine elsewhere that a remote engine stands for (in `remote/`).
// Both report to their `SandboxEngineDelegate` in the same way, on the engine's own thread.
//
// Threading: every operation may be called from any thread; it copies its arguments and returns
// at once, except `isPrewarmed` and `memoryUsage`, which wait for the engine's thread (never for
// one stuck past its deadline) and so must not be called from a thread that thread waits on.
//
// Ownership: owners hold engines in shared_ptrs; an engine holds its delegate weakly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "WidgetSandbox/engine/SandboxConfig.h"
#include "WidgetSandbox/engine/SandboxEngineDelegate.h"
#include "WidgetSandbox/engine/SandboxResources.h"
#include "WidgetSandbox/protocol/BinaryOps.h"
#include "WidgetSandbox/runtime/QuickJSBackend.h"
#include "WidgetSandbox/runtime/QuickJSContext.h"

namespace bw {

class SandboxEngine {
public:
    // Statistics reach the owner at most this often, with one trailing report for what came between.
    static constexpr double statsSpacingSeconds = 0.2;

    virtual ~SandboxEngine() = default;

    virtual std::shared_ptr<SandboxEngineDelegate> delegate() const = 0;
    // A remote engine delivers a death that came before its owner to the next one set.
    virtual void setDelegate(const std::shared_ptr<SandboxEngineDelegate>& delegate) = 0;
    virtual SandboxConfig config() const = 0;
    virtual bool isRemote() const = 0;
    virtual const std::set<std::string>& runtimeFeatures() const = 0;
    virtual QuickJSBackend backend() const = 0;
    // Run once on the engine's thread right after boot, with the script context; a remote engine
    // has no context here and never calls it.
    using AfterBoot = std::function<void(QuickJSContext&)>;
    virtual void setAfterBoot(AfterBoot callback) = 0;
    // True once the engine died because the process running it (or the link to it) ended, not of
    // anything its own widget did: a remote engine whose service went away under it.
    virtual bool endedWithItsProcess() const { return false; }
    // Strings interned across this engine's binary op batches; the delegate's default decoder uses
    // it on the engine's thread.
    virtual BinaryInternTable& internTable() = 0;

    // False and nothing when the engine's thread is stuck past its deadline; a remote engine has
    // no memory usage here.
    virtual bool isPrewarmed() = 0;
    virtual std::optional<std::map<std::string, int64_t>> memoryUsage() = 0;

    virtual void prewarm() = 0;
    virtual void start(std::string html, SandboxConfig config) = 0;
    virtual void start() = 0;
    virtual void event(std::string json) = 0;
    virtual void activationEvent(std::string json, int64_t gesture) = 0;
    virtual void frame(double time) = 0;
    virtual void viewport(double innerWidth, double innerHeight, double dpr) = 0;
    virtual void resize(std::string entriesJson) = 0;
    virtual void theme(std::string theme, StringMap params) = 0;
    virtual void contentSafeArea(WidgetContentSafeArea area) = 0;
    virtual void setData(WidgetData data) = 0;
    virtual void setVisible(bool visible) = 0;
    virtual void pressBegan() = 0;
    virtual void pressEnded() = 0;
    virtual void stop(std::string reason) = 0;
    // `stop` with "terminated".
    virtual void terminate() = 0;
    virtual void morph(std::string html, std::function<void(bool)> completion) = 0;
    virtual void evaluateTrusted(std::string source, std::function<void(std::optional<std::string>)> completion) = 0;
    virtual void collectGarbage() = 0;
    // Validator time the host spent on this engine's output, in milliseconds.
    virtual void chargeValidator(double ms) = 0;
};

// Makes the engine of a new host for its features and backend, or none.
using SandboxEngineFactory =
    std::function<std::shared_ptr<SandboxEngine>(const std::set<std::string>&, QuickJSBackend)>;

}  // namespace bw
