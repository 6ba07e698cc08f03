// Forced into the translated module and the translator runtime: where traps go, and the native
// stack-pointer guard that every translated function runs first.
#pragma once

#include <stdint.h>

#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

WASM_RT_NO_RETURN void qjsbox_wasm_trap(wasm_rt_trap_t code);

// Lowest native stack address translated code may reach on this thread (0: not armed yet). Some engine
// paths recurse in C with almost no in-box stack per level, so the engine's own limit cannot catch them.
extern _Thread_local uintptr_t qjsbox_stack_limit __attribute__((tls_model("initial-exec")));

#define QJSBOX_STACK_GUARD()                                                         \
    if (UNLIKELY((uintptr_t)__builtin_frame_address(0) < qjsbox_stack_limit))       \
    wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION)

#ifdef __cplusplus
}
#endif
