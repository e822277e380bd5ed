// Somassem2's per-region calling on hand-made sites: an engine over 44
// tumor and 20 normal reads at chr1:1001-1050, the region's variant map
// and read-haplotype likelihoods given directly, the records inspected
// before they are written.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/onco/somassem/SomaticLikelihoodModel.h"
#include "base/Log10Math.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace Somassem2Call_test {

namespace {

using namespace olvex::test;

constexpr uint32_t kContigLength = 1500;
constexpr int kTumorReads = 44, kNormalReads = 20;

const std::string& contigBases() {
    static const std::string bases = randomBases(kContigLength, 91);
    return bases;
}

char otherBase(char c) { return c == 'A' ? 'C' : 'A'; }

std::string fixture(bool normal) {
    std::string sam;
    const std::string seq = contigBases().substr(1000, 50), qual(50, '?');
    for (int i = 0; i < kTumorReads; ++i)
        sam += tumorNormalSam("t" + std::to_string(i), 0, 1001, 60, "50M", 0, 0, seq, qual);
    if (normal)
        for (int i = 0; i < kNormalReads; ++i)
            sam += tumorNormalSam("n" + std::to_string(i), 0, 1001, 60, "50M", 0, 0, seq, qual, "n");
    return sam;
}

// One planned event: haplotype `hap` carries it at `pos`; a deletion of
// `deleted` bases, else a substitution to another base.
struct Event {
    int pos, hap, deleted = 0;
};

struct Rig : TumorNormalRig<Somassem2> {
    Rig(std::vector<std::string> words, bool normal = true)
        : TumorNormalRig("Somassem2", contigBases(), fixture(normal), std::move(words), normal) {
        engine->fetchRegion(900, 1200, reads);
        for (const Read* r : reads) clips.push_back(wholeReadClip(r));
        if (engine->germline) engine->germline->advance(0, kContigLength);
        for (auto& p : engine->pon) p->advance(0, kContigLength);
    }
    // Calls the events with the read-haplotype rows `row(clip index)`
    // (one cell per haplotype, the reference first); the records.
    template <class Row>
    std::vector<VCFRecord> call(const std::vector<Event>& events, int haplotypes, Row row) {
        hapTexts.assign(size_t(haplotypes), "ACGT");
        std::vector<Allele> hapAlleles;
        for (int h = 0; h < haplotypes; ++h) hapAlleles.push_back(Allele{hapTexts[size_t(h)].c_str(), 4, h == 0});
        altBases.assign(events.size(), 0);
        Somassem2::Engine::VarMap varMap;
        for (size_t i = 0; i < events.size(); ++i) {
            const Event& e = events[i];
            const char* at = engine->refBases.data() + (uint32_t(e.pos) - engine->refStart);
            TumorNormalVarEntry entry;
            entry.hapIndex = e.hap;
            entry.ref = at;
            if (e.deleted) {
                entry.refLen = e.deleted + 1;
                entry.alt = at;
                entry.altLen = 1;
                entry.word = kIndelEntry;
            } else {
                altBases[i] = otherBase(*at);
                entry.refLen = 1;
                entry.alt = &altBases[i];
                entry.altLen = 1;
            }
            varMap[e.pos].push_back(entry);
        }
        std::vector<double> likelihoods;
        std::vector<int> status(clips.size(), CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED), mates(clips.size(), -1);
        for (size_t k = 0; k < clips.size(); ++k) {
            const std::vector<double> r = row(k);
            likelihoods.insert(likelihoods.end(), r.begin(), r.end());
        }
        int phased = 0;
        engine->callSites(Interval{"chr1", 1000, 1100}, clips, hapAlleles, 0, mates, likelihoods, varMap, status,
                          &phased);
        std::vector<VCFRecord> out = engine->regionRecords;
        engine->regionRecords.clear();
        return out;
    }
    bool tumor(size_t k) const { return clips[k].read->name[0] == 't'; }
    int number(size_t k) const { return std::stoi(clips[k].read->name + 1); }

