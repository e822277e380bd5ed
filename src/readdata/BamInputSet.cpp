/*
 * Merges the headers of several BAM or CRAM inputs into one list of contigs, one table of read
 * groups and samples, and the remaining header lines. Both merge and mergeHeaders first register
 * the contigs of every input and then hand over to mergeRest, which builds the maps between merged
 * contigs and each input's own contig numbers and parses the header texts. Problems found in the
 * header contents are printed as they turn up and remembered in a flag, so that one run reports
 * them together before mergeRest throws. Afterwards checkReference can put the contigs in
 * reference order, and findReadGroup resolves the read group of a record.
 */
#include "readdata/BamInputSet.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>

#include "base/ErrorMessage.h"
#include "base/Printer.h"
#include "base/RedactUrl.h"
#include "base/StringUtils.h"
#include "base/TextCodec.h"
#include "readdata/ReadGroupModifier.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/bam1.h"

namespace {

void appendField(std::string* line, const std::string& key, const std::string& value) {
    line->push_back('\t');
    line->append(key);
    line->push_back(':');
    line->append(value);
}

// The pointer refers to the string inside the map, so it is valid only while that entry stays in
// place and unchanged.
const char* valueOrNull(const HeaderTags& tags, const char* key) {
    auto it = tags.find(key);
    return it == tags.end() ? nullptr : it->second.c_str();
}

// Keeps the first occurrence of every line, in place.
void removeDuplicateLines(std::vector<std::string>& lines) {
    std::set<std::string> seen;
    size_t kept = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        if (!seen.insert(lines[k]).second) continue;
        // For a, b, a, c the second a is skipped and c moves to slot 2, after which the list is
        // cut to three. The test avoids moving a string onto itself while nothing has been dropped
        // yet.
        if (kept != k) lines[kept] = std::move(lines[k]);
        ++kept;
    }
    lines.resize(kept);
}

// Reference name -> reference position; a repeated name keeps its last one.
std::map<std::string, int> referencePositions(const std::vector<Contig>& reference) {
    std::map<std::string, int> pos;
    for (size_t k = 0; k < reference.size(); ++k) pos[reference[k].name] = static_cast<int>(k);
    return pos;
}

// Steps shared by checkReference and reorderContigs: reports every contig
// that the reference lacks or sizes differently. Returns the reference
// position of each contig (-1 when missing); `ok` false on any failure.
std::vector<int> checkAgainstReference(const std::vector<Contig>& list, const std::vector<Contig>& reference,
                                       const std::map<std::string, int>& refPos, bool dropMissing, bool& ok) {
    std::vector<int> positions(list.size(), -1);
    ok = true;
    // The loop goes on after a failure so that every bad contig is reported in one run.
    for (size_t k = 0; k < list.size(); ++k) {
        const Contig& c = list[k];
        auto it = refPos.find(c.name);
        if (it == refPos.end()) {
            // With dropMissing an absent contig is only mentioned: ok stays true and the position
            // stays -1, which reorderContigs takes as the sign to leave it out.
            if (dropMissing) {
                printMessage("Contig %s from the bam files is not present in the reference\n", c.name);
            } else {
                printMessage(errorFormat("Contig %s from the bam files is not present in the reference\n"), c.name);
                ok = false;
            }
            continue;
        }
        // A size mismatch fails in either mode, as dropMissing covers absent names only.
        if (!sameSize(reference[it->second], c)) {
            printMessage(errorFormat("Contig %s has different size in the bam files than in the reference\n"), c.name);
            ok = false;
            continue;
        }
        positions[k] = it->second;
    }
    return positions;
}

}  // namespace

void formatHeaderLine(std::string* line, const char* type, const HeaderTags& tags) {
    line->clear();
    line->push_back('@');
    line->append(type);
    // ID goes first and the other tags follow in key order, whatever their order in the input was:
    // SM:s, ID:x, CN:c gives ID:x, CN:c, SM:s. Reformatted lines with equal tags are therefore
    // equal as text.
    auto id = tags.find("ID");
    if (id != tags.end()) appendField(line, id->first, id->second);
    for (const auto& [key, value] : tags)
        if (key != "ID") appendField(line, key, value);
}

void formatPGLine(std::string* line, const HeaderTags& tags) { formatHeaderLine(line, "PG", tags); }

