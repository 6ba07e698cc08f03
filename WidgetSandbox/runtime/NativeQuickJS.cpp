/*
 * Runs JavaScript in the process on one QuickJS runtime with one context, and turns engine values,
 * errors and references into C++ ones. Each entry that runs or compiles script keeps the engine
 * alive, opens a `Running` scope on the deadline watch, enters the runtime, and takes a pending
 * engine exception as a `QuickJSError` or clears it. In the other direction, script calls a
 * registered global, whose trampoline finds the C++ callback by the index stored as the function's
 * magic. The deadlines, the interrupt request and the captured functions are state shared by these
 * calls. `create` must finish before anything else is used, and the destructor undoes its steps in
 * a fixed order.
 */
#include "WidgetSandbox/runtime/NativeQuickJS.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "WidgetSandbox/runtime/EngineText.h"
#include "WidgetSandbox/runtime/box/qjs_helpers.h"
#include "WidgetSandbox/runtime/box/qjs_runtime.h"
#include "platform/Clock.h"
#include "platform/Text.h"

namespace bw {

// Defined here because the header only forward-declares the engine's types and so cannot name
// `JSValue`.
struct NativeQuickJS::Captured {
    std::map<std::string, JSValue> values;  // one reference each
};

namespace {

// Used as an index into the two tables in `define`, so the values must match the order there:
// `opsKind` is 2 and picks the third trampoline and the third length.
enum FunctionKind { stringKind = 0, wordsKind = 1, opsKind = 2 };
constexpr int typedArrayInt32 = 5;
constexpr int typedArrayFloat64 = 11;
// Jobs may queue further jobs, so a loop until the queue is empty might never end. With 250 jobs
// queued and no new ones, three calls run 100, 100 and 50.
constexpr int maxPendingJobsPerCall = 100;

// Leaves no exception pending in `ctx`. The description is a malloc'ed C string or null, so it is
// copied into `text` before it is freed; freeing null does nothing. The out-of-memory flag alone
// decides the kind of error.
QuickJSError takeException(JSContext* ctx) {
    bool outOfMemory = false;
    char* description = qjs_take_exception_description(ctx, &outOfMemory);
    std::string text = description ? repairedUTF8(description) : "unknown error";
    std::free(description);
    return outOfMemory ? QuickJSError::outOfMemory(std::move(text)) : QuickJSError::exception(std::move(text));
}

// Consumes `value`: the caller must not free or use it afterwards. Strings and numbers are carried
// over; any other value gives an empty result unless `describe` is set, and undefined gives one
// even then.
Expected<JSResult, QuickJSError> converted(JSContext* ctx, JSValue value, bool describe) {
    if (qjs_is_exception(value)) return unexpected(takeException(ctx));
    JSResult result;
    if (qjs_is_string(value)) {
        size_t length = 0;
        if (const char* text = JS_ToCStringLen2(ctx, &length, value, false)) {
            result = JSResult::fromString(repairedUTF8({text, length}));
            JS_FreeCString(ctx, text);
        } else {
            // The string could not be converted. The result stays empty and the call still counts
            // as a success, so the exception must not stay pending.
            qjs_clear_exception(ctx);
        }
    } else if (qjs_is_number(value)) {
        result = JSResult::fromNumber(qjs_to_float64(ctx, value));
    } else if (describe && !qjs_is_undefined(value)) {
        if (char* text = qjs_describe_value(ctx, value)) {
            result = JSResult::shown(repairedUTF8(text));
            std::free(text);
        }
    }
    qjs_free_value(ctx, value);
    return result;
}

// Borrows `value` without freeing it, as the arguments of a call belong to the engine. Only
// strings and numbers have a text; anything else, objects included, becomes an empty string, so no
// script code such as a `toString` method runs here.
std::string argumentText(JSContext* ctx, JSValue value) {
    if (qjs_is_string(value)) {
        const char* text = qjs_to_cstring(ctx, value);
        if (!text) {
            qjs_clear_exception(ctx);
            return {};
        }
        std::string repaired = repairedUTF8(text);
        qjs_free_cstring(ctx, text);
        return repaired;
    }
    if (qjs_is_number(value)) return hostArgumentText(qjs_to_float64(ctx, value));
    return {};
}

// A failure here is the engine's own out-of-memory error, which the script then sees.
JSValue engineValue(JSContext* ctx, const HostReturn& answer) {
    struct Visitor {
        JSContext* ctx;
        JSValue operator()(const HostReturn::Undefined&) const { return qjs_undefined(); }
        JSValue operator()(const HostReturn::Null&) const { return qjs_null(); }
        JSValue operator()(const std::string& text) const { return qjs_new_string(ctx, text.c_str()); }
        JSValue operator()(double number) const { return qjs_new_float64(ctx, number); }
        JSValue operator()(const std::vector<uint8_t>& bytes) const {
            // An empty vector may have a null `data()`, so a zero-length copy is given the address
            // of a real byte instead.
            static const uint8_t none = 0;
            return qjs_new_array_buffer_copy(ctx, bytes.empty() ? &none : bytes.data(), bytes.size());
        }
    };
    return std::visit(Visitor{ctx}, answer.value);
}

template <typename F>
const F* registeredCallback(const std::deque<F>& callbacks, int magic) {
    // The sign is tested before the cast, since a negative magic would turn into a huge index. An
    // empty `std::function` counts as not registered, because calling it would throw.
    if (magic < 0 || static_cast<size_t>(magic) >= callbacks.size() || !callbacks[magic]) return nullptr;
    return &callbacks[magic];
}

}  // namespace

// Called by the engine; none of them lets a C++ exception or a stale engine exception escape into
// the script: a refused or failed call answers undefined.
struct NativeQuickJS::Trampolines {
    static NativeQuickJS* engineOf(JSContext* ctx) {
        return ctx ? static_cast<NativeQuickJS*>(JS_GetContextOpaque(ctx)) : nullptr;
    }

