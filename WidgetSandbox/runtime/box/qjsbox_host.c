// Host side of the "qjsbox" module: creation, the entering rules, copies in and out of the linear memory,
// the module's imports, deadlines and the fault report that ends the process.
#define _GNU_SOURCE
#include "WidgetSandbox/runtime/box/qjsbox_host.h"

#include <math.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "WidgetSandbox/runtime/box/qjsbox_math.h"
#include "WidgetSandbox/runtime/box/qjsbox_rt.h"
#include "WidgetSandbox/runtime/box/qjsbox_testing.h"
#include "qjsbox.h"

#ifndef QJSBOX_QUICKJS_VERSION
#error "QJSBOX_QUICKJS_VERSION must name the QuickJS-ng version built into the module"
#endif
#ifndef QJSBOX_STACK_BYTES
#error "QJSBOX_STACK_BYTES must give the size of the module's stack, which starts its memory"
#endif
#ifndef MADV_POPULATE_WRITE
// Gives each box its own copy of the translated module and guards the way in and out of it. A
// typical call enters the box, copies its inputs into linear memory, runs an export, reads the
// result, frees the inputs and leaves. The engine calls back through the Z_ imports, which find
// their box through the instance struct, check the offsets they are given and run the hooks with
// in_import set. A bad offset or a trap ends in fault, which reports and aborts. Time limits take
// effect only when the engine polls Z_hostZ_interrupt.
#define MADV_POPULATE_WRITE 23
#endif

// The argument count, entry size and slot size repeat the module's kMaxArgs, BoxArg and BoxAnswer,
// and must change together with them.
enum {
    kTailCapacity = 200,
    kMaxArguments = 8,
    kArgEntryBytes = 24,
    kAnswerSlotBytes = 16,
    kMaxVectors = 64,
    kWasiInvalid = 28,
    kWasiBadDescriptor = 8,
};

static const uint64_t kPageBytes = 65536;
// 4128 pages of 64 KiB are 258 MiB, the ceiling for a box whatever limit is asked for.
static const uint64_t kMaxPages = 4128;
static const uint64_t kDefaultLimit = 8 * 1024 * 1024;
// The memory may grow to the engine's limit and this much more: the stack, the data and what the allocator
// needs beside the engine's own blocks, as much as the first 2 MiB held when that was the initial memory.
static const uint64_t kHeadroomPages = 32;
// One less than 0x10200000, so that the bytes and their closing NUL together are at most the size
// of the largest memory.
static const size_t kMaxCopy = 0x101FFFFF;
static const uint64_t kMaxCallBlock = 0x10200000;
// wabt reserves this much address space per memory and frees only the committed pages.
static const size_t kReservationBytes = (size_t)0x200000000ULL;
// Native stack kept free below the guard for host imports, hooks and the fault report.
static const size_t kStackReserve = 256 * 1024;
// The largest main-thread stack limit taken as it is (see mainThreadStack).
static const uint64_t kMainStackMax = 128ULL << 20;
// The top of the stack that a new box's calls reach.
static const size_t kFreshStackBytes = 16 * 1024;

static const char kOutOfMemory[] = "InternalError: out of memory";
static const char kPointerFault[] = "the engine passed the host a pointer or a length outside its memory";

// An import receives only a pointer to its module's struct, so each struct carries the way back to
// the box.
struct Z_env_instance_t {
    qjsbox_box* box;
};
struct Z_host_instance_t {
    qjsbox_box* box;
};
struct Z_wasi_snapshot_preview1_instance_t {
    qjsbox_box* box;
};

struct qjsbox_box {
    Z_qjsbox_instance_t instance;
    struct Z_env_instance_t env;
    struct Z_host_instance_t host;
    struct Z_wasi_snapshot_preview1_instance_t wasi;
    qjsbox_hooks hooks;
    // Set between enter and leave. It refuses a second entry while an export is on the stack.
    uint8_t entered;
    // Set while a hook runs, so the hook cannot start engine work in the box that called it.
    uint8_t in_import;
    // Absolute times in seconds, on the clocks of qjsbox_uptime and qjsbox_thread_cpu_time.
    // INFINITY means no limit.
    double wall_deadline;
    double cpu_deadline;
    // Stays set after a deadline has fired, until qjsbox_clear_interrupted.
    uint8_t interrupted;
    uint32_t interrupt_request;  // the engine's request word, an offset into the memory
    // Its buffer is kept from call to call and freed with the box.
    qjsbox_answer answer;
    uint64_t populated_bytes;  // the memory's size when it last grew
    // The last characters the engine wrote to standard error, for the fault report. There is no
    // closing NUL; tail_length gives the end.
    char tail[kTailCapacity];
    size_t tail_length;
};

// Per thread, since each thread has its own stack; 0 until armStackGuard has set it. The
// initial-exec model lets it be read without a function call.
_Thread_local uintptr_t qjsbox_stack_limit __attribute__((tls_model("initial-exec")));
// The box entered on this thread. The fault report and the memory allocation get no box argument
// and find it here.
static _Thread_local qjsbox_box* current_box;
static _Thread_local int32_t failNextInit;
static _Atomic(qjsbox_fault_hook) faultHook;
static pthread_once_t runtimeOnce = PTHREAD_ONCE_INIT;

// ---- the fault report -------------------------------------------------------------------------------

