#pragma once
// The executable's usage text and the serving of `olvex --help TOPIC`.
class AlgoOptions;

// "Usage: ..." with argv0 as invoked, the executable's option list and the
// visible help topics, on standard error.
void printUsage(const char* argv0, const AlgoOptions& options);

// Serves a help topic: argv[0] is the topic word, the rest the words after
// it. 0 when the topic exists and was printed; 1 after printing
// "Unknown --help TOPIC" and the visible topics. Exceptions of the printer
// pass through.
int serveHelpTopic(int argc, char** argv);
