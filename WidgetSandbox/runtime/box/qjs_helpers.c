/*
 * Wraps the engine's macros and inline functions as linkable functions, then builds script
 * evaluation, a checked bytecode container and readable descriptions of values and exceptions on
 * top. The compiler puts a header holding the source's length and hash before the serialised
 * function, and the evaluator refuses to read the object until that header matches the source it
 * is given. Failures stay pending in the context until qjs_take_exception_description removes and
 * describes them, so the description helpers clear whatever their own probing throws. Returned
 * descriptions come from the C allocator and containers from the engine's, so each needs its own
 * release call.
 */
#include "WidgetSandbox/runtime/box/qjs_helpers.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

JSValue qjs_undefined(void) { return JS_UNDEFINED; }

JSValue qjs_null(void) { return JS_NULL; }

bool qjs_is_exception(JSValue v) { return JS_IsException(v); }

bool qjs_is_undefined(JSValue v) { return JS_IsUndefined(v); }

bool qjs_is_string(JSValue v) { return JS_IsString(v); }

bool qjs_is_number(JSValue v) { return JS_IsNumber(v); }

bool qjs_is_function(JSContext *ctx, JSValue v) { return JS_IsFunction(ctx, v); }

void qjs_free_value(JSContext *ctx, JSValue v) { JS_FreeValue(ctx, v); }

JSValue qjs_dup_value(JSContext *ctx, JSValue v) { return JS_DupValue(ctx, v); }

JSValue qjs_new_string(JSContext *ctx, const char *text)
{
    /* The length comes from strlen, so text holding a NUL byte has to go through
       qjs_new_string_len to arrive whole. */
    return JS_NewStringLen(ctx, text, strlen(text));
}

JSValue qjs_new_string_len(JSContext *ctx, const char *bytes, size_t length)
{
    return JS_NewStringLen(ctx, bytes, length);
}

JSValue qjs_new_float64(JSContext *ctx, double d)
{
    (void)ctx;
    /* JS_NewFloat64 would store integral values as integers. */
    return __JS_NewFloat64(d);
}

JSValue qjs_new_array_buffer_copy(JSContext *ctx, const uint8_t *bytes, size_t length)
{
    return JS_NewArrayBufferCopy(ctx, bytes, length);
}

JSValue qjs_throw_error(JSContext *ctx, const char *message)
{
    /* The message is passed as an argument, not as the format, so a percent sign in it stays plain
       text. What is thrown is a TypeError, and the answer is the exception marker. */
    return JS_ThrowTypeError(ctx, "%s", message);
}

JSValue qjs_new_cfunction_magic(JSContext *ctx, JSCFunctionMagic *fn, const char *name, int length,
                                int magic)
{
    /* The magic number is handed to fn on each call, which lets one C function stand behind
       several script functions. */
    return JS_NewCFunctionMagic(ctx, fn, name, length, JS_CFUNC_generic_magic, magic);
}

const char *qjs_to_cstring(JSContext *ctx, JSValue v)
{
    return JS_ToCStringLen2(ctx, NULL, v, false);
}

void qjs_free_cstring(JSContext *ctx, const char *text) { JS_FreeCString(ctx, text); }

double qjs_to_float64(JSContext *ctx, JSValue v)
{
    double d;
    if (JS_ToFloat64(ctx, &d, v) < 0)
        return NAN;
    return d;
}

JSValue qjs_eval(JSContext *ctx, const char *source, size_t length, const char *filename, int flags)
{
    JSValue v = JS_Eval(ctx, source, length, filename, flags);
    /* A module answers a promise, rejected when its body threw: nothing else would ever hear of it. */
    if ((flags & JS_EVAL_TYPE_MASK) != JS_EVAL_TYPE_MODULE || JS_PromiseState(ctx, v) != JS_PROMISE_REJECTED)
        return v;
    /* The reason is read with a reference of its own before the promise is released, since the
       promise may be all that keeps it alive. JS_Throw then takes over that reference and answers
       the exception marker, so callers see a failed module as they see a failed script. */
    JSValue reason = JS_PromiseResult(ctx, v);
    JS_FreeValue(ctx, v);
    return JS_Throw(ctx, reason);
}

uint64_t qjs_bytecode_source_hash(const uint8_t *source, size_t length)
{
    /* The product wraps modulo 2^64, and empty source answers the start value itself. Changing the
       constants or the order of xor and multiply makes every stored container fail its source
       check. */
    uint64_t h = QJS_BWQB_HASH_START;
    for (size_t i = 0; i < length; i++) {
        h ^= source[i];
        h *= QJS_BWQB_HASH_PRIME;
    }
    return h;
}

