/* Plain-C layer over QuickJS-ng's inline value tests, constructors, calls, exceptions, typed arrays
 * and the "BWQB" bytecode container. The native backend and the box glue compile the same source,
 * so nothing here may depend on the host beyond the C library. */
#ifndef BW_QJS_HELPERS_H
#define BW_QJS_HELPERS_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "quickjs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "BWQB" container: magic, u32 format, u64 source length, u64 source hash, then the object. */
#define QJS_BWQB_HEADER_SIZE 24
#define QJS_BWQB_FORMAT 1u
/* FNV-1a over the source bytes, from our own start value (not FNV's offset basis). */
#define QJS_BWQB_HASH_START UINT64_C(0x6a09e667f3bcc908)
#define QJS_BWQB_HASH_PRIME UINT64_C(0x100000001b3)

/* What the interrupt handler is handed first: the runtime up to 0.17, the context from 0.18. */
#if QJS_VERSION_MAJOR > 0 || QJS_VERSION_MINOR >= 18
typedef JSContext qjs_interrupt_subject;
#else
typedef JSRuntime qjs_interrupt_subject;
#endif

JSValue qjs_undefined(void);
JSValue qjs_null(void);
bool qjs_is_exception(JSValue v);
bool qjs_is_undefined(JSValue v);
bool qjs_is_string(JSValue v);
bool qjs_is_number(JSValue v);
bool qjs_is_function(JSContext *ctx, JSValue v);
void qjs_free_value(JSContext *ctx, JSValue v);
JSValue qjs_dup_value(JSContext *ctx, JSValue v);

JSValue qjs_new_string(JSContext *ctx, const char *text);
JSValue qjs_new_string_len(JSContext *ctx, const char *bytes, size_t length);
JSValue qjs_new_float64(JSContext *ctx, double d);
JSValue qjs_new_array_buffer_copy(JSContext *ctx, const uint8_t *bytes, size_t length);
JSValue qjs_throw_error(JSContext *ctx, const char *message);
JSValue qjs_new_cfunction_magic(JSContext *ctx, JSCFunctionMagic *fn, const char *name, int length,
                                int magic);

/* NULL when the conversion throws; the exception then stays pending. */
const char *qjs_to_cstring(JSContext *ctx, JSValue v);
void qjs_free_cstring(JSContext *ctx, const char *text);
/* NaN when the conversion throws; the exception then stays pending. */
double qjs_to_float64(JSContext *ctx, JSValue v);

/* The engine's parser reads one byte past the end: source[length] must be NUL. A module answers its
 * promise, or throws what its body threw. */
JSValue qjs_eval(JSContext *ctx, const char *source, size_t length, const char *filename, int flags);

/* Compiles a global script into a container allocated on the engine heap; NULL with the exception
 * pending on failure. Free it with qjs_free_bytecode. source[length] must be NUL. */
uint8_t *qjs_compile_bytecode(JSContext *ctx, const char *source, size_t length, const char *filename,
                              size_t *out_length);
void qjs_free_bytecode(JSContext *ctx, uint8_t *container);
/* Checks a container against its source and runs it. QuickJS-ng's object reader is not hardened
 * against crafted input: containers must come from the trusted resource folder only, never from a
 * widget, the network or a user-writable place. */
JSValue qjs_eval_bytecode(JSContext *ctx, const uint8_t *container, size_t container_length,
                          const char *source, size_t source_length);
uint64_t qjs_bytecode_source_hash(const uint8_t *source, size_t length);

/* `this` is undefined; the arguments are borrowed. */
JSValue qjs_call(JSContext *ctx, JSValue fn, int argc, JSValue *argv);
/* Takes over the value's reference. */
int qjs_set_global_prop(JSContext *ctx, const char *name, JSValue v);
JSValue qjs_get_global_prop(JSContext *ctx, const char *name);

/* The text of a value for a person to read, or NULL for undefined; release with free(). Objects
 * as their JSON when they have one (this may run their toJSON and getters), anything else as
 * String(value) would write it, BigInts followed by "n". Leaves no exception behind. */
char *qjs_describe_value(JSContext *ctx, JSValue v);

/* Takes the pending exception and describes it as "name: message\nstack"; release with free().
 * After a refused allocation in the current run it is "InternalError: out of memory" whatever was
 * thrown, and *out_of_memory (when given) is set: when even the error object does not fit, the engine
 * throws null, and a call that failed in the runtime's own allocations leaves no exception at all.
 * Only the runtime's record tells that death: a script may throw the same text. */
char *qjs_take_exception_description(JSContext *ctx, bool *out_of_memory);

/* Every entry into the engine from the host: the stack top, and a fresh run for the memory check
 * above. */
void qjs_enter(JSRuntime *rt);
/* Drops a pending exception, if any, so that a call answering normally leaves none behind. */
void qjs_clear_exception(JSContext *ctx);

bool qjs_is_job_pending(JSRuntime *rt);
int qjs_execute_pending_job(JSRuntime *rt, JSContext **job_ctx);
int64_t qjs_memory_used(JSRuntime *rt);

/* The typed array's element type (QuickJS-ng's codes: 5 Int32, 11 Float64, ...) and its bytes in
 * place, or -1. The pointer stays valid only while no script can run. */
int qjs_typed_array_bytes(JSContext *ctx, JSValue v, uint8_t **data, size_t *byte_length);

#ifdef __cplusplus
}
#endif

#endif