    ReadList reads;
    std::vector<ReadClip> clips;
    std::vector<std::string> hapTexts;
    std::string altBases;
};

std::string info(const VCFRecord& rec, const std::string& key) {
    const auto it = rec.info.find(key);
    if (it == rec.info.end()) return "<none>";
    std::string out;
    for (const std::string& v : it->second) out += (out.empty() ? "" : ",") + v;
    return it->second.empty() ? "<flag>" : out;
}

std::string text(const Allele& a) { return std::string(a.bases, size_t(a.length)); }

std::string ref(int pos, int n) { return contigBases().substr(size_t(pos), size_t(n)); }

void writeIndexed(const std::string& path, const std::string& records) {
    writeFile(path.substr(0, path.size() - 3),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1500>\n"
              "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                  records);
    runOk({"bgzip", "-f", path.substr(0, path.size() - 3)});
    runOk({"tabix", "-p", "vcf", path});
}

}  // namespace

// Three sites of one region with a normal, the germline resource and a
// panel of normals: a SNP beside a dropped 3-base deletion, written as one
// base each; POP_AF from the germline record with the same alleles, else
// the default; IN_PON only for a panel record starting at the site; ECNT
// on every record; FILTER left empty.
TEST(Somassem2Call, RecordsOfARegion) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir resources;
    const char snp2 = otherBase(contigBases()[1020]);
    // A first ALT that is neither: its AF must go to no allele.
    char decoy = 'A';
    while (decoy == snp2 || decoy == contigBases()[1020]) ++decoy;
    writeIndexed(resources.file("germline.vcf.gz"),
                 "chr1\t1021\t.\t" + ref(1020, 1) + "\t" + std::string(1, decoy) + "," + std::string(1, snp2) +
                     "\t.\t.\tAF=0.3,0.2\n" + "chr1\t1031\t.\t" + ref(1030, 1) + "\t" +
                     std::string(1, otherBase(ref(1030, 1)[0])) + "\t.\t.\tAF=0.4\n");
    // A record one base before the second site covers it without starting
    // there; the third site has its own.
    writeIndexed(resources.file("pon.vcf.gz"), "chr1\t1020\t.\t" + ref(1019, 2) + "\t" + ref(1019, 1) +
                                                   "\t.\t.\t.\nchr1\t1031\t.\t" + ref(1030, 1) + "\tG\t.\t.\t.\n");
    Rig rig({"--germline_vcf", resources.file("germline.vcf.gz"), "--pon", resources.file("pon.vcf.gz")});
    // Haplotypes: 0 reference, 1 SNP at 1010, 2 deletion at 1010, 3 SNP
    // at 1020, 4 SNP at 1030; 8 tumor reads carry each SNP.
    const std::vector<Event> events = {{1010, 1}, {1010, 2, 3}, {1020, 3}, {1030, 4}};
    const std::vector<VCFRecord> records = rig.call(events, 5, [&](size_t k) {
        std::vector<double> row(5, -5.0);
        const int n = rig.number(k);
        const int group = rig.tumor(k) && n >= 20 ? 1 + (n - 20) / 8 : 0;
        row[size_t(group == 0 ? 0 : group == 1 ? 1 : group + 1)] = 0.0;
        return row;
    });
    ASSERT_EQ(records.size(), 3u);
    const int positions[] = {1010, 1020, 1030};
    for (size_t i = 0; i < records.size(); ++i) {
        const VCFRecord& rec = records[i];
        SCOPED_TRACE(positions[i]);
        EXPECT_EQ(rec.pos, uint32_t(positions[i]));
        EXPECT_EQ(text(rec.ref), ref(positions[i], 1));
        ASSERT_EQ(rec.alts.size(), 1u);
        EXPECT_EQ(rec.alts[0].length, 1);
        EXPECT_NE(text(rec.alts[0]), text(rec.ref));
        EXPECT_EQ(rec.end, rec.pos + 1);
        EXPECT_EQ(info(rec, "ECNT"), "3");
        EXPECT_TRUE(rec.filters.empty());
        EXPECT_NE(info(rec, "NLOD"), "<none>");
        EXPECT_NE(info(rec, "N_ART_LOD"), "<none>");
        EXPECT_EQ(rec.format.at("T").at("GT"), VCFRecord::Values{"0/1"});
        EXPECT_EQ(rec.format.at("N").at("GT"), VCFRecord::Values{"0/0"});
    }
    EXPECT_EQ(info(records[0], "POP_AF"), "0.001");
    EXPECT_EQ(info(records[1], "POP_AF"), "0.200");
    EXPECT_EQ(info(records[2], "POP_AF"), "0.400");
    EXPECT_EQ(info(records[0], "IN_PON"), "<none>");
    EXPECT_EQ(info(records[1], "IN_PON"), "<none>");
    EXPECT_EQ(info(records[2], "IN_PON"), "<flag>");
}

