// Hostile values through every reader of users' data files. Each reader
// of the data reader (algo/DataReader.h) gets a valid fixture, and then the
// same fixture with one cell changed at a time to each value of one shared
// table that fits the cell's place (empty, blank, "abc", "7x", "0x10",
// "010", "1e2", "1.5" where a whole number is meant, "-0", "inf", "nan",
// numbers just past 32 and 64 bits, a control byte) and to values outside
// the range the cell's meaning gives (a negative count, an end before its
// start, a fraction above 1, a genotype naming an allele the record lacks).
// The invariant: the reader refuses naming the file and the line (or the
// VCF record), or its result is that of the unchanged fixture (the value is
// unused), or, for a number spelt another way ("010", "1e2"), that of the
// number's plain decimal spelling. Every source that uses the data reader is fed here or named
// with the suite that feeds it, so a reader added later is not missed.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "algo/cnv/AllelicFraction.h"
#include "algo/cnv/CoverageTable.h"
#include "algo/cnv/HetPileup.h"
#include "algo/cnv/Segments.h"
#include "algo/cnv/Target.h"
#include "algo/metrics/Callgauge.h"
#include "algo/mixture/Tranche.h"
#include "algo/onco/somapile/SomapileOutput.h"
#include "algo/onco/somassem/Somassem2.h"
#include "algo/onco/taintrate/TaintrateSites.h"
#include "readdata/iohandle/OpenToRead.h"
#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace HostileData_test {

namespace fs = std::filesystem;
using namespace olvex::test;

