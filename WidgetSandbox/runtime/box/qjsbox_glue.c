// The module's outward face: built for wasm32 together with QuickJS-ng, the helper layer and the heap
// allocator, then translated to C. Every pointer here is an offset into the module's own memory.
#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "quickjs.h"
#include "WidgetSandbox/runtime/box/qjs_helpers.h"
#include "WidgetSandbox/runtime/box/qjs_runtime.h"
#include "WidgetSandbox/runtime/box/qjsbox_math.h"

// Runs the script engine behind a flat set of exports, with one runtime and one context in static
// variables that box_init creates before the engine can be used. An export that does script work
// starts with entry, which drops the previous result, and leaves its own in the result variables
// for the host to read through the box_result exports. That text lives in the module's memory
// until the next entry, so the host has to use or copy it first. In the other direction,
// box_register binds a global function to a trampoline, which flattens its arguments and calls a
// host import.
#define BOX_IMPORT(module, name) __attribute__((import_module(module), import_name(name)))
#define BOX_EXPORT(name) __attribute__((export_name(name)))

// The host faults on a count above its own limit of 8, so kMaxArgs must not grow on this side
// alone.
enum { kMaxArgs = 8, kSlots = 16 };

// Argument entry handed to host.call: 24 bytes.
typedef struct {
    int32_t kind;  // 0 other, 1 string, 2 number
    uint32_t length;
    // An offset into the module's memory that holds only while host_call runs: the trampoline
    // frees the string right after.
    uint32_t text;
    // Padding that puts number at offset 16, where the host reads it.
    uint32_t zero;
    double number;
} BoxArg;
_Static_assert(sizeof(BoxArg) == 24, "host.call reads 24-byte entries");

// Answer slot filled by host.call: 16 bytes. placed: the string or bytes are already in the call's buffer.
typedef struct {
    // The bits of a double when the answer is a number; the other kinds don't read it.
    uint64_t bits;
    uint32_t length;
    uint32_t placed;
} BoxAnswer;
_Static_assert(sizeof(BoxAnswer) == 16, "host.call writes a 16-byte slot");

// The returned kind is 1 for null, 2 for a string, 3 for a number and 4 for bytes; any other value
// becomes undefined in the script.
BOX_IMPORT("host", "call")
int32_t host_call(int32_t magic, int32_t count, BoxArg* entries, BoxAnswer* slot, void* buffer, uint32_t room);
// Fetches an answer that was not placed. The length must equal the one in the slot, and an answer
// can be taken once; otherwise the host faults.
BOX_IMPORT("host", "take") void host_take(void* buffer, uint32_t length);
BOX_IMPORT("host", "words")
void host_words(int32_t magic, double number, const void* data, uint32_t length, const char* text, uint32_t textLength);
BOX_IMPORT("host", "ops")
void host_ops(int32_t magic, const void* data, uint32_t length, const char* text, uint32_t textLength);
BOX_IMPORT("host", "interrupt") int32_t host_interrupt(void);
BOX_IMPORT("host", "tz_offset") int32_t host_tz_offset(int64_t seconds);
BOX_IMPORT("host", "math") double host_math(int32_t op, double a, double b);
BOX_IMPORT("env", "emscripten_notify_memory_growth") void notify_memory_growth(int32_t index);

static JSRuntime* runtime;
// Set by the host's deadline timer from another thread, read by every poll of the engine.
static int interruptRequest;
static JSContext* context;
// 0 is no value, 1 text or compiled bytes, 2 a number, 3 a description, 4 an out-of-memory error.
// An ordinary exception is also kind 1, so only the export's return code tells it from a string
// result.
static uint32_t resultKind;
// Borrowed: it points at one of the held blocks below or at a literal, and is not freed itself.
static const char* resultText;
static uint32_t resultLength;
static double resultNumber;
// Each held pointer has its own way to be freed: JS_FreeCString here, free for the exception and
// the description, qjs_free_bytecode for the container.
static const char* heldString;
static char* heldException;
static char* heldDescription;
static int describesValues;
static uint8_t* heldContainer;
// A handle is the slot's index plus one, which leaves 0 to mean no function. The function field
// counts only while used is set, and then owns a reference.
static struct {
    uint8_t used;
    JSValue function;
} captures[kSlots];

