#include "main/Run.h"

#include <signal.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "algo/AlgoBuilder.h"
#include "algo/pmnd/PhredmendFilter.h"
#include "algo/pmnd/ReadPhredmend.h"
#include "base/CrashReport.h"
#include "base/ErrorMessage.h"
#include "base/PrivateDir.h"
#include "base/ProfileTimer.h"
#include "base/RedactUrl.h"
#include "base/Release.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "base/SystemInfo.h"
#include "base/coop/thread_coop.h"
#include "main/Usage.h"
#include "readdata/FastaReference.h"
#include "readdata/ReadCache.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/iohandle/IOHandle.h"

namespace {

// Where an exception ends the run: at once without cleanup (options, help
// printers, pool tasks) or through exit (inputs, algo creation).
[[noreturn]] void quitAtOnce(const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    // Before quick_exit, not only in its handler: a second thread ending the
    // process at the same time finds no handler left and would not wait.
    removeCreatedFiles();
    quick_exit(-1);
}

[[noreturn]] void exitFailed(const std::exception& e) {
    fprintf(stderr, "%s\n", e.what());
    exit(1);
}

// A decimal option value read whole: digits only, with a leading '-' where
// `min` is negative, within [min, max]. A blank, a '+', an exponent or any
// trailing text makes it invalid rather than a smaller number.
bool wholeDecimal(const char* text, long long min, long long max, long long& out) {
    const char* p = text;
    bool negative = false;
    if (*p == '-' && min < 0) {
        negative = true;
        ++p;
    }
    if (*p < '0' || *p > '9') return false;
    long long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, *p - '0', &v)) return false;
    }
    if (*p != '\0') return false;
    if (negative) v = -v;
    if (v < min || v > max) return false;
    out = v;
    return true;
}

// The decimal value of an option without a message of its own.
long long decimalOption(const char* name, const char* value, long long min, long long max) {
    long long v = 0;
    if (!wholeDecimal(value, min, max, v)) {
        fprintf(stderr, "Invalid %s %s\n", name, value);
        exit(1);
    }
    return v;
}

// The phases' pool tasks. An exception ends the process at once: other
// tasks may still be running and outputs are half written, so nothing may be
// cleaned up or flushed as if the run had ended.
void openAlgo(Algo* algo) {
    try {
        algo->open();
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }
}

