/*
 * Turns the option text of a calibration filter into per-read quality rewriting.
 * installPhredmendFilters loads a model for each filter that names a table and puts a
 * QualTransform in its slot, and assignPhredmendTables then fills one entry per read group, so
 * that filter() finds table and index by a plain array lookup on the group's index. A model is
 * configured before it is initialised, and it must outlive the transforms, which hold bare
 * pointers to it. Worker threads share the entries read-only and keep their record buffers per
 * thread.
 */
#include "algo/pmnd/PhredmendFilter.h"

#include <atomic>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

#include "algo/pmnd/ReadPhredmend.h"
#include "base/ErrorMessage.h"
#include "base/OptionKeys.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/RunActivity.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/bam1.h"
#include "readdata/read/Read.h"

namespace {

// Constructing this object registers the filter under its name before main runs; nothing refers to
// it afterwards, hence the attribute.
[[maybe_unused]] TemplateReadFilterBuilder<PhredmendFilter> phredmendFilterBuilder("PhredmendFilter");

// A record reused by every read a worker thread rewrites.
struct ScratchRecord {
    BamRecordPtr record = makeBamRecord();
    std::string saved;
};
// One copy per thread lets filter() overwrite the record and the saved text without a lock.
thread_local ScratchRecord scratch;

// The exchange in filter() returns false to a single caller, so the warning appears once per
// process however many threads meet such a read.
std::atomic<bool> shortOQWarned{false};

// The "OQ" text of a record when it is a NUL-terminated Z value inside the
// record; its length in `length`.
const char* oqText(const bam1_t* b, size_t& length) {
    // The search for the terminator stops at the record's data length, so a value that lacks one
    // gives nullptr instead of a read past the record. The returned pointer lies inside the record
    // and is good only until its tags change.
    const uint8_t* t = bam_aux_find(b, "OQ");
    if (!t || *t != 'Z') return nullptr;
    const uint8_t* value = t + 1;
    const uint8_t* end = b->data + b->data_len;
    const void* nul = std::memchr(value, 0, size_t(end - value));
    if (!nul) return nullptr;
    length = size_t(static_cast<const uint8_t*>(nul) - value);
    return reinterpret_cast<const char*>(value);
}

}  // namespace

// ----------------------------------------------------------- PhredmendFilter

const OptionKeySet& PhredmendFilter::optionKeys() {
    // Built on the first call and shared from then on; the initialisation of a local static is
    // thread-safe.
    static const OptionKeySet keys = [] {
        OptionKeySet::Wording words;
        words.unknownKey = OptionKeySet::Wording::PARAM;
        words.badWord = OptionKeySet::Wording::UNKNOWN_VAL;
        words.plain = true;
        return OptionKeySet("PhredmendFilter")
            .text("table")
            .readsFile()
            // Any finite number; one not above 0 sets no prior.
            .real("prior", NumberKind::ownReal("a prior quality, 0 or below for none", -DBL_MAX, DBL_MAX))
            .integer("min_qual", NumberKind::baseQuality())
            .boolean("indel")
            .integer("levels", NumberKind::baseQuality())
            .items("/")
            .boolean("rounding_down")
            .boolean("keep_oq")
            .boolean("use_oq")
            .boolean("remove_bi_bd")
            .boolean("remove_oq")
            .wording(words);
    }();
    return keys;
}