int reorderContigs(std::vector<Contig>* list, const std::vector<Contig>& reference, bool dropMissing) {
    std::map<std::string, int> refPos = referencePositions(reference);
    bool ok;
    std::vector<int> positions = checkAgainstReference(*list, reference, refPos, dropMissing, ok);
    // On failure the caller's list is still untouched, because the reordering below works on a
    // copy.
    if (!ok) return -1;
    std::vector<std::pair<int, Contig>> kept;
    for (size_t k = 0; k < list->size(); ++k)
        if (positions[k] >= 0) kept.emplace_back(positions[k], (*list)[k]);
    // With a reference of chr1, chr2, chr3 and dropMissing, the list chr3, chrX, chr1 has the
    // positions 2, -1, 0 and ends up as chr1, chr3.
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    list->clear();
    for (auto& [pos, c] : kept) list->push_back(c);
    return 0;
}

// ---------------------------------------------------------------- the merge

namespace {

// The IDs of the @RG lines of a header's text, in order.
std::vector<std::string> readGroupIdsOf(const std::string& text) {
    std::vector<std::string> ids;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; pos then becomes size + 1 and
        // ends the loop.
        if (nl == std::string::npos) nl = text.size();
        const std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.compare(0, 4, "@RG\t") != 0) continue;
        HeaderTags tags;
        splitKeyValueMap(line.c_str() + 4, "\t", ":", tags);
        if (auto id = tags.find("ID"); id != tags.end()) ids.push_back(id->second);
    }
    return ids;
}

// Every read group a --replace_rg names must be one its input declares
// (after the options before it renamed theirs): one it lacks would rename
// nothing, without a word. An empty name gives reads without a group one.
void checkReplacedReadGroups(const std::vector<ReadGroupModifier*>& modifiers,
                             const std::vector<BamInputSet::InputHeader>& headers) {
    for (size_t i = 0; i < headers.size(); ++i) {
        // The modifiers are played through on this list of IDs for each input. With A declared,
        // replacing A by B and then B by C passes, since the first step turns the list into B; in
        // the opposite order the step from B fails.
        std::vector<std::string> ids = readGroupIdsOf(headers[i].text);
        for (ReadGroupModifier* m : modifiers) {
            if (!m->appliesToInput(int(i))) continue;
            // An empty oldId has nothing to look up or remove; it only adds newId to the list for
            // later modifiers to find.
            if (!m->oldId.empty()) {
                const auto at = std::find(ids.begin(), ids.end(), m->oldId);
                if (at == ids.end()) {
                    std::string held;
                    for (const std::string& id : ids) held += (held.empty() ? "" : ", ") + id;
                    throw std::invalid_argument(
                        errorMessage("--replace_rg names read group %s, which input %s lacks (its read groups: %s)\n",
                                     escapeControlChars(m->oldId).c_str(), displayName(headers[i].path).c_str(),
                                     held.empty() ? "none" : escapeControlChars(held).c_str()));
                }
                ids.erase(at);
            }
            // Two groups may be renamed to the same ID, so it is added only once.
            if (std::find(ids.begin(), ids.end(), m->newId) == ids.end()) ids.push_back(m->newId);
        }
    }
}

}  // namespace

