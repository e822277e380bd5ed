#pragma once
// Algos are found by name in algoRegistry. Each algo's translation unit holds
// one static builder, whose constructor registers it before main runs:
//
//     static TemplateAlgoBuilder<Bamsink> bamsinkBuilder("Bamsink", "");
//
// A visibility text beginning with '_' keeps the algo out of the list of
// `olvex --help algo`; it can still be run and asked for help by name.
#include <map>
#include <string>

#include "algo/Algo.h"

class AlgoBuilder {
public:
    virtual ~AlgoBuilder() = default;
    // A new algo from its --algo segment (argv[0] is the algo name); null
    // counts as a failed creation.
    virtual Algo* create(AlgoContext* ctx, int argc, char** argv) = 0;
    // Whether the algo is listed by `olvex --help algo`.
    virtual bool isVisible() const { return true; }
};

// The --algo name -> builder map, in byte-wise name order. Created on first
// use, so registrations from any static initialiser find it; it never owns
// the builders.
std::map<std::string, AlgoBuilder*>& algoRegistry();

// The builder registered under `name`; null after "Unknown algo NAME" on
// standard error.
AlgoBuilder* findAlgoBuilder(const char* name);

template <class X>
class TemplateAlgoBuilder : public AlgoBuilder {
public:
    // Registers this builder under `name`, replacing an earlier one.
    TemplateAlgoBuilder(const char* name, const char* visibility)
        : name(name), visibility(visibility ? visibility : "") {
        algoRegistry()[this->name] = this;
    }
    // Static builders outlive every use; a builder with a shorter life (a
    // test's) takes its entry out again.
    ~TemplateAlgoBuilder() override {
        auto& registry = algoRegistry();
        auto it = registry.find(name);
        if (it != registry.end() && it->second == this) registry.erase(it);
    }
    TemplateAlgoBuilder(const TemplateAlgoBuilder&) = delete;
    TemplateAlgoBuilder& operator=(const TemplateAlgoBuilder&) = delete;

    Algo* create(AlgoContext* ctx, int argc, char** argv) override { return new X(ctx, argc, argv); }
    bool isVisible() const override { return visibility.empty() || visibility[0] != '_'; }

    std::string name;
    std::string visibility;
};

// Printer of the help topic "algo": without further words the visible algos
// and a hint; with words, each named algo's options (constructed in help
// mode), or "Unknown algo NAME" for a name that is not registered.
void printAlgoHelp(int argc, char** argv);
