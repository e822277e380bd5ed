#include "main/Run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "algo/AlgoBuilder.h"
#include "algo/partial/InputIdentity.h"
#include "algo/pmnd/PhredmendFilter.h"
#include "algo/pmnd/ReadPhredmend.h"
#include "base/ChildProcess.h"
#include "base/CrashReport.h"
#include "base/EnvNumber.h"
#include "base/ErrorMessage.h"
#include "base/LoadableModule.h"
#include "base/Printer.h"
#include "base/PrivateDir.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/Release.h"
#include "base/RunActivity.h"
#include "base/RunEndingSignals.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "base/SystemInfo.h"
#include "base/TextCodec.h"
#include "base/coop/thread_coop.h"
#include "main/Usage.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/cram/CramOptions.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// Where an exception ends the run: at once without cleanup (quitAtOnce:
// options, help printers, pool tasks) or through exit (inputs, algo creation).
[[noreturn]] void exitFailed(const std::exception& e) {
    // A failed allocation says what the run was doing, without allocating.
    char allocationText[800];
    if (const char* text = allocationFailureText(e, allocationText, sizeof allocationText)) {
        printMessage("%s\n", text);
        exit(1);
    }
    printMessage("%s\n", e.what());
    exit(1);
}

// A steal-policy option: one of three words in any case, for 0, 1 and 2.
AlgoOptions::Apply stealPolicy(const char* option, int& target, const char* const (&words)[3]) {
    return [option, &target, &words](const char* value) {
        for (int i = 0; i < 3; ++i)
            if (strcasecmp(value, words[i]) == 0) {
                target = i;
                return;
            }
        throw OptionError(OptionError::INVALID_VALUE, std::string("Invalid --") + option + " " + value + ", " +
                                                          words[0] + "/" + words[1] + "/" + words[2] + " expected");
    };
}

const char* const kBetweenGroupPolicies[] = {"least", "most", "random"};  // STEAL_LEAST, STEAL_MOST, STEAL_RANDOM_GROUP
const char* const kWithinGroupPolicies[] = {"first", "last", "random"};   // STEAL_FIRST, STEAL_LAST, STEAL_RANDOM_SHARD

// The phases' pool tasks. An exception ends the process at once: other
// tasks may still be running and outputs are half written, so nothing may be
// cleaned up or flushed as if the run had ended.
void openAlgo(Algo* algo) {
    try {
        RunActivity activity("opening", algo->name.c_str());
        algo->open();
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }
}

void closeAlgo(Algo* algo) {
    try {
        RunActivity activity("closing", algo->name.c_str());
        algo->close();
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }
}

void waitAll(thread_coop& coop, std::vector<std::future<void>>& futures) {
    if (!futures.empty()) coop.wait_all(futures.data(), futures.data() + futures.size());
    futures.clear();
}

}  // namespace

