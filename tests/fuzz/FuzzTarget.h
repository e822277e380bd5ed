#pragma once
// The frame of a fuzzing harness. A harness file defines its entry with
//     OLVEX_FUZZ_TARGET(bgzf_block) { ...use data and size...; return 0; }
// and the name picks its corpus folder, tests/fuzz/corpus/bgzf_block. Built
// into a libFuzzer executable (OLVEX_FUZZ_STANDALONE defined, one harness
// per executable) the entry becomes LLVMFuzzerTestOneInput; built into the
// test binary it joins the registry that the corpus replay walks.
//
// A harness feeds hostile bytes to one reader and lets the reader's own
// failure (an exception) end the input: only a crash, a sanitizer report or
// a hang is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

namespace olvex::fuzz {

using Entry = int (*)(const uint8_t* data, size_t size);

inline std::map<std::string, Entry>& registry() {
    static std::map<std::string, Entry> entries;
    return entries;
}

struct Registration {
    Registration(const char* name, Entry entry) { registry()[name] = entry; }
};

// A private scratch folder, made once per process, for the files a harness
// writes its input into (the readers under test open paths). Removed when
// the process ends normally.
class Scratch {
public:
    static Scratch& get() {
        static Scratch scratch;
        return scratch;
    }
    // Replaces `name` in the folder with the bytes; its path.
    std::string put(const std::string& name, const void* data, size_t size) {
        std::string path = this->path(name);
        unlink(path.c_str());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) abort();
        const char* p = static_cast<const char*>(data);
        while (size > 0) {
            ssize_t n = write(fd, p, size);
            if (n <= 0) abort();
            p += n;
            size -= size_t(n);
        }
        if (close(fd) != 0) abort();
        return path;
    }
    // The path of `name` in the folder, for a file the harness makes itself;
    // it is removed with the folder.
    std::string path(const std::string& name) {
        names_.insert(name);
        return dir_ + "/" + name;
    }
    void remove(const std::string& name) { unlink(path(name).c_str()); }

private:
    Scratch() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/olvex_fuzz_XXXXXX";
        if (!mkdtemp(pattern.data())) abort();
        dir_ = pattern;
    }
    ~Scratch() {
        for (const std::string& name : names_) unlink((dir_ + "/" + name).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::set<std::string> names_;
};

}  // namespace olvex::fuzz

#if defined(OLVEX_FUZZ_STANDALONE)
#define OLVEX_FUZZ_ENTRY(name) \
    extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return olvex_fuzz_##name(data, size); }
#else
#define OLVEX_FUZZ_ENTRY(name) \
    static const ::olvex::fuzz::Registration olvex_fuzz_registration_##name(#name, olvex_fuzz_##name);
#endif

#define OLVEX_FUZZ_TARGET(name)                                     \
    static int olvex_fuzz_##name(const uint8_t* data, size_t size); \
    OLVEX_FUZZ_ENTRY(name)                                          \
    static int olvex_fuzz_##name(const uint8_t* data, size_t size)
