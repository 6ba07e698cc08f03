/*
 * Runs a QuickJS engine behind the qjsbox functions and translates between their plain C values
 * and the program's types. Each entry that runs script holds the engine, opens the timer's running
 * scope, calls the box and turns the code and value it gets into a result or error. Script reaches
 * the host the other way: the register functions store a callback and give the box its index, and
 * Hooks finds it again by that index. A call into the engine from inside a callback is refused.
 */
#include "WidgetSandbox/runtime/BoxedQuickJS.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>
#include <vector>

#include "WidgetSandbox/runtime/EngineText.h"
#include "WidgetSandbox/runtime/JSThread.h"
#include "WidgetSandbox/runtime/box/qjsbox_host.h"
#include "platform/Text.h"

namespace bw {

static_assert(JSThread::boxedStackSize >= QJSBOX_HOST_STACK_BYTES, "boxed engines need the box host stack");

namespace {

// Sizes the fixed arrays in call, which checks the argument count against it before filling them.
constexpr int maxCallArguments = 8;
constexpr int maxJobsPerCall = 100;
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr const char* refusedText =
    "a call into the boxed engine was refused (it was made from inside one of its host functions)";
// Entry i names figure i of qjsbox_memory_usage, so the order matters. A figure without a name
// would leave a null pointer here, from which memoryUsage would build a map key.
constexpr const char* memoryKeys[QJSBOX_MEMORY_FIGURES] = {"malloc",  "used",      "atoms",    "strings",
                                                           "objects", "properties", "shapes",  "functions",
                                                           "bytecode", "pc2line",   "binary"};

std::string valueText(const qjsbox_value& v) {
    return repairedUTF8(std::string_view(v.text, v.length));
}

// The box's answer to a call that threw; kind 4 is the engine's own out-of-memory error.
QuickJSError thrownError(const qjsbox_value& v) {
    if (v.kind == 4 && v.text) return QuickJSError::outOfMemory(valueText(v));
    return QuickJSError::exception(v.kind == 1 && v.text ? valueText(v) : "unknown error");
}

// The kind picks the result: 1 is a string, 2 a number, 3 a shown text, and the rest become
// undefined. v is looked at only for the OK and exception codes. calledName is null except from
// call, the one entry that can report which name was not a function.
Expected<JSResult, QuickJSError> converted(int32_t code, const qjsbox_value& v, const std::string* calledName) {
    switch (code) {
    case QJSBOX_OK:
        if (v.kind == 2) return JSResult::fromNumber(v.number);
        if (v.kind == 1 && v.text) return JSResult::fromString(valueText(v));
        if (v.kind == 3 && v.text) return JSResult::shown(valueText(v));
        return JSResult::undefined();
    case QJSBOX_EXCEPTION:
        return unexpected(thrownError(v));
    case QJSBOX_NOT_CALLABLE:
        if (calledName) return unexpected(QuickJSError::notAFunction(*calledName));
        [[fallthrough]];
    default:
        return unexpected(QuickJSError::engineFault(refusedText));
    }
}

// Buffers from the box are aligned in practice; a misaligned one is copied before it becomes a span.
template <typename T>
std::span<const T> alignedSpan(const void* bytes, size_t byteLength, std::vector<T>& copy) {
    // Bytes past the last whole element are dropped: 20 bytes of doubles give a count of 2. When
    // the copy is used the span points into it, so the caller's vector has to outlive the span.
    size_t count = byteLength / sizeof(T);
    if (reinterpret_cast<uintptr_t>(bytes) % alignof(T) == 0) return {static_cast<const T*>(bytes), count};
    copy.resize(count);
    if (count) std::memcpy(copy.data(), bytes, count * sizeof(T));
    return {copy.data(), count};
}

// magic comes from the box, so it is checked against the list before use. The pointer stays good
// if a callback registers another function, since push_back on a deque does not move its elements.
template <typename F>
const F* callbackFor(const std::deque<F>& callbacks, int32_t magic) {
    if (magic < 0 || static_cast<size_t>(magic) >= callbacks.size() || !callbacks[magic]) return nullptr;
    return &callbacks[magic];
}

}  // namespace

// The hooks run synchronously inside a box call on the engine's thread. Every entry that runs script holds
// the engine for the whole box call, so a host function that releases its last owner leaves it alive until
// the call is over, without a hold taken per host call.
struct BoxedQuickJS::Hooks {
    static void call(void* user, int32_t magic, int32_t count, const qjsbox_value* args, qjsbox_answer* answer) {
        if (!user) return;
        auto* engine = static_cast<BoxedQuickJS*>(user);
        const HostFunction* function = callbackFor(engine->functions_, magic);
        if (!function) return;
        std::vector<std::string>& texts = engine->argumentTexts_;
        texts.clear();
        for (int32_t i = 0; i < count; i++) {
            const qjsbox_value& v = args[i];
            // A string ends at its first zero byte, so ab, zero, cd arrives as ab. A value that is
            // neither string nor number becomes an empty text, which keeps later arguments at
            // their positions.
            if (v.kind == 1 && v.text)
                texts.push_back(repairedUTF8(std::string_view(v.text, strnlen(v.text, v.length))));
            else if (v.kind == 2)
                texts.push_back(hostArgumentText(v.number));
            else
                texts.emplace_back();
        }
        HostReturn result;
        try {
            result = (*function)(texts);
        } catch (...) {
            texts.clear();
            return;  // must not unwind through the translated module
        }
        texts.clear();  // long arguments are not kept until the next call
        struct Visitor {
            qjsbox_answer* answer;
            void operator()(const HostReturn::Undefined&) const {}
            void operator()(const HostReturn::Null&) const { qjsbox_return_null(answer); }
            void operator()(const std::string& text) const {
                qjsbox_return_string(answer, text.data(), strnlen(text.data(), text.size()));
            }
            void operator()(double number) const { qjsbox_return_number(answer, number); }
            void operator()(const std::vector<uint8_t>& bytes) const {
                qjsbox_return_bytes(answer, bytes.data(), bytes.size());
            }
        };
        std::visit(Visitor{answer}, result.value);
    }