static WASM_RT_NO_RETURN void fault(const char* text) {
    qjsbox_box* box = current_box;
    char line[512];
    int n;
    if (box && box->tail_length > 0)
        n = snprintf(line, sizeof line, "widget-sandbox: QuickJS box fault: %s (QuickJS %s, %s)%s%.*s\n", text,
                     QJSBOX_QUICKJS_VERSION, "guard-pages", "; engine said: ", (int)box->tail_length, box->tail);
    else
        n = snprintf(line, sizeof line, "widget-sandbox: QuickJS box fault: %s (QuickJS %s, %s)%s%.*s\n", text,
                     QJSBOX_QUICKJS_VERSION, "guard-pages", "", 0, "");
    // snprintf returns the length it wanted, which may exceed the buffer: for 600 the line holds
    // 511 characters, and that many are written.
    if (n > 0) {
        ssize_t written = write(2, line, n < 511 ? (size_t)n : 511);
        (void)written;
    }
    // The hook runs after the line is out. If it returns, the process still aborts.
    qjsbox_fault_hook hook = atomic_load(&faultHook);
    if (hook) hook(text);
    abort();
}

// Turns the runtime's code into a readable text and does not return to the module. A code without
// a case is reported as a plain trap.
void qjsbox_wasm_trap(wasm_rt_trap_t code) {
    const char* text = "trap";
    switch (code) {
    case WASM_RT_TRAP_OOB:
        text = "trap: out-of-bounds access in the box's memory or table";
        break;
    case WASM_RT_TRAP_INT_OVERFLOW:
    case WASM_RT_TRAP_DIV_BY_ZERO:
    case WASM_RT_TRAP_INVALID_CONVERSION:
        text = "trap: integer overflow, division by zero or invalid conversion";
        break;
    case WASM_RT_TRAP_UNREACHABLE:
        text = "trap: unreachable code (the engine aborted)";
        break;
    case WASM_RT_TRAP_CALL_INDIRECT:
        text = "trap: invalid indirect call";
        break;
    case WASM_RT_TRAP_EXHAUSTION:
        text = "trap: call stack exhausted";
        break;
    default:
        break;
    }
    fault(text);
}

void qjsbox_set_fault_hook(qjsbox_fault_hook hook) {
    atomic_store(&faultHook, hook);
}

// ---- memory access ----------------------------------------------------------------------------------

static uint8_t* memoryBase(qjsbox_box* box) {
    return box->instance.w2c_memory.data;
}

static bool inMemory(qjsbox_box* box, uint64_t offset, uint64_t length) {
    // Offsets and lengths arrive as 32-bit values and are added in 64 bits, so the sum cannot
    // wrap: 0xFFFFFFFF plus 2 stays above the size instead of becoming 1. An empty range at the
    // very end passes.
    return offset + length <= box->instance.w2c_memory.size;
}

static void checkRange(qjsbox_box* box, uint64_t offset, uint64_t length) {
    if (!inMemory(box, offset, length)) fault(kPointerFault);
}

// Does not check the offset; the caller has to do that first. memcpy allows any alignment.
static uint32_t load32(qjsbox_box* box, uint32_t offset) {
    uint32_t v;
    memcpy(&v, memoryBase(box) + offset, sizeof v);
    return v;
}

static void store32(qjsbox_box* box, uint32_t offset, uint32_t v) {
    memcpy(memoryBase(box) + offset, &v, sizeof v);
}

// Writes n bytes and a NUL at an offset already checked to hold them.
static void putBytes(qjsbox_box* box, uint32_t at, const void* bytes, size_t n) {
    if (n) memcpy(memoryBase(box) + at, bytes, n);
    memoryBase(box)[at + n] = 0;
}

// Copies n bytes plus a NUL into a fresh block of the box; 0 when it cannot.
static uint32_t copyIn(qjsbox_box* box, const void* bytes, size_t n) {
    if (n > kMaxCopy) return 0;
    // The limit above keeps n + 1 within 32 bits.
    uint32_t at = Z_qjsboxZ_box_alloc(&box->instance, (uint32_t)(n + 1));
    if (at == 0) return 0;
    // The offset comes from the module's allocator, so it is checked like any other before the
    // host writes there.
    checkRange(box, at, (uint64_t)n + 1);
    putBytes(box, at, bytes, n);
    return at;
}

static uint32_t copyInText(qjsbox_box* box, const char* text) {
    if (!text) text = "";
    return copyIn(box, text, strlen(text));
}

static void freeIn(qjsbox_box* box, uint32_t at) {
    if (at) Z_qjsboxZ_box_free(&box->instance, at);
}

static void clearValue(qjsbox_value* out) {
    if (out) memset(out, 0, sizeof *out);
}

// Gives a failed copy the same kind 4 as the engine's own error, so the caller handles both alike.
// The text is static and not in the box's memory.
static void outOfMemory(qjsbox_value* out) {
    if (!out) return;
    out->kind = 4;
    out->text = kOutOfMemory;
    out->length = sizeof kOutOfMemory - 1;
    out->number = 0;
}

// The two inputs of an evaluation or a compilation, copied in (each followed by a NUL). False when either
// did not fit: the caller answers the engine's out-of-memory error, and frees at[] in both cases.
static bool copyInTwo(qjsbox_box* box, const void* first, size_t first_length, const void* second,
                      size_t second_length, uint32_t at[2], qjsbox_value* out) {
    at[0] = copyIn(box, first, first_length);
    // A 0 in at[] means not allocated, and freeIn skips it, which is why freeTwo works after a
    // partial failure.
    at[1] = at[0] ? copyIn(box, second, second_length) : 0;
    if (at[1]) return true;
    outOfMemory(out);
    return false;
}

static void freeTwo(qjsbox_box* box, const uint32_t at[2]) {
    freeIn(box, at[0]);
    freeIn(box, at[1]);
}