Run::Run() {
    // In usage order; the rows without help text are not listed.
    optionTable.invalidLead("Invalid ")
        .unknownOptionText("Unknown option")
        .outputs(0, -1)
        .text("reference", options.referencePath, "Reference file (FASTA)")
        .letter('r')
        .readsFile()
        .repeated("input", options.inputPaths, "Read sequence input file (BAM/CRAM)")
        .letter('i')
        .readsFile()
        .custom("phred_mend", 1, "Base quality calibration table",
                [this](const char* table) { addPhredmendFilter(table); })
        .letter('q')
        .readsFile()
        .integer("thread_count", options.threadCount, "Number of threads")
        .kind(NumberKind::threads().most(maxThreadCount()))
        .letter('t')
        .invalidText("Invalid thread count ")
        .unrecorded()
        // One interval list: a second would replace the first.
        .custom("interval", 1, "Interval string or file (BED/Picard)", [this](const char* v) { loadIntervals(v); })
        // A negative padding would shrink every interval, and an interval
        // shorter than twice it would turn inside out.
        .integer("interval_padding", options.intervalPadding, "Amount to pad all intervals")
        .kind(NumberKind::length())
        .flag("skip_no_coor", options.skipNoCoor, "Skip unmapped reads")
        .flag("passthru", passthru)
        // No room for one result would hold every walker.
        .integer("scheduler_capacity", options.schedulerCapacity)
        .kind(NumberKind::positiveCount().most(UINT32_MAX))
        .unrecorded()
        // Below 1 taken as 1.
        .integer("traverse_group_ref_len", options.groupLengthLimit)
        .kind(NumberKind::own("a group length in bases, below 1 taken as 1", INT_MIN, INT_MAX))
        .unrecorded()
        .integer("traverse_group_chr_num", options.groupContigLimit)
        .kind(NumberKind::positiveCount())
        .unrecorded()
        .custom("inter_traverse_group_steal_policy", 1, nullptr,
                stealPolicy("inter_traverse_group_steal_policy", options.betweenGroupPolicy, kBetweenGroupPolicies))
        .unrecorded()
        .words({std::begin(kBetweenGroupPolicies), std::end(kBetweenGroupPolicies)}, AlgoOptions::WordCase::ANY)
        .custom("intra_traverse_group_steal_policy", 1, nullptr,
                stealPolicy("intra_traverse_group_steal_policy", options.withinGroupPolicy, kWithinGroupPolicies))
        .unrecorded()
        .words({std::begin(kWithinGroupPolicies), std::end(kWithinGroupPolicies)}, AlgoOptions::WordCase::ANY)
        .checked("scheduler_memory_capacity", nullptr,
                 [this](const char* v) { return parseMemorySize(v, options.schedulerMemoryCapacity); })
        .unrecorded()
        // The work list's regions stand for the shards in a partial's record.
        .custom("shard", 1, nullptr, [this](const char* v) { addShards(v); })
        .unrecorded()
        .repeats()
        // Outputs are alike for any shard and window size.
        .checked("traverse_param", nullptr, [this](const char* v) { return readTraverseParam(v); })
        .unrecorded()
        .text("temp_dir", options.tempDir, "Directory for temporary files")
        .namesPath()
        .unrecorded()
        // 0 off, 1 every 5 % of the bases, 2 also a line per shard.
        .integer("progress", progressLevel)
        .kind(NumberKind::own("a progress level", 0, 2))
        .unrecorded()
        .custom("cram_read_options", 1, "CRAM read options",
                [this](const char* v) {
                    // Refused here, whatever the inputs: a key no CRAM reader takes would
                    // otherwise pass unseen with BAM inputs.
                    const OptionKeyValues values = cramOptionKeys(false).read(v);
                    for (const auto& [key, value] : values.all()) options.cramReadOptions[key] = value.text;
                })
        .keys(cramOptionKeys(false))
        .repeats()
        .custom("version", 0, "Display version string",
                [](const char*) {
                    printOutput("%s\n", kReleaseText);
                    exit(0);
                })
        .flag("help", helpRequested, "Display help information")
        .letter('h')
        .custom("query_error_format", 0, nullptr,
                [](const char*) {
                    // The catalogue lists every format of the program, the modules' too.
                    loadAllModules();
                    printErrorFormats(messageFile());
                    exit(0);
                })
        .custom("read_filter", 1, "Read filter name and params", [this](const char* v) { addReadFilter(v); })
        .repeats()
        // A read group replaced in the input given last before it.
        .custom("replace_rg", 1, nullptr, [this](const char* v) { addReadGroupModifier(v); })
        .repeats();
}

Run::~Run() = default;