namespace {

// What a cell holds, and so which values it is fed and which it must
// refuse; each kind's letter in the fixtures, in order: WCERNFG.
enum class Cell {
    kWhole,     // W: a whole number of either sign
    kCount,     // C: a count or a position, not negative
    kEnd,       // E: the end of a range that begins past 1
    kReal,      // R: a finite number of either sign
    kPositive,  // N: a finite number, not negative
    kFraction,  // F: a finite number from 0 to 1
    kGenotype,  // G: a VCF GT of a record with one ALT allele
};

struct Value {
    std::string text;
    // The plain decimal spelling the text must read as when it is taken;
    // none: taken only where the cell is unused.
    std::optional<std::string> plain;
};

// The shared table: each value with the cells it is fed to.
std::vector<Value> valuesFor(Cell cell) {
    const bool whole = cell == Cell::kWhole || cell == Cell::kCount || cell == Cell::kEnd;
    const bool signedCell = cell == Cell::kWhole || cell == Cell::kReal;
    if (cell == Cell::kGenotype)
        return {{"", "."},
                {" 0/1", {}},
                {"-3/1", {}},
                {"0/2", {}},
                {"x/1", {}},
                {"0x1/1", {}},
                {"01/1", "1/1"},
                {"1/1x", {}},
                {"+1/1", {}},
                {"1.0/1", {}},
                {"1/-0", {}},
                {"0\x01/1", {}},
                {"4294967297/1", {}},
                {"0/18446744073709551617", {}}};
    std::vector<Value> values = {
        {"", {}},
        {" ", {}},
        {"abc", {}},
        {"7x", {}},
        {"0x10", {}},
        {"010", "10"},
        {"inf", {}},
        {"-inf", {}},
        {"nan", {}},
        {"9\x01", {}},
        {" 7", "7"},
        {"7 ", "7"},
        {"+7", whole ? std::optional<std::string>() : std::optional<std::string>("7")},
    };
    if (whole) {
        values.push_back({"1e2", {}});
        values.push_back({"1.5", {}});
        values.push_back({"-0", signedCell ? std::optional<std::string>("0") : std::nullopt});
        values.push_back({"2147483648", "02147483648"});
        values.push_back({"4294967296", "04294967296"});
        values.push_back({"9223372036854775808", {}});
        values.push_back({"18446744073709551616", {}});
    } else {
        values.push_back({"1e2", "100"});
        values.push_back({"1.5", cell == Cell::kFraction ? std::nullopt : std::optional<std::string>("15e-1")});
        values.push_back({"-0", "0"});
        values.push_back({"0.25", "25e-2"});
        values.push_back({"4294967296", "4294967296.0"});
        values.push_back({"18446744073709551616", "1.8446744073709551616e19"});
        values.push_back({"1e999", {}});
    }
    // Outside the range the meaning gives.
    values.push_back({"-5", signedCell ? std::optional<std::string>("-05") : std::nullopt});
    values.push_back({"-1", signedCell ? std::optional<std::string>("-01") : std::nullopt});
    if (cell == Cell::kFraction) values.push_back({"1.0001", {}});
    if (cell == Cell::kEnd) values.push_back({"1", {}});  // before its start
    return values;
}

Cell cellOf(char letter) {
    const std::string letters = "WCERNFG";
    const size_t at = letters.find(letter);
    if (at == std::string::npos) throw std::logic_error(std::string("no cell kind ") + letter);
    return static_cast<Cell>(at);
}

// One reader: its sources under src/ (blank-separated), a fixture whose fed
// cells are written {K:value} (K a letter of Cell), and what it reads from a
// file as text.
struct Reader {
    const char* label;
    const ReadKind* kind;  // the kind of file the door opens for it
    const char* source;
    const char* fixture;
    bool vcf;  // the fixture is a VCF: written bgzipped and indexed, refused by record
    std::function<std::string(const std::string& path)> read;
};

struct Marker {
    size_t begin, end;  // of "{K:value}"
    Cell cell;
    std::string value;
    int line;  // 1-based line of the fixture
};

std::vector<Marker> markersOf(const std::string& fixture) {
    std::vector<Marker> out;
    int line = 1;
    for (size_t i = 0; i < fixture.size(); ++i) {
        if (fixture[i] == '\n') ++line;
        if (fixture[i] != '{' || i + 2 >= fixture.size() || fixture[i + 2] != ':') continue;
        const size_t close = fixture.find('}', i);
        out.push_back({i, close + 1, cellOf(fixture[i + 1]), fixture.substr(i + 3, close - i - 3), line});
    }
    return out;
}

// The fixture with marker `changed` holding `text`, every other its value.
std::string fill(const std::string& fixture, const std::vector<Marker>& markers, size_t changed,
                 const std::string& text) {
    std::string out;
    size_t at = 0;
    for (size_t m = 0; m < markers.size(); ++m) {
        out += fixture.substr(at, markers[m].begin - at);
        out += m == changed ? text : markers[m].value;
        at = markers[m].end;
    }
    return out + fixture.substr(at);
}

const char kVcfHead[] =
    "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";

// The reader's result, or "refused: " and its message.
struct Outcome {
    bool refused = false;
    std::string text;
};

class Harness {
public:
    explicit Harness(const Reader& reader) : reader_(reader), markers_(markersOf(reader.fixture)) {}

    Outcome readText(const std::string& text) {
        const std::string name = "in" + std::to_string(files_++);
        std::string path;
        if (reader_.vcf) {
            path = writeIndexedVcf(dir_, name, kVcfHead + text);
        } else {
            path = dir_.file(name + ".tsv");
            writeFile(path, text);
        }
        Outcome o;
        try {
            o.text = reader_.read(path);
        } catch (const std::exception& e) {
            o.refused = true;
            o.text = e.what();
        }
        // Results hold no path; the fixture's result is compared with them.
        for (size_t at; (at = o.text.find(path)) != std::string::npos;) o.text.replace(at, path.size(), "PATH");
        return o;
    }