// Ends the life of the last result. The held pointers are cleared after being freed, so an export
// that produces nothing does not make the next entry free them twice.
static void entry(void) {
    if (heldString) JS_FreeCString(context, heldString);
    if (heldException) free(heldException);
    if (heldDescription) free(heldDescription);
    if (heldContainer) qjs_free_bytecode(context, heldContainer);
    heldString = NULL;
    heldException = NULL;
    heldDescription = NULL;
    heldContainer = NULL;
    resultNumber = 0;
    resultKind = 0;
    resultText = NULL;
    resultLength = 0;
    qjs_enter(runtime);
}

// Moves the pending exception of ctx into the result. The fallback text is a literal, so
// heldException stays NULL and entry has nothing to free.
static void takeException(JSContext* ctx) {
    bool outOfMemory = false;
    heldException = qjs_take_exception_description(ctx, &outOfMemory);
    resultText = heldException ? heldException : "unknown error";
    resultLength = (uint32_t)strlen(resultText);
    resultKind = outOfMemory ? 4 : 1;
}

// Consumes v and returns 1 for an exception, 0 otherwise. Undefined, and a string whose text
// cannot be made, leave kind 0. An object or boolean also leaves kind 0 unless describing is on.
static int take_value(JSValue v) {
    if (JS_IsException(v)) {
        takeException(context);
        return 1;
    }
    if (JS_IsString(v)) {
        size_t length = 0;
        // The length comes from the engine, not strlen, because a script string may contain NUL
        // characters.
        const char* text = JS_ToCStringLen(context, &length, v);
        if (text) {
            heldString = text;
            resultText = text;
            resultLength = (uint32_t)length;
            resultKind = 1;
        }
    } else if (JS_IsNumber(v)) {
        double d;
        if (JS_ToFloat64(context, &d, v) < 0) d = NAN;
        resultNumber = d;
        resultKind = 2;
    } else if (describesValues && !JS_IsUndefined(v)) {
        heldDescription = qjs_describe_value(context, v);
        if (heldDescription) {
            resultText = heldDescription;
            resultLength = (uint32_t)strlen(heldDescription);
            resultKind = 3;
        }
    }
    JS_FreeValue(context, v);
    return 0;
}

static int on_interrupt(qjs_interrupt_subject* subject, void* opaque) {
    (void)subject;
    (void)opaque;
    return host_interrupt();
}