void Run::startUp(int argc, char** argv) {
    // The secrets the run is handed in its words and its environment (a
    // password or signature in a URL, a proxy's password) are masked in
    // whatever it prints or records from here on, wherever they stand.
    for (int i = 0; i < argc; ++i) noteUrlSecrets(argv[i]);
    for (char** entry = environ; entry && *entry; ++entry) noteUrlSecrets(*entry);
    installCrashHandlers();
    installOutOfMemoryReport();
    // From the first step on: a signal that ends the run while it reads its
    // options or opens a slow input is named too.
    watchForEarlyEnd();
    warmUpZlib();

    if (argc < 2) {
        printUsage(argv[0], optionTable);
        exit(0);
    }

    options.commandLine = argv[0];
    for (int i = 1; i < argc; ++i) {
        options.commandLine += ' ';
        options.commandLine += argv[i];
    }

    // Segments run from one exact "--algo" to the next one or the end.
    int mainArgc = argc;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--algo") != 0) continue;
        if (mainArgc == argc) mainArgc = i;
        Segment segment;
        for (int j = i + 1; j < argc && strcmp(argv[j], "--algo") != 0; ++j) segment.argv.push_back(argv[j]);
        segment.argv.push_back(nullptr);
        segments.push_back(std::move(segment));
    }

    if (const char* dir = getenv("ZELKORIN_TMPDIR")) options.tempDir = dir;

    try {
        optionTable.parse(mainArgc, argv);
    } catch (const OptionError& e) {
        printMessage("%s\n", redactUrlCredentials(e.what()).c_str());
        if (e.kind == OptionError::UNKNOWN_OPTION) printUsage(argv[0], optionTable);
        exit(1);
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }

    if (!optionTable.args().empty()) {
        if (helpRequested) serveHelp(optionTable.args());
        printMessage("olvex: extra argument \"%s\"\n", displayName(optionTable.args().front()).c_str());
        exit(1);
    }

    if (helpRequested) options.mode = HELP_MODE;
    if (passthru && options.mode == -1) options.mode = NON_TRAVERSAL_MODE;
    if (options.mode == -1) {
        if (options.inputPaths.empty() && options.referencePath.empty())
            options.mode = NON_TRAVERSAL_MODE;
        else
            options.mode = haveShards() ? SHARDED_TRAVERSAL_MODE : TRAVERSAL_MODE;
    }
    if (options.mode != SHARDED_TRAVERSAL_MODE && haveShards()) {
        printMessage("Non-sharded mode with --shard options\n");
        exit(1);
    }
    if (options.groupLengthLimit < 1) options.groupLengthLimit = 1;
    // A window wider than its shard would reach past the shard's end.
    if ((options.mode == TRAVERSAL_MODE || options.mode == SHARDED_TRAVERSAL_MODE) &&
        options.windowSize > options.shardSize) {
        printMessage("Invalid %s %u/%u\n", "traverse_param", options.shardSize, options.windowSize);
        exit(1);
    }

    try {
        prepareIntervals();
        if (!options.tempDir.empty()) options.tempDir += "/job" + std::to_string(getpid());
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }

    if (options.mode == HELP_MODE) {
        AlgoContext helpContext;
        helpContext.mode = HELP_MODE;
        if (segments.empty()) printUsage(argv[0], optionTable);
        for (size_t k = 0; k < segments.size(); ++k) {
            if (k > 0) printMessageText("\n");
            Segment& segment = segments[k];
            AlgoBuilder* builder = builderOf(segment);
            if (!builder) continue;
            try {
                std::unique_ptr<Algo> help(builder->create(&helpContext, segment.argc(), segment.argv.data()));
            } catch (const std::exception& e) {
                exitFailed(e);
            }
        }
        exit(0);
    }

    if (segments.empty()) {
        printMessage("Please specify at least one algo.\n");
        printUsage(argv[0], optionTable);
        exit(1);
    }

    // A number an environment variable carries that the run would refuse
    // later ends it now, before any output exists.
    try {
        EnvNumber::checkAll();
    } catch (const std::exception& e) {
        exitFailed(e);
    }
    // The list of what the run makes, for the script that started it
    // (base/RunFiles.h): opened now, so that a list that cannot take the
    // records ends the run before any output exists.
    if (const char* list = getenv("ZELKORIN_CREATED_LIST"); list && *list) {
        createdList = list;
        if (!openCreatedList(createdList)) {
            const int err = errno;
            exitFailed(std::runtime_error(errorMessage("ZELKORIN_CREATED_LIST: cannot append to the list %s: %s",
                                                       escapeControlChars(displayName(createdList)).c_str(),
                                                       err == EINVAL ? "not a regular file" : strerror(err))));
        }
    }

    // Every copy of the command line that leaves the process goes without
    // the credentials of URL arguments and with its control characters
    // escaped: each header that records it keeps it on one line.
    const std::string shownLine = shownCommandLine(options.commandLine);
    printMessage("cmdline: %s\n", shownLine.c_str());

    checkModifierInputs();

    header = "sw version: ";
    header += kReleaseText;
    header += '\n';
    if (const char* info = systemInfo()) header += info;
    header += "threads: " + std::to_string(options.threadCount) + " max " + std::to_string(get_nprocs()) + "\n";
    if (const char* tag = getenv("ZELKORIN_JOB_TAG")) {
        header += "job tag: ";
        header += tag;
        header += '\n';
    }

    coop = std::make_unique<thread_coop>(ProfileTimer::lookup("idle"));
    context.mode = options.mode;
    context.tempDir = options.tempDir;
    context.commandLine = shownLine;
    context.coop = coop.get();

    try {
        if (!options.referencePath.empty()) {
            reference = std::make_unique<FastaReference>();
            reference->open(options.referencePath.c_str());
            options.reference = reference.get();
            context.reference = options.reference;
        }
        openInputs();
        buildContigList();
        createAlgos();
    } catch (const std::exception& e) {
        exitFailed(e);
    }
    checkOutputs();

    bool allCounted = true;
    for (const auto& input : options.inputs)
        if (!input->hasReadCounts()) allCounted = false;
    long reads = options.cache ? options.cache->indexedReadCount() : 0;
    if (allCounted)
        header += "reads: " + std::to_string(reads) + "\n";
    else
        options.readCountsKnown = false;

    createTempDir();

    printMessage("%s", header.c_str());

    // The work list decides whether anything is to be traversed at all; a
    // run with nothing to do stops here, before threads or outputs exist.
    if (options.mode != NON_TRAVERSAL_MODE) prepareWorkList();
}