    // Called on the thread that runs the script, which is why `threadCPUTime` measures the right
    // thread. Returning 1 makes the engine abort the script, and returning 0 lets it go on. With a
    // deadline of 12.0 and an uptime of 12.5 it sets `interrupted_` and returns 1; nothing here
    // resets that flag.
    static int interrupt(qjs_interrupt_subject*, void* opaque) {
        auto* self = static_cast<NativeQuickJS*>(opaque);
        if (!self) return 0;
        // Cleared before the clocks are read: a request raised during the checks then stays set,
        // where clearing afterwards would wipe it out.
        self->watch_->clearRequest();
        bool passed = bw::systemUptime() > self->deadline_;
        // A NaN deadline counts as set but never passes.
        if (!passed && self->cpuDeadline_ != std::numeric_limits<double>::infinity())
            passed = bw::threadCPUTime() > self->cpuDeadline_;
        if (!passed) return 0;
        self->interrupted_ = true;
        return 1;
    }

    // The arguments are copied into C++ strings first, so the host function holds nothing that the
    // engine owns. An unknown magic or a throwing function leaves the answer undefined.
    static JSValue string(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
        NativeQuickJS* self = engineOf(ctx);
        if (!self) return qjs_undefined();
        HostReturn answer;
        try {
            std::vector<std::string> texts;
            texts.reserve(static_cast<size_t>(argc));
            for (int i = 0; i < argc; ++i) texts.push_back(argumentText(ctx, argv[i]));
            if (const HostFunction* fn = registeredCallback(self->functions_, magic)) answer = (*fn)(texts);
        } catch (...) {
            answer = HostReturn::undefined();
        }
        // Must come before the answer is built: an out-of-memory error from `engineValue` has to
        // stay pending to reach the script.
        qjs_clear_exception(ctx);
        return engineValue(ctx, answer);
    }

    // Expects a number, a Float64Array and a string, and ignores a call of any other shape. The
    // argument types are checked first so that the later conversions run no script code, which
    // could detach the buffer while `data` points into it.
    static JSValue words(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
        NativeQuickJS* self = engineOf(ctx);
        if (!self || argc < 3 || !qjs_is_number(argv[0]) || !qjs_is_string(argv[2])) return qjs_undefined();
        uint8_t* data = nullptr;
        size_t byteLength = 0;
        // A detached buffer leaves a TypeError pending: dropped, or it would surface later as a
        // stranger's error.
        if (qjs_typed_array_bytes(ctx, argv[1], &data, &byteLength) != typedArrayFloat64 || !data ||
            byteLength % 8 != 0) {
            qjs_clear_exception(ctx);
            return qjs_undefined();
        }
        size_t textLength = 0;
        const char* text = JS_ToCStringLen2(ctx, &textLength, argv[2], false);
        if (!text) {
            qjs_clear_exception(ctx);
            return qjs_undefined();
        }
        try {
            const std::string decoded = repairedUTF8({text, textLength});
            const double number = qjs_to_float64(ctx, argv[0]);
            // The span views the script's own buffer without a copy, so it holds only during the
            // call. 24 bytes give 3 doubles.
            if (const WordsFunction* fn = registeredCallback(self->wordFunctions_, magic))
                (*fn)(number, {reinterpret_cast<const double*>(data), byteLength / 8}, decoded);
        } catch (...) {
        }
        JS_FreeCString(ctx, text);
        qjs_clear_exception(ctx);
        return qjs_undefined();
    }

