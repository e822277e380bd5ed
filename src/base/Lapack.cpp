/*
 * Opens the library once, resolves four routines into a static table and hands out that table; the
 * outcome, good or bad, is settled by the first call. The handle is never closed, so the pointers
 * stay valid.
 */
#include "base/Lapack.h"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>

#include "base/ErrorMessage.h"

namespace {

constexpr char kLibrary[] = "liblapack.so.3";

template <class Fn>
void bind(void* library, const char* name, Fn*& out) {
    out = reinterpret_cast<Fn*>(dlsym(library, name));
    if (!out) throw std::runtime_error(errorMessage("Cannot load %s from %s\n", name, kLibrary));
}

}  // namespace

const Lapack& lapack() {
    static Lapack routines;
    static std::string failure;
    static std::once_flag once;
    // The exception is caught inside because one escaping call_once would leave the flag unset and
    // the next call would load again; the kept text is thrown to this and each later caller
    // instead.
    std::call_once(once, [] {
        try {
            void* library = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
            if (!library) {
                const char* why = dlerror();
                throw std::runtime_error(
                    errorMessage("Cannot load the library %s: %s\n", kLibrary, why ? why : "unknown"));
            }
            bind(library, "dgesvd_", routines.dgesvd);
            bind(library, "dpotrf_", routines.dpotrf);
            bind(library, "dgetrf_", routines.dgetrf);
            bind(library, "dgetri_", routines.dgetri);
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    if (!failure.empty()) throw std::runtime_error(failure);
    return routines;
}
