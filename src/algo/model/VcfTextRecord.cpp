/*
 * Turns a split VCF line into a record keyed by field name, and reads numeric features out of such
 * records. A caller fills a record with textToVcfRecord, then passes it to
 * VcfFeatureExtractor::extract with a sample name, which looks the values up in the record's INFO
 * and FORMAT maps. The extractor's field names are checked once against the header at
 * construction, so extraction needs no header. Missing values travel as absent keys or empty texts
 * and become NaN only at extraction.
 */
#include "algo/model/VcfTextRecord.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "base/Printer.h"
#include "base/TextCodec.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

bool isDot(const char* text) { return text[0] == '.' && text[1] == '\0'; }

// Checks one INFO (info) or FORMAT name against its header definition.
void checkNumericField(const VCFHeader& header, const std::string& name, bool info) {
    const char *number = nullptr, *type = nullptr, *description = nullptr;
    bool known = info ? header.getInfo(name.c_str(), number, type, description)
                      : header.getFormat(name.c_str(), number, type, description);
    if (!known) throw std::runtime_error((info ? "Unknown info field " : "Unknown genotype field ") + name);
    // Number is compared as text, so "A", "R", "." and "2" are all refused. Only a single-valued
    // field lets firstValue look at the front element alone.
    if (!number || strcmp(number, "1") != 0)
        throw std::runtime_error((info ? "Cannot handle array info field " : "Cannot handle array genotype field ") +
                                 name);
    if (!type || (strcmp(type, "Integer") != 0 && strcmp(type, "Float") != 0))
        throw std::runtime_error((info ? "Non-numeric info field " : "Non-numeric genotype field ") + name);
}

double firstValue(const VCFRecord::KeyValues& values, const std::string& key) {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty() || it->second.front().empty()) return std::nan("");
    // Read whole: a value that is no finite number is refused for the caller
    // to name the record (DataValueError).
    return DataPlace().finite(key, it->second.front());
}

}  // namespace

void appendAltAlleles(const char* alt, std::vector<Allele>& alts) {
    if (isDot(alt)) return;
    // The length is passed because a piece ends at a comma, not at a NUL. For "AC,G" the first
    // piece has length 2, and "G" takes its length from strlen.
    for (const char* piece = alt;;) {
        const char* comma = strchr(piece, ',');
        const int length = comma ? static_cast<int>(comma - piece) : static_cast<int>(strlen(piece));
        alts.push_back(textOrSymbolicAllele(piece, length));
        if (!comma) break;
        piece = comma + 1;
    }
}

VCFRecord& textToVcfRecord(const VCFCache::Event& event, const VCFHeader& header, VCFRecord& record) {
    using Column = VCFCache::Event;
    // ID, QUAL and FILTER are assigned only when present and ALT is appended, so a reused record
    // would otherwise keep values of the previous line.
    record.clear();
    record.chrom = event.chrom();
    record.pos = static_cast<uint32_t>(event.start);
    record.end = static_cast<uint32_t>(event.end);

    const char* id = event.column(Column::ID);
    if (!isDot(id)) record.id = id;

    const char* ref = event.column(Column::REF);
    record.ref = textOrSymbolicAllele(ref, static_cast<int>(strlen(ref)));

    appendAltAlleles(event.column(Column::ALT), record.alts);

    // A QUAL that is not wholly a number is refused, for the caller to name
    // the record (DataValueError).
    if (const std::optional<double> q = readVcfQual(DataPlace(), event)) record.qual = *q;

    const char* filter = event.column(Column::FILTER);
    if (!isDot(filter))
        for (std::string& name : splitByChar(filter, ';')) record.filters.insert(std::move(name));

    // Index -1 walks INFO, an index from 0 walks that sample's column, and a negative it.index
    // ends either walk.
    for (VCFCache::FieldIterator it(&event, -1); it.index >= 0; it.next()) {
        std::string key(it.key, it.keyLength);
        if (key == ".") continue;
        // "DB;AF=0.1,0.2" sets the flag DB and stores AF as "0.1" and "0.2". A later value for the
        // same key replaces the earlier one.
        if (it.value)
            record.info[key] = splitByChar(std::string(it.value, it.valueLength), ',');
        else
            record.setInfoFlag(key, true);
    }

    for (size_t s = 0; s < header.samples.size(); ++s) {
        // The sample's map is made at its first stored value, so a sample holding only "." has no
        // entry in record.format and extract gives NaN for its fields.
        VCFRecord::KeyValues* values = nullptr;
        for (VCFCache::FieldIterator it(&event, static_cast<int>(s)); it.index >= 0; it.next()) {
            std::string value = it.value ? std::string(it.value, it.valueLength) : std::string();
            // Only a value that is "." as a whole is dropped; ".,3" is stored as two elements.
            if (value == ".") continue;
            if (!values) values = &record.format[header.samples[s]];
            (*values)[std::string(it.key, it.keyLength)] = splitByChar(value, ',');
        }
    }
    return record;
}

VcfFeatureExtractor::VcfFeatureExtractor(const VCFHeader& header, const std::vector<std::string>& infoNames,
                                         const std::vector<std::string>& formatNames)
    : infoNames_(infoNames), formatNames_(formatNames) {
    for (const std::string& name : infoNames_) {
        printOutput("%s\n", name.c_str());
        checkNumericField(header, name, true);
    }
    for (const std::string& name : formatNames_) {
        printOutput("%s\n", name.c_str());
        checkNumericField(header, name, false);
    }
}

void VcfFeatureExtractor::extract(const VCFRecord& record, const std::string& sample, std::vector<double>& out) const {
    out.clear();
    for (const std::string& name : infoNames_) out.push_back(firstValue(record.info, name));
    // The sample is looked up once; if it is absent, each FORMAT name still adds a NaN, so
    // positions in the output stay aligned with the names.
    auto it = record.format.find(sample);
    for (const std::string& name : formatNames_)
        out.push_back(it == record.format.end() ? std::nan("") : firstValue(it->second, name));
}
