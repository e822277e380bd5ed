// One way out to the standard streams: everything the program writes to
// standard error or standard output goes through the printer
// (src/base/Printer.cpp), which masks every secret of the run in it. Any
// other code under src/ that writes there is named here with its file and
// line: a standard stream named (stderr, stdout, std::cerr, std::cout,
// std::clog, STDERR_FILENO, STDOUT_FILENO), a C library call that writes to
// one by itself (printf, puts, putchar, perror, psignal, err, warn, error,
// ...), a write, dprintf, fdopen or dup2 on descriptor 1 or 2, a stream
// opened by its name ("/dev/stderr", "/proc/self/fd/2", "/dev/tty"), or a
// library told to print there (Python's PyErr_Print and PySys_Write*,
// HDF5's H5Eprint and H5Eset_auto, OpenCV's redirectError,
// backtrace_symbols_fd). The few exceptions are listed in kAllowed, one
// line each with its reason; an exception nothing uses any more is
// reported too.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace StandardStreams_test {

namespace fs = std::filesystem;

namespace {

// The printer itself: the one place that writes to the standard streams.
const char kPrinter[] = "base/Printer.cpp";

using olvex::test::LineAllowance;
using olvex::test::Token;

const LineAllowance kAllowed[] = {
    {"base/CrashReport.cpp", "STDERR_FILENO",
     "void writeAll(const char* s, size_t n) { writeWhole(STDERR_FILENO, s, n); }",
     "the crash report runs in a signal handler: write(2) of fixed texts and register values only, "
     "async-signal-safe, no stdio, no lock"},
    {"base/CrashReport.cpp", "backtrace_symbols_fd", "backtrace_symbols_fd(frames, n, STDERR_FILENO);",
     "the crash report's frames (the program's own symbols), async-signal-safe"},
    {"base/CrashReport.cpp", "STDERR_FILENO", "backtrace_symbols_fd(frames, n, STDERR_FILENO);",
     "the descriptor the crash report's frames go to"},
    {"base/RunActivity.cpp", "STDERR_FILENO", "writeWhole(STDERR_FILENO, text, n);",
     "the sanitizer's death callback names the run's work from fixed buffers, without allocating; an input among "
     "them is named by displayName"},
    {"main/Run.cpp", "STDERR_FILENO", "ssize_t ignored = write(STDERR_FILENO, text, length);",
     "the interrupt handler names its signal from a signal handler: a fixed text, async-signal-safe"},
    {"readdata/bgzfhandle/BGZFHandle.cpp", "STDOUT_FILENO", "POSIXIOHandle>(write ? STDOUT_FILENO : STDIN_FILENO",
     "an output named \"-\": the data itself goes to standard output, no message"},
    {"readdata/ParallelBamsink.cpp", "stdout", "if (file && file != stdout) std::fclose(file);",
     "a BAM output named \"-\" is standard output, data and no message: not closed with the part files"},
    {"readdata/ParallelBamsink.cpp", "stdout", "if (file && file != stdout) std::fclose(file);",
     "the same, on the failure path"},
    {"readdata/ParallelBamsink.cpp", "stdout", "FILE* o = path == \"-\" ? stdout : fopenCreated(path);",
     "a BAM output named \"-\" writes its data to standard output"},
    {"readdata/ParallelBamsink.cpp", "stdout", "if (f != stdout) {", "standard output is flushed, never closed"},
    {"algo/model/opencv/OpenCvForest.cpp", "redirectError", "cv::redirectError(&quietOpenCvError);",
     "silences OpenCV's own printing of a failure, which the run reports through the printer"},
};

// Names of the standard streams and their descriptors.
const std::set<std::string> kStreams = {"stderr", "stdout", "cerr",  "cout",          "clog",
                                        "wcerr",  "wcout",  "wclog", "STDERR_FILENO", "STDOUT_FILENO"};

// C library calls that write to a standard stream by themselves.
const std::set<std::string> kStreamWriters = {"printf",        "vprintf",  "puts",     "putchar", "putchar_unlocked",
                                              "wprintf",       "vwprintf", "putwchar", "perror",  "psignal",
                                              "psiginfo",      "err",      "errx",     "verr",    "verrx",
                                              "warn",          "warnx",    "vwarn",    "vwarnx",  "error",
                                              "error_at_line", "herror"};

// Calls with a descriptor among their arguments, and its index.
const std::vector<std::pair<std::string, size_t>> kDescriptorCalls = {
    {"write", 0},   {"writeWhole", 0}, {"writev", 0}, {"pwrite", 0}, {"send", 0},
    {"dprintf", 0}, {"vdprintf", 0},   {"fdopen", 0}, {"dup2", 1},   {"dup3", 1}};

// Libraries' own printing on the standard streams, and the calls that
// tell a library to print there.
const std::set<std::string> kLibraryPrinters = {
    "PyErr_Print",       "PyErr_PrintEx",     "PyErr_Display",      "PyErr_WriteUnraisable",
    "PySys_WriteStdout", "PySys_WriteStderr", "PySys_FormatStdout", "PySys_FormatStderr",
    "PyObject_Print",    "Py_FatalError",     "_PyObject_Dump",     "H5Eprint",
    "H5Eprint1",         "H5Eprint2",         "H5Eset_auto",        "H5Eset_auto1",
    "H5Eset_auto2",      "printErrorStack",   "redirectError",      "backtrace_symbols_fd"};

// Names of the standard streams as files.
const char* const kStreamPaths[] = {"/dev/stderr", "/dev/stdout",     "/dev/fd/1",      "/dev/fd/2",
                                    "/dev/tty",    "/proc/self/fd/1", "/proc/self/fd/2"};

// The names `tokens` declare as functions of their own (a declaration, a
// member defined as Class::name) or as local callables (auto name = ...):
// an unqualified call of one of them is not the C library's.
std::set<std::string> ownNames(const std::vector<Token>& tokens) {
    std::set<std::string> own;
    for (size_t k = 1; k + 1 < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind != Token::kName) continue;
        const std::string& prev = tokens[k - 1].text;
        if (tokens[k + 1].text == "(" && prev != "." && prev != "->" && !olvex::test::isLibraryCall(tokens, k))
            own.insert(t.text);
        size_t before = k - 1;
        while (before > 0 && (tokens[before].text == "&" || tokens[before].text == "*")) --before;
        if (tokens[before].text == "auto" && tokens[k + 1].text == "=") own.insert(t.text);
    }
    return own;
}

