/* Linked into every executable of the GCC sanitizer build (OLVEX_SANITIZE).

   GCC gives each UndefinedBehaviorSanitizer check a descriptor of its own
   (its source location, the types involved) as a static variable, and
   AddressSanitizer then treats those descriptors as program globals: it pads
   each with a red zone and registers it at start-up. The product has some
   380,000 of them against 12,000 globals of its own, so registering them
   took about a third of the CPU time of every sanitized process start (of a
   test binary, of each olvex a test runs). No instrumented code ever reads a
   descriptor (only the UBSan runtime does, through the pointer a check hands
   it), so their red zones could catch nothing.

   This registration hook stands in front of the runtime's: it hands the
   runtime each run of the program's globals in the array, leaving the
   descriptors out; the program's globals keep their red zones and every
   check. The array is only read: writing to it would copy each of its pages
   at every start. It is compiled without instrumentation: it runs in the
   start-up constructors, before the globals it handles are registered. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "AsanGlobals.h"

/* GCC names the UBSan descriptors *.Lubsan_data<N> and *.Lubsan_type<N>. */
static int olvex_is_ubsan_descriptor(const char* name) {
    static const char prefix[] = "*.Lubsan_";
    for (size_t i = 0; i + 1 < sizeof prefix; ++i)
        if (name == NULL || name[i] != prefix[i]) return 0;
    return 1;
}

void olvex_asan_each_program_run(struct olvex_asan_global* globals, size_t n, olvex_asan_globals_fn each) {
    size_t i = 0;
    while (i < n) {
        while (i < n && olvex_is_ubsan_descriptor(globals[i].name)) ++i;
        const size_t run = i;
        while (i < n && !olvex_is_ubsan_descriptor(globals[i].name)) ++i;
        if (i > run) each(globals + run, i - run);
    }
}

static olvex_asan_globals_fn olvex_asan_runtime(const char* name) {
    olvex_asan_globals_fn f = (olvex_asan_globals_fn)dlsym(RTLD_NEXT, name);
    if (f == NULL) {
        fprintf(stderr, "olvex: the AddressSanitizer runtime has no %s\n", name);
        abort();
    }
    return f;
}

void __asan_register_globals(struct olvex_asan_global* globals, size_t n) {
    static olvex_asan_globals_fn next;
    if (next == NULL) next = olvex_asan_runtime("__asan_register_globals");
    olvex_asan_each_program_run(globals, n, next);
}

/* The same array comes back at exit, or when a module is unloaded. */
void __asan_unregister_globals(struct olvex_asan_global* globals, size_t n) {
    static olvex_asan_globals_fn next;
    if (next == NULL) next = olvex_asan_runtime("__asan_unregister_globals");
    olvex_asan_each_program_run(globals, n, next);
}

/* Every exit's leak check reads all zero-filled data (.bss) of every loaded
   module; the sanitizer runtime's own is 5.4 MB, most of it never touched,
   so the check faulted its pages in one by one at each exit: a quarter of
   the page faults of a short olvex run (on a virtual machine a fault costs
   several microseconds; the tests start some ten thousand processes). Each
   whole 2 MB block of a module's .bss is made one huge page at start-up
   instead, where the kernel can (MADV_COLLAPSE, Linux 6.1); where it cannot,
   nothing changes. Only the pages that back the data change: what the
   runtime and the leak check read is the same. */
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

static int olvex_collapse_zero_data(struct dl_phdr_info* module, size_t size, void* unused) {
    const unsigned long huge = 2UL << 20;
    for (int i = 0; i < module->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &module->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD || !(segment->p_flags & PF_W) || segment->p_memsz <= segment->p_filesz)
            continue;
        const unsigned long zeroed = module->dlpi_addr + segment->p_vaddr + segment->p_filesz;
        const unsigned long beg = (zeroed + huge - 1) & ~(huge - 1);
        const unsigned long end = (module->dlpi_addr + segment->p_vaddr + segment->p_memsz) & ~(huge - 1);
        if (end > beg) madvise((void*)beg, end - beg, MADV_COLLAPSE);
    }
    return 0;
}

__attribute__((constructor)) static void olvex_collapse_modules_zero_data(void) {
    dl_iterate_phdr(olvex_collapse_zero_data, NULL);
}

/* A trap of the UBSan checks (OLVEX_UBSAN_TRAP) is a SIGILL: reported as
   AddressSanitizer reports a crash, with the stack of the trapping line. The
   options of ASAN_OPTIONS come on top. */
const char* __asan_default_options(void) { return "handle_sigill=1"; }
