// Flat interface to one instance of the "qjsbox" module: QuickJS-ng in its own WebAssembly linear memory,
// translated to C. A box is confined to one thread; its hooks run synchronously inside the box call.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qjsbox_box qjsbox_box;

typedef struct qjsbox_options {
    uint64_t memory_limit;  // bytes; 0 means 8 MiB
    uint64_t max_stack;     // native stack budget of the calling thread; 0 selects the default
} qjsbox_options;

// Kinds: 0 nothing, 1 text (NUL-terminated UTF-8, `length` without the NUL), 2 number, 3 the text
// of another value (`qjsbox_set_describe`), 4 an exception the engine raised out of memory (its
// text as in 1; a script's own error of the same words is a 1).
typedef struct qjsbox_value {
    uint32_t kind;
    const char* text;
    size_t length;
    double number;
} qjsbox_value;

// Pending answer of a host function. Kinds: 0 undefined, 1 null, 2 string, 3 number, 4 bytes.
// Strings and bytes that fit the box's own buffer for the call (place, room) are written there at once;
// longer ones wait in `buffer` until the box takes them.
typedef struct qjsbox_answer {
    uint32_t kind;
    double number;
    uint8_t* buffer;
    size_t length;
    size_t capacity;
    uint8_t* place;
    size_t room;
    bool placed;
} qjsbox_answer;

// Words, ops and text pointers point into the box's memory and are valid only during the hook.
typedef void (*qjsbox_call_hook)(void* user, int32_t magic, int32_t count, const qjsbox_value* args,
                                 qjsbox_answer* answer);
typedef void (*qjsbox_words_hook)(void* user, int32_t magic, double number, const void* words, size_t byte_length,
                                  const char* text, size_t text_length);
typedef void (*qjsbox_ops_hook)(void* user, int32_t magic, const void* words, size_t byte_length, const char* text,
                                size_t text_length);

typedef struct qjsbox_hooks {
    void* user;
    qjsbox_call_hook call;
    qjsbox_words_hook words;
    qjsbox_ops_hook ops;
} qjsbox_hooks;

typedef void (*qjsbox_fault_hook)(const char* text);

// Result codes of eval, eval_bytecode, compile and call.
enum {
    QJSBOX_OK = 0,
    QJSBOX_EXCEPTION = 1,
    QJSBOX_NOT_CALLABLE = 2,
    QJSBOX_REFUSED = 3,
};

enum { QJSBOX_MEMORY_FIGURES = 11 };

// Host stack a thread should have to run boxes: the deepest engine paths the in-box stack limit allows
// (nested JSON.stringify) need about 10.8 MiB of native stack in the translated code.
#define QJSBOX_HOST_STACK_BYTES ((size_t)16 << 20)

qjsbox_box* qjsbox_new(const qjsbox_options* options, const qjsbox_hooks* hooks, const char** error);
void qjsbox_free(qjsbox_box* box);
void qjsbox_set_memory_limit(qjsbox_box* box, uint64_t limit);
// Results that are neither strings, numbers nor undefined come back as their text (kind 3).
void qjsbox_set_describe(qjsbox_box* box, bool on);
bool qjsbox_register(qjsbox_box* box, const char* name, int32_t type, int32_t magic, int32_t length);
int32_t qjsbox_eval(qjsbox_box* box, const char* source, size_t length, const char* filename, int32_t module,
                    qjsbox_value* out);
int32_t qjsbox_eval_bytecode(qjsbox_box* box, const uint8_t* container, size_t length, const char* source,
                             size_t source_length, qjsbox_value* out);
int32_t qjsbox_compile(qjsbox_box* box, const char* source, size_t length, const char* filename, qjsbox_value* out);
int32_t qjsbox_capture(qjsbox_box* box, const char* name);
void qjsbox_release(qjsbox_box* box, int32_t handle);
int32_t qjsbox_call(qjsbox_box* box, int32_t handle, const char* name, int32_t count, const char* const* args,
                    const size_t* lengths, qjsbox_value* out);
bool qjsbox_job_pending(qjsbox_box* box);
int32_t qjsbox_run_job(qjsbox_box* box, qjsbox_value* out);
void qjsbox_set_deadlines(qjsbox_box* box, double wall_deadline, double cpu_deadline);
// The word the engine polls: set it to nonzero with an atomic store, from any thread, to have the box
// look at its deadlines at the next poll. Valid until qjsbox_free.
int* qjsbox_interrupt_request(qjsbox_box* box);
bool qjsbox_interrupted(qjsbox_box* box);
void qjsbox_clear_interrupted(qjsbox_box* box);
// Whether the engine threw an out-of-memory error since the box was last entered or asked; asking clears
// it. The one call a hook may make into its own box.
bool qjsbox_take_out_of_memory(qjsbox_box* box);
size_t qjsbox_memory_used(qjsbox_box* box);
void qjsbox_memory_usage(qjsbox_box* box, int64_t out[QJSBOX_MEMORY_FIGURES]);
void qjsbox_collect_garbage(qjsbox_box* box);
size_t qjsbox_linear_memory_bytes(qjsbox_box* box);
size_t qjsbox_linear_memory_limit_bytes(qjsbox_box* box);
uint8_t* qjsbox_testing_memory(qjsbox_box* box, size_t* size);
double qjsbox_uptime(void);
double qjsbox_thread_cpu_time(void);
size_t qjsbox_js_stack_bytes(uint64_t max_stack);
const char* qjsbox_build_mode(void);
bool qjsbox_build_optimized(void);
const char* qjsbox_quickjs_commit(void);
void qjsbox_set_fault_hook(qjsbox_fault_hook hook);
void qjsbox_return_null(qjsbox_answer* answer);
void qjsbox_return_number(qjsbox_answer* answer, double number);
void qjsbox_return_string(qjsbox_answer* answer, const void* bytes, size_t length);
void qjsbox_return_bytes(qjsbox_answer* answer, const void* bytes, size_t length);

#ifdef __cplusplus
}
#endif