    // A null words pointer means no callback at all. The span covers the box's buffer or the local
    // copy, so the callback must not keep it after returning. What the callback throws is dropped,
    // since there is no answer to carry it.
    static void words(void* user, int32_t magic, double number, const void* words, size_t byteLength,
                      const char* text, size_t textLength) {
        if (!user || !words) return;
        auto* engine = static_cast<BoxedQuickJS*>(user);
        std::string decoded = text ? repairedUTF8(std::string_view(text, textLength)) : std::string();
        std::vector<double> copy;
        auto span = alignedSpan<double>(words, byteLength, copy);
        const WordsFunction* function = callbackFor(engine->wordFunctions_, magic);
        if (!function) return;
        try {
            (*function)(number, span, decoded);
        } catch (...) {
        }
    }

    // Differs from words in its element type and in passing the text as raw bytes, unrepaired; a
    // null text gives an empty span.
    static void ops(void* user, int32_t magic, const void* words, size_t byteLength, const char* text,
                    size_t textLength) {
        if (!user || !words) return;
        auto* engine = static_cast<BoxedQuickJS*>(user);
        std::vector<int32_t> copy;
        auto span = alignedSpan<int32_t>(words, byteLength, copy);
        std::span<const uint8_t> bytes;
        if (text) bytes = {reinterpret_cast<const uint8_t*>(text), textLength};
        const OpsFunction* function = callbackFor(engine->opsFunctions_, magic);
        if (!function) return;
        try {
            (*function)(span, bytes);
        } catch (...) {
        }
    }
};

BoxedQuickJS::BoxedQuickJS() : deadline_(infinity), cpuDeadline_(infinity) {}

Expected<std::shared_ptr<BoxedQuickJS>, QuickJSError> BoxedQuickJS::create(int64_t memoryLimit, int64_t maxStack) {
    std::shared_ptr<BoxedQuickJS> engine(new BoxedQuickJS());
    qjsbox_options options{static_cast<uint64_t>(std::max<int64_t>(memoryLimit, 0)),
                           static_cast<uint64_t>(std::max<int64_t>(maxStack, 0))};
    // The box gets a plain pointer, not a shared owner, because the engine frees the box in its
    // destructor and an owner here would keep it alive forever.
    qjsbox_hooks hooks{engine.get(), &Hooks::call, &Hooks::words, &Hooks::ops};
    const char* error = nullptr;
    engine->box_ = qjsbox_new(&options, &hooks, &error);
    if (!engine->box_) return unexpected(QuickJSError::engineFault(error ? error : "the box could not be created"));
    engine->watch_ = std::make_unique<DeadlineTimer::Watch>(qjsbox_interrupt_request(engine->box_));
    return engine;
}

BoxedQuickJS::~BoxedQuickJS() {
    // The watch works on the interrupt request it got from the box, so it has to go before the box
    // is freed.
    watch_.reset();
    qjsbox_free(box_);
}

// Sends both deadlines each time, so that setting one does not lose the other, and keeps the box
// and the watch in agreement.
void BoxedQuickJS::setDeadline(double seconds) {
    deadline_ = seconds;
    qjsbox_set_deadlines(box_, deadline_, cpuDeadline_);
    if (watch_) watch_->setDeadlines(deadline_, cpuDeadline_);
}

void BoxedQuickJS::setCpuDeadline(double seconds) {
    cpuDeadline_ = seconds;
    qjsbox_set_deadlines(box_, deadline_, cpuDeadline_);
    if (watch_) watch_->setDeadlines(deadline_, cpuDeadline_);
}

bool BoxedQuickJS::interrupted() const { return qjsbox_interrupted(box_); }

void BoxedQuickJS::setInterrupted(bool value) {
    if (!value) qjsbox_clear_interrupted(box_);
}

bool BoxedQuickJS::takeOutOfMemory() { return qjsbox_take_out_of_memory(box_); }

int64_t BoxedQuickJS::memoryUsed() { return static_cast<int64_t>(qjsbox_memory_used(box_)); }

std::map<std::string, int64_t> BoxedQuickJS::memoryUsage() {
    int64_t figures[QJSBOX_MEMORY_FIGURES];
    qjsbox_memory_usage(box_, figures);
    std::map<std::string, int64_t> usage;
    for (int i = 0; i < QJSBOX_MEMORY_FIGURES; i++) usage[memoryKeys[i]] = figures[i];
    return usage;
}

bool BoxedQuickJS::hasPendingJob() { return qjsbox_job_pending(box_); }

void BoxedQuickJS::setMemoryLimit(int64_t bytes) {
    qjsbox_set_memory_limit(box_, static_cast<uint64_t>(std::max<int64_t>(bytes, 0)));
}

void BoxedQuickJS::setDescribesValues(bool on) { qjsbox_set_describe(box_, on); }

void BoxedQuickJS::collectGarbage() { qjsbox_collect_garbage(box_); }

void BoxedQuickJS::registerFunction(const std::string& name, HostFunction function) {
    // The index in the list is the magic, so the third function gets 2. The function is stored
    // first, so the hook can find it as soon as script can call the name.
    auto magic = static_cast<int32_t>(functions_.size());
    functions_.push_back(std::move(function));
    qjsbox_register(box_, name.c_str(), 0, magic, 2);
}

void BoxedQuickJS::registerWordsFunction(const std::string& name, WordsFunction function) {
    // Each kind of callback counts its own magic from 0; the 1 passed below selects the words
    // hook, as 0 selects call and 2 selects ops.
    auto magic = static_cast<int32_t>(wordFunctions_.size());
    wordFunctions_.push_back(std::move(function));
    qjsbox_register(box_, name.c_str(), 1, magic, 3);
}

void BoxedQuickJS::registerOpsFunction(const std::string& name, OpsFunction function) {
    auto magic = static_cast<int32_t>(opsFunctions_.size());
    opsFunctions_.push_back(std::move(function));
    qjsbox_register(box_, name.c_str(), 2, magic, 2);
}

Expected<JSResult, QuickJSError> BoxedQuickJS::evaluate(const std::string& source, const std::string& filename,
                                                        bool asModule) {
    // A host function may release the engine's last owner; the box is freed once this call has left it.
    auto hold = shared_from_this();
    // Declared after hold and so destroyed before it: the running scope ends while the watch it
    // uses still exists, even when hold is the last owner.
    DeadlineTimer::Running running(*watch_);
    qjsbox_value out;
    int32_t code = qjsbox_eval(box_, source.data(), source.size(), filename.c_str(), asModule ? 1 : 0, &out);
    return converted(code, out, nullptr);
}

Expected<JSResult, QuickJSError> BoxedQuickJS::evaluateBytecode(std::span<const uint8_t> container,
                                                                const std::string& source) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    qjsbox_value out;
    int32_t code = qjsbox_eval_bytecode(box_, container.data(), container.size(), source.data(), source.size(), &out);
    return converted(code, out, nullptr);
}