    // Like `words`, but takes an Int32Array and a string, and hands over the text as the engine's
    // raw bytes, without repair. Both spans end with the call, since the text is freed right after
    // it; 12 bytes of array give 3 integers.
    static JSValue ops(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic) {
        NativeQuickJS* self = engineOf(ctx);
        if (!self || argc < 2 || !qjs_is_string(argv[1])) return qjs_undefined();
        uint8_t* data = nullptr;
        size_t byteLength = 0;
        if (qjs_typed_array_bytes(ctx, argv[0], &data, &byteLength) != typedArrayInt32 || !data ||
            byteLength % 4 != 0) {
            qjs_clear_exception(ctx);
            return qjs_undefined();
        }
        size_t textLength = 0;
        const char* text = JS_ToCStringLen2(ctx, &textLength, argv[1], false);
        if (!text) {
            qjs_clear_exception(ctx);
            return qjs_undefined();
        }
        try {
            if (const OpsFunction* fn = registeredCallback(self->opsFunctions_, magic))
                (*fn)({reinterpret_cast<const int32_t*>(data), byteLength / 4},
                      {reinterpret_cast<const uint8_t*>(text), textLength});
        } catch (...) {
        }
        JS_FreeCString(ctx, text);
        qjs_clear_exception(ctx);
        return qjs_undefined();
    }
};

Expected<std::shared_ptr<NativeQuickJS>, QuickJSError> NativeQuickJS::create(int64_t memoryLimit,
                                                                            int64_t maxStack) {
    std::shared_ptr<NativeQuickJS> self(new NativeQuickJS());
    // Made before the context because the destructor goes through it whenever a context exists,
    // also when a later step here fails and `self` is dropped half built.
    self->captured_ = std::make_unique<Captured>();
    self->runtime_ = qjs_new_runtime_with_heap(&self->heap_);
    if (!self->runtime_) return unexpected(QuickJSError::engineFault("the engine runtime could not be created"));
    // The runtime is given the address of a member, which stays put because the engine lives on
    // the heap and cannot be copied.
    self->watch_ = std::make_unique<DeadlineTimer::Watch>(&self->interruptRequest_);
    JS_SetInterruptRequest(self->runtime_, &self->interruptRequest_);
    // A negative size becomes 0; cast directly, it would wrap to a huge unsigned one.
    JS_SetMaxStackSize(self->runtime_, static_cast<size_t>(std::max<int64_t>(maxStack, 0)));
    self->context_ = JS_NewContext(self->runtime_);
    if (!self->context_) return unexpected(QuickJSError::engineFault("the engine context could not be created"));
    // The engine's WebAssembly build has no Atomics; a script sees the same globals on either backend.
    JSValue global = JS_GetGlobalObject(self->context_);
    JSAtom atomics = JS_NewAtom(self->context_, "Atomics");
    // Only a result of 1 means that the property is gone; 0 is a refusal and -1 an exception. The
    // atom and the global are released before the result is tested, so both outcomes free them.
    const bool removed = atomics != JS_ATOM_NULL && JS_DeleteProperty(self->context_, global, atomics, 0) == 1;
    JS_FreeAtom(self->context_, atomics);
    qjs_free_value(self->context_, global);
    if (!removed) return unexpected(QuickJSError::engineFault("the engine context could not be created"));
    // Only now: the context's own creation is not subject to the limit.
    JS_SetMemoryLimit(self->runtime_, static_cast<size_t>(std::max<int64_t>(memoryLimit, 0)));
    // The engine keeps plain pointers to `self`, which own nothing. They last long enough because
    // the destructor frees the context and the runtime.
    JS_SetContextOpaque(self->context_, self.get());
    JS_SetInterruptHandler(self->runtime_, &Trampolines::interrupt, self.get());
    return self;
}

// Captured values need a live context to be freed, and the context needs its runtime, hence the
// order. The null checks cover an engine that `create` gave up on part of the way.
NativeQuickJS::~NativeQuickJS() {
    watch_.reset();
    if (context_) {
        for (auto& [name, value] : captured_->values) qjs_free_value(context_, value);
        JS_FreeContext(context_);
    }
    if (runtime_) JS_FreeRuntime(runtime_);
}

// The watch takes both deadlines at once, so the unchanged CPU deadline is passed along again.
void NativeQuickJS::setDeadline(double seconds) {
    deadline_ = seconds;
    if (watch_) watch_->setDeadlines(deadline_, cpuDeadline_);
}

void NativeQuickJS::setCpuDeadline(double seconds) {
    cpuDeadline_ = seconds;
    if (watch_) watch_->setDeadlines(deadline_, cpuDeadline_);
}

bool NativeQuickJS::takeOutOfMemory() { return JS_TakeOutOfMemory(runtime_); }

int64_t NativeQuickJS::memoryUsed() { return qjs_memory_used(runtime_); }

std::map<std::string, int64_t> NativeQuickJS::memoryUsage() {
    JSMemoryUsage u;
    JS_ComputeMemoryUsage(runtime_, &u);
    return {
        {"malloc", u.malloc_size},
        {"used", u.memory_used_size},
        {"atoms", u.atom_size},
        {"strings", u.str_size},
        {"objects", u.obj_size},
        {"properties", u.prop_size},
        {"shapes", u.shape_size},
        {"functions", u.js_func_size},
        {"bytecode", u.js_func_code_size},
        {"pc2line", u.js_func_pc2line_size},
        {"binary", u.binary_object_size},
    };
}

bool NativeQuickJS::hasPendingJob() { return qjs_is_job_pending(runtime_); }

void NativeQuickJS::setMemoryLimit(int64_t bytes) {
    JS_SetMemoryLimit(runtime_, static_cast<size_t>(std::max<int64_t>(bytes, 0)));
}

void NativeQuickJS::collectGarbage() {
    JS_RunGC(runtime_);
    // What the collection emptied goes back to the system now, not at the next burst of frees.
    qjs_heap_trim(heap_);
}

// The magic is an index within the deque of that kind, so the first words function and the first
// ops function both have 0. If the global cannot be made, the error is dropped and the callback
// keeps its place, so later indexes still match.
void NativeQuickJS::define(const std::string& name, int kind, size_t magic) {
    static JSCFunctionMagic* const trampolines[] = {&Trampolines::string, &Trampolines::words,
                                                    &Trampolines::ops};
    static const int lengths[] = {2, 3, 2};
    JSValue fn = qjs_new_cfunction_magic(context_, trampolines[kind], name.c_str(), lengths[kind],
                                         static_cast<int>(magic));
    if (qjs_is_exception(fn) || qjs_set_global_prop(context_, name.c_str(), fn) < 0)
        qjs_clear_exception(context_);
}

void NativeQuickJS::registerFunction(const std::string& name, HostFunction function) {
    functions_.push_back(std::move(function));
    define(name, stringKind, functions_.size() - 1);
}

void NativeQuickJS::registerWordsFunction(const std::string& name, WordsFunction function) {
    wordFunctions_.push_back(std::move(function));
    define(name, wordsKind, wordFunctions_.size() - 1);
}

void NativeQuickJS::registerOpsFunction(const std::string& name, OpsFunction function) {
    opsFunctions_.push_back(std::move(function));
    define(name, opsKind, opsFunctions_.size() - 1);
}

Expected<JSResult, QuickJSError> NativeQuickJS::evaluate(const std::string& source, const std::string& filename,
                                                         bool asModule) {
    // Script may release the engine's last owner from a host function; the runtime must outlive the run.
    auto hold = shared_from_this();
    // Declared after `hold` and therefore destroyed before it: `running` refers to the watch,
    // which must still exist when the scope ends.
    DeadlineTimer::Running running(*watch_);
    qjs_enter(runtime_);
    // std::string keeps the NUL after the last byte that the engine's parser relies on.
    return converted(context_,
                     qjs_eval(context_, source.c_str(), source.size(), filename.c_str(),
                              asModule ? JS_EVAL_TYPE_MODULE : JS_EVAL_TYPE_GLOBAL),
                     describesValues_);
}

Expected<JSResult, QuickJSError> NativeQuickJS::evaluateBytecode(std::span<const uint8_t> container,
                                                                 const std::string& source) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    qjs_enter(runtime_);
    return converted(context_,
                     qjs_eval_bytecode(context_, container.data(), container.size(), source.c_str(), source.size()),
                     describesValues_);
}