// The writes to the standard streams in one source: (line, "NAME: why").
std::vector<std::pair<int, std::string>> streamWritesIn(const std::string& source, std::vector<std::string>& names) {
    std::vector<std::pair<int, std::string>> found;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    const std::set<std::string> own = ownNames(tokens);
    auto add = [&](const Token& t, const std::string& name, const std::string& why) {
        found.emplace_back(t.line, name + ": " + why);
        names.push_back(name);
    };
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        if (t.kind == Token::kString) {
            for (const char* path : kStreamPaths)
                if (t.text == std::string("\"") + path + "\"") add(t, path, "opens a standard stream by its name");
            continue;
        }
        if (t.kind != Token::kName) continue;
        const bool member = k > 0 && (tokens[k - 1].text == "." || tokens[k - 1].text == "->");
        if (kStreams.count(t.text) && !member) {
            add(t, t.text, "names a standard stream outside the printer");
            continue;
        }
        if (kLibraryPrinters.count(t.text) && k + 1 < tokens.size() && tokens[k + 1].text == "(") {
            add(t, t.text, "a library prints on a standard stream");
            continue;
        }
        if (!olvex::test::isLibraryCall(tokens, k)) continue;
        const bool qualified = k > 0 && tokens[k - 1].text == "::";
        if (own.count(t.text) && !qualified) continue;
        if (kStreamWriters.count(t.text)) {
            add(t, t.text, "writes to a standard stream outside the printer");
            continue;
        }
        for (const auto& [call, index] : kDescriptorCalls) {
            if (t.text != call) continue;
            const std::vector<std::vector<Token>> args = olvex::test::argumentsOf(tokens, k + 1);
            if (index >= args.size()) continue;
            const std::string fd = olvex::test::joinedText(args[index]);
            if (fd == "1" || fd == "2") add(t, t.text, "writes to descriptor " + fd + " outside the printer");
        }
    }
    return found;
}

olvex::test::TreeReport checkStreams(const fs::path& src) {
    return olvex::test::checkTree(src, kPrinter, kAllowed, {}, streamWritesIn);
}

TEST(StandardStreams, TreeWritesThroughThePrinterOnly) {
    ASSERT_TRUE(olvex::test::sourceExists(kPrinter));
    olvex::test::expectCleanTree(checkStreams(olvex::test::sourceRoot()),
                                 "writes to standard error or standard output outside the printer (use "
                                 "base/Printer.h: printMessage, printMessageText, printOutput, printOutputText, or "
                                 "messageFile() for code that writes to a FILE*)");
}

