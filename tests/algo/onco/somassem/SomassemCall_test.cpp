// Somassem's per-region calling on hand-made sites: an engine over 44
// tumor reads (even ones forward, odd ones reverse) and 20 normal reads at
// chr1:1001-1050, the region's variant map and read-haplotype likelihoods
// given directly, the records inspected before they are written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/onco/RepeatSiteFixture.h"
#include "algo/onco/TumorNormalRig.h"
#include "algo/onco/somassem/Somassem.h"
#include "readdata/read/Read.h"
#include "readdata/vcf/VCFRecord.h"
#include "support/TestSupport.h"

namespace SomassemCall_test {

namespace {

using namespace olvex::test;

constexpr uint32_t kContigLength = kRepeatContigLength;
constexpr int kTumorReads = kRepeatTumorReads, kNormalReads = kRepeatNormalReads;

const std::string& contigBases() { return repeatContig(); }

// The last normal read has low base qualities: one alternate read of it
// stays under the normal's quality-sum limit.
std::string fixture(bool normal) { return repeatSiteReads(normal, '('); }

// Positions here are 0-based offsets into the contig; only vcfLine turns them into the 1-based POS
// of a VCF.
std::string ref(int pos, int n) { return contigBases().substr(size_t(pos), size_t(n)); }
std::string snv(int pos, int which = 0) { return std::string(1, otherBase(contigBases()[size_t(pos)], which)); }

// Sets up everything the caller needs so that a test supplies only events and likelihood rows. The
// clips refer to reads held in `reads`, which is why both are members and live as long as the rig.
struct Rig : TumorNormalRig<Somassem> {
    explicit Rig(std::vector<std::string> words, bool normal = true)
        : TumorNormalRig("Somassem", contigBases(), fixture(normal), words, normal) {
        // The fetched range is wider than the 1000-1100 interval called below.
        engine->fetchRegion(900, 1200, reads);
        for (const Read* r : reads) clips.push_back(wholeReadClip(r));
        // call() goes straight to callSomaticSites, so the known-site and panel sources are
        // advanced here over the whole contig.
        for (auto& c : engine->knownSites) c->advance(0, kContigLength);
        for (auto& p : engine->pon) p->advance(0, kContigLength);
    }
    // Calls the events with the read-haplotype rows `row(read name)`; the
    // records before writing.
    template <class Row>
    std::vector<VCFRecord> call(const std::vector<SiteEvent>& events, int haplotypes, Row row) {
        // The haplotype alleles keep raw pointers into these strings. The vector is therefore a
        // member and gets its full size before the first c_str() is taken; growing it later could
        // leave the pointers dangling. All haplotypes have the same text, so support comes from
        // the likelihood rows and not from the bases.
        hapTexts.assign(size_t(haplotypes), "ACGT");
        std::vector<Allele> hapAlleles;
        for (int h = 0; h < haplotypes; ++h) hapAlleles.push_back(Allele{hapTexts[size_t(h)].c_str(), 4, h == 0});
        Somassem::Engine::VarMap varMap = eventVarMap(events, engine->refBases.data(), engine->refStart, altBases);
        std::vector<double> likelihoods;
        // Each clip gets both status bits, and a mate index of -1 means that no clip is paired
        // with another.
        std::vector<int> status(clips.size(), CLIP_PASS_BASE_FILTER | CLIP_WELL_MODELED), mates(clips.size(), -1);
        // The matrix is flat, one row per clip in clip order: with 2 haplotypes, clip 3 fills
        // entries 6 and 7. `row` must return exactly `haplotypes` values, or later rows shift.
        for (const ReadClip& c : clips) {
            const std::vector<double> r = row(std::string(c.read->name), haplotypes);
            likelihoods.insert(likelihoods.end(), r.begin(), r.end());
        }
        int phased = 0;
        engine->callSomaticSites(Interval{"chr1", 1000, 1100}, clips, hapAlleles, 0, mates, likelihoods, varMap, status,
                                 &phased);
        // Copied and then cleared, so a second call on the same rig returns only its own records.
        std::vector<VCFRecord> out = engine->regionRecords;
        engine->regionRecords.clear();
        return out;
    }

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

// An empty filter list gives an empty string, so a test expecting "PASS" needs that word as the
// record's single entry.
std::string filters(const VCFRecord& rec) {
    std::string out;
    for (const std::string& f : rec.filters) out += (out.empty() ? "" : ";") + f;
    return out;
}

// `path` must end in ".gz": the three characters are cut to name the plain file, which bgzip then
// replaces with `path`. Records must come sorted by position, as tabix requires.
void writeIndexed(const std::string& path, const std::string& records) {
    writeFile(path.substr(0, path.size() - 3),
              "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1500>\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
                  records);
    runOk({"bgzip", "-f", path.substr(0, path.size() - 3)});
    runOk({"tabix", "-p", "vcf", path});
}

// `pos` is 0-based, so 1025 is written as POS 1026.
std::string vcfLine(int pos, const std::string& id, const std::string& refText, const std::string& alt) {
    return "chr1\t" + std::to_string(pos + 1) + "\t" + id + "\t" + refText + "\t" + alt + "\t.\t.\t.\n";
}

// Rows of the reads: tumor reads t0..t15 carry haplotype 1 (`forwardOnly`:
// only the even ones among t0..t31) and `second` more tumor reads from t32
// haplotype 2; normal reads n0..n14 and the other tumor reads the
// reference; n15..n19 say nothing, except the last `normalAlt` of them,
// which lean to haplotype 1 by 0.3.
struct Support {
    bool forwardOnly = false;
    // Any value above 0 needs a third haplotype, because row() then writes r[2].
    int second = 0;
    // At most 5 has an effect, since n0..n14 are settled first; 3 selects n17, n18 and n19.
    int normalAlt = 0;
    // When set: t0..t15 lean to haplotype 1 by this much and the other
    // tumor reads say nothing, so that TLOD is exactly 16 times it.
    double lean = 0;
};

// The favoured haplotype gets 0 and the others -5; a row of equal values favours none. The name
// must be one letter followed by a number, or std::stoi throws.
std::vector<double> row(const std::string& name, int haplotypes, const Support& s) {
    std::vector<double> r(size_t(haplotypes), -5.0);
    const int n = std::stoi(name.substr(1));
    if (name[0] == 'n') {
        if (n < 15) {
            r[0] = 0;
        } else if (n >= kNormalReads - s.normalAlt) {
            r[0] = -0.3;
            r[1] = 0;
        } else {
            r.assign(r.size(), 0.0);
        }
        return r;
    }
    // A lean overrides forwardOnly and second, but normal reads have already returned and keep
    // their usual rows.
    if (s.lean > 0) {
        r.assign(r.size(), 0.0);
        if (n < 16) r[0] = -s.lean;
        return r;
    }
    // Both choices give 16 supporting reads, so only the strand balance changes: t0, t2 .. t30 are
    // all forward, while t0..t15 are 8 per strand.
    const bool alt = s.forwardOnly ? n < 32 && n % 2 == 0 : n < 16;
    if (alt)
        r[1] = 0;
    else if (n >= 32 && n < 32 + s.second)
        r[2] = 0;
    else
        r[0] = 0;
    return r;
}

}  // namespace

// Each FILTER rule firing alone against a site that passes: the SNV at
// 1025 with 16 of 44 tumor reads (8 per strand) and 15 informative
// normal reads (NLOD about 4.5: above min_normal_lod, below
// min_dbsnp_normal_lod).
TEST(SomassemCall, FilterRules) {
    ASSERT_TRUE(requireProgram("tabix"));
    TempDir res;
    writeIndexed(res.file("dbsnp.vcf.gz"), vcfLine(1025, "rs25", ref(1025, 1), snv(1025)));
    // Same position but a two-base REF: the case expects the germline filter to fire while the ID
    // and DB flag stay unset.
    writeIndexed(res.file("otherref.vcf.gz"), vcfLine(1025, "rs26", ref(1025, 2), snv(1025) + ref(1026, 1)));
    // A different alternate from the dbSNP record, so the passing case shows that COSMIC need not
    // match the allele.
    writeIndexed(res.file("cosmic.vcf.gz"), vcfLine(1025, "COSM1", ref(1025, 1), snv(1025, 1)));
    // The first record deletes base 1025 but starts at 1024; the second starts at the site with
    // another alternate. ponbefore.vcf.gz holds only the first and must not filter, which pins the
    // panel match to the record's start.
    writeIndexed(res.file("pon.vcf.gz"),
                 vcfLine(1024, ".", ref(1024, 2), ref(1024, 1)) + vcfLine(1025, ".", ref(1025, 1), snv(1025, 2)));
    writeIndexed(res.file("pon1005.vcf.gz"), vcfLine(1005, ".", ref(1005, 1), snv(1005)));
    writeIndexed(res.file("ponbefore.vcf.gz"), vcfLine(1024, ".", ref(1024, 2), ref(1024, 1)));
    // The second field is the haplotype carrying the event. Below, {1025, 2, 0, 1} puts another
    // alternate on haplotype 2, and {kRepeatAt, 1, 2} drops the two bases of one CA.
    const SiteEvent at1025{1025, 1};
    struct Case {
        const char* what;
        std::vector<std::string> words;
        std::vector<SiteEvent> events;
        // Filled by position, lean last. A lean of 0.5 gives TLOD 16 x 0.5 = 8, which passes a
        // minimum of 8, so the limit is inclusive. Likewise 0.25 gives 4 and is still recorded at
        // an initial limit of 4, while 0.2499 gives 3.9984 and yields no record.
        Support support;
        int checked;  // index of the record checked
        std::string filters, id;
        // Counts records, not events: two alternates at 1025 share one record.
        size_t records = 1;
        bool normal = true;
    } cases[] = {
        {"passes", {}, {at1025}, {}, 0, "PASS", ""},
        {"dbSNP without COSMIC", {"--dbsnp", res.file("dbsnp.vcf.gz")}, {at1025}, {}, 0, "germline_risk", "rs25"},
        {"dbSNP and COSMIC",
         {"--dbsnp", res.file("dbsnp.vcf.gz"), "--cosmic", res.file("cosmic.vcf.gz")},
         {at1025},
         {},
         0,
         "PASS",
         "rs25"},
        {"dbSNP with another REF", {"--dbsnp", res.file("otherref.vcf.gz")}, {at1025}, {}, 0, "germline_risk", ""},
        {"two alternates pass", {}, {at1025, {1025, 2, 0, 1}}, {false, 8, 0}, 0, "triallelic_site", ""},
        {"strand", {"--filter_strand_bias", "1"}, {at1025}, {true, 0, 0}, 0, "strand_artifact", ""},
        {"strand balanced", {"--filter_strand_bias", "1"}, {at1025}, {}, 0, "PASS", ""},
        {"tumor LOD", {"--min_tumor_lod", "500"}, {at1025}, {}, 0, "t_lod_fstar", ""},
        {"TLOD at min_tumor_lod", {"--min_tumor_lod", "8"}, {at1025}, {false, 0, 0, 0.5}, 0, "PASS", ""},
        {"TLOD at min_init_tumor_lod",
         {"--min_init_tumor_lod", "4"},
         {at1025},
         {false, 0, 0, 0.25},
         0,
         "t_lod_fstar",
         ""},
        {"TLOD under min_init_tumor_lod", {"--min_init_tumor_lod", "4"}, {at1025}, {false, 0, 0, 0.2499}, 0, "", "", 0},
        {"tumor fraction", {"--filter_t_alt_frac", "0.5"}, {at1025}, {}, 0, "low_t_alt_frac", ""},
        {"panel of normals", {"--pon", res.file("pon.vcf.gz")}, {at1025}, {}, 0, "panel_of_normals", ""},
        {"panel record before the site", {"--pon", res.file("ponbefore.vcf.gz")}, {at1025}, {}, 0, "PASS", ""},
        {"normal alternates", {}, {at1025}, {false, 0, 3}, 0, "alt_allele_in_normal", ""},
        {"one low-quality normal alternate", {}, {at1025}, {false, 0, 1}, 0, "PASS", ""},
        {"one CA lost", {}, {{kRepeatAt, 1, 2}}, {}, 0, "str_contraction", ""},
        {"one CA lost, filter off", {"--filter_str_contraction", "0"}, {{kRepeatAt, 1, 2}}, {}, 0, "PASS", ""},
        {"near the read start",
         {"--filter_clustered_read_position", "1"},
         {{1005, 1}},
         {},
         0,
         "clustered_read_position",
         ""},
        {"mid-read", {"--filter_clustered_read_position", "1"}, {at1025}, {}, 0, "PASS", ""},
        {"two events, a normal alternate",
         {},
         {at1025, {1027, 1}},
         {false, 0, 1},
         1,
         "multi_event_alt_allele_in_normal",
         "",
         2},
        {"three events", {}, {{1024, 1}, at1025, {1026, 1}}, {}, 2, "homologous_mapping_event", "", 3},
        {"two events 2 apart", {}, {at1025, {1027, 1}}, {}, 1, "PASS", "", 2},
        {"two events 3 apart", {}, {at1025, {1028, 1}}, {}, 0, "clustered_events", "", 2},
        {"detect_pon, tumor only",
         {"--detect_pon", "--pon", res.file("pon1005.vcf.gz"), "--filter_clustered_read_position", "1"},
         {{1005, 1}, {1009, 1}, {kRepeatAt, 1, 2}},
         {},
         0,
         "PASS",
         "",
         3,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.words, c.normal);
        // Must agree with row(), which writes r[2] only when `second` is set.
        const int haplotypes = c.support.second ? 3 : 2;
        const std::vector<VCFRecord> records =
            rig.call(c.events, haplotypes, [&](const std::string& name, int h) { return row(name, h, c.support); });
        // Stops the whole test on a mismatch, so the indexing below stays in range.
        ASSERT_EQ(records.size(), c.records);
        if (records.empty()) continue;
        const VCFRecord& rec = records[size_t(c.checked)];
        EXPECT_EQ(filters(rec), c.filters);
        EXPECT_EQ(rec.id, c.id);
        EXPECT_EQ(info(rec, "DB"), c.id.empty() ? "<none>" : "<flag>");
        // ECNT follows the number of records, so the site with two alternates still has 1.
        EXPECT_EQ(info(rec, "ECNT"), std::to_string(c.records));
        EXPECT_EQ(info(rec, "NLOD") != "<none>", c.normal);
        EXPECT_EQ(rec.format.count("N"), size_t(c.normal));
        // int() truncates, so a lean used here must make 16 times itself a whole number, as 0.5
        // (8.00) and 0.25 (4.00) do.
        if (c.support.lean > 0) {
            EXPECT_EQ(info(rec, "TLOD"), std::to_string(int(16 * c.support.lean)) + ".00");
        }
    }
}

// Event distances from the region's first call: "." for one call; the
// smallest and largest distance for more.
TEST(SomassemCall, EventDistances) {
    // For 1020, 1025 and 1027 the distances from 1020 are 5 and 7; the gap of 2 between the later
    // two does not count.
    struct Case {
        std::vector<SiteEvent> events;
        std::string minEd, maxEd;
    } cases[] = {
        {{{1025, 1}}, ".", "."},
        {{{1020, 1}, {1025, 1}, {1027, 1}}, "5", "7"},
    };
    // One rig serves both cases, as they share the same options and call() empties the engine's
    // records.
    Rig rig({});
    for (const Case& c : cases) {
        const std::vector<VCFRecord> records =
            rig.call(c.events, 2, [&](const std::string& name, int h) { return row(name, h, {}); });
        ASSERT_EQ(records.size(), c.events.size());
        // Every record of the region carries the same pair, the first call included.
        for (const VCFRecord& rec : records) {
            EXPECT_EQ(info(rec, "MIN_ED"), c.minEd);
            EXPECT_EQ(info(rec, "MAX_ED"), c.maxEd);
        }
    }
}

}  // namespace SomassemCall_test
