// Test seams of the box host; nothing in the system calls them.
#pragma once

#include <stdint.h>

#include "WidgetSandbox/runtime/box/qjsbox_host.h"

#ifdef __cplusplus
extern "C" {
#endif

struct Z_qjsbox_instance_t;

// The translated module instance behind a box, for driving its exports directly.
struct Z_qjsbox_instance_t* qjsbox_testing_instance(qjsbox_box* box);

// Makes the next qjsbox_new on this thread treat the engine start as failed with this code (0: off).
void qjsbox_testing_fail_next_init(int32_t code);

// The lowest native stack address translated code may reach on this thread (0 until a box was entered here).
uintptr_t qjsbox_testing_stack_limit(void);

#ifdef __cplusplus
}
#endif