    // Feeds every value to every cell; the failures, one a line.
    std::vector<std::string> run(std::string& log) {
        std::vector<std::string> failures;
        const Outcome base = readText(fill(reader_.fixture, markers_, markers_.size(), ""));
        if (base.refused) return {std::string(reader_.label) + ": the fixture itself is refused: " + base.text};
        const std::vector<std::string> lines = splitLines(fill(reader_.fixture, markers_, markers_.size(), ""));
        for (size_t m = 0; m < markers_.size(); ++m) {
            const Marker& marker = markers_[m];
            const std::vector<Value> values = valuesFor(marker.cell);
            log += std::string("  ") + reader_.label + " line " + std::to_string(marker.line) + " cell \"" +
                   marker.value + "\": " + std::to_string(values.size()) + " values\n";
            for (const Value& v : values) {
                const Outcome got = readText(fill(reader_.fixture, markers_, m, v.text));
                const std::string why = judge(base, got, marker, lines[size_t(marker.line - 1)], v);
                if (!why.empty())
                    failures.push_back(std::string(reader_.label) + " (" + reader_.source + "), line " +
                                       std::to_string(marker.line) + ", cell \"" + marker.value + "\" fed \"" +
                                       printable(v.text) + "\": " + why);
            }
        }
        return failures;
    }

private:
    static std::string printable(const std::string& s) {
        std::string out;
        for (char c : s) {
            if (static_cast<unsigned char>(c) < 0x20) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += c;
            }
        }
        return out;
    }

    // Why the outcome breaks the invariant, "" when it holds.
    std::string judge(const Outcome& base, const Outcome& got, const Marker& marker, const std::string& lineText,
                      const Value& v) {
        if (got.refused) {
            // A table's line ("PATH line 4", or "PATH: ... on line 4" where a
            // refusal weighs two rows), or a VCF's record.
            std::string place = "PATH line " + std::to_string(marker.line);
            bool named = false;
            if (reader_.vcf) {
                const size_t tab = lineText.find('\t');
                const size_t tab2 = lineText.find('\t', tab + 1);
                place = "PATH: record at " + lineText.substr(0, tab) + ":" + lineText.substr(tab + 1, tab2 - tab - 1);
                named = got.text.find(place) != std::string::npos;
            } else {
                const std::string line = "line " + std::to_string(marker.line);
                for (size_t at = got.text.find(line); at != std::string::npos && !named;
                     at = got.text.find(line, at + 1))
                    named = !std::isdigit(static_cast<unsigned char>(got.text[at + line.size()]));
                named &= got.text.find("PATH") != std::string::npos;
            }
            if (!named) return "refused without naming \"" + place + "\": " + got.text;
            return "";
        }
        if (got.text == base.text) return "";
        if (v.plain) {
            const Outcome plain =
                readText(fill(reader_.fixture, markers_, size_t(&marker - markers_.data()), *v.plain));
            if (!plain.refused && plain.text == got.text) return "";
            return "taken, but not as \"" + *v.plain + "\": " + got.text + " where that reads " + plain.text;
        }
        return "taken without a word: " + got.text + " where the fixture reads " + base.text;
    }

    const Reader& reader_;
    std::vector<Marker> markers_;
    TempDir dir_;
    int files_ = 0;
};

// The cached records of a VCF, in file order.
struct VcfRecords {
    VCFCache cache;
    std::vector<const VCFCache::Event*> events;
    explicit VcfRecords(const std::string& path) : cache(path.c_str()) {
        cache.setContig("chr1");
        cache.advance(0, 1000);
        cache.query(0, 1000, events);
    }
};

// A number as results show it: -0 is 0.
double shown(double v) { return v == 0 ? 0 : v; }

std::string joined(const std::vector<double>& values) {
    std::ostringstream out;
    out.precision(17);
    for (double v : values) out << shown(v) << ' ';
    return out.str();
}

