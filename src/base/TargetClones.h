#pragma once

// A function compiled twice, for a processor extension and without it, with
// the copy picked when the program loads. Not under ThreadSanitizer, whose
// instrumented copy picker would run before its runtime is set up. GCC only:
// clang 14 names the picked function "NAME.ifunc" rather than NAME, so callers
// in other files do not link.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define OLVEX_TARGET_CLONES(extension) __attribute__((target_clones(extension, "default")))
#else
#define OLVEX_TARGET_CLONES(extension)
#endif