// Turns up to eight arguments into entries, asks the host, and builds the script value from the
// answer. A call with ("ab", 3, true) sends kinds 1, 2 and 0, the first with length 2.
static JSValue strings_trampoline(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic) {
    (void)this_val;
    // Extra arguments are dropped: a script that passes ten has its first eight delivered.
    int n = argc < kMaxArgs ? argc : kMaxArgs;
    BoxArg entries[kMaxArgs];
    const char* texts[kMaxArgs];
    for (int i = 0; i < n; i++) {
        // Clearing first means an argument that is neither string nor number, or whose text cannot
        // be made, goes out as kind 0.
        memset(&entries[i], 0, sizeof entries[i]);
        texts[i] = NULL;
        if (JS_IsString(argv[i])) {
            size_t length = 0;
            texts[i] = JS_ToCStringLen(ctx, &length, argv[i]);
            if (texts[i]) {
                entries[i].kind = 1;
                entries[i].length = (uint32_t)length;
                entries[i].text = (uint32_t)(uintptr_t)texts[i];
            }
        } else if (JS_IsNumber(argv[i])) {
            double d;
            if (JS_ToFloat64(ctx, &d, argv[i]) < 0) d = NAN;
            entries[i].kind = 2;
            entries[i].number = d;
        }
    }
    // Most answers are short: the host writes them straight into this buffer on the stack.
    char small[256];
    BoxAnswer slot;
    memset(&slot, 0, sizeof slot);
    int32_t kind = host_call(magic, n, entries, &slot, small, sizeof small);
    for (int i = 0; i < n; i++)
        if (texts[i]) JS_FreeCString(ctx, texts[i]);

    switch (kind) {
    case 1:
        return JS_NULL;
    case 3: {
        double d;
        // The slot carries the double as raw bits. Any NaN is then replaced by the standard one,
        // so the host's own NaN bits don't get into an engine value.
        memcpy(&d, &slot.bits, sizeof d);
        return JS_NewFloat64(ctx, isnan(d) ? NAN : d);
    }
    case 2:
    case 4: {
        uint32_t length = slot.length;
        char* buffer = small;
        // A 300-byte answer does not fit the 256-byte buffer, so the host keeps it and it is
        // fetched into a block of the right size. This has to come before the next host_call,
        // which resets the host's answer.
        if (!slot.placed) {
            buffer = malloc(length ? length : 1);
            if (!buffer) return JS_ThrowOutOfMemory(ctx);
            host_take(buffer, length);
        }
        // Both constructors copy the bytes, so the buffer can go right afterwards.
        JSValue v = kind == 2 ? JS_NewStringLen(ctx, buffer, length)
                              : JS_NewArrayBufferCopy(ctx, (const uint8_t*)buffer, length);
        if (buffer != small) free(buffer);
        return v;
    }
    default:
        return JS_UNDEFINED;
    }
}

// A detached or out-of-range view leaves an exception behind; it must not surface later as a stray error.
static int typedArrayBytes(JSContext* ctx, JSValueConst v, uint8_t** data, size_t* length) {
    // The pointer in data leads into the array's own storage and is not a copy, so the callers use
    // it before any script can run again.
    int type = qjs_typed_array_bytes(ctx, v, data, length);
    if (type < 0) qjs_clear_exception(ctx);
    return type;
}

// Expects a number, a typed array and a string. Anything else returns undefined without reaching
// the host, so the script sees no difference between a refused and a delivered call.
static JSValue words_trampoline(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic) {
    (void)this_val;
    if (argc < 3 || !JS_IsNumber(argv[0]) || !JS_IsString(argv[2])) return JS_UNDEFINED;
    uint8_t* data = NULL;
    size_t length = 0;
    // The array's bytes must form whole 8-byte elements: 24 bytes pass as three, 20 are refused.
    if (typedArrayBytes(ctx, argv[1], &data, &length) != 11 || !data || length % 8 != 0) return JS_UNDEFINED;
    size_t textLength = 0;
    const char* text = JS_ToCStringLen(ctx, &textLength, argv[2]);
    if (!text) return JS_UNDEFINED;
    double number;
    if (JS_ToFloat64(ctx, &number, argv[0]) < 0) number = NAN;
    host_words(magic, number, data, (uint32_t)length, text, (uint32_t)textLength);
    JS_FreeCString(ctx, text);
    return JS_UNDEFINED;
}

// The same scheme as words_trampoline without the number: a typed array of 4-byte elements, then a
// string.
static JSValue ops_trampoline(JSContext* ctx, JSValueConst this_val, int argc, JSValueConst* argv, int magic) {
    (void)this_val;
    if (argc < 2 || !JS_IsString(argv[1])) return JS_UNDEFINED;
    uint8_t* data = NULL;
    size_t length = 0;
    if (typedArrayBytes(ctx, argv[0], &data, &length) != 5 || !data || length % 4 != 0) return JS_UNDEFINED;
    size_t textLength = 0;
    const char* text = JS_ToCStringLen(ctx, &textLength, argv[1]);
    if (!text) return JS_UNDEFINED;
    host_ops(magic, data, (uint32_t)length, text, (uint32_t)textLength);
    JS_FreeCString(ctx, text);
    return JS_UNDEFINED;
}