static void put_u32(uint8_t *p, uint32_t v)
{
    /* Lowest byte first whatever the host's byte order, so a container reads the same in both
       builds: 1 is stored as 01 00 00 00. */
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static void put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get_u32(const uint8_t *p)
{
    uint32_t v = 0;
    /* Starts at the highest byte, the last one stored, so each shift makes room for the next lower
       one. Going byte by byte also means p needs no alignment. */
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

static uint64_t get_u64(const uint8_t *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = (v << 8) | p[i];
    return v;
}

uint8_t *qjs_compile_bytecode(JSContext *ctx, const char *source, size_t length, const char *filename,
                              size_t *out_length)
{
    JSValue compiled = JS_Eval(ctx, source, length, filename,
                               JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
    if (JS_IsException(compiled))
        return NULL;
    size_t object_length = 0;
    uint8_t *object = JS_WriteObject(ctx, &object_length, compiled,
                                     JS_WRITE_OBJ_BYTECODE | JS_WRITE_OBJ_STRIP_SOURCE);
    /* The serialised object is a separate buffer, so the compiled function can go before the
       result of the write is tested. */
    JS_FreeValue(ctx, compiled);
    if (!object)
        return NULL;
    /* js_malloc throws when it fails, which keeps the promise of a pending exception behind a NULL
       answer. *out_length is written on success only. */
    uint8_t *container = js_malloc(ctx, object_length + QJS_BWQB_HEADER_SIZE);
    if (!container) {
        js_free(ctx, object);
        return NULL;
    }
    /* Offsets are 0 for the magic, 4 for the format, 8 for the source length, 16 for the hash and
       24 for the object. qjs_eval_bytecode reads the same ones, so a change of layout needs a new
       QJS_BWQB_FORMAT. */
    memcpy(container, "BWQB", 4);
    put_u32(container + 4, QJS_BWQB_FORMAT);
    put_u64(container + 8, (uint64_t)length);
    put_u64(container + 16, qjs_bytecode_source_hash((const uint8_t *)source, length));
    memcpy(container + QJS_BWQB_HEADER_SIZE, object, object_length);
    js_free(ctx, object);
    *out_length = object_length + QJS_BWQB_HEADER_SIZE;
    return container;
}

void qjs_free_bytecode(JSContext *ctx, uint8_t *container) { js_free(ctx, container); }

JSValue qjs_eval_bytecode(JSContext *ctx, const uint8_t *container, size_t container_length,
                          const char *source, size_t source_length)
{
    /* The length test comes first because the reads below use fixed offsets up to byte 23. */
    if (container_length < QJS_BWQB_HEADER_SIZE || memcmp(container, "BWQB", 4) != 0)
        return JS_ThrowTypeError(ctx, "bytecode: not a BWQB blob");
    uint32_t format = get_u32(container + 4);
    if (format != QJS_BWQB_FORMAT)
        return JS_ThrowTypeError(ctx, "bytecode: container format %u, expected %u", format,
                                 QJS_BWQB_FORMAT);
    /* The lengths are compared first, so source of another size is refused without being hashed. */
    if (get_u64(container + 8) != (uint64_t)source_length ||
        get_u64(container + 16) != qjs_bytecode_source_hash((const uint8_t *)source, source_length))
        return JS_ThrowTypeError(ctx, "bytecode: compiled from a different source (stale .qbc?)");
    JSValue fn = JS_ReadObject(ctx, container + QJS_BWQB_HEADER_SIZE,
                               container_length - QJS_BWQB_HEADER_SIZE, JS_READ_OBJ_BYTECODE);
    if (JS_IsException(fn))
        return fn;
    /* JS_EvalFunction takes over the reference to fn, so it is not freed here. */
    return JS_EvalFunction(ctx, fn);
}

JSValue qjs_call(JSContext *ctx, JSValue fn, int argc, JSValue *argv)
{
    return JS_Call(ctx, fn, JS_UNDEFINED, argc, argv);
}

int qjs_set_global_prop(JSContext *ctx, const char *name, JSValue v)
{
    JSValue global = JS_GetGlobalObject(ctx);
    /* The value's reference is consumed even when the set fails, so the caller must not free it in
       either case. A negative answer means an exception is pending. */
    int r = JS_SetPropertyStr(ctx, global, name, v);
    JS_FreeValue(ctx, global);
    return r;
}

JSValue qjs_get_global_prop(JSContext *ctx, const char *name)
{
    JSValue global = JS_GetGlobalObject(ctx);
    JSValue v = JS_GetPropertyStr(ctx, global, name);
    JS_FreeValue(ctx, global);
    return v;
}

void qjs_clear_exception(JSContext *ctx)
{
    if (JS_HasException(ctx))
        JS_FreeValue(ctx, JS_GetException(ctx));
}

/* A property as text, or NULL when it is absent, undefined, null or cannot be read or converted
 * (a throwing getter must not leave a second exception behind). */
static const char *property_text(JSContext *ctx, JSValue obj, const char *name)
{
    JSValue v = JS_GetPropertyStr(ctx, obj, name);
    const char *text = NULL;
    if (!JS_IsException(v) && !JS_IsUndefined(v) && !JS_IsNull(v))
        text = JS_ToCStringLen2(ctx, NULL, v, false);
    JS_FreeValue(ctx, v);
    qjs_clear_exception(ctx);
    return text;
}

void qjs_enter(JSRuntime *rt)
{
    /* Both steps belong before any script runs: the stack limit is measured from here, and the
       dropped answer keeps a refusal from an earlier run from being reported as this run's. */
    JS_UpdateStackTop(rt);
    JS_TakeOutOfMemory(rt);
}

/* An object's own text when it has one (a toString of its own), else its JSON form as
 * qjs_describe_value writes it. */
static char *describe_thrown_object(JSContext *ctx, JSValue v)
{
    JSValue text = JS_ToString(ctx, v);
    const char *chars = JS_IsException(text) ? NULL : JS_ToCStringLen2(ctx, NULL, text, false);
    JS_FreeValue(ctx, text);
    qjs_clear_exception(ctx);
    /* The default conversion yields text such as "[object Object]", which says nothing, so a
       thrown {code: 1} is shown as {"code":1} instead. The copy lets the caller release either
       outcome with free(). */
    char *out = chars && strncmp(chars, "[object ", 8) != 0 ? strdup(chars) : NULL;
    if (chars)
        JS_FreeCString(ctx, chars);
    return out ? out : qjs_describe_value(ctx, v);
}

char *qjs_take_exception_description(JSContext *ctx, bool *out_of_memory)
{
    /* Taking the exception first empties the pending slot, so the property reads below start
       clean. From here exc is owned, and each way out releases it. */
    JSValue exc = JS_GetException(ctx);
    char *out = NULL;
    if (out_of_memory)
        *out_of_memory = false;
    /* No exception value at all: the call failed on an allocation that the runtime's own memory
     * functions refused (atoms, for one), which answer NULL without throwing. */
    if (JS_TakeOutOfMemory(JS_GetRuntime(ctx)) || JS_IsUninitialized(exc)) {
        JS_FreeValue(ctx, exc);
        if (out_of_memory)
            *out_of_memory = true;
        return strdup("InternalError: out of memory");
    }
    if (JS_IsObject(exc)) {
        const char *name = property_text(ctx, exc, "name");
        const char *message = property_text(ctx, exc, "message");
        if (!name && !message) {
            /* Not error-like: an empty "Error: " would hide what was thrown. */
            out = describe_thrown_object(ctx, exc);
            JS_FreeValue(ctx, exc);
            return out;
        }
        const char *stack = property_text(ctx, exc, "stack");
        /* The fixed part needs 4 bytes: colon, space, newline and terminator. Allowing 8 leaves
           slack, and 13 is the same 8 plus the 5 letters of "Error". "TypeError" with message "x"
           and no stack reserves 18 bytes and writes 13. */
        size_t size = (name ? strlen(name) + 8 : 13) + (message ? strlen(message) : 0) +
                      (stack ? strlen(stack) : 0);
        out = malloc(size);
        if (out)
            snprintf(out, size, "%s: %s%s%s", name ? name : "Error", message ? message : "",
                     stack ? "\n" : "", stack ? stack : "");
        if (name)
            JS_FreeCString(ctx, name);
        if (message)
            JS_FreeCString(ctx, message);
        if (stack)
            JS_FreeCString(ctx, stack);
    } else {
        /* as the sandbox bundle describes what widget callbacks throw: a symbol as its own text, a
         * BigInt with its "n" */
        out = JS_IsUndefined(exc) ? strdup("undefined") : qjs_describe_value(ctx, exc);
    }
    JS_FreeValue(ctx, exc);
    return out;
}

static bool is_empty_json_object(JSContext *ctx, JSValue text)
{
    size_t length = 0;
    /* The JSON step can answer undefined rather than text, for instance when toJSON returns
       undefined; that counts as not empty. */
    const char *chars = JS_IsString(text) ? JS_ToCStringLen2(ctx, &length, text, false) : NULL;
    bool empty = chars && length == 2 && chars[0] == '{' && chars[1] == '}';
    if (chars)
        JS_FreeCString(ctx, chars);
    qjs_clear_exception(ctx);
    return empty;
}

static bool is_plain_object(JSContext *ctx, JSValue v)
{
    JSValue probe = JS_NewObject(ctx);
    /* Compares engine class numbers with a fresh object's, not prototypes, so an instance of a
       script-defined class is plain too, while a Map or a Promise is not. Without memory for the
       probe the answer is false. */
    bool plain = !JS_IsException(probe) && JS_GetClassID(v) == JS_GetClassID(probe);
    JS_FreeValue(ctx, probe);
    qjs_clear_exception(ctx);
    return plain;
}

char *qjs_describe_value(JSContext *ctx, JSValue v)
{
    if (JS_IsUndefined(v))
        return NULL;
    /* Staying undefined means no JSON was obtained, which sends primitives, functions and rejected
       JSON to the String() step. So [1,2] gives "[1,2]", an empty plain object gives "{}" and a
       Map gives "[object Map]". */
    JSValue shown = JS_UNDEFINED;
    if (JS_IsObject(v) && !JS_IsFunction(ctx, v)) {
        shown = JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED);
        if (JS_IsException(shown)) {
            qjs_clear_exception(ctx); /* a cycle, a throwing getter: String(value) below */
            shown = JS_UNDEFINED;
        } else if (is_empty_json_object(ctx, shown) && !is_plain_object(ctx, v)) {
            /* a promise or a map writes "{}": its String() says more */
            JS_FreeValue(ctx, shown);
            shown = JS_UNDEFINED;
        }
    }
    if (!JS_IsString(shown)) {
        JS_FreeValue(ctx, shown);
        /* a symbol does not convert to text implicitly; its own toString does */
        if (JS_IsSymbol(v)) {
            JSAtom name = JS_NewAtom(ctx, "toString");
            shown = name == JS_ATOM_NULL ? JS_EXCEPTION : JS_Invoke(ctx, v, name, 0, NULL);
            JS_FreeAtom(ctx, name);
        } else {
            shown = JS_ToString(ctx, v);
        }
    }
    const char *text = JS_IsException(shown) ? NULL : JS_ToCStringLen2(ctx, NULL, shown, false);
    JS_FreeValue(ctx, shown);
    qjs_clear_exception(ctx);
    if (!text)
        return strdup("[a value that cannot be shown]");
    size_t length = strlen(text);
    bool bigint = JS_IsBigInt(v);
    /* A BigInt needs one more byte for its suffix: 10n has the text "10", so 4 bytes are reserved,
       with "n" at index 2 and the terminator at index 3. */
    char *out = malloc(length + (bigint ? 2 : 1));
    if (out) {
        memcpy(out, text, length);
        if (bigint)
            out[length++] = 'n';
        out[length] = 0;
    }
    JS_FreeCString(ctx, text);
    return out;
}

bool qjs_is_job_pending(JSRuntime *rt) { return JS_IsJobPending(rt); }

int qjs_execute_pending_job(JSRuntime *rt, JSContext **job_ctx)
{
    return JS_ExecutePendingJob(rt, job_ctx);
}

int64_t qjs_memory_used(JSRuntime *rt)
{
    JSMemoryUsage usage;
    /* The engine walks its live objects to work this out, so the cost grows with the heap. */
    JS_ComputeMemoryUsage(rt, &usage);
    return usage.memory_used_size;
}

int qjs_typed_array_bytes(JSContext *ctx, JSValue v, uint8_t **data, size_t *byte_length)
{
    int type = JS_GetTypedArrayType(v);
    if (type < 0)
        return -1;
    size_t offset = 0, length = 0;
    JSValue buffer = JS_GetTypedArrayBuffer(ctx, v, &offset, &length, NULL);
    if (JS_IsException(buffer))
        return -1;
    size_t size = 0;
    uint8_t *bytes = JS_GetArrayBuffer(ctx, &size, buffer);
    /* The view v still holds the buffer, so the bytes outlive this reference for as long as the
       caller keeps v. */
    JS_FreeValue(ctx, buffer);
    /* Testing size against offset first keeps the unsigned subtraction from wrapping. With size 16
       and offset 8, a length of 8 passes and 12 is refused. */
    if (!bytes || size < offset || size - offset < length)
        return -1;
    *data = bytes + offset;
    *byte_length = length;
    return type;
}