Expected<std::vector<uint8_t>, QuickJSError> NativeQuickJS::compileBytecode(const std::string& source,
                                                                            const std::string& filename) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    qjs_enter(runtime_);
    size_t length = 0;
    uint8_t* container =
        qjs_compile_bytecode(context_, source.c_str(), source.size(), filename.c_str(), &length);
    if (!container) return unexpected(takeException(context_));
    // Copied out because the container belongs to the engine's allocator and has to be returned
    // through the context.
    std::vector<uint8_t> bytes(container, container + length);
    qjs_free_bytecode(context_, container);
    return bytes;
}

// Keeps the function that the global names now, so a script that later reassigns the global does
// not change what `call` runs. If the global is missing or not a function, the answer is false and
// an earlier capture under that name stays in force.
bool NativeQuickJS::captureGlobalFunction(const std::string& name) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    qjs_enter(runtime_);
    JSValue value = qjs_get_global_prop(context_, name.c_str());
    if (qjs_is_exception(value)) {
        qjs_clear_exception(context_);
        return false;
    }
    if (!qjs_is_function(context_, value)) {
        qjs_free_value(context_, value);
        return false;
    }
    // The map takes over the reference from the lookup. When the name is already present,
    // `try_emplace` changes nothing, so the old reference is released before the new one replaces
    // it.
    auto [it, inserted] = captured_->values.try_emplace(name, value);
    if (!inserted) {
        qjs_free_value(context_, it->second);
        it->second = value;
    }
    return true;
}