// The text is not copied: out points into linear memory and holds until the next export that
// starts with entry. Freeing the inputs afterwards does not disturb it, since box_free leaves the
// result alone.
static void readResult(qjsbox_box* box, qjsbox_value* out) {
    qjsbox_value v;
    memset(&v, 0, sizeof v);
    uint32_t kind = Z_qjsboxZ_box_result_kind(&box->instance);
    if (kind == 2) {
        v.kind = 2;
        v.number = Z_qjsboxZ_box_result_number(&box->instance);
    } else if (kind == 1 || kind == 3 || kind == 4) {
        uint32_t at = Z_qjsboxZ_box_result_ptr(&box->instance);
        uint32_t length = Z_qjsboxZ_box_result_len(&box->instance);
        checkRange(box, at, length);
        v.kind = kind;
        v.text = (const char*)memoryBase(box) + at;
        v.length = length;
    }
    if (out) *out = v;
}

// ---- entering ---------------------------------------------------------------------------------------

// Where the C library saw the initial stack end when the process started: just below the arguments.
extern void* __libc_stack_end;

// The main thread's stack, as the thread's attributes give it (its mapping's end less the stack size limit),
// without their read of /proc/self/maps: in a fresh process that first read cost 0.3 ms, a tenth of a short
// script's first run. The mapping ends just past the executable's name, which the kernel puts at the top,
// above the arguments and environment (at most a quarter of the limit). The kernel leaves at least 128 MiB
// free below the stack, so a limit up to that is all the stack's. Any other layout takes the slow way.
static bool mainThreadStack(uintptr_t* low, size_t* size) {
    // On Linux the main thread's id equals the process id; other threads have stacks laid out
    // differently.
    if (getpid() != gettid()) return false;
    struct rlimit limit;
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > kMainStackMax)
        return false;
    const char* name = (const char*)getauxval(AT_EXECFN);
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    if (!name || page == 0 || (page & (page - 1)) != 0) return false;
    // Past the name come its NUL and one empty pointer, then the page boundary. With 4096-byte
    // pages, a NUL at offset 0xFF7 gives 0x1000.
    const uintptr_t top = ((uintptr_t)name + strlen(name) + 1 + sizeof(void*) + page - 1) & ~(page - 1);
    const uintptr_t bytes = (uintptr_t)limit.rlim_cur & ~(page - 1);
    const uintptr_t here = qjsbox_stack_pointer();
    const uintptr_t start = (uintptr_t)__libc_stack_end;
    // Tests the guess against known facts: the current frame must lie inside the computed range,
    // the initial stack end between it and the top, and the arguments must not take more than a
    // quarter of the limit plus a page. A mismatch goes to the slow way.
    if (here >= top || top - here >= bytes || start <= here || start >= top || top - start > bytes / 4 + page)
        return false;
    *low = top - bytes;
    *size = bytes;
    return true;
}

static void armStackGuard(void) {
    // Done once per thread; later entries stop here.
    if (qjsbox_stack_limit) return;
    uintptr_t low = 0;
    size_t size = 0;
    if (!mainThreadStack(&low, &size)) {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        void* base = NULL;
        // A size of 0 fails the test below, so the limit stays unset.
        if (pthread_attr_getstack(&attr, &base, &size) != 0) size = 0;
        low = (uintptr_t)base;
        pthread_attr_destroy(&attr);
    }
    // With an 8 MiB stack the limit sits 256 KiB above its low end. A stack of 512 KiB or less
    // gets no limit, since the reserve would take half of it or more.
    if (size > 2 * kStackReserve) qjsbox_stack_limit = low + kStackReserve;
}

// Refuses a missing box, a box that is already running and one whose hook is running. Each success
// needs a matching leave; otherwise the box refuses all later work.
static bool enter(qjsbox_box* box) {
    if (!box || box->in_import || box->entered) return false;
    armStackGuard();
    box->entered = 1;
    current_box = box;
    return true;
}

static void leave(qjsbox_box* box) {
    box->entered = 0;
    current_box = NULL;
}

// ---- creation and release ---------------------------------------------------------------------------

// Puts the pages in now, in one call; on a kernel without the advice they come at first touch as before.
static void populate(wasm_rt_memory_t* memory, uint64_t offset, uint64_t length) {
    if (offset >= memory->size) return;
    // Comparing with the remaining size avoids an overflow in offset + length, and lets a caller
    // pass a larger length to mean the rest.
    if (length > memory->size - offset) length = memory->size - offset;
    (void)madvise(memory->data + offset, length, MADV_POPULATE_WRITE);
}

// A new box touches the top of its stack and all of its initial memory above it (the data, the runtime and
// context); its heap then touches each grow soon after asking for it. A page fault costs 10-20 us on a
// VM, and came to most of a box's creation: one call for all of those pages costs about a tenth.
void qjsbox_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
    wasm_rt_allocate_memory(memory, initial_pages, max_pages);
    // The stack grows down from QJSBOX_STACK_BYTES, so this starts 16 KiB below its top and leaves
    // the deeper part to first touch.
    populate(memory, QJSBOX_STACK_BYTES - kFreshStackBytes, memory->size);
    // Works because qjsbox_new enters the box before instantiating it. Later grows populate from
    // this size on.
    if (current_box) current_box->populated_bytes = memory->size;
}

static void initRuntime(void) {
    wasm_rt_init();
    Z_qjsbox_init_module();
}

// An eighth of the requested stack, kept between 32768 and 786432 bytes: 1 MiB gives 131072, while
// 100000 would give 12500 and is raised to 32768.
size_t qjsbox_js_stack_bytes(uint64_t max_stack) {
    if (max_stack >= 0x600008) return 786432;
    uint64_t stack = max_stack / 8;
    return stack < 32768 ? 32768 : (size_t)stack;
}