void BamInputSet::merge(const std::vector<BAMHandle*>& handles, const std::vector<ReadFilter*>* filters) {
    inputs = handles;
    // The read-group modifiers among the filters, applied in list order.
    std::vector<ReadGroupModifier*> modifiers;
    if (filters) {
        for (ReadFilter* f : *filters) {
            // Filters of other kinds have no say in the header and are passed over.
            if (auto* m = dynamic_cast<ReadGroupModifier*>(f)) modifiers.push_back(m);
        }
    }
    ReadGroupRewrite rewrite;
    // mergeText tests rewrite before calling it, so without modifiers it stays unset.
    if (!modifiers.empty()) {
        rewrite = [modifiers](HeaderTags& tags, int input) { return applyReadGroupModifiers(modifiers, tags, input); };
    }

    bool failed = false;
    std::vector<InputHeader> headers;
    for (BAMHandle* h : handles) {
        // A handle that already has its header is not read again. A read error is printed here but
        // does not end the merge by itself; the check for a header after it does, so the user sees
        // both the cause and the file concerned.
        if (!h->header) {
            try {
                h->readHeader();
            } catch (const std::exception& e) {
                const std::string text = redactUrlCredentials(e.what());
                // The text goes through "%s" because it can contain percent signs, for example
                // from an encoded URL.
                printMessage("%s", text.c_str());
                if (text.empty() || text.back() != '\n') printMessageText("\n");
            }
        }
        const char* format = h->kind == "CRAM" ? "CRAM" : "BAM";
        if (!h->header) {
            printMessage(errorFormat("Cannot read header from %s file %s\n"), format, displayName(h->path).c_str());
            throw std::runtime_error(errorMessage("Invalid input BAM files"));
        }
        const bam_header_rec* rec = h->header;
        InputHeader ih;
        ih.path = h->path;
        ih.format = format;
        // Targets are copied in the order of the input's own contig numbers, which mergeRest
        // relies on when it fills tidNames.
        for (int32_t t = 0; t < rec->n_targets; ++t) ih.targets.emplace_back(rec->target_name[t], rec->target_len[t]);
        // The length comes from l_text and not from a search for a NUL. A record without text
        // leaves the string empty, and mergeText then reports the missing @HD and @RG lines.
        if (rec->text) ih.text.assign(rec->text, rec->l_text);
        // paths and formats grow in step with headers, so that one input position indexes all
        // three.
        paths.push_back(ih.path);
        formats.push_back(ih.format);
        mergeContigs(ih, failed);
        headers.push_back(std::move(ih));
    }
    // This works on the texts as read, before mergeText applies the same modifiers to them. It
    // throws at once, even if mergeContigs has already set failed.
    checkReplacedReadGroups(modifiers, headers);
    mergeRest(headers, rewrite, failed);
}

// Does the same work as merge for headers that are already extracted, with the rewrite given by
// the caller. The check of replaced read groups is not part of this path.
void BamInputSet::mergeHeaders(const std::vector<InputHeader>& headers, const ReadGroupRewrite& rewrite) {
    bool failed = false;
    for (const InputHeader& h : headers) {
        paths.push_back(h.path);
        formats.push_back(h.format);
        mergeContigs(h, failed);
    }
    mergeRest(headers, rewrite, failed);
}

// Contigs in first-seen order; a name seen with two lengths keeps the larger.
void BamInputSet::mergeContigs(const InputHeader& h, bool& failed) {
    for (const auto& [name, length] : h.targets) {
        // The size before the insertion is the index the new contig will have. A known name leaves
        // the map alone and yields its existing index.
        auto [it, inserted] = contigIndex.try_emplace(name, static_cast<int>(contigs.size()));
        if (inserted) {
            // The contig borrows its name from the key in contigIndex, so that entry must stay as
            // long as the contig is in use.
            contigs.push_back(Contig{it->first.c_str(), 0, int32_t(length)});
            continue;
        }
        Contig& c = contigs[it->second];
        // Lengths are compared as unsigned because the field is a signed 32-bit number: a length
        // above 2147483647 would be negative there and lose against any ordinary one.
        if (uint32_t(c.length) != length) {
            printMessage(errorFormat("Incompatible contig length (%s) among input BAM files\n"), name.c_str());
            failed = true;
            if (length > uint32_t(c.length)) c.length = int32_t(length);  // the larger, compared unsigned
        }
    }
}

