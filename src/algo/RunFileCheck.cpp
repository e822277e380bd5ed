/*
 * Refuses a run in which a file to be written is also an input or another output. checkRunFiles
 * first collects the identities of all inputs and their indexes, then adds the outputs one at a
 * time, comparing each with every input and with the outputs added before it. The inputs must
 * therefore be complete before the first output is added. The first clash throws, and nothing is
 * created or changed on disk.
 */
#include "algo/RunFileCheck.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "algo/Algo.h"
#include "readdata/index/IndexNames.h"

namespace {

// Both fields are needed, since an inode number is unique only within its device.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Identity&) const = default;
};

// One spelling for a file that does not exist yet: its directory resolved,
// then its last component.
std::string resolvedName(const std::string& path) {
    size_t slash = path.rfind('/');
    // With no slash the directory is "."; for "/x" it is "/", because cutting at the slash would
    // leave an empty name.
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // Given a null buffer, realpath allocates the result with malloc, hence `free` as the deleter.
    std::unique_ptr<char, decltype(&free)> real(realpath(dir.c_str(), nullptr), &free);
    // A directory that cannot be resolved leaves the path as spelled, so two such outputs match
    // only when spelled alike.
    if (!real) return path;
    std::string out = real.get();
    if (out != "/") out += '/';
    return out + base;
}

struct Input {
    std::string path;
    Identity id;
};

struct Output {
    std::string path;
    std::string of;     // the output an index is written beside; empty for the output itself
    std::string owner;  // the algo's name, or what names a file the run writes itself
    std::string name;   // resolved
    bool exists = false;
    Identity id;

    std::string describe(bool leading) const {
        std::string text;
        if (of.empty())
            text = std::string(leading ? "Output file " : "the output file ") + path;
        else
            text = std::string(leading ? "Index " : "the index ") + path + " of output file " + of;
        return text + " of " + owner;
    }
    // Identity catches links with different names; the resolved name catches outputs that do not
    // exist yet and so have no identity.
    bool sameAs(const Output& other) const { return (exists && other.exists && id == other.id) || name == other.name; }
};

// Devices count too: two outputs on /dev/null would still share the part
// names made beside them. Only regular files are inputs.
bool identify(const std::string& path, Identity& id, bool regularOnly) {
    struct stat st;
    // stat follows links, so a link gets the identity of its target. On failure `id` keeps its old
    // value and must not be used.
    if (stat(path.c_str(), &st) != 0 || (regularOnly && !S_ISREG(st.st_mode))) return false;
    id = {st.st_dev, st.st_ino};
    return true;
}

}  // namespace

void checkRunFiles(const std::vector<std::string>& runInputs, const std::vector<const Algo*>& algos,
                   const std::vector<RunWrittenFile>& runWritten) {
    std::vector<Input> inputs;
    auto addInput = [&inputs](const std::string& path) {
        if (path.empty() || path == "-") return;
        Identity id;
        if (identify(path, id, true)) inputs.push_back({path, id});
        // Indexes are looked for even when the path itself is no regular file; those that do not
        // exist are left out.
        for (const std::string& index : indexNamesRead(path))
            if (identify(index, id, true)) inputs.push_back({index, id});
    };
    for (const std::string& path : runInputs) addInput(path);
    for (const Algo* algo : algos)
        for (const std::string& path : algo->inputPaths) addInput(path);

    std::vector<Output> outputs;
    auto addOutput = [&](const std::string& path, const std::string& of, const std::string& owner) {
        Output out{path, of, owner, resolvedName(path), false, {}};
        out.exists = identify(path, out.id, false);
        // An output that does not exist cannot be an input, since each entry of `inputs` was found
        // on disk.
        for (const Input& in : inputs)
            if (out.exists && out.id == in.id)
                throw std::invalid_argument(out.describe(true) + " is the input file " + in.path);
        for (const Output& other : outputs)
            if (out.sameAs(other))
                throw std::invalid_argument(out.describe(true) + " is also " + other.describe(false));
        outputs.push_back(std::move(out));
    };
    // The run's own files go in first, so a clash with an algo's output is reported as the algo's,
    // naming the run's file second.
    for (const RunWrittenFile& file : runWritten)
        if (!file.path.empty()) addOutput(file.path, "", file.namedBy);
    for (const Algo* algo : algos)
        for (const std::string& path : algo->outputPaths) {
            if (path.empty() || path == "-") continue;
            addOutput(path, "", algo->name);
            // Each index is added as an output in its own right, so it can also clash with a later
            // algo's output or index.
            for (const std::string& index : indexNamesWritten(path)) addOutput(index, path, algo->name);
        }
}
