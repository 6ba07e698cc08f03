// Forced into the translated module and the translator runtime: where traps go, and the prologue every
// translated function runs first.
#pragma once

#include <stdint.h>

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

WASM_RT_NO_RETURN void qjsbox_wasm_trap(wasm_rt_trap_t code);

// The module's memory: the runtime's, with the pages every new box touches put in by one call.
void qjsbox_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages);

// Lowest native stack address translated code may reach on this thread (0: not armed yet). Some engine
// paths recurse in C with almost no in-box stack per level, so the engine's own limit cannot catch them.
extern _Thread_local uintptr_t qjsbox_stack_limit __attribute__((tls_model("initial-exec")));

// The stack pointer itself: asking for the frame address would make every translated function set up a frame
// pointer, and give up a register for it.
static inline __attribute__((always_inline)) uintptr_t qjsbox_stack_pointer(void) {
    uintptr_t sp;
#if defined(__x86_64__)
    __asm__("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    __asm__("mov %0, sp" : "=r"(sp));
#else
    sp = (uintptr_t)__builtin_frame_address(0);
#endif
    return sp;
}

#define QJSBOX_STACK_GUARD()                                                         \
    if (UNLIKELY(qjsbox_stack_pointer() < qjsbox_stack_limit))                       \
    wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION)

// Loads and stores read the memory's base address from this local copy, not from the instance: a store
// into the memory may alias the instance, and would make the compiler fetch the base again after each one.
// Only a guard-page memory keeps its base address when it grows.
#if !WASM_RT_MEMCHECK_SIGNAL_HANDLER
#error "the translated functions keep a copy of the memory's base address, which only guard pages keep fixed"
#endif
#define QJSBOX_FUNC_PROLOGUE() \
    QJSBOX_STACK_GUARD();      \
    wasm_rt_memory_t qjsbox_memory = instance->w2c_memory

#ifdef __cplusplus
}
#endif