void BamInputSet::mergeRest(const std::vector<InputHeader>& headers, const ReadGroupRewrite& rewrite, bool failed) {
    tidNames.assign(headers.size(), {});
    for (size_t i = 0; i < headers.size(); ++i) {
        // The names point at the keys of contigIndex and not at the strings in headers, which
        // belong to the caller and may be gone after the merge.
        for (const auto& target : headers[i].targets)
            tidNames[i].push_back(contigIndex.find(target.first)->first.c_str());
    }
    // The maps are sized by the number of merged contigs, so they can be built only once the
    // contigs of all inputs are known.
    rebuildInputMaps();

    std::map<std::string, HeaderTags> firstTags;              // read-group ID -> first-seen tags
    std::map<std::string, std::vector<std::string>> rgFiles;  // ID -> path per @RG line carrying it
    std::map<std::string, int> conflicts;                     // ID -> conflicting lines
    for (size_t i = 0; i < headers.size(); ++i)
        mergeText(static_cast<int>(i), headers[i].text, rewrite, failed, firstTags, rgFiles, conflicts);

    // Only the plain list loses its repeats. pgLinesByInput keeps every line with its input,
    // because the @PG merge checks each input by itself and would miss a parent removed as a
    // duplicate. rgLines needs no such step, as mergeText adds a line only for a new ID.
    removeDuplicateLines(pgLines);
    removeDuplicateLines(coLines);
    removeDuplicateLines(otherLines);

    // There is one message per ID, however many lines disagree. It lists the path of each line
    // that carries the ID, including those that agree with the first, so a path can appear more
    // than once.
    for (const auto& [id, count] : conflicts) {
        std::string msg = "Readgroup ";
        msg.append(id).append(" with different attributes is present in multiple bam files: ");
        const auto& files = rgFiles[id];
        for (size_t k = 0; k < files.size(); ++k) {
            if (k) msg += ", ";
            msg += files[k];
        }
        msg += ".";
        printMessage("%s\n", msg.c_str());
        failed = true;
    }

    // The read groups are complete: point their fields at stable storage.
    for (ReadGroup& rg : readGroups) {
        // A tag that the group lacks gives a null pointer, not an empty string.
        rg.platform = valueOrNull(rg.tags, "PL");
        rg.center = valueOrNull(rg.tags, "CN");
        rg.library = valueOrNull(rg.tags, "LB");
        rg.platformUnit = valueOrNull(rg.tags, "PU");
        rg.inputSet = this;
    }

    // Throwing is left to the end so that the problems of all inputs have been printed by then.
    if (failed) throw std::runtime_error(errorMessage("Invalid input BAM files"));
}

// Inverts tidNames: toInputTid[i][c] is input i's number for merged contig c, or -1 if the input
// lacks it. With chr1, chr2, chr3 merged, an input that has chr1 and chr3 gets 0, -1, 1. The
// result depends on the positions in contigIndex and has to be rebuilt whenever these change.
void BamInputSet::rebuildInputMaps() {
    toInputTid.assign(tidNames.size(), {});
    for (size_t i = 0; i < tidNames.size(); ++i) {
        toInputTid[i].assign(contigs.size(), -1);
        for (size_t t = 0; t < tidNames[i].size(); ++t)
            toInputTid[i][contigIndex.find(tidNames[i][t])->second] = static_cast<int>(t);
    }
}