std::string coverageText(const CoverageTable& t) {
    std::vector<double> values;
    for (int r = 0; r < t.matrix->rows(); ++r)
        for (int c = 0; c < t.matrix->cols(); ++c) values.push_back(t.matrix->get(r, c));
    std::string out = joined(values);
    for (const Target* target : t.matrix->targets())
        out += target->contig + ":" + std::to_string(target->start) + "-" + std::to_string(target->stop) + " ";
    return out;
}

const std::vector<Reader>& readers() {
    static const std::vector<Reader> list = {
        {"readCoverage (CNV --coverage)", &readkind::kCoverageTable, "algo/cnv/CoverageTable.cpp",
         "contig\tstart\tstop\tname\tS1\tS2\nchr1\t{C:100}\t{E:200}\tt1\t{N:12}\t{N:7.5}\n"
         "chr1\t{C:300}\t400\tt2\t{N:0}\t3\n",
         false, [](const std::string& path) { return coverageText(readCoverage(path.c_str(), false, true)); }},
        {"readCoverage (Somdosage --tan_normal)", &readkind::kCoverageTable,
         "algo/cnv/CoverageTable.cpp algo/cnv/TableLine.cpp",
         "contig\tstart\tstop\tname\tT\nchr1\t{C:101}\t{E:200}\tt1\t{R:-0.75}\nchr1\t301\t400\tt2\t{R:1.25}\n", false,
         [](const std::string& path) { return coverageText(readCoverage(path.c_str(), true, false)); }},
        {"readSegmentFile (Somdosage --cnv)", &readkind::kSegmentTable, "algo/cnv/Segments.cpp",
         "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
         "S1\tchr1\t{C:101}\t{E:200}\t{C:1}\t{N:1.5}\t+\nS1\tchr1\t301\t{E:500}\t2\t{N:0.25}\t-\n",
         false,
         [](const std::string& path) {
             // Three targets of chr1: [100, 200), [300, 400), [400, 500).
             static const Target kTargets[] = {
                 {"chr1", 100, 200, "a"}, {"chr1", 300, 400, "b"}, {"chr1", 400, 500, "c"}};
             static const double kValues[] = {0.5, 0.25, 0.75};
             const std::vector<const Target*> targets = {&kTargets[0], &kTargets[1], &kTargets[2]};
             std::string out;
             const auto read = Segments::readSegmentFile("S1", path.c_str(), targets, kValues);
             for (const auto& segment : read->segments)
                 out += std::to_string(segment->start) + "-" + std::to_string(segment->end) + ":" +
                        joined({segment->mean}) + std::to_string(segment->call) + " ";
             return out;
         }},
        {"readHetPileups (CNV het sites)", &readkind::kPileupTable, "algo/cnv/AllelicFraction.cpp",
         "CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\nchr1\t{C:10}\t{C:5}\t{C:7}\nchr1\t11\t6\t{C:0}\n", false,
         [](const std::string& path) {
             std::string out;
             for (const HetPileup& h : readHetPileups(path))
                 out += h.contig + ":" + std::to_string(h.position) + ":" + std::to_string(h.refCount) + ":" +
                        std::to_string(h.altCount) + " ";
             return out;
         }},
        {"readTranchesFile (Mixfilter --tranches_file)", &readkind::kTranchesTable, "algo/mixture/Tranche.cpp",
         "# Variant quality score tranches file\n# Version number 5\n"
         "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
         "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n"
         "{N:90.00},{C:7},{C:8},{N:2.0000},{N:1.0000},{R:0.5000},VQSRTrancheSNP0.00to90.00,SNP,{C:40},{C:36},"
         "{F:0.9000}\n"
         "99.00,10,20,2.5000,1.7500,-1.2346,VQSRTrancheSNP90.00to99.00,SNP,40,39,0.9750\n",
         false,
         [](const std::string& path) {
             std::ostringstream out;
             out.precision(17);
             for (const auto& t : readTranchesFile(path))
                 out << shown(t->targetTruthSensitivity) << ',' << t->numKnown << ',' << t->numNovel << ','
                     << shown(t->knownTiTv) << ',' << shown(t->novelTiTv) << ',' << shown(t->minVQSLod) << ','
                     << t->filterName << ',' << t->model << ',' << t->accessibleTruthSites << ','
                     << t->callsAtTruthSites << ' ';
             return out.str();
         }},
        {"parseGenotypes, parseAlleleDepths (Callgauge --vcf)", &readkind::kVcf, "algo/metrics/Callgauge.cpp",
         "chr1\t7\t.\tA\tG\t50\tPASS\t.\tGT:AD\t{G:0/1}:{C:3},{C:4}\t{G:1|1}:0,9\n", true,
         [](const std::string& path) {
             VcfRecords vcf(path);
             std::string out;
             for (const VCFCache::Event* e : vcf.events) {
                 const DataPlace at(vcf.cache, *e);
                 for (int code : parseGenotypes(at, *e)) out += std::to_string(code) + " ";
                 for (const auto& depths : parseAlleleDepths(at, *e))
                     for (int64_t d : depths) out += std::to_string(d) + ",";
             }
             return out;
         }},
        {"the shared VCF field readers (QUAL, INFO DP, FORMAT GT, AD and DP)", &readkind::kVcf, "algo/VcfFields.cpp",
         "chr1\t7\t.\tA\tG\t{N:50.5}\tPASS\tDP={C:12};END=9\tGT:AD:DP\t{G:0/1}:{C:3},{C:4}:{C:7}\t"
         "{G:1|1}:0,9:{C:9}\n",
         true,
         [](const std::string& path) {
             VcfRecords vcf(path);
             std::ostringstream out;
             out.precision(17);
             std::vector<long long> depths;
             VcfGenotype gt;
             for (const VCFCache::Event* e : vcf.events) {
                 const DataPlace at(vcf.cache, *e);
                 out << shown(readVcfQual(at, *e).value_or(-1)) << ' ' << readVcfInfoDepth(at, *e).value_or(-1) << ' '
                     << e->end << ' ';
                 for (int s = 0; s < 2; ++s) {
                     readVcfSampleGenotype(at, *e, s, gt);
                     for (int a : gt.alleles) out << a << (gt.phased ? '|' : '/');
                     if (readVcfSampleAlleleDepths(at, *e, s, depths))
                         for (long long d : depths) out << d << ',';
                     out << ':' << readVcfSampleDepth(at, *e, s).value_or(-1) << ' ';
                 }
             }
             return out.str();
         }},
        {"isHomAltGenotype (Taintrate --genotype_vcf)", &readkind::kVcf, "algo/onco/taintrate/TaintrateSites.cpp",
         "chr1\t7\t.\tA\tG\t50\tPASS\t.\tDP:GT\t3:{G:1/1}\t0/0\n", true,
         [](const std::string& path) {
             VcfRecords vcf(path);
             std::string out;
             for (const VCFCache::Event* e : vcf.events)
                 out += isHomAltGenotype(DataPlace(vcf.cache, *e), *e) ? "hom " : "other ";
             return out;
         }},
        {"ponObservedCount (Somapile --pon)", &readkind::kVcf, "algo/onco/somapile/SomapileOutput.cpp",
         "chr1\t7\t.\tA\tG,T\t50\tPASS\tDP=9;AC={C:3},{C:1}\tGT\t0/1\t0/0\n", true,
         [](const std::string& path) {
             VcfRecords vcf(path);
             std::string out;
             for (const VCFCache::Event* e : vcf.events)
                 out += std::to_string(ponObservedCount(e->column(VCFCache::Event::INFO), DataPlace(vcf.cache, *e)));
             return out;
         }},
        {"germlineAfValue (Somassem2 --germline_vcf)", &readkind::kVcf, "algo/onco/somassem/Somassem2Loci.cpp",
         "chr1\t7\t.\tA\tG\t50\tPASS\tAF={F:0.125}\tGT\t0/1\t0/0\n", true,
         [](const std::string& path) {
             VcfRecords vcf(path);
             std::vector<double> values;
             for (const VCFCache::Event* e : vcf.events) {
                 const char* info = e->column(VCFCache::Event::INFO);
                 const char* af = strstr(info, "AF=") + 3;
                 values.push_back(germlineAfValue(DataPlace(vcf.cache, *e), af, strcspn(af, ";\t")));
             }
             return joined(values);
         }},
    };
    return list;
}