// A captured function wins over the current global of the same name. Every path out of here
// releases `fn` and the argument strings made so far.
Expected<JSResult, QuickJSError> NativeQuickJS::call(const std::string& name,
                                                     const std::vector<std::string>& arguments) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    qjs_enter(runtime_);
    JSValue fn;
    if (auto it = captured_->values.find(name); it != captured_->values.end()) {
        // Held for the call: a host function may capture anew under this name meanwhile.
        fn = qjs_dup_value(context_, it->second);
    } else {
        fn = qjs_get_global_prop(context_, name.c_str());
        // `fn` is then the exception marker, which is not a function, so a failed lookup is
        // reported below as `notAFunction`.
        if (qjs_is_exception(fn)) qjs_clear_exception(context_);
    }
    if (!qjs_is_function(context_, fn)) {
        qjs_free_value(context_, fn);
        return unexpected(QuickJSError::notAFunction(name));
    }
    std::vector<JSValue> values;
    values.reserve(arguments.size());
    for (const std::string& argument : arguments) {
        JSValue value = qjs_new_string_len(context_, argument.data(), argument.size());
        if (qjs_is_exception(value)) {
            for (JSValue v : values) qjs_free_value(context_, v);
            qjs_free_value(context_, fn);
            return unexpected(takeException(context_));
        }
        values.push_back(value);
    }
    // The call only borrows the function and its arguments, so they are released afterwards
    // whether or not it threw. The result is owned here and passes to `converted`.
    JSValue result = qjs_call(context_, fn, static_cast<int>(values.size()), values.data());
    for (JSValue v : values) qjs_free_value(context_, v);
    qjs_free_value(context_, fn);
    return converted(context_, result, describesValues_);
}

void NativeQuickJS::executePendingJobs(const std::function<void(const QuickJSError&)>& onError) {
    auto hold = shared_from_this();
    DeadlineTimer::Running running(*watch_);
    for (int i = 0; i < maxPendingJobsPerCall; ++i) {
        // Each job is a run of its own, as in the box: one job's out-of-memory is not the next one's.
        qjs_enter(runtime_);
        JSContext* jobContext = nullptr;
        const int ran = qjs_execute_pending_job(runtime_, &jobContext);
        if (ran == 0) break;
        // A failed job does not stop the loop, and it counts towards the limit. Its exception is
        // taken even without an `onError`, or it would still be pending when the next job starts.
        if (ran < 0) {
            const QuickJSError error = takeException(jobContext ? jobContext : context_);
            if (onError) onError(error);
        }
    }
}

}  // namespace bw
