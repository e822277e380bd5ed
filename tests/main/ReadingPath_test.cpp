// One way to read a file: every file a run reads is opened through the door
// (src/readdata/iohandle/OpenToRead.h, made in OpenIOHandle.cpp), which is
// told what the file is and knows it by its content. Any other code under
// src/ that opens a file to read by itself (fopen, freopen or fdopen to
// read, open or openat without a writing-only mode, a C++ input stream,
// gzopen, the project's own openIOHandle or a handle's open for reading,
// mmap of a descriptor, a library's loader given a path: HDF5, LMDB,
// OpenCV's FileStorage, Python's file runners) is named here with its file
// and line. The few exceptions are listed in kAllowed, one line each with
// its reason, so that a second opening call in an excepted file is caught;
// an exception nothing uses any more is reported too.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace ReadingPath_test {

namespace fs = std::filesystem;

namespace {

// The door itself, with the byte streams it opens for whichever kind.
const char kDoor[] = "readdata/iohandle/OpenIOHandle.cpp";

using olvex::test::isListed;
using olvex::test::LineAllowance;
using olvex::test::mentions;
using olvex::test::Token;

const LineAllowance kAllowed[] = {
    // The door's own byte streams: opened only by the door (and by writers).
    {"readdata/iohandle/POSIXIOHandle.cpp", "open", "newFd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);",
     "a size query (\"q\") opens a local file without reading it"},
    {"readdata/iohandle/POSIXIOHandle.cpp", "open", "newFd = ::open(path, O_RDONLY | O_CLOEXEC);",
     "the local byte stream the door opens once it has checked the file"},
    {"readdata/iohandle/GzipHandle.cpp", "gzdopen", "gzFile stream = gzdopen(ends[0], \"rb\");",
     "reads the socket pair the pump fills from a handle the door opened"},
    {"readdata/iohandle/GzipHandle.cpp", "gzdopen", "gzFile stream = gzdopen(fd, mode);",
     "writes a file createOutput made (the branch of mode \"w\")"},
    {"readdata/iohandle/GzipHandle.cpp", "gzopen", "gzFile stream = gzopen(path, \"rb\");",
     "the gzip stream of a regular file the door found gzipped"},
    {"readdata/iohandle/GzipHandle.cpp", "openIOHandle", "IOHandle* inner = openIOHandle(path, mode);",
     "a remote gzip source, reached through the door's gzip stream"},
    {"readdata/vcf/VCFWriter.cpp", "openIOHandle", "out.reset(proto ? proto->open(p, mode) : openIOHandle(p, mode));",
     "the writer's output, opened with the writing mode its caller gives"},
    {"readdata/cram/container/ioh.cpp", "openIOHandle", "if (mode[0] != 'r') return openIOHandle(path, mode);",
     "the CRAM layer's writing opens; its reading ones come through the door on the next line"},
    {"readdata/vcf/GVCFWriter.cpp", "open", "std::unique_ptr<IOHandle> src(out->open(partial, \"r\"));",
     "a shard part this writer's clone wrote, read back by its own handle class"},
    {"base/RunFiles.cpp", "open", "const int fd = ::open(path.c_str(), flags, mode_t(mode));",
     "the creation path's own open: it creates, never reads"},
    // The run's own scratch files, in its private folder: written by this
    // run a moment before, never named by a user.
    {"readdata/vcf/VcfSorter.cpp", "open", "int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);",
     "a chunk the sorter wrote in the run's private folder"},
    {"readdata/vcf/VcfSorter.cpp", "open", "output->out->open(out.part.c_str(), \"r\")",
     "a part the sorter wrote, read back by the output's own handle class"},
    {"readdata/vcf/VCFWriter.cpp", "open", "std::unique_ptr<IOHandle> src(out->open(partPath, \"r\"));",
     "a shard part this writer's clone wrote, read back by its own handle class"},
    {"readdata/vcf/VCFWriter.cpp", "open", "std::unique_ptr<IOHandle> src(out->open(partial, \"r\"));",
     "a shard part this writer's clone wrote, read back by its own handle class"},
    {"readdata/vcf/VCFWriter.cpp", "open", "std::unique_ptr<IOHandle> src(out->open(partial, \"r\"));",
     "a shard part this writer's clone wrote, read back by its own handle class"},
    {"algo/partial/ShardPart.cpp", "fopen", "FILE* in = fopen(path_.c_str(), \"re\");",
     "a shard's own part in the run's private folder, appended by descriptor"},
    {"readdata/ParallelBamsink.cpp", "fopen", "std::fopen(headerPath.c_str(), \"rb\")",
     "the header part this writer wrote in the run's private folder"},
    {"readdata/ParallelBamsink.cpp", "open", "int fd = ::open(part, O_RDONLY | O_CLOEXEC);",
     "a shard part this writer wrote, copied by descriptor"},
    {"algo/sv/ContigRealign.cpp", "fopen", "FILE* f = fopen(samPath.c_str(), \"re\");",
     "the aligner child's output in the run's private folder"},
    {"algo/sv/ContigRealign.cpp", "open", "int fd = open(errPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);",
     "the aligner child's standard error in the run's private folder"},
    {"algo/sv/ContigRealign.cpp", "open", "in.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);",
     "a file the run wrote in its private folder for the aligner child"},
    {"algo/sv/ContigRealign.cpp", "open", "in.fd = open(fqPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);",
     "a file the run wrote in its private folder for the aligner child"},
    // Libraries and readers that take a path or a descriptor: the door
    // checks the file first (checkToRead), where a user names it.
    {"algo/sv/CoveragePileup.cpp", "open", "e.fd = open(e.path.c_str(), O_RDONLY | O_CLOEXEC);",
     "a coverage file read by position with pread, once checkToRead has taken it"},
    {"algo/cnv/hdf5/PanelOfNormalsFile.cpp", "H5F_ACC_RDONLY", "PanelOfNormalsFile file(path, H5F_ACC_RDONLY);",
     "HDF5 opens the panel by its path, once checkToRead has taken it"},
    {"readdata/ReadNameFilter/StringMdbSet.cpp", "mdb_env_open", "mdb_env_open(env, filename.c_str(),",
     "LMDB opens a set by its path: one written was made by createNotedFile, one read was taken by checkToRead"},
    // Files of the system, not of the run.
    {"algo/ModelFile.cpp", "open", "int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);",
     "the model key, a secret read into one buffer that is wiped: the door's buffers would keep copies"},
    {"algo/mixture/Tranche.cpp", "open", "int fd = open(device, O_RDONLY | O_CLOEXEC);",
     "the system's random device, for a seed"},
    {"base/http/AwsCredentials.cpp", "fopen", "FILE* file = fopen(path.c_str(), \"r\");",
     "the AWS credentials file, a secret of the user's account read below the door's layer"},
    {"base/ProfileTimer.cpp", "fopen", "FILE* f = fopen(\"/proc/self/statm\", \"r\");",
     "the process's own memory figures from /proc"},
    {"base/PrivateDir.cpp", "open", "int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);",
     "a folder, opened to check and hold it, not a file read"},
};

// Names that open a file to read wherever they appear: input streams, the
// reading modes of HDF5.
const char kReadingNames[] =
    "ifstream fstream basic_ifstream basic_fstream filebuf basic_filebuf H5F_ACC_RDONLY H5F_ACC_RDWR H5F_ACC_SWMR_READ";

// Calls that open a file to read whatever their arguments.
const char kReadingCalls[] =
    "H5Fopen mdb_env_open PyRun_File PyRun_FileEx PyRun_FileExFlags PyRun_FileFlags PyRun_SimpleFile "
    "PyRun_SimpleFileEx PyRun_SimpleFileExFlags PyRun_AnyFile PyRun_AnyFileEx PyRun_AnyFileExFlags PyRun_AnyFileFlags "
    "PyRun_InteractiveOne PyRun_InteractiveLoop imread";

// Why a stdio-like mode reads ("" when it only writes): a literal with 'r'
// or '+', or a mode the source does not show.
std::string modeReads(const std::vector<Token>& arg) {
    // A choice between writing literals ("wx" or "w") writes.
    bool literals = false, reading = false;
    for (const Token& t : arg) {
        if (t.kind != Token::kString) continue;
        literals = true;
        reading |= t.text.find_first_of("r+") != std::string::npos;
    }
    if (arg.size() > 1 && literals && !reading) return "";
    if (arg.size() != 1 || arg[0].kind != Token::kString) return "a mode that is not a literal";
    const std::string& mode = arg[0].text;
    if (mode.find_first_of("r+") != std::string::npos) return "mode " + mode;
    return "";
}

// Why open-like flags read ("" when they only write).
std::string flagsRead(const std::vector<Token>& arg) {
    if (mentions(arg, "O_RDONLY")) return "flag O_RDONLY";
    if (mentions(arg, "O_RDWR")) return "flag O_RDWR";
    if (!mentions(arg, "O_WRONLY")) return "flags that are not visibly write-only";
    return "";
}

// The uses in one source that open a file to read: (line, "NAME: why").
std::vector<std::pair<int, std::string>> readingUses(const std::string& source, std::vector<std::string>& names) {
    std::vector<std::pair<int, std::string>> found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    auto add = [&](const Token& t, const std::string& why) {
        found.emplace_back(t.line, t.text + ": " + why);
        names.push_back(t.text);
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName) continue;
        const std::string& name = t.text;
        if (isListed(kReadingNames, name)) {
            add(t, "reads a file past the door");
            continue;
        }
        if (name == "FileStorage" && k + 2 < tokens.size() && tokens[k + 1].text == "::" &&
            tokens[k + 2].text == "READ") {
            // A storage read from memory opens no file; its flags share the
            // statement.
            bool memory = false;
            for (size_t j = k; j < tokens.size() && tokens[j].text != ";"; ++j)
                if (tokens[j].text == "MEMORY") memory = true;
            if (!memory) add(t, "reads a file past the door");
            continue;
        }
        const bool member = k > 0 && (tokens[k - 1].text == "." || tokens[k - 1].text == "->");
        if (member && name == "open" && k + 1 < tokens.size() && tokens[k + 1].text == "(") {
            // A handle's open(path, mode) used as a prototype to read.
            const std::vector<std::vector<Token>> args = olvex::test::argumentsOf(tokens, k + 1);
            // Only a literal reading mode tells it from the many other opens
            // of two arguments (a writer's columns, a connection's response).
            if (args.size() == 2 && args[1].size() == 1 && args[1][0].kind == Token::kString) {
                const std::string why = modeReads(args[1]);
                if (!why.empty()) add(t, why + " opens a file to read past the door");
            }
            continue;
        }
        if (!olvex::test::isLibraryCall(tokens, k)) continue;
        const std::vector<std::vector<Token>> args = olvex::test::argumentsOf(tokens, k + 1);
        if (isListed(kReadingCalls, name)) {
            add(t, "opens a file to read past the door");
        } else if (name == "fopen" || name == "fopen64" || name == "freopen" || name == "freopen64" ||
                   name == "fdopen" || name == "gzopen" || name == "gzopen64" || name == "gzdopen" ||
                   name == "openIOHandle") {
            if (args.size() < 2) continue;
            std::string why = modeReads(args[1]);
            if (name == "openIOHandle" && args[1].size() == 1 && args[1][0].text == "\"q\"") why.clear();
            if (!why.empty()) add(t, why + " opens a file to read past the door");
        } else if (name == "open" || name == "open64" || name == "openat" || name == "openat64") {
            const size_t flags = name.rfind("openat", 0) == 0 ? 2 : 1;
            if (args.size() <= flags) continue;
            const std::string why = flagsRead(args[flags]);
            if (!why.empty()) add(t, why + " opens a file to read past the door");
        } else if (name == "mmap" || name == "mmap64") {
            // A mapping of a descriptor (not an anonymous one) reads a file.
            if (args.size() >= 5 && !mentions(args[3], "MAP_ANONYMOUS") && !mentions(args[3], "MAP_ANON"))
                add(t, "maps a file past the door");
        }
    }
    return found;
}