// The sources that use the data reader and are fed hostile values by tests
// of their own (the reader's own tests, or whole runs), each with that test
// file.
const struct {
    const char* source;
    const char* fedBy;
} kFedElsewhere[] = {
    {"algo/DataReader.cpp", "tests/algo/DataReader_test.cpp"},
    {"algo/mixture/Concordex.cpp", "tests/algo/mixture/Concordex_test.cpp"},
    {"algo/mixture/VariantRecords.cpp", "tests/main/DamagedVcfRun_test.cpp"},
    {"algo/mixture/VqsrModel.cpp", "tests/main/DamagedVcfRun_test.cpp"},
    {"algo/model/Germboost.cpp", "tests/algo/model/GermboostWindow_test.cpp"},
    {"algo/model/GermboostWindow.cpp", "tests/algo/model/GermboostWindow_test.cpp"},
    {"algo/model/ModelApply.cpp", "tests/algo/model/ModelApplyRun_test.cpp"},
    {"algo/model/SomModel.cpp", "tests/algo/model/SomModel_test.cpp"},
    {"algo/model/SomforestAlgo.cpp", "tests/algo/model/SomforestRun_test.cpp"},
    {"algo/model/SomforestfitAlgo.cpp", "tests/algo/model/SomforestfitAlgo_test.cpp"},
    {"algo/model/VariantExpression.cpp", "tests/algo/model/VariantExpression_test.cpp"},
    {"algo/model/VcfTextRecord.cpp", "tests/algo/model/VcfTextRecord_test.cpp"},
    {"algo/onco/somapile/Somapile.cpp", "tests/main/DamagedVcfRun_test.cpp"},
    {"algo/onco/somassem/Somassem2Call.cpp", "tests/algo/onco/somassem/Somassem2_test.cpp"},
    {"algo/onco/somscan/SomscanMerge.cpp", "tests/algo/onco/somscan/SomscanMerge_test.cpp"},
    {"algo/onco/taintrate/Taintrate.cpp", "tests/algo/onco/taintrate/Taintrate_test.cpp"},
    {"algo/pmnd/ReadPhredmend.cpp", "tests/algo/pmnd/ReadPhredmend_test.cpp"},
    {"algo/sv/Bndweave.cpp", "tests/algo/sv/Bndweave_test.cpp"},
    {"algo/sv/ClipPointLoad.cpp", "tests/algo/sv/ClipPointLoad_test.cpp"},
    {"algo/sv/ContigRealign.cpp", "tests/algo/sv/ContigRealign_test.cpp"},
    {"algo/vcbase/VariantCallAlgo.cpp", "tests/algo/vcbase/VariantCallAlgo_test.cpp"},
    {"algo/vcall/Jointcall.cpp", "tests/main/DamagedVcfRun_test.cpp"},
    {"algo/vcall/JointcallEngine.cpp", "tests/main/DamagedVcfRun_test.cpp"},
    {"algo/vcall/JointcallMerge.cpp", "tests/algo/vcall/JointcallMerge_test.cpp"},
};