// The engine's date code reads only the offset; the host answers it for each instant (DST included).
struct tm* qjsbox_localtime_r(const time_t* time, struct tm* out) {
    memset(out, 0, sizeof *out);
    // Only the offset is filled in; the other fields stay zero and don't describe the local time.
    out->tm_gmtoff = host_tz_offset((int64_t)*time);
    return out;
}

// These replace the wasm libc's versions, which differ from the host's in the last bit for some inputs.
#define HOST_MATH1(name, op) \
    double name(double x) { return host_math(op, x, 0); }
#define HOST_MATH2(name, op) \
    double name(double x, double y) { return host_math(op, x, y); }
// The operation numbers come from the header that the host's switch also uses, so a new function
// needs an entry there and a case on the host side.
HOST_MATH1(sin, QJSBOX_MATH_SIN)
HOST_MATH1(cos, QJSBOX_MATH_COS)
HOST_MATH1(tan, QJSBOX_MATH_TAN)
HOST_MATH1(asin, QJSBOX_MATH_ASIN)
HOST_MATH1(acos, QJSBOX_MATH_ACOS)
HOST_MATH1(atan, QJSBOX_MATH_ATAN)
HOST_MATH1(sinh, QJSBOX_MATH_SINH)
HOST_MATH1(cosh, QJSBOX_MATH_COSH)
HOST_MATH1(tanh, QJSBOX_MATH_TANH)
HOST_MATH1(asinh, QJSBOX_MATH_ASINH)
HOST_MATH1(acosh, QJSBOX_MATH_ACOSH)
HOST_MATH1(atanh, QJSBOX_MATH_ATANH)
HOST_MATH1(exp, QJSBOX_MATH_EXP)
HOST_MATH1(expm1, QJSBOX_MATH_EXPM1)
HOST_MATH1(log, QJSBOX_MATH_LOG)
HOST_MATH1(log1p, QJSBOX_MATH_LOG1P)
HOST_MATH1(log2, QJSBOX_MATH_LOG2)
HOST_MATH1(log10, QJSBOX_MATH_LOG10)
HOST_MATH1(cbrt, QJSBOX_MATH_CBRT)
HOST_MATH2(atan2, QJSBOX_MATH_ATAN2)
HOST_MATH2(pow, QJSBOX_MATH_POW)
HOST_MATH2(hypot, QJSBOX_MATH_HYPOT)

// Replaces the libc's sbrk so that every grow is announced through the env import.
void* sbrk(intptr_t increment) {
    const uintptr_t page = 65536;
    // A zero increment asks for the current end: with 32 pages that is 2097152.
    if (increment == 0) return (void*)(__builtin_wasm_memory_size(0) * page);
    // Memory grows in whole 64 KiB pages and cannot shrink, so other increments stop the module.
    if (increment < 0 || (uintptr_t)increment % page != 0) abort();
    // An increment of 131072 asks for 2 pages. The result is the old size in pages, which times
    // the page size is the start of the new space.
    uintptr_t old = __builtin_wasm_memory_grow(0, (uintptr_t)increment / page);
    if (old == SIZE_MAX) {
        errno = ENOMEM;
        return (void*)-1;
    }
    // Announced after the grow, because the host reads the new size from the memory itself.
    notify_memory_growth(0);
    return (void*)(old * page);
}

// The libc asks whether standard output is a terminal; answering here keeps fd_fdstat_get out of the imports.
int __isatty(int fd) {
    (void)fd;
    return 0;
}
int isatty(int fd) {
    (void)fd;
    return 0;
}

// Returns -1 when already started, -2 without a runtime and -3 without a context. The host
// discards the instance on any nonzero code.
BOX_EXPORT("box_init") int32_t box_init(uint32_t stack) {
    if (runtime) return -1;
    runtime = qjs_new_runtime();
    if (!runtime) return -2;
    JS_SetMaxStackSize(runtime, stack);
    context = JS_NewContext(runtime);
    if (!context) return -3;
    JS_SetInterruptHandler(runtime, on_interrupt, NULL);
    JS_SetInterruptRequest(runtime, &interruptRequest);
    return 0;
}