olvex::test::TreeReport checkReading(const fs::path& src) {
    return olvex::test::checkTree(src, kDoor, kAllowed, {}, readingUses);
}

TEST(ReadingPath, TreeReadsThroughTheDoorOnly) {
    ASSERT_TRUE(olvex::test::sourceExists(kDoor));
    olvex::test::expectCleanTree(checkReading(olvex::test::sourceRoot()),
                                 "files opened to read past the door (use readdata/iohandle/OpenToRead.h: openToRead, "
                                 "TextLines, readWholeFile, openToReadStdio, or checkToRead before a library that "
                                 "takes a path)");
}

// One source a row: each way to open a file to read that the check must
// name, and the writing or memory-only uses it lets through.
TEST(ReadingPath, CheckerCatchesEveryWayToRead) {
    const olvex::test::UseCase cases[] = {
        {"fopenRead", "FILE* f = fopen(p, \"r\");\nFILE* g = std::fopen(p.c_str(), \"rb\");", {"1: fopen", "2: fopen"}},
        {"fopenUpdate", "FILE* f = fopen(p, \"w+\");", {"1: fopen"}},
        {"fopenModeHidden", "FILE* f = fopen(p, mode);", {"1: fopen"}},
        {"fopenWrite", "FILE* f = fopen(p, \"w\");\nFILE* g = fopen(p, \"ae\");", {}},
        {"fdopenAndFreopen",
         "FILE* f = fdopen(fd, \"r\");\nfreopen(p, \"r\", stdin);\nFILE* w = fdopen(fd, \"w\");",
         {"1: fdopen", "2: freopen"}},
        {"openRead",
         "int fd = ::open(p, O_RDONLY | O_CLOEXEC);\nint g = open(p,\n    O_RDWR);\nint h = openat(d, n, O_RDONLY);",
         {"1: open", "2: open", "4: openat"}},
        {"openFlagsHidden", "int fd = ::open(p, flags);", {"1: open"}},
        {"openWrite", "int fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL, 0600);", {}},
        {"streams",
         "std::ifstream in(p);\nstd::fstream both(p);\nstd::ofstream out(p);\nstd::basic_ifstream<char> b(p);",
         {"1: ifstream", "2: fstream", "4: basic_ifstream"}},
        {"gzip",
         "gzFile z = gzopen(p, \"rb\");\ngzFile y = gzdopen(fd, \"r\");\ngzFile w = gzopen(p, \"wb\");",
         {"1: gzopen", "2: gzdopen"}},
        {"projectOpener",
         "IOHandle* h = openIOHandle(p, \"r\");\nIOHandle* w = openIOHandle(p, \"w\");\nlong n = "
         "openIOHandle(p, \"q\") != nullptr;\nIOHandle* m = openIOHandle(p, mode);\n"
         "IOHandle* x = openIOHandle(p, part ? \"wx\" : \"w\");\nIOHandle* y = openIOHandle(p, a ? \"w\" : \"r\");",
         {"1: openIOHandle", "4: openIOHandle", "6: openIOHandle"}},
        {"handlePrototypes",
         "IOHandle* a = prototype.open(p, \"rb\");\nIOHandle* b = out->open(part, \"r\");\nw->open(path);\n"
         "IOHandle* c = proto.open(p, mode);\nIOHandle* d = h->open(p, \"w\");\nw->open(path, columns);",
         {"1: open", "2: open"}},
        {"libraries",
         "hid_t f = H5Fopen(p, H5F_ACC_RDONLY, H5P_DEFAULT);\nPanel file(path, H5F_ACC_RDONLY);\n"
         "mdb_env_open(env, p, MDB_RDONLY, 0664);\ncv::FileStorage fs(p, cv::FileStorage::READ);\n"
         "cv::FileStorage m(text, cv::FileStorage::READ | cv::FileStorage::MEMORY);\n"
         "PyRun_FileExFlags(f, p, Py_file_input, g, g, 1, nullptr);",
         {"1: H5Fopen", "1: H5F_ACC_RDONLY", "2: H5F_ACC_RDONLY", "3: mdb_env_open", "4: FileStorage",
          "6: PyRun_FileExFlags"}},
        {"maps",
         "void* m = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);\n"
         "void* a = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);",
         {"1: mmap"}},
        {"declarationsAndMembers",
         "virtual IOHandle* open(const char* path, const char* mode) = 0;\nIOHandle* POSIXIOHandle::open(const "
         "char* p, const char* mode) {}\nset->open();\nint fopen_count;",
         {}},
        {"commentsAndStrings",
         "// fopen(p, \"r\") would read past the door\n/* std::ifstream in(p); */\nconst char* t = "
         "\"open(p, O_RDONLY)\";\nFILE* f = fopen(p, \"r\");",
         {"4: fopen"}},
    };
    olvex::test::expectUseLines(readingUses, cases);
}

// A small tree: a finding names file and line, an exception lets its own
// line through and no other line of its file, the door itself is free, and
// an exception nothing used is reported.
TEST(ReadingPath, ReportNamesFileAndLineAndStaleExceptions) {
    olvex::test::TempDir dir;
    const fs::path src = olvex::test::writeTree(
        dir, {{kDoor, "int f() { return ::open(p, O_RDONLY); }\nFILE* g = fopen(p, \"r\");\n"},
              {"base/ProfileTimer.cpp",
               "FILE* f = fopen(\"/proc/self/statm\", \"r\");\nFILE* g = fopen(\"/proc/self/status\", \"r\");\n"},
              {"algo/preprocess/Spliceclip.cpp", "// a table\n\nstd::ifstream in(path);\n"}});
    const olvex::test::TreeReport report = checkReading(src);
    olvex::test::expectTreeReport(report,
                                  {"src/algo/preprocess/Spliceclip.cpp:3: ifstream: reads a file past the door",
                                   "src/base/ProfileTimer.cpp:2: fopen: mode \"r\" opens a file to read past the door"},
                                  std::size(kAllowed) - 1);
}

}  // namespace

}  // namespace ReadingPath_test