static void applyMemoryLimit(qjsbox_box* box, uint64_t limit) {
    // Rounds up to whole pages and adds the headroom: the default 8 MiB is 128 pages, so the
    // memory may reach 160 pages, or 10 MiB.
    uint64_t pages = limit / kPageBytes + (limit % kPageBytes != 0) + kHeadroomPages;
    box->instance.w2c_memory.max_pages = (uint32_t)(pages < kMaxPages ? pages : kMaxPages);
    // The export takes 32 bits, so a larger limit is passed as the highest value rather than
    // losing its upper bits.
    Z_qjsboxZ_box_set_memory_limit(&box->instance, limit >= 0xFFFFFFFFULL ? 0xFFFFFFFFU : (uint32_t)limit);
}

static void freeInstance(qjsbox_box* box) {
    // Drop the whole reservation ourselves; the runtime would unmap only the committed pages.
    uint8_t* base = box->instance.w2c_memory.data;
    if (base) munmap(base, kReservationBytes);
    // Cleared so that the module's own release does not unmap the range again.
    box->instance.w2c_memory.data = NULL;
    box->instance.w2c_memory.size = 0;
    Z_qjsbox_free(&box->instance);
}

// Returns NULL on failure, with a static text in *error that the caller must not free. The hooks
// struct is copied, but what its user pointer leads to must outlive the box.
qjsbox_box* qjsbox_new(const qjsbox_options* options, const qjsbox_hooks* hooks, const char** error) {
    if (error) *error = NULL;
    pthread_once(&runtimeOnce, initRuntime);
    qjsbox_box* box = calloc(1, sizeof *box);
    if (!box) {
        if (error) *error = "out of memory";
        return NULL;
    }
    // Set before instantiation, because the module's start-up code may already call imports.
    box->env.box = box;
    box->host.box = box;
    box->wasi.box = box;
    if (hooks) box->hooks = *hooks;
    // The zero left by calloc would count as a deadline already past, and the first poll would
    // stop the script.
    box->wall_deadline = INFINITY;
    box->cpu_deadline = INFINITY;

    // Entered by hand so that the allocation and any fault during start-up know the box, and the
    // stack guard is armed.
    enter(box);
    Z_qjsbox_instantiate(&box->instance, &box->env, &box->host, &box->wasi);
    // Runs the module's C start-up, which has to come before its other exports.
    Z_qjsboxZ__initialize(&box->instance);
    uint32_t stack = (!options || options->max_stack == 0) ? 49152 : (uint32_t)qjsbox_js_stack_bytes(options->max_stack);
    int32_t started = (int32_t)Z_qjsboxZ_box_init(&box->instance, stack);
    // Lets a test follow the failure path. The code is used once and then cleared.
    if (failNextInit) {
        started = failNextInit;
        failNextInit = 0;
    }
    leave(box);

    if (started != 0) {
        freeInstance(box);
        free(box->answer.buffer);
        free(box);
        if (error) *error = "the engine did not start inside the box";
        return NULL;
    }
    enter(box);
    // Applied after the start, because the export acts on the runtime that box_init made.
    applyMemoryLimit(box, (options && options->memory_limit) ? options->memory_limit : kDefaultLimit);
    // The offset is checked once and kept. Later uses need no check, since the memory does not
    // shrink.
    box->interrupt_request = Z_qjsboxZ_box_interrupt_request(&box->instance);
    checkRange(box, box->interrupt_request, sizeof(int));
    leave(box);
    return box;
}

// Does nothing while the box is running, so a hook cannot pull the memory from under the engine.
// The script's objects are not freed one by one; they go with the mapping.
void qjsbox_free(qjsbox_box* box) {
    if (!box || box->entered || box->in_import) return;
    freeInstance(box);
    free(box->answer.buffer);
    free(box);
}

void qjsbox_set_memory_limit(qjsbox_box* box, uint64_t limit) {
    if (!enter(box)) return;
    applyMemoryLimit(box, limit);
    leave(box);
}

void qjsbox_set_describe(qjsbox_box* box, bool on) {
    if (!enter(box)) return;
    Z_qjsboxZ_box_set_describe(&box->instance, on ? 1 : 0);
    leave(box);
}

// ---- engine work ------------------------------------------------------------------------------------

bool qjsbox_register(qjsbox_box* box, const char* name, int32_t type, int32_t magic, int32_t length) {
    if (!enter(box)) return false;
    uint32_t at = copyInText(box, name);
    bool ok = false;
    if (at) {
        ok = (int32_t)Z_qjsboxZ_box_register(&box->instance, at, (uint32_t)type, (uint32_t)magic, (uint32_t)length) == 0;
        freeIn(box, at);
    }
    leave(box);
    return ok;
}

// Returns QJSBOX_REFUSED with an empty value when the box cannot be entered. A failed copy looks
// like an exception of kind 4, so callers need one path for both.
int32_t qjsbox_eval(qjsbox_box* box, const char* source, size_t length, const char* filename, int32_t module,
                    qjsbox_value* out) {
    clearValue(out);
    if (!enter(box)) return QJSBOX_REFUSED;
    const char* name = filename ? filename : "";
    uint32_t at[2];
    int32_t code = QJSBOX_EXCEPTION;
    if (copyInTwo(box, source, length, name, strlen(name), at, out)) {
        code = (int32_t)Z_qjsboxZ_box_eval(&box->instance, at[0], (uint32_t)length, at[1], (uint8_t)module);
        readResult(box, out);
    }
    // Runs on both paths, after the result has been read.
    freeTwo(box, at);
    leave(box);
    return code;
}

int32_t qjsbox_eval_bytecode(qjsbox_box* box, const uint8_t* container, size_t length, const char* source,
                             size_t source_length, qjsbox_value* out) {
    clearValue(out);
    if (!enter(box)) return QJSBOX_REFUSED;
    uint32_t at[2];
    int32_t code = QJSBOX_EXCEPTION;
    if (copyInTwo(box, container, length, source, source_length, at, out)) {
        code = (int32_t)Z_qjsboxZ_box_eval_bytecode(&box->instance, at[0], (uint32_t)length, at[1],
                                                    (uint32_t)source_length);
        readResult(box, out);
    }
    freeTwo(box, at);
    leave(box);
    return code;
}