bool Run::readTraverseParam(const char* value) {
    // "SHARD/WINDOW"; a number left out keeps its value. Both are at least 1
    // (a zero size never advances); that the window fits in the shard is
    // checked once the mode is known.
    std::string shard, window;
    splitFirst(value, "/", shard, window);
    long long shardSize = options.shardSize, windowSize = options.windowSize;
    auto size = [](const std::string& text, long long& out) {
        return text.empty() || (readDecimalInteger(text.c_str(), out) == 0 && out >= 1 && out <= UINT32_MAX);
    };
    if (!size(shard, shardSize) || !size(window, windowSize)) return false;
    options.shardSize = static_cast<uint32_t>(shardSize);
    options.windowSize = static_cast<uint32_t>(windowSize);
    if (!shard.empty()) options.shardSizeGiven = true;
    return true;
}

void Run::serveHelp(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int status;
    try {
        status = serveHelpTopic(static_cast<int>(words.size()), argv.data());
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }
    exit(status);
}

void Run::openInputs() {
    if (options.inputPaths.empty()) return;
    std::vector<long> sizes;
    for (const std::string& path : options.inputPaths) sizes.push_back(fileSize(path.c_str()));
    for (long size : sizes) statistics["input file size"].push_back(std::to_string(size));
    for (const std::string& path : options.inputPaths) {
        RunActivity activity("opening the input", displayName(path).c_str());
        options.inputs.emplace_back(BAMHandle::open(path.c_str(), options.reference, true));
        BAMHandle* input = options.inputs.back().get();
        if (!input->setOptions(options.cramReadOptions)) exit(1);
    }
    // Every algo reads the inputs merged: a file given twice, by whatever
    // name, would count each of its reads twice. Checked once each input
    // has opened, so that a file's own fault is named first.
    const std::vector<std::string>& paths = options.inputPaths;
    if (const auto twice = repeatedInput(paths, sizes, options.reference))
        throw std::invalid_argument(errorMessage("Input file %s is given twice (also as %s)\n",
                                                 escapeControlChars(displayName(paths[twice->second])).c_str(),
                                                 escapeControlChars(displayName(paths[twice->first])).c_str()));
}