BOX_EXPORT("box_interrupt_request") int* box_interrupt_request(void) {
    return &interruptRequest;
}

BOX_EXPORT("box_set_memory_limit") void box_set_memory_limit(uint32_t limit) {
    JS_SetMemoryLimit(runtime, limit);
}

BOX_EXPORT("box_set_describe") void box_set_describe(int32_t on) {
    describesValues = on != 0;
}

// A request for zero bytes still gets a block, so the host can read 0 as failure.
BOX_EXPORT("box_alloc") void* box_alloc(uint32_t size) {
    return malloc(size ? size : 1);
}

BOX_EXPORT("box_free") void box_free(void* pointer) {
    free(pointer);
}

BOX_EXPORT("box_register") int32_t box_register(const char* name, int32_t type, int32_t magic, int32_t length) {
    entry();
    // Type 1 takes words, 2 takes ops, and any other number gets the general trampoline. The magic
    // travels with each call and tells the host which function was meant.
    JSCFunctionMagic* trampoline = type == 1 ? words_trampoline : type == 2 ? ops_trampoline : strings_trampoline;
    JSAtom atom = JS_NewAtom(context, name);
    if (atom == JS_ATOM_NULL) return -1;
    JSValue function = JS_NewCFunction2(context, (JSCFunction*)(void*)trampoline, name, length,
                                        JS_CFUNC_generic_magic, magic);
    int ok = -1;
    if (!JS_IsException(function)) {
        JSValue global = JS_GetGlobalObject(context);
        // The define takes over the reference to function even when it fails, so there is no free
        // here.
        ok = JS_DefinePropertyValue(context, global, atom, function, JS_PROP_C_W_E | JS_PROP_THROW) < 0 ? -1 : 0;
        JS_FreeValue(context, global);
    }
    JS_FreeAtom(context, atom);
    return ok;
}

BOX_EXPORT("box_eval")
int32_t box_eval(const char* source, uint32_t length, const char* filename, int32_t module) {
    entry();
    int flags = module ? JS_EVAL_TYPE_MODULE : JS_EVAL_TYPE_GLOBAL;
    return take_value(qjs_eval(context, source, length, filename, flags));
}

BOX_EXPORT("box_eval_bytecode")
int32_t box_eval_bytecode(const uint8_t* container, uint32_t length, const char* source, uint32_t sourceLength) {
    entry();
    return take_value(qjs_eval_bytecode(context, container, length, source, sourceLength));
}

// The result is binary, so its end is given by the length alone. The container stays held until
// the next entry.
BOX_EXPORT("box_compile") int32_t box_compile(const char* source, uint32_t length, const char* filename) {
    entry();
    size_t total = 0;
    uint8_t* container = qjs_compile_bytecode(context, source, length, filename, &total);
    if (!container) {
        takeException(context);
        return 1;
    }
    heldContainer = container;
    resultText = (const char*)container;
    resultLength = (uint32_t)total;
    resultKind = 1;
    return 0;
}

// Returns a handle from 1 to 16, or 0 when the global is not a function or the slots are full. The
// slot keeps the reference that the property read returned.
BOX_EXPORT("box_capture") int32_t box_capture(const char* name) {
    entry();
    JSValue global = JS_GetGlobalObject(context);
    JSValue value = JS_GetPropertyStr(context, global, name);
    JS_FreeValue(context, global);
    if (!JS_IsFunction(context, value)) {
        JS_FreeValue(context, value);
        return 0;
    }
    for (int i = 0; i < kSlots; i++) {
        if (!captures[i].used) {
            captures[i].used = 1;
            captures[i].function = value;
            return i + 1;
        }
    }
    JS_FreeValue(context, value);
    return 0;
}

BOX_EXPORT("box_release") void box_release(int32_t handle) {
    entry();
    // An unknown or already released handle changes nothing.
    if (handle < 1 || handle > kSlots || !captures[handle - 1].used) return;
    captures[handle - 1].used = 0;
    JS_FreeValue(context, captures[handle - 1].function);
    captures[handle - 1].function = JS_UNDEFINED;
}

