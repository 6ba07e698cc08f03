// QuickJS-ng as fetched, without the project's patches or heap, for the engine benchmarks' baseline.
// It lives in a shared library that exports only these functions, so its engine symbols never meet
// the patched engine's in the same process.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct bw_plain_engine bw_plain_engine;

// A runtime with the engine's default memory functions and one context, the global __host (answers its
// first argument as a string, as the benchmarks' host function does) and the setup script evaluated.
// NULL when the setup throws.
bw_plain_engine* bw_plain_new(const char* setup, unsigned long memory_limit, unsigned long max_stack);
// Calls the global run(); 0 when it returned, -1 when it threw.
int bw_plain_run(bw_plain_engine* engine);
void bw_plain_free(bw_plain_engine* engine);

#ifdef __cplusplus
}
#endif