// One source a row, each a way to reach a standard stream (or none) that
// the check must catch or let through.
TEST(StandardStreams, CheckerCatchesEveryWayOut) {
    const olvex::test::UseCase cases[] = {
        {"stdioOnTheStreams",
         "fprintf(stderr, \"%s\\n\", path);\nstd::fputs(text, stdout);\nfwrite(b, 1, n, stderr);\n"
         "vfprintf(stderr, fmt, ap);\nfflush(stdout);",
         {"1: stderr", "2: stdout", "3: stderr", "4: stderr", "5: stdout"}},
        {"cppStreams",
         "std::cerr << url << '\\n';\nstd::cout << x;\nstd::clog << y;\nstd::wcerr << z;\n"
         "void dump(std::ostream& out = std::cerr);",
         {"1: cerr", "2: cout", "3: clog", "4: wcerr", "5: cerr"}},
        {"writersOfTheirOwn",
         "printf(\"%d\\n\", n);\nputs(s);\nputchar('\\n');\nperror(path.c_str());\n::printf(\"x\");\n"
         "err(1, \"%s\", p);\nwarnx(\"%s\", p);\nerror(0, errno, \"%s\", p);\npsignal(sig, \"x\");",
         {"1: printf", "2: puts", "3: putchar", "4: perror", "5: printf", "6: err", "7: warnx", "8: error",
          "9: psignal"}},
        {"descriptors",
         "write(2, line, len);\n::write(1, b, n);\nwrite(STDERR_FILENO, s, n);\ndprintf(2, \"x\");\n"
         "writeWhole(2, s, n);\n"
         "FILE* f = fdopen(1, \"w\");\ndup2(fd, 2);\nbacktrace_symbols_fd(frames, n, 2);",
         {"1: write", "2: write", "3: STDERR_FILENO", "4: dprintf", "5: writeWhole", "6: fdopen", "7: dup2",
          "8: backtrace_symbols_fd"}},
        {"byName",
         "FILE* f = fopen(\"/dev/stderr\", \"w\");\nint fd = open(\"/proc/self/fd/1\", O_WRONLY);\n"
         "std::ofstream tty(\"/dev/tty\");",
         {"1: /dev/stderr", "2: /proc/self/fd/1", "3: /dev/tty"}},
        {"libraries",
         "PyErr_Print();\nPySys_WriteStderr(\"%s\", t);\nH5Eprint2(H5E_DEFAULT, nullptr);\n"
         "H5Eset_auto2(H5E_DEFAULT, (H5E_auto2_t)H5Eprint2, stderr);\ncv::redirectError(handler);",
         {"1: PyErr_Print", "2: PySys_WriteStderr", "3: H5Eprint2", "4: H5Eset_auto2", "4: stderr",
          "5: redirectError"}},
        {"notWrites",
         "printMessage(\"%s\\n\", path);\nh->printf(\"%d\", n);\nssize_t IOHandle::printf(const char* fmt, ...);\n"
         "write(fd, b, n);\nwrite(out, b, 2);\nout->error();\nfprintf(messageFile(), \"%d\", n);\n"
         "std::snprintf(b, n, \"%s\", s);\nint stderrCount = 0;\nrecord.stdout_lines = 1;",
         {}},
        {"ownNames",
         "auto warn = [&](const char* w) { printMessage(\"%s\", w); };\nwarn(\"x\");\n"
         "ssize_t IOHandle::vprintf(const char* fmt, va_list ap) { return 0; }\n"
         "ssize_t IOHandle::printf(const char* fmt, ...) { return vprintf(fmt, ap); }\n"
         "void f() { ::printf(\"x\"); std::puts(\"y\"); }",
         {"5: printf", "5: puts"}},
        {"commentsAndStrings",
         "// fprintf(stderr, \"x\");\nconst char* t = \"std::cerr << x; printf(y)\";\n/* write(2, b, n); */",
         {}},
    };
    olvex::test::expectUseLines(streamWritesIn, cases);
}

// A small tree: file and line named, an exception lets its own line through
// and no other line of its file, the printer's own file is free, and stale
// exceptions are reported.
TEST(StandardStreams, ReportNamesFileAndLineAndStaleExceptions) {
    olvex::test::TempDir dir;
    const fs::path src = olvex::test::writeTree(
        dir,
        {{"base/Printer.cpp", "void printMessageText(std::string_view t) { fwrite(t.data(), 1, t.size(), stderr); }\n"},
         {"main/Run.cpp",
          "void onInterrupt(int) {\n    ssize_t ignored = write(STDERR_FILENO, text, length);\n}\n"
          "void other() { write(STDERR_FILENO, text, length); }\n"},
         {"algo/vcall/Assemcall.cpp", "// metrics\n\nif (print) asmMetrics.print(stdout);\n"}});
    const olvex::test::TreeReport report = checkStreams(src);
    olvex::test::expectTreeReport(
        report,
        {"src/algo/vcall/Assemcall.cpp:3: stdout: names a standard stream outside the printer",
         "src/main/Run.cpp:4: STDERR_FILENO: names a standard stream outside the printer"},
        std::size(kAllowed) - 1);
}

}  // namespace

}  // namespace StandardStreams_test