void closeAlgo(Algo* algo) {
    try {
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

Run::Run() { optionTable.addOptions(kRunOptionSpecs); }

Run::~Run() = default;

void Run::startUp(int argc, char** argv) {
    installCrashHandlers();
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
    options.threadCount = get_nprocs();

    try {
        parseOptions(mainArgc, argv);
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }

    if (optind < mainArgc) {
        if (helpRequested) serveHelp(mainArgc, argv);
        fprintf(stderr, "olvex: extra argument \"%s\"\n", argv[optind]);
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
        fprintf(stderr, "Non-sharded mode with --shard options\n");
        exit(1);
    }
    if (options.groupLengthLimit < 1) options.groupLengthLimit = 1;
    // A window wider than its shard would reach past the shard's end.
    if ((options.mode == TRAVERSAL_MODE || options.mode == SHARDED_TRAVERSAL_MODE) &&
        options.windowSize > options.shardSize) {
        fprintf(stderr, "Invalid %s %u/%u\n", "traverse_param", options.shardSize, options.windowSize);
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
            if (k > 0) fputc('\n', stderr);
            Segment& segment = segments[k];
            if (segment.argc() == 0) {
                fprintf(stderr, "Missing algo name\n");
                continue;
            }
            auto it = algoRegistry().find(segment.argv[0]);
            if (it == algoRegistry().end()) {
                fprintf(stderr, "Unknown algo %s\n", segment.argv[0]);
                continue;
            }
            optind = 1;
            try {
                std::unique_ptr<Algo> help(it->second->create(&helpContext, segment.argc(), segment.argv.data()));
            } catch (const std::exception& e) {
                exitFailed(e);
            }
        }
        exit(0);
    }

    if (segments.empty()) {
        fprintf(stderr, "Please specify at least one algo.\n");
        printUsage(argv[0], optionTable);
        exit(1);
    }

    // Every copy of the command line that leaves the process goes without
    // the credentials of URL arguments.
    std::string shownCommandLine = redactUrlCredentials(options.commandLine);
    fprintf(stderr, "cmdline: %s\n", shownCommandLine.c_str());

    checkModifierInputs();
    watchForEarlyEnd();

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
    context.commandLine = shownCommandLine;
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

    fprintf(stderr, "%s", header.c_str());

    // The work list decides whether anything is to be traversed at all; a
    // run with nothing to do stops here, before threads or outputs exist.
    if (options.mode != NON_TRAVERSAL_MODE) prepareWorkList();
}

void Run::parseOptions(int argc, char** argv) {
    int longindex = 0;
    int c;
    while ((c = optionTable.parse(argc, argv, &longindex)) != -1) {
        if (c == '?') {
            fprintf(stderr, "Unknown option\n");
            printUsage(argv[0], optionTable);
            exit(1);
        }
        // A letter stands for its row's long name; letterless options come
        // with the row index.
        const char* name = nullptr;
        if (c == 0) {
            name = optionTable.rows()[longindex].name;
        } else {
            for (const OptionSpec& row : optionTable.rows())
                if (row.letter == c) name = row.name;
        }
        if (name) applyOption(name, optarg);
    }
}

void Run::applyOption(const char* name, const char* value) {
    auto is = [name](const char* n) { return strcmp(name, n) == 0; };
    if (is("reference")) {
        options.referencePath = value;
    } else if (is("input")) {
        options.inputPaths.emplace_back(value);
    } else if (is("phred_mend")) {
        otherInputs.emplace_back(value);
        addPhredmendFilter(value);
    } else if (is("thread_count")) {
        long long n = 0;
        if (!wholeDecimal(value, 1, maxThreadCount(), n)) {
            fprintf(stderr, "Invalid thread count %s\n", value);
            exit(1);
        }
        options.threadCount = static_cast<int>(n);
    } else if (is("interval")) {
        loadIntervals(value);
    } else if (is("interval_padding")) {
        options.intervalPadding = static_cast<int>(decimalOption(name, value, -INT_MAX, INT_MAX));
    } else if (is("skip_no_coor")) {
        options.skipNoCoor = true;
    } else if (is("passthru")) {
        passthru = true;
    } else if (is("scheduler_capacity")) {
        options.schedulerCapacity = static_cast<uint32_t>(decimalOption(name, value, 0, UINT32_MAX));
    } else if (is("traverse_group_ref_len")) {
        options.groupLengthLimit = static_cast<int>(decimalOption(name, value, INT_MIN, INT_MAX));
    } else if (is("traverse_group_chr_num")) {
        options.groupContigLimit = static_cast<int>(decimalOption(name, value, INT_MIN, INT_MAX));
    } else if (is("inter_traverse_group_steal_policy")) {
        if (strcasecmp(value, "least") == 0)
            options.betweenGroupPolicy = STEAL_LEAST;
        else if (strcasecmp(value, "most") == 0)
            options.betweenGroupPolicy = STEAL_MOST;
        else if (strcasecmp(value, "random") == 0)
            options.betweenGroupPolicy = STEAL_RANDOM_GROUP;
        else {
            fprintf(stderr, "Invalid --inter_traverse_group_steal_policy %s, least/most/random expected\n", value);
            exit(1);
        }
    } else if (is("intra_traverse_group_steal_policy")) {
        if (strcasecmp(value, "first") == 0)
            options.withinGroupPolicy = STEAL_FIRST;
        else if (strcasecmp(value, "last") == 0)
            options.withinGroupPolicy = STEAL_LAST;
        else if (strcasecmp(value, "random") == 0)
            options.withinGroupPolicy = STEAL_RANDOM_SHARD;
        else {
            fprintf(stderr, "Invalid --intra_traverse_group_steal_policy %s, first/last/random expected\n", value);
            exit(1);
        }
    } else if (is("scheduler_memory_capacity")) {
        if (!parseMemorySize(value, options.schedulerMemoryCapacity)) {
            fprintf(stderr, "Invalid %s %s\n", name, value);
            exit(1);
        }
    } else if (is("shard")) {
        addShards(value);
    } else if (is("traverse_param")) {
        // "SHARD/WINDOW"; a number left out keeps its value. Both are at
        // least 1 (a zero size never advances); that the window fits in the
        // shard is checked once the mode is known.
        std::string shard, window;
        splitFirst(value, "/", shard, window);
        long long v = 0;
        if ((!shard.empty() && !wholeDecimal(shard.c_str(), 1, UINT32_MAX, v)) ||
            (!window.empty() && !wholeDecimal(window.c_str(), 1, UINT32_MAX, v))) {
            fprintf(stderr, "Invalid %s %s\n", name, value);
            exit(1);
        }
        if (!shard.empty()) options.shardSize = static_cast<uint32_t>(std::stoul(shard));
        if (!window.empty()) options.windowSize = static_cast<uint32_t>(std::stoul(window));
    } else if (is("temp_dir")) {
        options.tempDir = value;
    } else if (is("progress")) {
        progressLevel = static_cast<int>(decimalOption(name, value, INT_MIN, INT_MAX));
    } else if (is("cram_read_options")) {
        splitKeyValueMap(value, ",", "=", options.cramReadOptions);
    } else if (is("version")) {
        printf("%s\n", kReleaseText);
        exit(0);
    } else if (is("help")) {
        helpRequested = true;
    } else if (is("query_error_format")) {
        printErrorFormats(stderr);
        exit(0);
    } else if (is("read_filter")) {
        addReadFilter(value);
    } else if (is("replace_rg")) {
        addReadGroupModifier(value);
    }
}

void Run::serveHelp(int mainArgc, char** argv) {
    int status;
    try {
        status = serveHelpTopic(mainArgc - optind, argv + optind);
    } catch (const std::exception& e) {
        quitAtOnce(e);
    }
    exit(status);
}

void Run::openInputs() {
    if (options.inputPaths.empty()) return;
    std::vector<std::string>& sizes = statistics["input file size"];
    for (const std::string& path : options.inputPaths) sizes.push_back(std::to_string(fileSize(path.c_str())));
    for (const std::string& path : options.inputPaths) {
        options.inputs.emplace_back(BAMHandle::open(path.c_str(), options.reference, true));
        BAMHandle* input = options.inputs.back().get();
        if (!input->setOptions(options.cramReadOptions)) exit(1);
    }
}

void Run::createAlgos() {
    context.intervals = options.intervals.get();
    header += "algo:";
    for (Segment& segment : segments) {
        if (segment.argc() == 0) {
            fprintf(stderr, "Missing algo name\n");
            exit(1);
        }
        auto it = algoRegistry().find(segment.argv[0]);
        if (it == algoRegistry().end()) {
            fprintf(stderr, "Unknown algo %s\n", segment.argv[0]);
            exit(1);
        }
        optind = 1;
        std::unique_ptr<Algo> algo(it->second->create(&context, segment.argc(), segment.argv.data()));
        if (!algo) exit(1);
        algos.push_back(std::move(algo));
        header += ' ';
        header += segment.argv[0];
    }
    header += '\n';
}

void Run::createTempDir() {
    if (options.tempDir.empty()) return;
    if (int err = makePrivateDir(options.tempDir.c_str())) {
        fprintf(stderr, "Failed to create temporary directory %s: %s\n", options.tempDir.c_str(), strerror(err));
        exit(1);
    }
}

namespace {

// SIGINT, SIGTERM, SIGHUP: the run's files go, then the signal ends the
// process as it would have (the handler was reset on entry).
void onInterrupt(int sig) {
    static const char kText[] = "Interrupted: the run's files are removed\n";
    ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)ignored;
    removeCreatedFilesInSignalHandler();
    raise(sig);
}

}  // namespace

void Run::watchForEarlyEnd() {
    at_quick_exit([] { removeCreatedFiles(); });
    struct sigaction action = {};
    action.sa_handler = onInterrupt;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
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
        BAMHandle::releaseReference(reference.get());
        reference.reset();
        options.reference = nullptr;
        context.reference = nullptr;
    }
    context.intervals = nullptr;
    options.intervals.reset();
    // A directory with parts left behind stays, without a message.
    if (!options.tempDir.empty()) rmdir(options.tempDir.c_str());

    for (const auto& [key, values] : statistics) {
        fprintf(stderr, "%s:", key.c_str());
        for (const std::string& v : values) fprintf(stderr, " %s", v.c_str());
        fputc('\n', stderr);
    }
    ProfileTimer::report(report, false);
    fprintf(stderr, "%s", report.str().c_str());
    coop.reset();
    context.coop = nullptr;
}
