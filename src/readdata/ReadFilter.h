#pragma once
// Read filters: every read the read cache takes from an input passes through
// the run's filters in order; each keeps the read, replaces it or drops it.
// Kinds that users name on the command line register a builder under their
// name in readFilterRegistry through a static TemplateReadFilterBuilder<X>.
//
// A filter's configuration is fixed before reads flow; filter() and
// needIndelQuals() only read it, so one object serves every worker thread.
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/OptionKeys.h"

class Read;
struct ReadGroup;

class ReadFilter {
public:
    explicit ReadFilter(std::string name_) : name(std::move(name_)) {}
    ReadFilter(const ReadFilter&) = delete;
    ReadFilter& operator=(const ReadFilter&) = delete;
    virtual ~ReadFilter() = default;

    // `read` to keep it, another Read to replace it (the caller then deletes
    // `read`), or null to drop it.
    virtual Read* filter(Read* read) = 0;
    // Kept in the interface for kinds that may need it; every kind answers false.
    virtual bool reserved() { return false; }
    // Applies an option text; false when it is rejected (the reasons are
    // printed on standard error).
    virtual bool parseOptions(const char* options);
    // The keys the option text may hold (base/OptionKeys.h), which
    // parseOptions reads it with; null for a kind that takes no text.
    virtual const OptionKeySet* keys() const { return nullptr; }
    // Whether reads of `readGroup` need BI/BD qualities added.
    virtual bool needIndelQuals(const ReadGroup* readGroup);
    // The kind's help on standard error.
    virtual void usage();

    // The kind's name (or the one given at construction); it begins every
    // message the object prints.
    std::string name;

protected:
    // The text read with keys() (and `check`, OptionKeySet::read): every
    // refusal printed on standard error; false when there was one.
    bool readKeys(const char* options, OptionKeyValues& values, const OptionKeySet::ValueCheck& check = {}) const;
    // The wording of the filters' key sets: "NAME: Unknown option KEY",
    // "NAME: Unknown KEY val VALUE", numbers with the shared messages.
    static OptionKeySet::Wording filterWording();
};

class ReadFilterBuilder {
public:
    explicit ReadFilterBuilder(std::string name_) : name(std::move(name_)) {}
    ReadFilterBuilder(const ReadFilterBuilder&) = delete;
    ReadFilterBuilder& operator=(const ReadFilterBuilder&) = delete;

    // A new filter with the kind's defaults and `options` applied (null:
    // defaults only); null when the options are rejected.
    virtual ReadFilter* create(const char* options) = 0;
    // Names beginning with '_' are hidden from the help.
    virtual bool isVisible();

    // Builders are static objects that live until the process exits.
    virtual ~ReadFilterBuilder() = default;

    std::string name;
};

// Builders by name, in byte order. Created on first use, so a builder may
// register from any static initialiser; only read once main runs.
std::map<std::string, ReadFilterBuilder*>& readFilterRegistry();

template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
public:
    // Registers this builder under `name_`, replacing one of the same name.
    explicit TemplateReadFilterBuilder(const char* name_) : ReadFilterBuilder(name_) {
        readFilterRegistry()[name] = this;
    }
    ReadFilter* create(const char* options) override {
        std::unique_ptr<X> f(new X());
        if (options && !f->parseOptions(options)) return nullptr;
        return f.release();
    }
};

// A filter text is a registered name, optionally followed by ',' and the
// option text. Prints "Unknown ReadFilter name ..." and exits with status 1
// for a name not registered; otherwise the builder's create(options), null
// when the options are rejected.
ReadFilter* makeReadFilter(const char* text);
// The key set of the kind that a filter text names first (its keys()); null
// for a name not registered or a kind that takes no text.
const OptionKeySet* readFilterKeys(const std::string& text);

// Help topic "read_filter": without words, the visible filter names; with
// words, each word's filter built from it and its usage printed (an unknown
// name ends the process with status 1). On standard error.
void printReadFilterHelp(int argc, char** argv);