TEST(HostileData, EveryReaderRefusesOrIgnoresEveryHostileCell) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    std::string log = "readers and cells fed:\n";
    std::vector<std::string> failures;
    for (const Reader& reader : readers()) {
        Harness harness(reader);
        for (std::string& f : harness.run(log)) failures.push_back(std::move(f));
    }
    std::printf("%s", log.c_str());
    EXPECT_TRUE(failures.empty()) << "hostile values a reader mishandled:\n" << reportLines(failures);
}

// The kinds of file whose cells the data reader reads and that are fed
// hostile values by suites of their own, each with that suite's file.
const struct {
    const ReadKind* kind;
    const char* fedBy;
} kKindsFedElsewhere[] = {
    {&readkind::kCalibrationTable, "tests/algo/pmnd/ReadPhredmend_test.cpp"},
    {&readkind::kModel, "tests/algo/model/SomModel_test.cpp"},
    {&readkind::kParameters, "tests/algo/model/SomforestfitAlgo_test.cpp"},
};

// Every kind of file the door opens whose cells the data reader reads is
// fed: a reader above opens it, or its own suite is named. The kinds come
// from the door's list, so a kind added there is not missed here.
TEST(HostileData, EveryDataKindTheDoorOpensIsFed) {
    std::vector<std::string> missing, stale;
    std::set<const ReadKind*> fed;
    for (const Reader& r : readers()) fed.insert(r.kind);
    for (const auto& e : kKindsFedElsewhere) {
        fed.insert(e.kind);
        if (!fs::is_regular_file(fs::path(OLVEX_TEST_SRC).parent_path() / e.fedBy))
            stale.push_back(std::string(e.kind->name) + ": its test " + e.fedBy + " is gone");
    }
    size_t kinds = 0;
    for (const ReadKind* kind : readKinds()) {
        if (!kind->dataCells) {
            if (fed.count(kind)) stale.push_back(std::string(kind->name) + ": the door reads no cells of it");
            continue;
        }
        ++kinds;
        if (!fed.count(kind)) missing.push_back(kind->name);
    }
    EXPECT_GE(kinds, 8u);
    EXPECT_TRUE(missing.empty()) << "kinds of data file no hostile value reaches (add a reader to readers() or "
                                    "name its suite in kKindsFedElsewhere):\n"
                                 << reportLines(missing);
    EXPECT_TRUE(stale.empty()) << "entries that no longer hold:\n" << reportLines(stale);
}