// On success the value's text is the compiled container: binary data that the caller must copy by
// length before the next call.
int32_t qjsbox_compile(qjsbox_box* box, const char* source, size_t length, const char* filename, qjsbox_value* out) {
    clearValue(out);
    if (!enter(box)) return QJSBOX_REFUSED;
    const char* name = filename ? filename : "";
    uint32_t at[2];
    int32_t code = QJSBOX_EXCEPTION;
    if (copyInTwo(box, source, length, name, strlen(name), at, out)) {
        code = (int32_t)Z_qjsboxZ_box_compile(&box->instance, at[0], (uint32_t)length, at[1]);
        readResult(box, out);
    }
    freeTwo(box, at);
    leave(box);
    return code;
}

// 0 covers every failure: refused, name not copied, not a function, or no free slot. A nonzero
// handle holds the function until qjsbox_release.
int32_t qjsbox_capture(qjsbox_box* box, const char* name) {
    if (!enter(box)) return 0;
    uint32_t at = copyInText(box, name);
    int32_t handle = 0;
    if (at) {
        handle = (int32_t)Z_qjsboxZ_box_capture(&box->instance, at);
        freeIn(box, at);
    }
    leave(box);
    return handle;
}

void qjsbox_release(qjsbox_box* box, int32_t handle) {
    if (!enter(box)) return;
    Z_qjsboxZ_box_release(&box->instance, (uint32_t)handle);
    leave(box);
}

// Packs the arguments into one block: first the offsets, then the lengths, then the bytes, each
// string with a NUL. For "ab" and "c" the size is 16 + 3 + 2 = 21, with lengths at 8 and strings
// at 16 and 19.
int32_t qjsbox_call(qjsbox_box* box, int32_t handle, const char* name, int32_t count, const char* const* args,
                    const size_t* lengths, qjsbox_value* out) {
    clearValue(out);
    // Checked before the lengths array is read.
    if (count < 0 || count > kMaxArguments) return QJSBOX_NOT_CALLABLE;
    if (!enter(box)) return QJSBOX_REFUSED;
    uint64_t size = 8 * (uint64_t)count;
    for (int32_t i = 0; i < count; i++) size += (uint64_t)lengths[i] + 1;
    // The size is summed in 64 bits and compared before it is narrowed. Without arguments it is 0,
    // and box_alloc still returns a block.
    uint32_t block = size < kMaxCallBlock ? Z_qjsboxZ_box_alloc(&box->instance, (uint32_t)size) : 0;
    uint32_t at = block ? copyInText(box, name) : 0;
    int32_t code;
    if (!block || !at) {
        outOfMemory(out);
        code = QJSBOX_EXCEPTION;
    } else {
        checkRange(box, block, size);
        uint32_t pointers = block;
        uint32_t sizes = block + 4 * (uint32_t)count;
        uint32_t bytes = block + 8 * (uint32_t)count;
        for (int32_t i = 0; i < count; i++) {
            store32(box, pointers + 4 * (uint32_t)i, bytes);
            store32(box, sizes + 4 * (uint32_t)i, (uint32_t)lengths[i]);
            putBytes(box, bytes, args[i], lengths[i]);
            bytes += (uint32_t)lengths[i] + 1;
        }
        code = (int32_t)Z_qjsboxZ_box_call(&box->instance, (uint32_t)handle, at, (uint32_t)count, pointers, sizes);
        readResult(box, out);
    }
    freeIn(box, block);
    freeIn(box, at);
    leave(box);
    return code;
}

bool qjsbox_job_pending(qjsbox_box* box) {
    if (!enter(box)) return false;
    bool pending = Z_qjsboxZ_box_job_pending(&box->instance) != 0;
    leave(box);
    return pending;
}

// A refused entry returns 0, the same as no job waiting. out is written only when the job threw.
int32_t qjsbox_run_job(qjsbox_box* box, qjsbox_value* out) {
    if (!enter(box)) return 0;
    int32_t ran = (int32_t)Z_qjsboxZ_box_run_job(&box->instance);
    if (ran == -1) readResult(box, out);
    leave(box);
    return ran;
}

// Needs no entry, so a hook may move the deadlines of a running script. It does not clear an
// interruption that has already fired.
void qjsbox_set_deadlines(qjsbox_box* box, double wall_deadline, double cpu_deadline) {
    if (!box) return;
    box->wall_deadline = wall_deadline;
    box->cpu_deadline = cpu_deadline;
}

// For a timer on another thread: writing a nonzero value atomically makes the engine poll soon.
// The pointer dies with the box, so the timer must be stopped before qjsbox_free.
int* qjsbox_interrupt_request(qjsbox_box* box) {
    // The reservation never moves, so the word stays where it is while the memory grows.
    return box ? (int*)(memoryBase(box) + box->interrupt_request) : NULL;
}

bool qjsbox_interrupted(qjsbox_box* box) {
    return box && box->interrupted;
}

// Lowers both the flag and the engine's word. With the flag left set, the first poll of the next
// run would stop it.
void qjsbox_clear_interrupted(qjsbox_box* box) {
    if (!box || !box->interrupted) return;
    box->interrupted = 0;
    __atomic_store_n((int*)(memoryBase(box) + box->interrupt_request), 0, __ATOMIC_RELAXED);
}

bool qjsbox_take_out_of_memory(qjsbox_box* box) {
    if (!box) return false;
    // From a hook the box is entered already, and this export runs no script.
    if (box->in_import) return Z_qjsboxZ_box_take_out_of_memory(&box->instance) != 0;
    if (!enter(box)) return false;
    bool taken = Z_qjsboxZ_box_take_out_of_memory(&box->instance) != 0;
    leave(box);
    return taken;
}