// Null text is accepted and leaves the defaults, even though no table is set. Otherwise problems
// are gathered in `bad`, so that one run prints as many as possible before the result is false.
// Valid text ends with either a table or use_oq, not both.
bool PhredmendFilter::parseOptions(const char* text) {
    if (!text) return true;
    given.clear();
    const char* me = name.c_str();
    std::vector<std::string> refusals;
    // A level is a base quality: its kind refuses a negative one.
    const OptionKeyValues values = optionKeys().read(text, refusals);
    // A refusal can quote the user's value, and a table path may be a URL with a password in it,
    // so credentials are cut before printing.
    for (const std::string& r : refusals) printMessageText(redactUrlCredentials(r).c_str());
    bool bad = !refusals.empty();
    const auto setFlag = [&](int32_t bits, bool on) { flags = on ? (flags | bits) : (flags & ~bits); };

    for (const auto& [key, value] : values.all()) {
        given.insert(key);
        if (key == "table") {
            table = value.text;
        } else if (key == "prior") {
            prior = value.real();
        } else if (key == "min_qual") {
            min_qual = static_cast<int32_t>(value.integer());
        } else if (key == "indel") {
            // The bit has the opposite sense of the key: indel=true clears it, and with the key
            // absent it stays clear, so indel recalibration is on by default.
            setFlag(kIndelOff, !value.boolean());
        } else if (key == "levels") {
            for (const OptionKeyItem& item : value.items) levels.push_back(static_cast<int32_t>(item.integer));
        } else if (key == "rounding_down") {
            rounding_down = value.boolean();
        } else if (key == "keep_oq") {
            setFlag(kKeepOQ, value.boolean());
        } else if (key == "use_oq") {
            // All three bits move together, so use_oq=true alone also drops BI, BD and OQ. For
            // example "remove_oq=false,use_oq=true" gives 4 + 8 + 16 = 28 here, and the second
            // pass clears 16, leaving 12.
            setFlag(kUseOQ | kRemoveBIBD | kRemoveOQ, value.boolean());
        }
    }
    // They refine use_oq whatever the order in the text: a second pass.
    for (const char* key : {"remove_bi_bd", "remove_oq"}) {
        const OptionKeyValue* value = values.find(key);
        if (!value) continue;
        // Naming either key without use_oq is refused even when its value is false.
        if (!(flags & kUseOQ)) {
            printMessage("%s: %s should be used with use_oq=true\n", me, key);
            bad = true;
        }
        setFlag(std::string(key) == "remove_bi_bd" ? kRemoveBIBD : kRemoveOQ, value->boolean());
    }

    if (!table.empty()) {
        if (flags & kUseOQ) {
            printMessage("%s: table and use_oq cannot be used together\n", me);
            return false;
        }
        return !bad;
    }
    if (flags & kUseOQ) return !bad;
    printMessage("%s: missing param table\n", me);
    return false;
}

void PhredmendFilter::usage() {
    const char* me = name.c_str();
    printMessage("%s option:\n", me);
    printMessage(
        "\n  --read_filter %s,table=pmndtable_file,prior=FLOAT,min_qual=INT,indel=true/false,"
        "levels=l1/l2/l3,rounding_down=true/false,keep_oq=true/false\n",
        me);
    printMessage("\n  --read_filter %s,use_oq=true,remove_bi_bd=true/false,remove_oq=true/false\n", me);
}

void PhredmendFilter::configure(ReadPhredmend& model) const {
    // An empty list means no static levels. The scalar options have no such empty value, so
    // `given` decides: a key not named must leave the model's own default alone, not overwrite it
    // with this class's initial 0 or true.
    if (!levels.empty()) model.setStaticQuantization(std::vector<int>(levels.begin(), levels.end()));
    if (given.count("rounding_down")) model.rounding_down = rounding_down;
    if (given.count("prior")) model.args.prior = prior;
    if (given.count("min_qual")) model.args.min_qual = min_qual;
}

// -------------------------------------------------------------- QualTransform

QualTransform::QualTransform(BamInputSet* set) : ReadFilter("QualTransform"), inputSet(set) {
    if (inputSet) entries.assign(inputSet->readGroups.size(), Entry{});
}

// Applies the same tests as filter() does before it recalibrates with indel qualities, and the two
// must stay in step. Groups without a table, which includes the use_oq case, answer false.
bool QualTransform::needIndelQuals(const ReadGroup* readGroup) {
    if (!readGroup || readGroup->index < 0 || size_t(readGroup->index) >= entries.size()) return false;
    const Entry& e = entries[size_t(readGroup->index)];
    if (e.table < 0 || !tables[size_t(e.table)]) return false;
    return !(tableFlags[size_t(e.table)] & PhredmendFilter::kIndelOff);
}