// TLOD 3.0 is kept and a hair below it dropped; tumor-only, NLOD and
// N_ART_LOD are absent and P_GERMLINE is computed with NLOD 0.
TEST(Somassem2Call, TumorLodThresholdAndTumorOnly) {
    // Three alternate reads among 44 whose reference cell is -a: TLOD as a
    // function of a, bisected to either side of 3.
    auto tumorRow = [](int n, double a) {
        return n >= kTumorReads - 3 ? std::vector<double>{-a, 0.0} : std::vector<double>{0.0, -5.0};
    };
    auto tlod = [&](double a) {
        std::vector<double> m;
        for (int n = 0; n < kTumorReads; ++n) {
            const std::vector<double> r = tumorRow(n, a);
            m.insert(m.end(), r.begin(), r.end());
        }
        std::vector<double> lods;
        SomaticLikelihoodModel::Workspace ws;
        SomaticLikelihoodModel::perAlleleLods(kTumorReads, 2, m, lods, ws);
        return lods[0];
    };
    double lo = 2.0, hi = 3.0;
    ASSERT_LT(tlod(lo), 3.0);
    ASSERT_GE(tlod(hi), 3.0);
    for (int i = 0; i < 60 && hi - lo > 0; ++i) {
        const double mid = 0.5 * (lo + hi);
        (tlod(mid) >= 3.0 ? hi : lo) = mid;
    }
    ASSERT_GE(tlod(hi), 3.0);
    ASSERT_LT(tlod(lo), 3.0);

    for (const bool normal : {true, false}) {
        SCOPED_TRACE(normal ? "with normal" : "tumor only");
        Rig rig({}, normal);
        for (const double a : {lo, hi}) {
            const std::vector<VCFRecord> records = rig.call({{1025, 1}}, 2, [&](size_t k) {
                return rig.tumor(k) ? tumorRow(rig.number(k), a) : std::vector<double>{0.0, -5.0};
            });
            if (a == lo) {
                EXPECT_TRUE(records.empty());
                continue;
            }
            ASSERT_EQ(records.size(), 1u);
            const VCFRecord& rec = records[0];
            EXPECT_EQ(info(rec, "TLOD"), "3.00");
            EXPECT_EQ(info(rec, "NLOD") != "<none>", normal);
            EXPECT_EQ(info(rec, "N_ART_LOD") != "<none>", normal);
            if (normal) continue;
            const double f = 0.001, s = -6.0, t = tlod(hi);
            const double g = std::log10(2 * f * (1 - f) + f * f) + t + std::log10(1 - std::pow(10.0, s));
            const double h = log10AddApprox(t + 2 * std::log10(1 - f) + s,
                                            2 * std::log10(1 - f) + std::log10(1 - std::pow(10.0, s)));
            char want[32];
            snprintf(want, sizeof want, "%.3f", g - log10AddApprox(g, h));
            EXPECT_EQ(info(rec, "P_GERMLINE"), want);
            EXPECT_EQ(info(rec, "POP_AF"), "0.001");
            EXPECT_EQ(rec.format.at("T").at("GT"), VCFRecord::Values{"0/1"});
        }
    }
}

}  // namespace Somassem2Call_test