size_t qjsbox_memory_used(qjsbox_box* box) {
    if (!enter(box)) return 0;
    size_t used = Z_qjsboxZ_box_memory_used(&box->instance);
    leave(box);
    return used;
}

void qjsbox_memory_usage(qjsbox_box* box, int64_t out[QJSBOX_MEMORY_FIGURES]) {
    // Zeroed first, so a refused entry or a failed allocation yields zeros.
    memset(out, 0, sizeof(int64_t) * QJSBOX_MEMORY_FIGURES);
    if (!enter(box)) return;
    uint32_t at = Z_qjsboxZ_box_alloc(&box->instance, 8 * QJSBOX_MEMORY_FIGURES);
    if (at) {
        checkRange(box, at, 8 * QJSBOX_MEMORY_FIGURES);
        Z_qjsboxZ_box_memory_usage(&box->instance, at);
        memcpy(out, memoryBase(box) + at, 8 * QJSBOX_MEMORY_FIGURES);
        freeIn(box, at);
    }
    leave(box);
}

void qjsbox_collect_garbage(qjsbox_box* box) {
    if (!enter(box)) return;
    Z_qjsboxZ_box_gc(&box->instance);
    leave(box);
}

// What the memory takes now; qjsbox_linear_memory_limit_bytes gives what it may grow to.
size_t qjsbox_linear_memory_bytes(qjsbox_box* box) {
    return box ? box->instance.w2c_memory.size : 0;
}

size_t qjsbox_linear_memory_limit_bytes(qjsbox_box* box) {
    return box ? (size_t)box->instance.w2c_memory.max_pages * kPageBytes : 0;
}

uint8_t* qjsbox_testing_memory(qjsbox_box* box, size_t* size) {
    if (size) *size = box->instance.w2c_memory.size;
    return memoryBase(box);
}

struct Z_qjsbox_instance_t* qjsbox_testing_instance(qjsbox_box* box) {
    return &box->instance;
}

// Applies to the next qjsbox_new on the same thread.
void qjsbox_testing_fail_next_init(int32_t code) {
    failNextInit = code;
}

uintptr_t qjsbox_testing_stack_limit(void) {
    return qjsbox_stack_limit;
}

// ---- clocks and build queries -----------------------------------------------------------------------