// Recalibration changes the read in place and returns the same pointer; a new read is built only
// when tags must change, to add OQ or to restore from it. A read without a known group passes
// untouched.
Read* QualTransform::filter(Read* read) {
    ReadGroup* group = read->readGroup;
    if (!group || group->index < 0 || size_t(group->index) >= entries.size()) return read;
    const Entry& e = entries[size_t(group->index)];
    const int32_t len = read->len;

    if (e.table >= 0 && tables[size_t(e.table)]) {
        const int32_t f = tableFlags[size_t(e.table)];
        const ReadPhredmend* model = tables[size_t(e.table)];
        std::string& saved = scratch.saved;
        if (f & PhredmendFilter::kKeepOQ) {
            // The originals must be saved now, because recalibrate overwrites them in place. They
            // are stored as text with an offset of 33, so quality 30 becomes '?', and the closing
            // NUL is part of the len + 1 bytes appended later.
            const uint8_t* original = read->getQual();
            saved.resize(size_t(len) + 1);
            for (int32_t i = 0; i < len; ++i) saved[size_t(i)] = char(original[i] + 33);
            saved[size_t(len)] = '\0';
        }
        if (!(f & PhredmendFilter::kIndelOff)) {
            // Adding BI / BD may move the record: take every pointer after.
            read->addIndelQuals();
            uint8_t* quals = const_cast<uint8_t*>(read->getQual());
            // A read that cannot hold its own BI / BD texts hands out the
            // shared default; that buffer must never be written.
            const char* shared = defaultIndelQuals(len);
            char* ins = const_cast<char*>(read->getInsQual());
            char* del = const_cast<char*>(read->getDelQual());
            model->recalibrate(*read, quals, ins == shared ? nullptr : ins, del == shared ? nullptr : del, e.index);
        } else {
            model->recalibrate(*read, const_cast<uint8_t*>(read->getQual()), nullptr, nullptr, e.index);
        }
        if (!(f & PhredmendFilter::kKeepOQ)) return read;
        bam1_t* b = scratch.record.get();
        read->toBam(b);
        // An OQ already present is kept, so a second recalibration does not replace the first
        // originals; the read still carries its new qualities.
        if (bam_aux_find(b, "OQ")) return read;
        if (bam_aux_append(b, "OQ", 'Z', len + 1, reinterpret_cast<const uint8_t*>(saved.data())) < 0)
            throwOutOfMemory();
        return new BAMRead(b, group, !(f & PhredmendFilter::kIndelOff), read->inputIndex);
    }

    // Reached only when no table applies to the read's group.
    if (!useOQ) return read;
    bam1_t* b = scratch.record.get();
    read->toBam(b);
    if (!bam_aux_find(b, "OQ")) return read;
    size_t oqLength = 0;
    const char* oq = oqText(b, oqLength);
    if (!oq || oqLength < size_t(len)) {
        // One character per base is read back: a shorter text cannot
        // restore the read, which then passes as it is.
        if (!shortOQWarned.exchange(true))
            printMessage(
                "Warning: the OQ tag of read %s does not hold one quality per base, its "
                "qualities are left unchanged\n",
                read->name ? read->name : "");
        return read;
    }
    // Decoding comes before the removals: `oq` points into this same record, and removing a tag
    // shifts the bytes behind it. For the same reason each removal below looks its tag up afresh.
    uint8_t* q = bam_qual(b);
    for (int32_t i = 0; i < len; ++i) q[i] = uint8_t(oq[i] - 33);
    if (removeBIBD) {
        bam_aux_remove(b, bam_aux_find(b, "BI"));
        bam_aux_remove(b, bam_aux_find(b, "BD"));
    }
    if (removeOQ) bam_aux_remove(b, bam_aux_find(b, "OQ"));
    // Asked after the removals, so it reflects the tags that are really left.
    const bool indelKept = bam_aux_find(b, "BI") || bam_aux_find(b, "BD");
    return new BAMRead(b, group, indelKept, read->inputIndex);
}

// ------------------------------------------------------------------- wiring