// The text is taken by value because a read-group line may be appended to it. The results go into
// the shared lists of the set, so "first seen" in the rules below means the order of inputs and,
// within an input, the order of lines.
void BamInputSet::mergeText(int i, std::string text, const ReadGroupRewrite& rewrite, bool& failed,
                            std::map<std::string, HeaderTags>& firstTags,
                            std::map<std::string, std::vector<std::string>>& rgFiles,
                            std::map<std::string, int>& conflicts) {
    const char* path = paths[i].c_str();
    const char* format = formats[i].c_str();

    // A modifier may give the input a read group it does not declare.
    if (rewrite) {
        // The rewrite is tried on a tag set with an empty ID, standing for reads without a group.
        // If it returns true, the tags become an @RG line at the end of the text, which the loop
        // below parses like the input's own lines; it also counts for the check that the input has
        // a read group.
        HeaderTags tags{{"ID", ""}};
        if (rewrite(tags, i)) {
            std::string line;
            formatHeaderLine(&line, "RG", tags);
            // Never glue the new line onto a last line without its newline.
            if (!text.empty() && text.back() != '\n') text.push_back('\n');
            text += line;
            text.push_back('\n');
        }
    }

    bool hasHD = false, hasRG = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        // Empty lines, lines without a leading @ and lines without a tab are passed over without a
        // message.
        if (line.empty() || line[0] != '@') continue;
        size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        // For "@SQ" followed by a tab, the tab is at position 3 and the type is the two characters
        // from position 1.
        std::string type = line.substr(1, tab - 1);
        HeaderTags tags;
        splitKeyValueMap(line.c_str() + tab + 1, "\t", ":", tags);

        if (type == "CO") {
            // Comments that begin with this lead are not carried over to the output. The -1 takes
            // the terminating NUL out of the comparison, which would otherwise never match a
            // longer line.
            if (line.compare(0, sizeof kPartialBamRecordLead - 1, kPartialBamRecordLead) != 0) coLines.push_back(line);
        } else if (type == "PG") {
            pgLines.push_back(line);
            pgLinesByInput.emplace_back(line, i);
        } else if (type == "HD") {
            hasHD = true;
            auto so = tags.find("SO");
            // A missing SO tag fails just like a wrong one, since the order is then not declared.
            if (so == tags.end() || so->second != "coordinate") {
                printMessage(errorFormat("%s file %s is not sorted by coordinate\n"), format,
                             displayName(path).c_str());
                failed = true;
            }
        } else if (type == "SQ") {
            auto sn = tags.find("SN");
            auto m5 = tags.find("M5");
            if (sn != tags.end() && m5 != tags.end()) {
                // The first M5 seen for a contig is the one that later lines are held against.
                // Lines without M5 are not compared, so an input that lacks checksums does not
                // fail here.
                auto [it, inserted] = sqMd5.try_emplace(sn->second, m5->second);
                if (!inserted && it->second != m5->second) {
                    printMessage(
                        errorFormat("%s file %s @SQ SN:%s M5:%s does not match M5:%s from previous input files\n"),
                        format, displayName(path).c_str(), sn->second.c_str(), m5->second.c_str(), it->second.c_str());
                    failed = true;
                }
            }
            if (sn == tags.end()) {
                printMessage(errorFormat("%s file %s does not have SN at one @SQ line\n"), format,
                             displayName(path).c_str());
                failed = true;
                // Without a name there is no key for sqTags, so the rest of the line cannot be
                // used.
                continue;
            }
            SqTags& sq = sqTags[sn->second];
            // A non-empty line marks a contig that was met before. Only AH has to agree then, and
            // a missing AH counts as empty, so a line with the tag and one without it are
            // inconsistent.
            if (!sq.line.empty()) {
                auto ahOld = sq.tags.find("AH");
                auto ahNew = tags.find("AH");
                const std::string empty;
                const std::string& a = ahOld == sq.tags.end() ? empty : ahOld->second;
                const std::string& b = ahNew == tags.end() ? empty : ahNew->second;
                if (a != b) {
                    printMessage(errorFormat("Inconsistent AH tag in @SQ lines for SN:%s in the input headers\n"),
                                 sn->second.c_str());
                    failed = true;
                }
            } else {
                sq.line = line;
            }
            // The first value of each tag wins, and later lines only add tags that are still
            // missing. If the first input gives UR and the second gives UR and M5, the result has
            // the first UR and the second's M5.
            for (const auto& [key, value] : tags) sq.tags.try_emplace(key, value);
        } else if (type == "RG") {
            hasRG = true;
            // PG refers to a program by its ID in this input, and mergeProgramLines may give that
            // program another ID, so the tag is removed. The line is reformatted only if the tag
            // was there; otherwise it keeps its original order of tags.
            if (tags.erase("PG")) formatHeaderLine(&line, "RG", tags);
            if (rewrite && rewrite(tags, i)) {
                // A rewrite that leaves no tags removes the read group from the merged header.
                // hasRG is already set, so the input does not fail for having none.
                if (tags.empty()) continue;
                // The rewrite may have put a PG tag in, so it is removed again before the line is
                // formatted.
                tags.erase("PG");
                formatHeaderLine(&line, "RG", tags);
            }
            auto id = tags.find("ID");
            if (id == tags.end()) {
                printMessage(errorFormat("Readgroup from %s does not have ID\n"), displayName(path).c_str());
                failed = true;
                continue;
            }
            rgFiles[id->second].push_back(paths[i]);
            // The index is taken before the group is stored. A new group is pushed below even when
            // it has no SM tag, which keeps these indices in step with readGroups.
            auto [it, inserted] = readGroupIndex.try_emplace(id->second, static_cast<int>(readGroups.size()));
            if (!inserted) {
                // The tags are compared after the rewrite and without PG, so groups that differ
                // only there count as the same. Identical repeats are merged silently; differing
                // ones are counted here and reported by mergeRest.
                if (firstTags[id->second] != tags) ++conflicts[id->second];
                continue;
            }
            ReadGroup rg;
            rg.id = it->first.c_str();
            rg.tags = tags;
            rg.index = it->second;
            rg.inputSet = this;
            auto sm = tags.find("SM");
            if (sm == tags.end()) {
                printMessage(errorFormat("Readgroup %s from %s file %s has no SM tag\n"), id->second.c_str(), format,
                             displayName(path).c_str());
                failed = true;
            } else {
                // Read groups with the same SM share one sample entry. The name pointer refers to
                // the key in sampleIndex, so all of them point at the same string.
                auto [s, newSample] = sampleIndex.try_emplace(sm->second, static_cast<int>(samples.size()));
                if (newSample) samples.push_back(s->first.c_str());
                rg.sample = s->first.c_str();
                rg.sampleIndex = s->second;
            }
            readGroups.push_back(std::move(rg));
            rgLines.push_back(line);
            // Moving the tags has to be the last step, because id and sm both point into them.
            firstTags.emplace(id->second, std::move(tags));
        } else {
            // Record types not handled above are kept as they are, and makeText writes them at the
            // end of the header.
            otherLines.push_back(line);
        }
    }
    // An @HD line that has no tab was skipped above and counts as missing here.
    if (!hasHD) {
        printMessage(errorFormat("The header line (@HD) is missing in %s file %s\n"), format,
                     displayName(path).c_str());
        failed = true;
    }
    if (!hasRG) {
        printMessage(errorFormat("There is no readgroup (@RG) in %s file %s\n"), format, displayName(path).c_str());
        failed = true;
    }
}

