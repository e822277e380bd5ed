#pragma once
// The help topics that `olvex --help TOPIC WORDS...` serves: one process-wide
// map from topic word to printer, filled by static initialisers (a topic is
// added by one registration anywhere in the program) and only read once
// main runs.
#include <map>
#include <string>
#include <vector>

// A topic printer gets the topic word as argv[0] and the words the user
// wrote after it; it prints on standard error and may throw.
using HelpTopicPrinter = void (*)(int argc, char** argv);

// The registry itself, created on first use (so registrations from any
// static initialiser find it) and destroyed at exit.
std::map<std::string, HelpTopicPrinter>& helpTopics();

// Makes `printer` the topic's printer; a later registration of the same word
// replaces an earlier one.
void registerHelpTopic(const char* name, HelpTopicPrinter printer);

// The printer of a topic word, null when there is none.
HelpTopicPrinter findHelpTopic(const char* name);

// Topic words in byte-wise ascending order; words beginning with '_' only
// when `withHidden` is set.
std::vector<std::string> helpTopicNames(bool withHidden);
