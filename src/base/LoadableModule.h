#pragma once
// Parts of the program that carry a heavy third-party library (HDF5, OpenCV,
// the Python interpreter) live in modules of their own, lib/olvex/NAME.so,
// which the executable loads with dlopen the first time an algo asks for one
// of their entry points. A run that needs none of them never maps those
// libraries, whose loading and relocation would otherwise take most of every
// start-up.
//
// A module announces its entry points with static ModuleEntry objects, which
// run when the module is loaded. A program that links a module's sources
// directly (the test binaries) has them announced before main, and then
// never loads the file.
//
// Entry points are plain function pointers whose type both sides take from
// one header:
//     using SaveFn = void(const Panel&, const char*);
//     static const ModuleEntry entry("olvex_hdf5", "savePanel", &savePanel);   // in the module
//     moduleFunction<SaveFn>("olvex_hdf5", "savePanel")(panel, path);          // at the call site
#include <string>

class ModuleEntry {
public:
    ModuleEntry(const char* module, const char* name, void (*fn)());
    template <class Fn>
    ModuleEntry(const char* module, const char* name, Fn* fn)
        : ModuleEntry(module, name, reinterpret_cast<void (*)()>(fn)) {}
};

// The entry `name` of `module`, loading the module on first use (thread-safe).
// Throws std::runtime_error naming the module file and the loader's reason
// (a missing library among them) when it cannot be loaded, or the entry when
// the module lacks it.
void (*moduleEntry(const char* module, const char* name))();

template <class Fn>
Fn* moduleFunction(const char* module, const char* name) {
    return reinterpret_cast<Fn*>(moduleEntry(module, name));
}

// Loads every module of the build that is not linked in, into a program that
// links everything the modules call (the executables): --query_error_format
// lists the formats of the whole program. Throws as
// moduleEntry does.
void loadAllModules();

// The folder of the running executable ("." when /proc does not tell).
std::string executableDir();
