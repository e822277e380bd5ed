// One way to create a file: every file or directory the program makes goes
// through the run's file list (src/base/RunFiles.cpp), which a failed or
// interrupted run takes back. Any other code under src/ that creates,
// truncates or renames a file by itself (fopen for writing, open with
// O_CREAT, mkdir, mkdtemp, rename, a C++ output stream, a library's own
// creator) is named here with its file and line. So is one that removes a
// file by its name (unlink, remove): what stands at an output's name may be
// no file of the run's (a device given as the output, a file put there
// since), so the run takes back only what its list holds (removeCreatedFile).
// An empty folder's removal (rmdir) loses nothing and is not looked for. The few exceptions are
// listed in kAllowed, one line each with its reason, so that a second
// creating call in an excepted file is caught; an exception nothing uses any
// more is reported too, so the list never outlives its reasons.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace CreationPath_test {

namespace fs = std::filesystem;

namespace {

// The creation path itself: every file and directory is made, noted and
// renamed here.
const char kCreationPath[] = "base/RunFiles.cpp";

using olvex::test::isListed;
using olvex::test::LineAllowance;
using olvex::test::mentions;
using olvex::test::Token;

// Each exception names one line; a second creating use in its file is
// caught.
const LineAllowance kAllowed[] = {
    {"algo/pmnd/AlignQualBase.h", "ofstream", "static std::ofstream openOutputStream(",
     "declares the function that opens the file createNotedFile made"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ofstream", "void finishStream(std::ofstream& out,",
     "closes a stream openOutputStream made"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ofstream", "std::ofstream AlignQualBase::openOutputStream(",
     "the calibration table's stream, opened on the file createNotedFile made just before"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ofstream", "std::ofstream out(path,",
     "opens by name the file createNotedFile made on the line before"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ofstream", "std::ofstream out = openOutputStream(path, false);",
     "holds the stream openOutputStream made"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ofstream", "explicit BinaryOut(std::ofstream& out)",
     "writes to a stream openOutputStream made"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ofstream", "std::ofstream& out_;", "the stream BinaryOut writes to"},
    {"algo/pmnd/AlignQualBaseFiles.cpp", "ofstream", "std::ofstream out = openOutputStream(path, true);",
     "holds the stream openOutputStream made"},
    {"algo/pmnd/Phredmend.cpp", "ofstream", "std::ofstream out = AlignQualBase::openOutputStream(output, false);",
     "holds the calibration table's stream AlignQualBase made"},
    {"algo/cnv/hdf5/PanelOfNormalsFile.cpp", "H5F_ACC_TRUNC", "if (flags & H5F_ACC_TRUNC)",
     "HDF5 truncates by name the panel file createNotedFile made"},
    {"algo/cnv/hdf5/PanelOfNormalsFile.cpp", "H5F_ACC_TRUNC", "if (flags & H5F_ACC_TRUNC) {",
     "the reason a failed creation gives"},
    {"algo/cnv/hdf5/PanelOfNormalsFile.cpp", "H5F_ACC_TRUNC", "PanelOfNormalsFile file(path, H5F_ACC_TRUNC);",
     "the panel file createNotedFile made, opened to be written"},
    {"readdata/ReadNameFilter/StringMdbSet.cpp", "mdb_env_open", "mdb_env_open(env, filename.c_str(),",
     "a set written is made by createNotedFile first; LMDB opens it by name, without a lock file (MDB_NOLOCK) or "
     "folder (MDB_NOSUBDIR) of its own"},
    {"main/Run.cpp", "open", "::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL",
     "the test hook's marker (ZELKORIN_HOLD_AT): the waiting test's file, never an output"},
    {"main/Run.cpp", "unlink", "unlink(draft.c_str());",
     "the test hook's marker draft this process just made with O_EXCL and could not finish"},
    {"base/PartFile.cpp", "unlink", "if (lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(path.c_str());",
     "a part file left by an earlier run under the part's own name, cleared before the exclusive create"},
    {"algo/model/SomforestfitAlgo.cpp", "unlink", "unlink(dumpPath_.c_str());",
     "the sample table this run just wrote and kept for a failure's reader, cut short: a regular file only"},
    {"main/Run.cpp", "renameat2", "renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, marker.c_str(), RENAME_NOREPLACE)",
     "puts the test hook's marker in place whole, where nothing stands"},
};

// Calls that make, truncate or move a file or directory whatever their
// arguments.
const char kCreatingCalls[] =
    "creat mkstemp mkostemp mkstemps mkostemps mkdtemp tmpfile tmpfile64 tmpnam tempnam mkfifo mkfifoat mknod "
    "mknodat mkdir mkdirat rename renameat renameat2 link linkat symlink symlinkat truncate create_directory "
    "create_directories create_symlink create_hard_link create_directory_symlink copy_file H5Fcreate mdb_env_open";

// Calls that remove a file by its name whatever their arguments; remove
// itself when it takes one or two (std::remove of <algorithm> takes three)
// and is no variable of a template type being declared.
const char kRemovingCalls[] = "unlink unlinkat remove_all";

// Names that create wherever they appear: output streams and the creating
// modes of HDF5.
const char kCreatingNames[] = "ofstream fstream basic_ofstream basic_fstream H5F_ACC_TRUNC H5F_ACC_EXCL H5F_ACC_CREAT";

// open flags that create, truncate or write.
const char* const kWritingFlags[] = {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "O_TMPFILE", "O_APPEND"};

// Why the fopen-like mode `arg` may create ("" when it only reads): a
// literal without 'w', 'a' or '+', or a mode the source does not show.
std::string modeCreates(const std::vector<Token>& arg) {
    if (arg.size() != 1 || arg[0].kind != Token::kString) return "a mode that is not a literal";
    const std::string& mode = arg[0].text;
    if (mode.find_first_of("wa+") != std::string::npos) return "mode " + mode;
    return "";
}

// Why the open-like flags `arg` may create ("" when they only read).
std::string flagsCreate(const std::vector<Token>& arg) {
    for (const char* flag : kWritingFlags)
        if (mentions(arg, flag)) return std::string("flag ") + flag;
    if (!mentions(arg, "O_RDONLY")) return "flags that are not visibly read-only";
    return "";
}

// The creating uses in one source: "LINE: NAME: why".
std::vector<std::pair<int, std::string>> creatingUses(const std::string& source, std::vector<std::string>& names) {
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
        if (isListed(kCreatingNames, name)) {
            add(t, "creates a file outside the run's file list");
            continue;
        }
        if (name == "FileStorage" && k + 2 < tokens.size() && tokens[k + 1].text == "::" &&
            (tokens[k + 2].text == "WRITE" || tokens[k + 2].text == "APPEND")) {
            // A storage in memory writes no file; its flags share the statement.
            bool memory = false;
            for (size_t j = k; j < tokens.size() && tokens[j].text != ";"; ++j)
                if (tokens[j].text == "MEMORY") memory = true;
            if (!memory) add(t, "writes a file outside the run's file list");
            continue;
        }
        if (!olvex::test::isLibraryCall(tokens, k)) continue;
        const std::vector<std::vector<Token>> args = olvex::test::argumentsOf(tokens, k + 1);
        if (isListed(kCreatingCalls, name)) {
            add(t, "creates or moves a file outside the run's file list");
        } else if (isListed(kRemovingCalls, name) ||
                   (name == "remove" && args.size() <= 2 && !args[0].empty() && tokens[k - 1].text != ">")) {
            add(t, "removes a file by name, outside the run's file list");
        } else if (name == "fopen" || name == "fopen64" || name == "freopen" || name == "freopen64" ||
                   name == "gzopen" || name == "gzopen64") {
            if (args.size() < 2) continue;
            const std::string why = modeCreates(args[1]);
            if (!why.empty()) add(t, why + " creates a file outside the run's file list");
        } else if (name == "open" || name == "open64" || name == "openat" || name == "openat64") {
            const size_t flags = name.rfind("openat", 0) == 0 ? 2 : 1;
            if (args.size() <= flags) continue;
            const std::string why = flagsCreate(args[flags]);
            if (!why.empty()) add(t, why + " may create a file outside the run's file list");
        }
    }
    return found;
}

olvex::test::TreeReport checkCreation(const fs::path& src) {
    return olvex::test::checkTree(src, kCreationPath, kAllowed, {}, creatingUses);
}

TEST(CreationPath, TreeCreatesThroughTheRunsFileListOnly) {
    ASSERT_TRUE(olvex::test::sourceExists(kCreationPath));
    olvex::test::expectCleanTree(checkCreation(olvex::test::sourceRoot()),
                                 "files created or removed outside the run's file list (use base/RunFiles.h: "
                                 "createOutput, fopenCreated, createNotedFile, makeCreatedDir, makeUniqueDir, "
                                 "renameCreated, removeCreatedFile)");
}

// One source a row, each a way to create (or only to read) that the check
// must catch or let through.
TEST(CreationPath, CheckerCatchesEveryWayToCreate) {
    const olvex::test::UseCase cases[] = {
        {"fopenWrite", "FILE* f = fopen(path, \"w\");", {"1: fopen"}},
        {"fopenAppendQualified", "FILE* f = std::fopen(p.c_str(), \"ab\");", {"1: fopen"}},
        {"fopenPlus", "FILE* f = fopen(p, \"r+\");", {"1: fopen"}},
        {"fopenModeNotShown", "FILE* f = fopen(p, mode);", {"1: fopen"}},
        {"fopenRead", "FILE* f = fopen(p, \"re\");\nFILE* g = std::fopen(p, \"rb\");", {}},
        {"freopenWrite", "freopen(p, \"w\", stdout);", {"1: freopen"}},
        {"openCreating", "int fd = ::open(p,\n    O_WRONLY | O_CREAT, 0644);", {"1: open"}},
        {"openTruncating", "int fd = open(p, O_RDWR | O_TRUNC);", {"1: open"}},
        {"openFlagsHidden", "int fd = ::open(p, flags | O_CLOEXEC, 0666);", {"1: open"}},
        {"openReading", "int fd = ::open(p, O_RDONLY | O_CLOEXEC);", {}},
        {"openatCreating", "int fd = openat(dirfd, name, O_CREAT | O_EXCL | O_WRONLY, 0600);", {"1: openat"}},
        {"memberOpen",
         "h->open(path, \"w\");\nw.open(p.c_str());\nIOHandle* POSIXIOHandle::open(const char* p, "
         "const char* mode) {}",
         {}},
        {"gzopenWrite", "gzFile z = gzopen(p, \"wb\");", {"1: gzopen"}},
        {"gzopenRead", "gzFile z = gzopen(p, \"rb\");", {}},
        {"directories",
         "mkdir(p, 0700);\nif (!mkdtemp(pattern.data())) {}\nfs::create_directories(d);",
         {"1: mkdir", "2: mkdtemp", "3: create_directories"}},
        {"renamesAndLinks",
         "if (rename(a, b) != 0) {}\nstd::filesystem::rename(a, b);\nlink(a, b);\nsymlink(a, b);",
         {"1: rename", "2: rename", "3: link", "4: symlink"}},
        {"temporaryFiles",
         "int fd = mkstemp(t);\nFILE* f = tmpfile();\nint g = creat(p, 0644);",
         {"1: mkstemp", "2: tmpfile", "3: creat"}},
        {"streams",
         "std::ofstream out(path);\nstd::fstream both(p, std::ios::out);\nstd::ifstream in(p);",
         {"1: ofstream", "2: fstream"}},
        {"libraries",
         "H5::H5File f(p, H5F_ACC_TRUNC);\nmdb_env_open(env, p, 0, 0664);\ncv::FileStorage fs(p, "
         "cv::FileStorage::WRITE);\ncv::FileStorage m(\".yml\", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);",
         {"1: H5F_ACC_TRUNC", "2: mdb_env_open", "3: FileStorage"}},
        {"declarationsAndMembers",
         "void truncate(uint32_t end);\ntracker.truncate(end);\nbool Foo::rename(const char* to) { return true; }\n"
         "bool renameCreated(const std::string& a, const std::string& b);\n"
         "virtual IOHandle* open(const char* path, const char* mode) = 0;",
         {}},
        {"removals",
         "unlink(path.c_str());\n::unlink(p);\nif (remove(p.c_str()) != 0) {}\nstd::filesystem::remove(p, ec);\n"
         "fs::remove_all(d);\nunlinkat(dirfd, name, 0);\nrmdir(d);",
         {"1: unlink", "2: unlink", "3: remove", "4: remove", "5: remove_all", "6: unlinkat"}},
        {"notRemovals",
         "v.erase(std::remove(v.begin(), v.end(), x), v.end());\npart.remove();\nremove();\n"
         "bool remove(const std::string& path);\nvoid Foo::remove(int k) {}\nremoveCreatedFile(p);\n"
         "std::vector<char> remove(n, 0);",
         {}},
        {"returnedCall", "return rename(a, b) == 0;\nreturn ::open(p, O_WRONLY);", {"1: rename", "2: open"}},
        {"commentsStringsDirectives",
         "// fopen(p, \"w\") would truncate\n/* mkdir(p, 0700);\n rename(a, b); */\n#include <fstream>\n"
         "#define MAKE(p) \\\n    mkdir(p, 0700)\nconst char* t = \"rename(a, b)\";\nconst char* r = R\"(mkdir(x))\";\n"
         "FILE* f = fopen(p, \"w\");",
         {"9: fopen"}},
    };
    olvex::test::expectUseLines(creatingUses, cases);
}

// A small tree: the messages name file and line, an exception lets its own
// line through and no other line of its file, the creation path itself is
// free, and the exceptions nothing used are reported.
TEST(CreationPath, ReportNamesFileAndLineAndStaleExceptions) {
    olvex::test::TempDir dir;
    const fs::path src = olvex::test::writeTree(
        dir, {{"base/RunFiles.cpp", "int f() { return ::open(p, O_CREAT | O_WRONLY, 0666); }\nmkdir(p, 0700);\n"},
              {"algo/pmnd/Phredmend.cpp",
               "std::ofstream out = AlignQualBase::openOutputStream(output, false);\nstd::ofstream more(p);\n"},
              {"algo/preprocess/Spliceclip.cpp", "// histograms\n\nFILE* fp = fopen(path->c_str(), \"w\");\n"},
              {"algo/pmnd/Other.cpp", "std::ofstream out(p);\n"}});
    const olvex::test::TreeReport report = checkCreation(src);
    olvex::test::expectTreeReport(
        report,
        {"src/algo/pmnd/Other.cpp:1: ofstream: creates a file outside the run's file list",
         "src/algo/pmnd/Phredmend.cpp:2: ofstream: creates a file outside the run's file list",
         "src/algo/preprocess/Spliceclip.cpp:3: fopen: mode \"w\" creates a file outside the run's file "
         "list"},
        std::size(kAllowed) - 1);
    EXPECT_EQ(report.unusedAllowances[0],
              "algo/pmnd/AlignQualBase.h: ofstream on \"static std::ofstream openOutputStream(\" (declares the "
              "function that opens the file createNotedFile made)");
}

}  // namespace

}  // namespace CreationPath_test
