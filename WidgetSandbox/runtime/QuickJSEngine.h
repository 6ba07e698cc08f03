// The one interface through which every piece of JavaScript runs: natively, in the WebAssembly box,
// or, when the box cannot be created, an unavailable engine that fails every evaluation.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "WidgetSandbox/runtime/HostReturn.h"
#include "WidgetSandbox/runtime/JSResult.h"
#include "WidgetSandbox/runtime/QuickJSError.h"
#include "platform/Expected.h"

namespace bw {

// A string host function: the call's arguments as texts.
using HostFunction = std::function<HostReturn(const std::vector<std::string>& arguments)>;
// A words host function: (number, the script's Float64Array in place, text). The buffer points into
// the engine's memory and is valid during the call only.
using WordsFunction =
    std::function<void(double number, std::span<const double> words, const std::string& text)>;
// An ops host function: (the script's Int32Array in place, the string's UTF-8 bytes in place);
// both valid during the call only.
using OpsFunction = std::function<void(std::span<const int32_t> words, std::span<const uint8_t> text)>;

// Not thread-safe: an engine is created, used and released on one JSThread, and its host functions
// and job error callbacks run there, synchronously.
class QuickJSEngine {
public:
    virtual ~QuickJSEngine() = default;

    // Wall-clock deadline in seconds of system uptime; +infinity means none.
    virtual double deadline() const = 0;
    virtual void setDeadline(double seconds) = 0;
    // CPU deadline in seconds of the running thread's CPU time; +infinity means none.
    virtual double cpuDeadline() const = 0;
    virtual void setCpuDeadline(double seconds) = 0;
    // Set by the engine when it stopped a script at a deadline; only callers clear it.
    virtual bool interrupted() const = 0;
    virtual void setInterrupted(bool value) = 0;

    // Whether the engine threw an out-of-memory error since the host last entered it or asked (asking
    // clears it). A host function may ask: the error may be one the script caught, or null when not even
    // the error object fitted.
    virtual bool takeOutOfMemory() = 0;
    virtual int64_t memoryUsed() = 0;
    // The 11 figures "malloc", "used", "atoms", "strings", "objects", "properties", "shapes",
    // "functions", "bytecode", "pc2line", "binary".
    virtual std::map<std::string, int64_t> memoryUsage() = 0;
    virtual bool hasPendingJob() = 0;
    virtual void setMemoryLimit(int64_t bytes) = 0;
    virtual void collectGarbage() = 0;
    // Off at first. On, results that are neither strings, numbers nor undefined come back as their
    // text (`JSResult::Shown`): JSON for objects that have one, else String(value), BigInts with
    // "n". Writing an object's JSON may run its script (toJSON, getters), under the deadlines.
    virtual void setDescribesValues(bool on) = 0;

    // Each defines a global function; the callbacks never throw into the script.
    virtual void registerFunction(const std::string& name, HostFunction function) = 0;
    virtual void registerWordsFunction(const std::string& name, WordsFunction function) = 0;
    virtual void registerOpsFunction(const std::string& name, OpsFunction function) = 0;

    virtual Expected<JSResult, QuickJSError> evaluate(const std::string& source, const std::string& filename,
                                                      bool asModule) = 0;
    // `container` is a "BWQB" container compiled from exactly `source`. Containers are read only from
    // the trusted resource folder: the engine's object reader is not hardened against crafted bytes.
    virtual Expected<JSResult, QuickJSError> evaluateBytecode(std::span<const uint8_t> container,
                                                              const std::string& source) = 0;
    virtual Expected<std::vector<uint8_t>, QuickJSError> compileBytecode(const std::string& source,
                                                                         const std::string& filename) = 0;
    // Keeps the global function of that name for `call`, even after the global is deleted.
    virtual bool captureGlobalFunction(const std::string& name) = 0;
    virtual Expected<JSResult, QuickJSError> call(const std::string& name,
                                                  const std::vector<std::string>& arguments) = 0;
    // Runs at most 100 pending jobs; `onError` hears of each one that fails.
    virtual void executePendingJobs(const std::function<void(const QuickJSError&)>& onError) = 0;
};

}  // namespace bw