// Every source under src/ that reads through the data reader is fed above
// or named with the suite that feeds it.
TEST(HostileData, EveryDataReaderUserIsFed) {
    const fs::path src = sourceRoot();
    std::set<std::string> fed;
    std::vector<std::string> missing, stale;
    for (const Reader& r : readers()) {
        std::istringstream sources(r.source);
        for (std::string s; sources >> s;) fed.insert(s);
    }
    for (const auto& e : kFedElsewhere) {
        fed.insert(e.source);
        if (!fs::is_regular_file(fs::path(OLVEX_TEST_SRC).parent_path() / e.fedBy))
            stale.push_back(std::string(e.source) + ": its test " + e.fedBy + " is gone");
    }
    std::set<std::string> users;
    for (const fs::path& file : sourceFiles(src)) {
        const std::string rel = file.lexically_relative(src).generic_string();
        if (file.extension() != ".cpp") continue;
        const SourceText source(file);
        if (source.text.find("DataPlace") == std::string::npos && source.text.find("DataLines") == std::string::npos)
            continue;
        bool uses = false;
        for (const Token& t : tokenize(source.text)) uses |= t.text == "DataPlace" || t.text == "DataLines";
        if (!uses) continue;
        users.insert(rel);
        if (!fed.count(rel)) missing.push_back(rel);
    }
    for (const std::string& f : fed)
        if (!users.count(f)) stale.push_back(f + ": reads nothing through the data reader");
    EXPECT_TRUE(missing.empty()) << "readers of users' data that no hostile value reaches (add them to readers() "
                                    "or name their suite in kFedElsewhere):\n"
                                 << reportLines(missing);
    EXPECT_TRUE(stale.empty()) << "entries that no longer hold:\n" << reportLines(stale);
}

}  // namespace

}  // namespace HostileData_test