static double clockSeconds(clockid_t clock) {
    struct timespec ts;
    // A failed read counts as 0, which is not past any positive deadline.
    if (clock_gettime(clock, &ts) != 0) return 0;
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double qjsbox_uptime(void) {
    return clockSeconds(CLOCK_MONOTONIC);
}

double qjsbox_thread_cpu_time(void) {
    return clockSeconds(CLOCK_THREAD_CPUTIME_ID);
}

const char* qjsbox_build_mode(void) {
    return "guard-pages";
}

bool qjsbox_build_optimized(void) {
    return true;
}

const char* qjsbox_quickjs_commit(void) {
    return QJSBOX_QUICKJS_VERSION;
}

// ---- answers of host functions ----------------------------------------------------------------------

void qjsbox_return_null(qjsbox_answer* answer) {
    answer->kind = 1;
}

void qjsbox_return_number(qjsbox_answer* answer, double number) {
    answer->kind = 3;
    answer->number = number;
}

// Short answers go straight into the module's buffer; longer ones wait in answer->buffer for
// Z_hostZ_take. With 256 bytes of room, 256 are placed and 257 wait. An answer that is too long or
// cannot be stored becomes kind 0.
static void returnBytes(qjsbox_answer* answer, uint32_t kind, const void* bytes, size_t length) {
    answer->placed = false;
    if (length > kMaxCopy) {
        answer->kind = 0;
        return;
    }
    if (answer->place && length <= answer->room) {
        // The bytes may come from the box's memory itself: memmove.
        if (length) memmove(answer->place, bytes, length);
        answer->placed = true;
        answer->length = length;
        answer->kind = kind;
        return;
    }
    // The buffer only grows, so repeated long answers reuse it. If realloc fails, the old one
    // stays valid and owned.
    if (answer->capacity < length) {
        uint8_t* grown = realloc(answer->buffer, length);
        if (!grown) {
            answer->kind = 0;
            return;
        }
        answer->buffer = grown;
        answer->capacity = length;
    }
    if (length) memcpy(answer->buffer, bytes, length);
    answer->length = length;
    answer->kind = kind;
}

void qjsbox_return_string(qjsbox_answer* answer, const void* bytes, size_t length) {
    returnBytes(answer, 2, bytes, length);
}

void qjsbox_return_bytes(qjsbox_answer* answer, const void* bytes, size_t length) {
    returnBytes(answer, 4, bytes, length);
}

// ---- the module's imports ---------------------------------------------------------------------------

// A deadline that fired ends the run: the request stays raised, so every later poll lands here and
// interrupts at once, until the host clears the flag for a new run.
static u32 interruptRun(qjsbox_box* box) {
    box->interrupted = 1;
    // Relaxed order is enough: the word is only a signal and no other data is published with it.
    __atomic_store_n((int*)(memoryBase(box) + box->interrupt_request), 1, __ATOMIC_RELAXED);
    return 1;
}

u32 Z_hostZ_interrupt(struct Z_host_instance_t* host) {
    qjsbox_box* box = host->box;
    if (box->interrupted) return 1;
    // Another thread sets it; both sides write it atomically.
    __atomic_store_n((int*)(memoryBase(box) + box->interrupt_request), 0, __ATOMIC_RELAXED);
    // The request was lowered before the clocks are read, so one raised in the meantime survives
    // to the next poll.
    if (qjsbox_uptime() > box->wall_deadline) return interruptRun(box);
    // Without a CPU limit the second clock read is saved.
    if (box->cpu_deadline == INFINITY) return 0;
    if (qjsbox_thread_cpu_time() > box->cpu_deadline) return interruptRun(box);
    return 0;
}

u32 Z_hostZ_call(struct Z_host_instance_t* host, u32 magic, u32 count, u32 entries, u32 slot, u32 place,
                 u32 room) {
    qjsbox_box* box = host->box;
    // The count is tested first, as it also bounds the values array below.
    if (count > kMaxArguments || !inMemory(box, entries, (uint64_t)count * kArgEntryBytes) ||
        !inMemory(box, slot, kAnswerSlotBytes) || !inMemory(box, place, room))
        fault(kPointerFault);
    qjsbox_value values[kMaxArguments];
    for (u32 i = 0; i < count; i++) {
        // Entry fields sit at 0, 4, 8 and 16, as in BoxArg; the word at 12 is padding.
        const uint8_t* entry = memoryBase(box) + entries + i * kArgEntryBytes;
        int32_t kind;
        uint32_t length, text;
        double number;
        memcpy(&kind, entry, 4);
        memcpy(&length, entry + 4, 4);
        memcpy(&text, entry + 8, 4);
        memcpy(&number, entry + 16, 8);
        memset(&values[i], 0, sizeof values[i]);
        if (kind == 1) {
            checkRange(box, text, length);
            values[i].kind = 1;
            // Points into linear memory, so a hook that keeps the text must copy it.
            values[i].text = (const char*)memoryBase(box) + text;
            values[i].length = length;
        } else if (kind == 2) {
            values[i].kind = 2;
            values[i].number = number;
        }
    }
    qjsbox_answer* answer = &box->answer;
    // Clears what an earlier call left, so that a hook which answers nothing does not repeat an
    // old answer.
    answer->kind = 0;
    answer->number = 0;
    answer->length = 0;
    answer->place = memoryBase(box) + place;
    answer->room = room;
    answer->placed = false;
    if (box->hooks.call) {
        box->in_import = 1;
        box->hooks.call(box->hooks.user, (int32_t)magic, (int32_t)count, values, answer);
        box->in_import = 0;
    }
    // The buffer belongs to this one call; a later answer must not be written there.
    answer->place = NULL;
    // Read now, because kind is reset below for a placed answer while the module still needs the
    // real one.
    uint32_t kind = answer->kind;
    bool bytes = kind == 2 || kind == 4;
    uint8_t* out = memoryBase(box) + slot;
    memcpy(out, &answer->number, 8);
    uint32_t length = bytes ? (uint32_t)answer->length : 0;
    uint32_t placed = bytes && answer->placed;
    memcpy(out + 8, &length, 4);
    memcpy(out + 12, &placed, 4);
    // An answer already in the box's buffer leaves nothing to take.
    if (placed) answer->kind = 0;
    return kind;
}

void Z_hostZ_take(struct Z_host_instance_t* host, u32 at, u32 length) {
    qjsbox_box* box = host->box;
    // Accepts only a waiting answer of exactly the announced length. Since kind is reset
    // afterwards, a second take faults too.
    if ((box->answer.kind != 2 && box->answer.kind != 4) || length != box->answer.length ||
        !inMemory(box, at, length))
        fault(kPointerFault);
    if (length) memcpy(memoryBase(box) + at, box->answer.buffer, length);
    box->answer.kind = 0;
}

void Z_hostZ_words(struct Z_host_instance_t* host, u32 magic, f64 number, u32 data, u32 length, u32 text,
                   u32 text_length) {
    qjsbox_box* box = host->box;
    // The ranges are checked even when there is no hook. The hook then gets pointers into linear
    // memory, valid during its call.
    if (!inMemory(box, data, length) || !inMemory(box, text, text_length)) fault(kPointerFault);
    if (!box->hooks.words) return;
    box->in_import = 1;
    box->hooks.words(box->hooks.user, (int32_t)magic, number, memoryBase(box) + data, length,
                     (const char*)memoryBase(box) + text, text_length);
    box->in_import = 0;
}

// Works as Z_hostZ_words does, without the number.
void Z_hostZ_ops(struct Z_host_instance_t* host, u32 magic, u32 data, u32 length, u32 text, u32 text_length) {
    qjsbox_box* box = host->box;
    if (!inMemory(box, data, length) || !inMemory(box, text, text_length)) fault(kPointerFault);
    if (!box->hooks.ops) return;
    box->in_import = 1;
    box->hooks.ops(box->hooks.user, (int32_t)magic, memoryBase(box) + data, length,
                   (const char*)memoryBase(box) + text, text_length);
    box->in_import = 0;
}

u32 Z_hostZ_tz_offset(struct Z_host_instance_t* host, u64 seconds) {
    (void)host;
    time_t t = (time_t)(int64_t)seconds;
    struct tm local;
    // A time the C library cannot convert is treated as having no offset.
    if (!localtime_r(&t, &local)) return 0;
    // A negative offset keeps its bits: -18000 travels as 4294949296 and the module reads it back
    // as -18000.
    return (u32)(int32_t)local.tm_gmtoff;
}

f64 Z_hostZ_math(struct Z_host_instance_t* host, u32 op, f64 a, f64 b) {
    (void)host;
    // One-argument functions ignore b, which the module sends as 0.
    switch ((enum qjsbox_math_op)op) {
    case QJSBOX_MATH_SIN: return sin(a);
    case QJSBOX_MATH_COS: return cos(a);
    case QJSBOX_MATH_TAN: return tan(a);
    case QJSBOX_MATH_ASIN: return asin(a);
    case QJSBOX_MATH_ACOS: return acos(a);
    case QJSBOX_MATH_ATAN: return atan(a);
    case QJSBOX_MATH_SINH: return sinh(a);
    case QJSBOX_MATH_COSH: return cosh(a);
    case QJSBOX_MATH_TANH: return tanh(a);
    case QJSBOX_MATH_ASINH: return asinh(a);
    case QJSBOX_MATH_ACOSH: return acosh(a);
    case QJSBOX_MATH_ATANH: return atanh(a);
    case QJSBOX_MATH_EXP: return exp(a);
    case QJSBOX_MATH_EXPM1: return expm1(a);
    case QJSBOX_MATH_LOG: return log(a);
    case QJSBOX_MATH_LOG1P: return log1p(a);
    case QJSBOX_MATH_LOG2: return log2(a);
    case QJSBOX_MATH_LOG10: return log10(a);
    case QJSBOX_MATH_CBRT: return cbrt(a);
    case QJSBOX_MATH_ATAN2: return atan2(a, b);
    case QJSBOX_MATH_POW: return pow(a, b);
    case QJSBOX_MATH_HYPOT: return hypot(a, b);
    }
    // Reached only by a number outside the shared list.
    return NAN;
}

u32 Z_wasi_snapshot_preview1Z_clock_time_get(struct Z_wasi_snapshot_preview1_instance_t* wasi, u32 clock,
                                             u64 precision, u32 out) {
    (void)precision;
    qjsbox_box* box = wasi->box;
    checkRange(box, out, 8);
    struct timespec ts;
    // Clock 0 is the wall clock and 1 the monotonic one. Any other returns an error and leaves the
    // output untouched.
    if (clock == 0)
        clock_gettime(CLOCK_REALTIME, &ts);
    else if (clock == 1)
        clock_gettime(CLOCK_MONOTONIC, &ts);
    else
        return kWasiInvalid;
    // One count of nanoseconds: 1 s and 5 ns give 1000000005.
    uint64_t ns = (uint64_t)ts.tv_sec * 1000000000ULL + (uint64_t)ts.tv_nsec;
    memcpy(memoryBase(box) + out, &ns, 8);
    return 0;
}

static void appendTail(qjsbox_box* box, const uint8_t* bytes, size_t length) {
    // Only the last 200 bytes of a long write can survive, so the earlier ones are skipped.
    size_t take = length < kTailCapacity ? length : kTailCapacity;
    for (size_t i = length - take; i < length; i++) {
        // Line breaks and other unprintable bytes become spaces, which keeps the fault report on
        // one line.
        char c = (bytes[i] >= 0x20 && bytes[i] <= 0x7E) ? (char)bytes[i] : ' ';
        // When full, the oldest character makes room for the new one.
        if (box->tail_length == kTailCapacity) {
            memmove(box->tail, box->tail + 1, kTailCapacity - 1);
            box->tail_length--;
        }
        box->tail[box->tail_length++] = c;
    }
}

u32 Z_wasi_snapshot_preview1Z_fd_write(struct Z_wasi_snapshot_preview1_instance_t* wasi, u32 fd, u32 vectors,
                                       u32 count, u32 written) {
    qjsbox_box* box = wasi->box;
    // A vector is 8 bytes, an offset and then a length, and both are read back only after this
    // check.
    if (count > kMaxVectors || !inMemory(box, vectors, (uint64_t)count * 8) || !inMemory(box, written, 4))
        fault(kPointerFault);
    uint32_t total = 0;
    for (u32 i = 0; i < count; i++) {
        uint32_t at = load32(box, vectors + 8 * i);
        uint32_t length = load32(box, vectors + 8 * i + 4);
        checkRange(box, at, length);
        // Standard error feeds the fault report; output to other descriptors is dropped.
        if (fd == 2) appendTail(box, memoryBase(box) + at, length);
        total += length;
    }
    // Everything is reported as written, so the C library does not retry the dropped output.
    store32(box, written, total);
    return 0;
}

// The engine seeds its string hashes from here, so a script cannot choose colliding keys.
u32 Z_wasi_snapshot_preview1Z_random_get(struct Z_wasi_snapshot_preview1_instance_t* wasi, u32 out, u32 length) {
    qjsbox_box* box = wasi->box;
    checkRange(box, out, length);
    // A request for 600 bytes is filled in steps of 256, 256 and 88.
    for (u32 done = 0; done < length;) {
        u32 take = length - done < 256 ? length - done : 256;  // getentropy's limit
        if (getentropy(memoryBase(box) + out + done, take) != 0) return kWasiInvalid;
        done += take;
    }
    return 0;
}

u32 Z_wasi_snapshot_preview1Z_fd_close(struct Z_wasi_snapshot_preview1_instance_t* wasi, u32 fd) {
    (void)wasi;
    (void)fd;
    // The module has no files, so closing and seeking both fail.
    return kWasiBadDescriptor;
}

u32 Z_wasi_snapshot_preview1Z_fd_seek(struct Z_wasi_snapshot_preview1_instance_t* wasi, u32 fd, u64 offset,
                                      u32 whence, u32 out) {
    (void)wasi;
    (void)fd;
    (void)offset;
    (void)whence;
    (void)out;
    return kWasiBadDescriptor;
}

void Z_envZ_emscripten_notify_memory_growth(struct Z_env_instance_t* env, u32 index) {
    (void)index;
    qjsbox_box* box = env->box;
    wasm_rt_memory_t* memory = &box->instance.w2c_memory;
    // Nothing to do unless the memory has passed the size already handled.
    if (memory->size <= box->populated_bytes) return;
    // Only the new part is touched: a grow from 2 MiB to 3 MiB populates the last 1 MiB.
    populate(memory, box->populated_bytes, memory->size - box->populated_bytes);
    box->populated_bytes = memory->size;
}