Expected<std::vector<uint8_t>, QuickJSError> BoxedQuickJS::compileBytecode(const std::string& source,
                                                                           const std::string& filename) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    qjsbox_value out;
    int32_t code = qjsbox_compile(box_, source.data(), source.size(), filename.c_str(), &out);
    if (code == QJSBOX_EXCEPTION)
        return unexpected(thrownError(out));
    // Bytecode travels in the text field of a string value, so it is copied as raw bytes by
    // length; valueText would damage it by repairing it as UTF-8.
    if (code == QJSBOX_OK && out.kind == 1 && out.text) {
        auto* bytes = reinterpret_cast<const uint8_t*>(out.text);
        return std::vector<uint8_t>(bytes, bytes + out.length);
    }
    return unexpected(QuickJSError::engineFault(refusedText));
}

bool BoxedQuickJS::captureGlobalFunction(const std::string& name) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    // The new slot is taken before the old one is released.
    int32_t handle = qjsbox_capture(box_, name.c_str());
    // 0 is no handle: the capture failed, and an earlier capture of this name stays in use.
    if (handle == 0) return false;
    auto old = captured_.find(name);
    if (old != captured_.end()) qjsbox_release(box_, old->second);
    captured_[name] = handle;
    return true;
}

Expected<JSResult, QuickJSError> BoxedQuickJS::call(const std::string& name, const std::vector<std::string>& arguments) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    if (arguments.size() > maxCallArguments)
        return unexpected(
            QuickJSError::engineFault("more than " + std::to_string(maxCallArguments) + " arguments to " + name));
    // Arguments are joined into one buffer and found again by offset and length: ab and c give abc
    // with offsets 0, 2 and lengths 2, 1. The pointers are taken only after the last append, since
    // growing the string could move it.
    std::string packed;
    size_t total = 0;
    for (const auto& a : arguments) total += a.size();
    packed.reserve(total);
    size_t lengths[maxCallArguments];
    size_t offsets[maxCallArguments];
    for (size_t i = 0; i < arguments.size(); i++) {
        offsets[i] = packed.size();
        lengths[i] = arguments[i].size();
        packed += arguments[i];
    }
    const char* pointers[maxCallArguments];
    for (size_t i = 0; i < arguments.size(); i++) pointers[i] = packed.data() + offsets[i];
    auto found = captured_.find(name);
    int32_t handle = found == captured_.end() ? 0 : found->second;
    qjsbox_value out;
    int32_t code = qjsbox_call(box_, handle, name.c_str(), static_cast<int32_t>(arguments.size()), pointers, lengths,
                               &out);
    return converted(code, out, &name);
}

void BoxedQuickJS::executePendingJobs(const std::function<void(const QuickJSError&)>& onError) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    for (int i = 0; i < maxJobsPerCall; i++) {
        qjsbox_value out{};
        // 0 means that no job was left, and -1 that the job threw. A throwing job is reported and
        // the loop goes on with the next; with 250 jobs waiting that add no others, three calls
        // run 100, 100 and 50.
        int32_t ran = qjsbox_run_job(box_, &out);
        if (ran == 0) break;
        if (ran == -1 && onError)
            onError(thrownError(out));
    }
}

}  // namespace bw