void Run::createAlgos() {
    context.intervals = options.intervals.get();
    header += "algo:";
    for (Segment& segment : segments) {
        AlgoBuilder* builder = builderOf(segment);
        if (!builder) exit(1);
        RunActivity activity("setting up", segment.argv[0]);
        std::unique_ptr<Algo> algo(builder->create(&context, segment.argc(), segment.argv.data()));
        if (!algo) exit(1);
        algos.push_back(std::move(algo));
        header += ' ';
        header += segment.argv[0];
    }
    header += '\n';
}

AlgoBuilder* Run::builderOf(const Segment& segment) {
    if (segment.argc() == 0) {
        printMessage("Missing algo name\n");
        return nullptr;
    }
    return findAlgoBuilder(segment.argv[0]);
}

void Run::createTempDir() {
    if (options.tempDir.empty()) return;
    // A folder made here is taken back by a run that fails or is
    // interrupted, once its parts are gone.
    if (int err = makePrivateDir(options.tempDir.c_str())) {
        printMessage("Failed to create temporary directory %s: %s\n", options.tempDir.c_str(), strerror(err));
        exit(1);
    }
}

namespace {

// Interrupts that reached the handler, for the hold of holdAt.
std::atomic<int> interruptsLanded{0};

// A signal that would end the process and is not a crash (the interrupts
// of base/RunEndingSignals.h: SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGPOLL,
// SIGXCPU, the real-time signals ... every one the system defines): the
// run's files go, then the signal ends the process as it would have, named
// on standard error ("Interrupted by SIGTERM: ..."). These signals wait
// while the handler works, and a second one that reaches another thread
// meanwhile (a second Ctrl-C, a tool that signals the child and then its
// whole group) waits there: no signal ends the process before the files are
// gone. Once the run has kept its outputs (keepOutputs) a signal changes
// nothing: the run ends as it would have, with its outputs whole.
void onInterrupt(int sig) {
    interruptsLanded.fetch_add(1);
    if (!claimCreatedFilesInSignalHandler()) return;
    static std::atomic<bool> handling{false};
    if (handling.exchange(true))
        for (;;) pause();
    // signalName reads a table filled at start-up: async-signal-safe, as
    // strsignal is not.
    char text[96] = "Interrupted by ";
    size_t length = strlen(text);
    for (const char* part : {signalName(sig), ": the run's files are removed\n"})
        for (; *part && length < sizeof text - 1; ++part) text[length++] = *part;
    ssize_t ignored = write(STDERR_FILENO, text, length);
    (void)ignored;
    // An external program runs in a group of its own, which the terminal's
    // interrupt does not reach.
    killRunningChildGroups();
    removeCreatedFilesInSignalHandler();
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(sig, &fallback, nullptr);
    raise(sig);
    // Blocked while the handler runs: delivered, and fatal, once unblocked.
    sigset_t own;
    sigemptyset(&own);
    sigaddset(&own, sig);
    pthread_sigmask(SIG_UNBLOCK, &own, nullptr);
}

}  // namespace

