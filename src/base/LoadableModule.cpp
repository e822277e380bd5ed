#include "base/LoadableModule.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "base/ErrorMessage.h"

// The build's modules, comma-separated (set by the build for this file).
#ifndef OLVEX_MODULE_FILES
#define OLVEX_MODULE_FILES ""
#endif

namespace {

using Entry = void (*)();

struct Registry {
    std::mutex mutex;
    std::map<std::pair<std::string, std::string>, Entry> entries;
    std::set<std::string> present;  // modules whose entries are announced
};

// Built on first use: entries announce themselves from static initialisers
// in any order.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

Entry findLocked(Registry& r, const char* module, const char* name) {
    auto it = r.entries.find({module, name});
    return it != r.entries.end() ? it->second : nullptr;
}

// Beside the build tree's executables, or in <prefix>/lib beside <prefix>/bin.
std::string modulePath(const char* module) {
    const std::string dir = executableDir();
    const std::string own = dir + "/lib/olvex/" + module + ".so";
    if (access(own.c_str(), F_OK) == 0) return own;
    const std::string installed = dir + "/../lib/olvex/" + module + ".so";
    if (access(installed.c_str(), F_OK) == 0) return installed;
    return own;
}

}  // namespace

ModuleEntry::ModuleEntry(const char* module, const char* name, void (*fn)()) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.entries[{module, name}] = fn;
    r.present.insert(module);
}

namespace {

// Loads `module` unless its entries are announced already. Takes `loading`
// only: dlopen runs the module's static initialisers, which take the
// registry's lock themselves.
void load(const char* module) {
    static std::mutex loading;
    std::lock_guard<std::mutex> once(loading);
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.present.count(module)) return;
    }
    const std::string path = modulePath(module);
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
        const char* why = dlerror();
        throw std::runtime_error(errorMessage("Cannot load the module %s: %s\n", path.c_str(), why ? why : "unknown"));
    }
}

}  // namespace

void (*moduleEntry(const char* module, const char* name))() {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (Entry e = findLocked(r, module, name)) return e;
    }
    load(module);
    std::lock_guard<std::mutex> lock(r.mutex);
    if (Entry e = findLocked(r, module, name)) return e;
    throw std::runtime_error(errorMessage("The module %s has no entry %s\n", modulePath(module).c_str(), name));
}

void loadAllModules() {
    std::string list = OLVEX_MODULE_FILES;
    for (size_t at = 0; at < list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        if (end > at) load(list.substr(at, end - at).c_str());
        at = end + 1;
    }
}

std::string executableDir() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return ".";
    self[n] = '\0';
    const char* slash = strrchr(self, '/');
    if (!slash) return ".";
    if (slash == self) return "/";
    return std::string(self, slash - self);
}
