/* The registration hook of the GCC sanitizer build (cmake/AsanGlobals.c). */
#ifndef OLVEX_CMAKE_ASAN_GLOBALS_H
#define OLVEX_CMAKE_ASAN_GLOBALS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* GCC's descriptor of one instrumented global (libsanitizer's __asan_global). */
struct olvex_asan_global {
    const void* beg;
    size_t size;
    size_t size_with_redzone;
    const char* name;
    const char* module_name;
    size_t has_dynamic_init;
    const void* location;
    size_t odr_indicator;
};

typedef void (*olvex_asan_globals_fn)(struct olvex_asan_global*, size_t);

/* Calls `each` with every run of program globals of `globals`, in order:
   GCC's UBSan check descriptors between the runs are left out. */
void olvex_asan_each_program_run(struct olvex_asan_global* globals, size_t n, olvex_asan_globals_fn each);

#ifdef __cplusplus
}
#endif

#endif