void assignPhredmendTables(QualTransform& transform, const std::vector<ReadPhredmend*>& tables,
                           const std::vector<int32_t>& flags, bool warn) {
    transform.tables = tables;
    transform.tableFlags = flags;
    // Missing flags count as 0, so indexing by table stays in range.
    transform.tableFlags.resize(tables.size(), 0);
    BamInputSet* set = transform.inputSet;
    const size_t groups = set ? set->readGroups.size() : 0;
    transform.entries.assign(groups, QualTransform::Entry{});
    int conflicts = 0;
    int applicable = 0;
    for (size_t r = 0; r < groups; ++r) {
        const ReadGroup& g = set->readGroups[r];
        QualTransform::Entry& e = transform.entries[r];
        e.table = -1;
        if (g.id && g.platform && !tables.empty()) {
            for (size_t l = 0; l < tables.size(); ++l) {
                // This lookup without a platform only asks whether the table holds the group; the
                // index that filter() uses comes from the second lookup with the platform.
                if (!tables[l] || tables[l]->mapReadGroup(g.id, nullptr) < 0) continue;
                if (e.table >= 0) {
                    printMessage("Error: read group %s is in more than one Phredmend tables\n", g.id);
                    // Counting instead of throwing here lets every conflict be printed before the
                    // exception.
                    ++conflicts;
                }
                e.table = int32_t(l);
            }
        }
        if (e.table < 0) {
            e.index = -1;
            continue;
        }
        e.index = tables[size_t(e.table)]->mapReadGroup(g.id, g.platform);
        if (e.index < 0) {
            if (warn)
                printMessage(
                    "Warning: read group %s has an unknown platform %s, quality correction will not "
                    "be applied\n",
                    g.id, g.platform);
            // Clears the table as well as the index, so filter() treats the group as having no
            // table and never passes -1 on to the model.
            e = QualTransform::Entry{};
        } else {
            ++applicable;
        }
    }
    if (conflicts) throw std::invalid_argument(errorFormat("Conflicting Phredmend tables"));
    // The first flags with use_oq settle the restore settings for the whole transform.
    for (int32_t f : transform.tableFlags) {
        if (f & PhredmendFilter::kUseOQ) {
            transform.useOQ = true;
            transform.removeBIBD = f & PhredmendFilter::kRemoveBIBD;
            transform.removeOQ = f & PhredmendFilter::kRemoveOQ;
            break;
        }
    }
    bool anyTable = false;
    for (ReadPhredmend* t : tables) anyTable = anyTable || t;
    if (warn && anyTable && applicable == 0)
        printMessage("Warning: none of the Phredmend tables is applicable to the input BAM files\n");
}

std::vector<std::unique_ptr<ReadPhredmend>> installPhredmendFilters(std::vector<std::unique_ptr<ReadFilter>>& filters,
                                                                    BamInputSet* inputSet) {
    std::vector<std::unique_ptr<ReadPhredmend>> models;
    std::vector<ReadPhredmend*> all;
    std::vector<int32_t> allFlags;
    for (std::unique_ptr<ReadFilter>& slot : filters) {
        auto* pf = dynamic_cast<PhredmendFilter*>(slot.get());
        if (!pf) continue;
        ReadPhredmend* model = nullptr;
        if (!pf->table.empty()) {
            auto owned = std::make_unique<ReadPhredmend>(pf->table, false);
            pf->configure(*owned);
            // Must follow configure, which expects a model that is not loaded yet.
            owned->init(true);
            model = owned.get();
            models.push_back(std::move(owned));
            all.push_back(model);
            allFlags.push_back(pf->flags);
        }
        auto transform = std::make_unique<QualTransform>(inputSet);
        // The check over all tables below warns, once.
        assignPhredmendTables(*transform, {model}, {pf->flags}, false);
        slot = std::move(transform);  // deletes pf
    }
    if (!all.empty()) {
        // Each transform above saw a single table and could not notice a group held by two
        // filters. This temporary one sees them all, and only its exception and warnings matter.
        QualTransform check(inputSet);
        assignPhredmendTables(check, all, allFlags);
    }
    return models;
}

void initCalibrationTable(ReadPhredmend* model, thread_coop* pool) {
    if (!model) return;
    try {
        model->delayed_init(pool);
    } catch (const std::exception& e) {
        printMessage("%s\n", e.what());
        // quick_exit runs no destructors, so the files created so far are removed explicitly
        // first.
        removeCreatedFiles();
        quick_exit(-1);
    }
}
