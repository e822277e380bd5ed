#pragma once
// One hand-made site for the annotator tests: its alleles and samples, reads
// from a SAM fixture handed over as a pileup or as scored clips, and the
// annotators of the chosen keys taken from the registries. annotate()
// returns the record's INFO column and the samples' FORMAT columns.
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "algo/Algo.h"
#include "algo/annotator/AnnotationContext.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/SamReads.h"
#include "readdata/ReadList.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadClip.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VCFRecord.h"

namespace olvex::test {

// The header of every SAM text here: samples S0 (rg1) and S1 (rg2) get ids
// 0 and 1.
inline const char* const kSiteSamHeader =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:2000\n@RG\tID:rg1\tSM:S0\n@RG\tID:rg2\tSM:S1\n";

// One SAM record on chr1; pos1 is 1-based, quals "I" unless given.
inline std::string siteSam(const std::string& name, int flag, int pos1, int mapq, const std::string& cigar,
                           const std::string& seq, const char* rg = "rg1", std::string quals = "", int mpos1 = 0,
                           int tlen = 0) {
    if (quals.empty()) quals.assign(seq.size(), 'I');
    std::ostringstream o;
    o << name << '\t' << flag << "\tchr1\t" << pos1 << '\t' << mapq << '\t' << cigar << '\t' << (mpos1 ? "=" : "*")
      << '\t' << mpos1 << '\t' << tlen << '\t' << seq << '\t' << quals << "\tRG:Z:" << rg << '\n';
    return o.str();
}

struct AnnotatedSite {
    static constexpr int32_t kPos = 100;  // 0-based position of the site on chr1

    std::string refText;
    std::vector<std::string> altTexts;
    Allele ref;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::vector<std::string> names;
    std::vector<int32_t> ids, index;
    AlleleCountResult counts;
    ReadList pileup;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    AlgoContext algoCtx;
    AnnotationContext ctx;
    VCFRecord rec;
    VCFHeader header;
    // Reference bases from kPos on, for annotators that read the reference;
    // none when empty.
    std::string window;
    const char* windowBases = nullptr;

    // "" in alts is a dropped allele; the allele mask follows the kept
    // alleles' lengths (1 SNP, 2 length change) unless given.
    AnnotatedSite(std::string refBases, std::vector<std::string> altBases, std::vector<GenotypeLikelihoods> samples,
                  int32_t mask = -1)
        : refText(std::move(refBases)), altTexts(std::move(altBases)), gls(std::move(samples)) {
        ref = {refText.c_str(), int32_t(refText.size()), 0};
        int32_t guessed = 0;
        for (const std::string& a : altTexts) {
            alts.push_back({a.c_str(), int32_t(a.size()), 0});
            if (!a.empty()) guessed |= a.size() == refText.size() ? ALLELE_MASK_SNP : ALLELE_MASK_INDEL;
        }
        for (size_t s = 0; s < gls.size(); ++s) {
            names.push_back("S" + std::to_string(s));
            ids.push_back(int32_t(s));
            index.push_back(int32_t(s));
        }
        counts.mleCounts.assign(alts.size(), 0);
        algoCtx.shard.contig = "chr1";
        ctx.pos = kPos;
        ctx.ref = &ref;
        ctx.alts = &alts;
        ctx.qual = 50;
        ctx.likelihoods = &gls;
        ctx.alleleCounts = &counts;
        ctx.samples = &names;
        ctx.sampleIds = &ids;
        ctx.sampleIndex = &index;
        ctx.alleleMask = mask >= 0 ? mask : guessed;
        ctx.context = &algoCtx;
    }

    // The reads as the pileup (every read) and as clips of the whole read
    // with the given likelihood rows (one per read, in read order), or both;
    // trimmed[i] bases of read i are left out of the end of its clip.
    void attach(const SamReads& reads, bool asPileup, const std::vector<std::vector<double>>& clipRows = {},
                const std::vector<int32_t>& trimmed = {}) {
        for (size_t i = 0; i < reads.reads.size(); ++i) {
            Read* read = reads.reads[i].get();
            if (asPileup) pileup.push_back(read);
            if (i < clipRows.size()) {
                ReadClip clip;
                clip.read = read;
                clip.soff = 0;
                clip.eoff = read->len - (i < trimmed.size() ? trimmed[i] : 0);
                clip.sloc = clip.readSloc = Locus(read->pos);
                clip.eloc = clip.readEloc = Locus(read->end);
                clips.push_back(clip);
                rows.insert(rows.end(), clipRows[i].begin(), clipRows[i].end());
            }
        }
        ctx.pileup = asPileup ? &pileup : nullptr;
        ctx.clips = clipRows.empty() ? nullptr : &clips;
        ctx.readLikelihoods = rows.data();
    }

    // Annotates with the registered builders of the keys (every key
    // selected, before the annotators' own renames) and returns the INFO
    // column and the samples' FORMAT columns joined by tabs. The record may
    // hold values already (the merged values of joint genotyping).
    std::string annotate(const std::vector<std::string>& infoKeys, const std::vector<std::string>& formatKeys = {},
                         bool gvcf = false) {
        if (!window.empty()) {
            windowBases = window.c_str();
            ctx.refStart = kPos;
            ctx.refEnd = kPos + int32_t(window.size());
            ctx.refBases = &windowBases;
        }
        std::vector<std::pair<AnnotatorBuilder*, std::unique_ptr<Annotator>>> made;
        auto annotatorOf = [&](AnnotatorBuilder* builder) -> Annotator* {
            if (!builder) throw std::runtime_error("a key without a builder");
            for (auto& [b, a] : made)
                if (b == builder) return a.get();
            made.emplace_back(builder, std::unique_ptr<Annotator>(builder->newAnnotator(gvcf)));
            return made.back().second.get();
        };
        for (const std::string& key : infoKeys)
            annotatorOf(selectAnnotatorBuilder(infoAnnotatorRegistry(), key, nullptr))->infoNames.insert(key);
        for (const std::string& key : formatKeys)
            annotatorOf(selectAnnotatorBuilder(formatAnnotatorRegistry(), key, nullptr))->formatNames.insert(key);
        for (auto& [b, a] : made) a->setupHeader(header);
        ctx.setSiteFields(rec);
        ctx.setGenotypeFields(rec);
        for (auto& [b, a] : made) a->annotate(rec, ctx);
        return columns();
    }

    // The record's INFO and FORMAT columns as they stand.
    std::string columns() const {
        std::string line;
        rec.appendText(line, names);
        std::vector<std::string> fields;
        std::istringstream in(line.substr(0, line.size() - 1));
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        std::string out;
        for (size_t i = 7; i < fields.size(); ++i) out += (i > 7 ? "\t" : "") + fields[i];
        return out;
    }

    // The first value of an INFO key, "" when absent.
    std::string info(const std::string& key) const {
        auto it = rec.info.find(key);
        if (it == rec.info.end()) return "";
        std::string out;
        for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
        return out;
    }

    // A sample's values of a FORMAT key joined by commas, "" when absent.
    std::string format(const std::string& sample, const std::string& key) const {
        auto entry = rec.format.find(sample);
        if (entry == rec.format.end()) return "";
        auto it = entry->second.find(key);
        if (it == entry->second.end()) return "";
        std::string out;
        for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
        return out;
    }
};

inline GenotypeLikelihoods diploidSite(std::vector<double> gl) { return {2, std::move(gl)}; }

}  // namespace olvex::test