void Run::watchForEarlyEnd() {
    at_quick_exit([] {
        killRunningChildGroups();
        removeCreatedFiles();
    });
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    action.sa_mask = interruptSignalSet();
    for (int signal : runEndingSignals()) {
        // The crash signals are the crash report's (installCrashHandlers).
        if (isCrashSignal(signal)) continue;
        struct sigaction old = {};
        // A signal the caller chose to ignore (nohup) stays ignored.
        if (sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
}

void Run::initPhase() {
    static ProfileCounters* const counters = ProfileTimer::lookup("init");
    ProfileTimer timer(counters);
    if (options.mode == NON_TRAVERSAL_MODE) {
        for (const auto& table : calibrationTables) initCalibrationTable(table.get(), nullptr);
        for (const auto& algo : algos) openAlgo(algo.get());
        return;
    }
    thread_coop* pool = coop.get();
    for (int i = 0; i < options.threadCount; ++i) pool->startWorker([] {});
    // Tables first: an algo may read through the filters as it opens.
    std::vector<std::future<void>> futures;
    for (const auto& owned : calibrationTables) {
        ReadPhredmend* table = owned.get();
        futures.push_back(coop->submit([table, pool] { initCalibrationTable(table, pool); }));
    }
    waitAll(*coop, futures);
    for (const auto& owned : algos) {
        Algo* algo = owned.get();
        futures.push_back(coop->submit([algo] { openAlgo(algo); }));
    }
    waitAll(*coop, futures);
}

void Run::executePhase() {
    static ProfileCounters* const counters = ProfileTimer::lookup("execute");
    ProfileTimer timer(counters);
    traverse();
}

void Run::donePhase() {
    static ProfileCounters* const counters = ProfileTimer::lookup("done");
    ProfileTimer timer(counters);
    if (options.mode == NON_TRAVERSAL_MODE) {
        for (const auto& algo : algos) closeAlgo(algo.get());
        return;
    }
    std::vector<std::future<void>> futures;
    for (const auto& owned : algos) {
        Algo* algo = owned.get();
        futures.push_back(coop->submit([algo] { closeAlgo(algo); }));
    }
    waitAll(*coop, futures);
    coop->stopWorkers();
}

void Run::teardown() {
    for (auto& algo : algos) {
        algo->report(statistics);
        if (exitStatus_ == 0) exitStatus_ = algo->exitStatus;
        algo.reset();
    }
    algos.clear();
    options.inputs.clear();
    cache.reset();
    options.cache = nullptr;
    options.inputSet = nullptr;
    context.cache = nullptr;
    calibrationTables.clear();
    deleteFilters();
    if (reference) {
        reference.reset();
        options.reference = nullptr;
        context.reference = nullptr;
    }
    context.intervals = nullptr;
    options.intervals.reset();
    // A directory with parts left behind stays, without a message.
    if (!options.tempDir.empty()) rmdir(options.tempDir.c_str());

    for (const auto& [key, values] : statistics) {
        printMessage("%s:", key.c_str());
        for (const std::string& v : values) printMessage(" %s", v.c_str());
        printMessageText("\n");
    }
    ProfileTimer::report(report, false);
    printMessage("%s", report.str().c_str());
    coop.reset();
    context.coop = nullptr;
}

void Run::keepOutputs() {
    if (!appendCreatedList()) {
        const int err = errno;
        quitAtOnce(
            std::runtime_error(errorMessage("ZELKORIN_CREATED_LIST: cannot append to the list %s: %s",
                                            escapeControlChars(displayName(createdList)).c_str(), strerror(err))));
    }
    keepCreatedFiles();
}

// A test hook, documented in Run.h. Polls rather than waits in sigsuspend:
// the interrupt may be handled on any thread.
void Run::holdAt(const char* point) {
    const char* hook = getenv("ZELKORIN_HOLD_AT");
    if (!hook) return;
    std::string wanted, marker;
    splitFirst(hook, ",", wanted, marker);
    if (wanted != point) return;
    const int landed = interruptsLanded.load();
    // The marker is the test's, not an output: created apart from the run's
    // files, and only where nothing stands yet. Written whole beside it, then
    // put in place, so that a test that sees it reads the whole text.
    const std::string draft = marker + ".draft";
    const int fd = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        quitAtOnce(std::runtime_error(
            errorMessage("ZELKORIN_HOLD_AT: cannot create the marker %s: %s", draft.c_str(), strerror(err))));
    }
    const std::string text = std::string(point) + "\n";
    const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (::close(fd) != 0 || !written ||
        renameat2(AT_FDCWD, draft.c_str(), AT_FDCWD, marker.c_str(), RENAME_NOREPLACE) != 0) {
        const int err = errno;
        unlink(draft.c_str());
        quitAtOnce(std::runtime_error(
            errorMessage("ZELKORIN_HOLD_AT: cannot write the marker %s: %s", marker.c_str(), strerror(err))));
    }
    // A test that never signals fails instead of waiting for ever.
    constexpr int kHoldLimitSeconds = 300;
    for (int ticks = 0; interruptsLanded.load() == landed; ++ticks) {
        if (ticks == kHoldLimitSeconds * 100)
            quitAtOnce(std::runtime_error(
                errorMessage("ZELKORIN_HOLD_AT: no interrupt came within %d s at %s", kHoldLimitSeconds, point)));
        usleep(10000);
    }
    printMessage("ZELKORIN_HOLD_AT: interrupted at %s\n", point);
}