// -------------------------------------------------------- the reference check

int BamInputSet::checkReference(const std::vector<Contig>& reference, bool anyOrder) {
    std::map<std::string, int> refPos = referencePositions(reference);
    bool ok;
    std::vector<int> positions = checkAgainstReference(contigs, reference, refPos, false, ok);
    // Missing or differently sized contigs end the check before anything is changed, so the merged
    // order is still the old one.
    if (!ok) return -1;

    std::vector<int> order(contigs.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int>(k);
    // Sorting indices rather than contigs keeps positions usable in the comparison, as it is
    // indexed by the old order. Every position is valid here, because a contig without one has
    // already led to the return above.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return positions[a] < positions[b]; });
    std::vector<Contig> sorted;
    for (size_t k = 0; k < order.size(); ++k) {
        sorted.push_back(contigs[order[k]]);
        // contigIndex must follow the new order, since both rebuildInputMaps and the order check
        // below read merged positions from it.
        contigIndex[sorted.back().name] = static_cast<int>(k);
    }
    contigs = std::move(sorted);
    // The old maps are still indexed by the previous contig order and would give wrong input
    // numbers for any contig that moved.
    rebuildInputMaps();

    int result = 0;
    if (!anyOrder) {
        for (size_t i = 0; i < tidNames.size(); ++i) {
            int last = -1;
            for (const char* name : tidNames[i]) {
                // Merged positions now follow the reference, so they must not fall along an
                // input's own contig list. An input with chr2 before chr1 gives 1 and then 0,
                // which is reported. Contigs that an input lacks leave gaps but do no harm.
                int p = contigIndex.find(name)->second;
                if (p < last) {
                    printMessage(
                        "Contigs in bam file %s are not in the same order as the reference contigs. The input bam "
                        "file need be sorted in the reference order.\n",
                        displayName(paths[i]).c_str());
                    result = -1;
                }
                // last takes each position, even after a drop, so the message is printed once per
                // drop and can appear several times for one file.
                last = p;
            }
        }
    }
    // A -1 from the order check differs from the early one: the contigs have already been
    // rearranged into reference order by then.
    return result;
}

// ------------------------------------------------------- read-group lookup

std::pair<ReadGroup*, int> BamInputSet::findReadGroup(const bam1_t* record, int input) {
    // bam_aux_find points at the type byte of the tag, so the text itself starts one byte later.
    const uint8_t* rg = bam_aux_find(record, "RG");
    // Only a text value names a read group; any other type counts as none
    // (its bytes are not NUL-terminated text).
    if (!rg || *rg != 'Z')
        throw std::runtime_error(
            errorMessage("Read %s from %s has no readgroup\n", bam_qname(record), paths[input].c_str()));
    return findReadGroup(reinterpret_cast<const char*>(rg + 1), record, input);
}

std::pair<ReadGroup*, int> BamInputSet::findReadGroup(const char* id, const bam1_t* record, int input) {
    // IDs are looked up in their form after the rewrite, so a read whose group was renamed has to
    // be looked up by the new name. The table is shared by all inputs, and input is used only to
    // name the file in the error.
    auto it = readGroupIndex.find(std::string_view(id));
    if (it == readGroupIndex.end())
        throw std::runtime_error(errorMessage("Read %s from %s has a readgroup %s not present in the BAM header\n",
                                              bam_qname(record), paths[input].c_str(), id));
    // The pointer refers into the readGroups vector and holds only until that vector grows,
    // whereas the index stays usable.
    return {&readGroups[it->second], it->second};
}