// A live handle wins over the name; without one the global is looked up afresh. Returns 2 when the
// count is out of range or nothing callable was found, else the code of take_value.
BOX_EXPORT("box_call")
int32_t box_call(int32_t handle, const char* name, int32_t count, const char* const* texts, const uint32_t* lengths) {
    entry();
    JSValue function;
    // A captured function stays owned by its slot; one found by name holds a reference that must
    // be dropped here.
    int owned = 0;
    if (handle >= 1 && handle <= kSlots && captures[handle - 1].used) {
        function = captures[handle - 1].function;
    } else {
        JSValue global = JS_GetGlobalObject(context);
        function = JS_GetPropertyStr(context, global, name);
        JS_FreeValue(context, global);
        owned = 1;
    }
    if (count < 0 || count > kMaxArgs || !JS_IsFunction(context, function)) {
        if (owned) JS_FreeValue(context, function);
        return 2;
    }
    JSValue args[kMaxArgs];
    int made = 0;
    for (; made < count; made++) {
        args[made] = JS_NewStringLen(context, texts[made], lengths[made]);
        if (JS_IsException(args[made])) break;
    }
    // If the second of three strings cannot be made, made is 1: the call is skipped, one argument
    // is freed, and take_value reports the exception left by the failure.
    JSValue result = made == count ? JS_Call(context, function, JS_UNDEFINED, count, args) : JS_EXCEPTION;
    for (int i = 0; i < made; i++) JS_FreeValue(context, args[i]);
    if (owned) JS_FreeValue(context, function);
    return take_value(result);
}

BOX_EXPORT("box_result_kind") uint32_t box_result_kind(void) {
    return resultKind;
}

BOX_EXPORT("box_result_ptr") uint32_t box_result_ptr(void) {
    return (uint32_t)(uintptr_t)resultText;
}

BOX_EXPORT("box_result_len") uint32_t box_result_len(void) {
    return resultLength;
}

BOX_EXPORT("box_result_number") double box_result_number(void) {
    return resultNumber;
}

BOX_EXPORT("box_job_pending") int32_t box_job_pending(void) {
    return JS_IsJobPending(runtime) ? 1 : 0;
}

// Runs one job: 1 when it ran, 0 when none waited, -1 when it threw. The host repeats the call to
// drain the queue.
BOX_EXPORT("box_run_job") int32_t box_run_job(void) {
    entry();
    JSContext* jobContext = NULL;
    int r = JS_ExecutePendingJob(runtime, &jobContext);
    if (r == 0) return 0;
    if (r > 0) return 1;
    // A failed job's exception is read through the context it ran in, when the engine names one.
    takeException(jobContext ? jobContext : context);
    return -1;
}

// Reads and clears one flag of the runtime and runs no script, so the host may ask from inside an import.
BOX_EXPORT("box_take_out_of_memory") int32_t box_take_out_of_memory(void) {
    return JS_TakeOutOfMemory(runtime) ? 1 : 0;
}

BOX_EXPORT("box_memory_usage") void box_memory_usage(int64_t* out) {
    JSMemoryUsage u;
    JS_ComputeMemoryUsage(runtime, &u);
    // The order is a contract with the host, which receives 11 plain 64-bit figures, so out must
    // have room for 88 bytes.
    const int64_t figures[11] = {u.malloc_size,   u.memory_used_size, u.atom_size,       u.str_size,
                                 u.obj_size,      u.prop_size,        u.shape_size,      u.js_func_size,
                                 u.js_func_code_size, u.js_func_pc2line_size, u.binary_object_size};
    memcpy(out, figures, sizeof figures);
}

BOX_EXPORT("box_memory_used") uint32_t box_memory_used(void) {
    JSMemoryUsage u;
    // The engine walks its objects to get this, so the cost grows with the heap.
    JS_ComputeMemoryUsage(runtime, &u);
    return (uint32_t)u.memory_used_size;
}

BOX_EXPORT("box_gc") void box_gc(void) {
    JS_RunGC(runtime);
}
