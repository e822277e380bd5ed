/*
 * Prints the usage text and answers requests for a help topic by looking the topic word up in the
 * registry of base/HelpTopic.h. The usage text and the answer to an unknown topic end in the same
 * list of topics. A static initialiser at the end registers the executable's own topics, so they
 * can be found once main runs.
 */
#include "main/Usage.h"

#include <cstdio>
#include <string>

#include "algo/AlgoBuilder.h"
#include "algo/AlgoOptions.h"
#include "base/HelpTopic.h"
#include "base/Printer.h"
#include "main/RunOptions.h"
#include "readdata/cram/CramOptions.h"

static void printTopicHint() {
    printMessage("\nFor algo or other help information, type\n");
    for (const std::string& name : helpTopicNames(false)) printMessage("  olvex --help %s\n", name.c_str());
}

void printUsage(const char* argv0, const AlgoOptions& options) {
    printMessage("Usage: %s [options] --algo <algo_name> [algo_options]\n", argv0);
    options.printHelp(messageFile(), "\nOptions:\n");
    printTopicHint();
}

int serveHelpTopic(int argc, char** argv) {
    HelpTopicPrinter printer = findHelpTopic(argv[0]);
    if (!printer) {
        printMessage("Unknown --help %s\n", argv[0]);
        printTopicHint();
        return 1;
    }
    printer(argc, argv);
    return 0;
}

static void printThreadCountHelp(int, char**) {
    printMessage("--thread_count N (-t N)\n\n");
    // The limit is kThreadsPerCore per processor, so dividing by it gives the processor count
    // back: a limit of 32 at 4 per processor would print 8.
    printMessage("  Worker threads of the run: 1 to %d, %d per online processor (%d here).\n", maxThreadCount(),
                 kThreadsPerCore, maxThreadCount() / kThreadsPerCore);
    printMessage("  The default is one per online processor.\n");
}

// The executable's own topics; the read-filter topics ("read_flag_mask",
// "read_filter") register beside their printers.
[[maybe_unused]] static const bool topicsRegistered = [] {
    registerHelpTopic("cram_read_options", printCramReadOptionsHelp);
    registerHelpTopic("cram_write_options", printCramWriteOptionsHelp);
    registerHelpTopic("algo", printAlgoHelp);
    registerHelpTopic("thread_count", printThreadCountHelp);
    return true;
}();
