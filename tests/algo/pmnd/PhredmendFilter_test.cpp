// The calibration read filter: its options, the mapping of the input's read
// groups to tables, and the rewriting of reads, checked through samtools.
#include "algo/pmnd/PhredmendFilter.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "algo/pmnd/ReadPhredmend.h"
#include "readdata/BamInputSet.h"
#include "readdata/bamimpl/BAMHandle.h"
#include "readdata/bamimpl/BAMImpl.h"
#include "readdata/read/Read.h"
#include "support/TestSupport.h"

namespace PhredmendFilter_test {

using namespace olvex::test;

namespace {

// What building a filter through the registry gave: the filter, null when the options were
// refused, and everything written to stderr meanwhile.
struct Parsed {
    std::unique_ptr<ReadFilter> filter;
    std::string err;
};

// Goes through the registry as a run's own set-up can, so a refusal shows as a null filter, not as
// a false from parseOptions. It captures stderr itself, and googletest allows one capture at a
// time, so a caller must have ended its own before calling this.
Parsed create(const char* options) {
    Parsed p;
    testing::internal::CaptureStderr();
    p.filter.reset(readFilterRegistry().at("PhredmendFilter")->create(options));
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// A calibration table of the given read groups: each has 10% mismatches and
// 1% insertion and deletion errors at qualities 10 to 40.
std::string tableText(const std::vector<std::string>& groups) {
    std::string rt0, rt1;
    int n0 = 0, n1 = 0;
    for (const std::string& g : groups) {
        for (const char* ev : {"M", "I", "D"}) {
            rt0 += g + "\t" + ev + "\t0.0000\t30.0000\t100000\t" + (*ev == 'M' ? "10000.00" : "1000.00") + "\n";
            ++n0;
        }
        // Every quality from 10 to 40 gets the same 1000 errors in 10000, so the claimed quality
        // says nothing about the error rate and most reads must come out changed.
        for (int q = 10; q <= 40; ++q) {
            rt1 += g + "\t" + std::to_string(q) + "\tM\t0.00\t10000\t1000.00\n";
            ++n1;
        }
        rt1 += g + "\t45\tI\t0.00\t10000\t100.00\n" + g + "\t45\tD\t0.00\t10000\t100.00\n";
        n1 += 2;
    }
    std::string t =
        "#:ZELKORIN_PMND_TABLE.V1:5\n#:ZELKORIN_PMND_TABLE:2:17;\n"
        "#:ZELKORIN_PMND_TABLE:Arguments:Recalibration argument collection values used in this run\n"
        "Argument\tValue\nmaximum_cycle_value\t500\n\n"
        "#:ZELKORIN_PMND_TABLE:3:0\n#:ZELKORIN_PMND_TABLE:Quantized:Quality quantization map\n"
        "QualityScore\tCount\tQuantizedScore\n\n";
    // The argument table holds a single row here, so its count goes from 17 to 1. The searched
    // text must stay in the literal above: if find failed, replace would throw std::out_of_range.
    t = t.replace(t.find("2:17;"), 5, "2:1;");
    t += "#:ZELKORIN_PMND_TABLE:6:" + std::to_string(n0) + "\n#:ZELKORIN_PMND_TABLE:RecalTable0:\nh\n" + rt0 + "\n";
    t += "#:ZELKORIN_PMND_TABLE:6:" + std::to_string(n1) + "\n#:ZELKORIN_PMND_TABLE:RecalTable1:\nh\n" + rt1 + "\n";
    // A table without rows still gets its count of 0, its column line and the closing blank line.
    t += "#:ZELKORIN_PMND_TABLE:8:0\n#:ZELKORIN_PMND_TABLE:RecalTable2:\nh\n\n";
    return t;
}

// Writes the table to `name` in `dir` and loads it at once. Tables living side by side in a test
// need different names. The caller owns the model and keeps it alive while a QualTransform uses
// it, since assignPhredmendTables is handed bare pointers.
std::unique_ptr<ReadPhredmend> loadTable(const TempDir& dir, const std::string& name,
                                         const std::vector<std::string>& groups) {
    const std::string path = dir.file(name);
    writeFile(path, tableText(groups));
    auto m = std::make_unique<ReadPhredmend>(path, false);
    m->init(false);
    return m;
}

// An input set from @RG lines alone.
void mergeReadGroups(BamInputSet& set, const std::string& rgLines) {
    // The contig stands twice, in targets and in the @SQ line, with one name and one length:
    // change both together.
    BamInputSet::InputHeader h;
    h.path = "in.bam";
    h.targets = {{"chr1", 1000}};
    h.text = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:1000\n" + rgLines;
    set.mergeHeaders({h});
}

const std::string kSim = dataPath("sim/sim.bam");

// Every record of `in` through `filter` into `out`; the number of records
// whose read was replaced.
long filterBam(const std::string& in, const std::string& out, ReadFilter& filter, BamInputSet& set, BAMHandle* handle) {
    BAMImpl w(out.c_str());
    w.openFile("w6");
    // The header is borrowed from the input handle, so the output carries the same one. It is
    // taken back from the writer at the end.
    w.setHeader(handle->header);
    w.writeHeader();
    BamRecordPtr ownedRec = makeBamRecord(), ownedOut = makeBamRecord();
    bam1_t* rec = ownedRec.get();
    bam1_t* b = ownedOut.get();
    long replaced = 0;
    // Records come from where the handle stands up to its end, so each pass needs a freshly opened
    // handle. Zero or a negative result ends the loop; the callers compare numbers of lines, which
    // would show a pass that stopped early.
    while (handle->readRecord(rec) > 0) {
        auto [group, index] = set.findReadGroup(rec, 0);
        Read* read = new BAMRead(rec, group, false, 0);
        Read* kept = filter.filter(read);
        EXPECT_NE(kept, nullptr);
        // The filter may change the read in place and return it, or return a new one. In the
        // second case the old read is still ours to delete; `kept` is deleted below in both, so
        // each read is freed exactly once.
        if (kept != read) {
            delete read;
            ++replaced;
        }
        // One output record is reused for all reads, so it must be written before the next
        // conversion overwrites it.
        kept->toBam(b);
        w.writeRecord(b);
        delete kept;
    }
    // Closed before returning, because samtools or another handle opens the file next and needs it
    // complete.
    w.close();
    // Detaches the borrowed header before the writer is destroyed; it stays with the input handle.
    w.setHeader(nullptr);
    return replaced;
}

// The value of a Z tag in a SAM line, empty when the tag is absent, so an empty value and a
// missing tag look alike here.
std::string tag(const std::string& line, const std::string& name) {
    const size_t at = line.find("\t" + name + ":Z:");
    if (at == std::string::npos) return "";
    // Skips the tab, the name and ":Z:", that is name.size() + 4 characters: 6 for OQ. For the
    // last tag on the line no tab follows, the length becomes huge and substr stops at the end of
    // the line.
    const size_t from = at + name.size() + 4;
    return line.substr(from, line.find('\t', from) - from);
}

// Fields count from 0, so 9 is the bases and 10 the qualities of a SAM line. The line must have
// field n: past the end getline would leave an earlier field in f.
std::string field(const std::string& line, int n) {
    std::istringstream in(line);
    std::string f;
    for (int i = 0; i <= n; ++i) std::getline(in, f, '\t');
    return f;
}

}  // namespace

TEST(PhredmendFilterOptions, ParsedCaseByCase) {
    struct Case {
        const char* text;
        bool ok;
        // The bits follow from the cases: use_oq=true alone gives 28, without remove_oq 12,
        // without remove_bi_bd 20. So 4 is use_oq, 8 remove_bi_bd and 16 remove_oq, the last two
        // switched on by use_oq unless refused.
        int32_t flags;
        // The whole of stderr, compared exactly; empty means that nothing may be printed.
        const char* err;
    };
    // No file named t is needed: parsing only stores the table's name and does not open it.
    const Case cases[] = {
        {"table=t", true, 0, ""},
        {"table=t,indel=false,keep_oq=true", true, 3, ""},
        // A key given twice: alike taken once, otherwise refused.
        {"table=t,indel=true,indel=true", true, 0, ""},
        {"table=t,indel=FALSE,indel=true", false, 0,
         "PhredmendFilter: indel is given twice, as \"FALSE\" and as \"true\": it takes one value\n"},
        {"table=t,indel=maybe", false, 0, "PhredmendFilter: Unknown indel val maybe\n"},
        {"use_oq=true", true, 28, ""},
        {"use_oq=true,remove_oq=false", true, 12, ""},
        {"remove_bi_bd=false,use_oq=true", true, 20, ""},
        {"remove_oq=true", false, 16,
         "PhredmendFilter: remove_oq should be used with use_oq=true\nPhredmendFilter: missing param table\n"},
        {"table=t,use_oq=true", false, 28, "PhredmendFilter: table and use_oq cannot be used together\n"},
        {"prior=30", false, 0, "PhredmendFilter: missing param table\n"},
        // A level is a base quality: 0 to 93.
        {"table=t,levels=10/-5/20", false, 0, "Error: PhredmendFilter: levels val -5 is out of range [0, 93]\n"},
        {"table=t,levels=10/20/300", false, 0, "Error: PhredmendFilter: levels val 300 is out of range [0, 93]\n"},
        {"table=t,min_qual=-3", false, 0, "Error: PhredmendFilter: min_qual val -3 is out of range [0, 93]\n"},
        {"table=t,min_qual=94", false, 0, "Error: PhredmendFilter: min_qual val 94 is out of range [0, 93]\n"},
        {"table=t,bogus=1", false, 0, "PhredmendFilter: Unknown param bogus\n"},
        // Numbers are whole decimal numbers, as every option's: no text
        // after them, no other base, nothing read as 0.
        {"table=t,prior=30x", false, 0,
         "Error: PhredmendFilter: Invalid prior value 30x\nPhredmendFilter: prior takes a prior quality, 0 or below "
         "for none, a finite number\n"},
        {"table=t,prior=nan", false, 0, "Error: PhredmendFilter: prior val nan is out of range\n"},
        {"table=t,prior=0x1e", false, 0,
         "Error: PhredmendFilter: Invalid prior value 0x1e\nPhredmendFilter: prior takes a prior quality, 0 or below "
         "for none, a finite number\n"},
        {"table=t,min_qual=7abc", false, 0,
         "Error: PhredmendFilter: Invalid min_qual value 7abc\nPhredmendFilter: min_qual takes a Phred base quality, a "
         "whole number from 0 to 93\n"},
        {"table=t,min_qual=", false, 0,
         "Error: PhredmendFilter: Invalid min_qual value \nPhredmendFilter: min_qual takes a Phred base quality, a "
         "whole number from 0 to 93\n"},
        {"table=t,min_qual=4294967296", false, 0,
         "Error: PhredmendFilter: min_qual val 4294967296 is out of range [0, 93]\n"},
        {"table=t,levels=10/x/20", false, 0,
         "Error: PhredmendFilter: Invalid levels value x\nPhredmendFilter: levels takes a Phred base quality, a whole "
         "number from 0 to 93, items separated by '/'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new filter for each case, as flags and given keys would otherwise carry over.
        PhredmendFilter f;
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.parseOptions(c.text), c.ok);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // Checked for refused options too: "remove_oq=true" fails for want of a table, yet its bit
        // 16 is already set.
        EXPECT_EQ(f.flags, c.flags);
        // The same text once more through the registry, after the capture above has ended because
        // create starts its own.
        Parsed p = create(c.text);
        EXPECT_EQ(p.filter != nullptr, c.ok);
    }

    // Numbers in any decimal spelling; a prior of any sign.
    Parsed p = create("table=t.txt,prior=3e1,min_qual=07,levels=20/+10,rounding_down=false");
    ASSERT_NE(p.filter, nullptr);
    // Looks at the parsed fields through the concrete type; p.filter remains the owner.
    auto* f = dynamic_cast<PhredmendFilter*>(p.filter.get());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->table, "t.txt");
    EXPECT_EQ(f->prior, 30.0);
    EXPECT_EQ(f->min_qual, 7);
    // Levels keep the order given, 20 before 10; parsing does not sort them.
    EXPECT_EQ(f->levels, (std::vector<int32_t>{20, 10}));
    EXPECT_FALSE(f->rounding_down);
    // This assignment destroys the earlier filter, so f points nowhere until the next line sets it
    // again.
    p = create("table=t,prior=-5.5,min_qual=0");
    f = dynamic_cast<PhredmendFilter*>(p.filter.get());
    ASSERT_NE(f, nullptr);
    // A negative prior is stored as written, although any value of 0 or below means none.
    EXPECT_EQ(f->prior, -5.5);
    EXPECT_EQ(f->min_qual, 0);
    // makeReadFilter takes the filter's name and its options in one string, the name ending at the
    // first comma.
    EXPECT_NE(std::unique_ptr<ReadFilter>(makeReadFilter("PhredmendFilter,table=x")), nullptr);
}

TEST(PhredmendFilterOptions, ConfigureCopiesOnlyGivenOptionsAndUsage) {
    PhredmendFilter given, none;
    ASSERT_TRUE(given.parseOptions("table=t,prior=30,min_qual=0,rounding_down=true,levels=10/20"));
    ASSERT_TRUE(none.parseOptions("table=t"));
    // Both models are built for a table that is not there; without init nothing is loaded, and
    // configure needs only their settings.
    ReadPhredmend a("t", false), b("t", false);
    given.configure(a);
    none.configure(b);
    EXPECT_EQ(a.args.prior, 30.0);
    // An explicit 0 must arrive as 0. Were 0 taken for "not given", the model would keep its
    // default of 6, as b does below.
    EXPECT_EQ(a.args.min_qual, 0);
    EXPECT_TRUE(a.rounding_down);
    EXPECT_TRUE(a.hasStaticLevels);
    EXPECT_EQ(a.staticLevels, (std::vector<int>{10, 20}));
    EXPECT_EQ(b.args.prior, -1.0);
    EXPECT_EQ(b.args.min_qual, 6);
    EXPECT_FALSE(b.rounding_down);
    EXPECT_FALSE(b.hasStaticLevels);

    testing::internal::CaptureStderr();
    none.usage();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "PhredmendFilter option:\n"
              "\n  --read_filter PhredmendFilter,table=pmndtable_file,prior=FLOAT,min_qual=INT,indel=true/false,"
              "levels=l1/l2/l3,rounding_down=true/false,keep_oq=true/false\n"
              "\n  --read_filter PhredmendFilter,use_oq=true,remove_bi_bd=true/false,remove_oq=true/false\n");
}

TEST(QualTransformTables, ReadGroupsMapToTheirTable) {
    TempDir dir;
    BamInputSet set;
    mergeReadGroups(set,
                    "@RG\tID:rg1\tPL:ILLUMINA\tSM:s\n@RG\tID:rg2\tPL:WEIRD\tSM:s\n@RG\tID:rg3\tSM:s\n"
                    "@RG\tID:rg4\tPL:illumina\tSM:s\n");
    // Table a also lists rg2 and rg3, so that their platform alone decides that they get no table;
    // rg4 is left out of it.
    auto a = loadTable(dir, "a.table", {"rg1", "rg2", "rg3"});
    auto b = loadTable(dir, "b.table", {"rg4"});
    // entries runs parallel to the input set's read groups, so a group's index finds its entry. An
    // unknown id throws from at().
    const auto entry = [&](QualTransform& t, const char* id) { return t.entries[size_t(set.readGroupIndex.at(id))]; };

    QualTransform t(&set);
    testing::internal::CaptureStderr();
    // The two lists go in step: one flag word for each table.
    assignPhredmendTables(t, {a.get()}, {0});
    // rg3 has no platform: silently left alone.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: read group rg2 has an unknown platform WEIRD, quality correction will not be applied\n");
    // table is the position in the list passed in, and -1 means that the group's reads get no
    // recalibration.
    EXPECT_EQ(entry(t, "rg1").table, 0);
    EXPECT_EQ(entry(t, "rg1").index, a->mapReadGroup("rg1", nullptr));
    EXPECT_EQ(entry(t, "rg2").table, -1);
    EXPECT_EQ(entry(t, "rg3").table, -1);
    EXPECT_EQ(entry(t, "rg4").table, -1);
    EXPECT_TRUE(t.needIndelQuals(&set.readGroups[size_t(set.readGroupIndex.at("rg1"))]));
    EXPECT_FALSE(t.needIndelQuals(&set.readGroups[size_t(set.readGroupIndex.at("rg4"))]));
    // A read without a read group arrives here as null and must be answered, not dereferenced.
    EXPECT_FALSE(t.needIndelQuals(nullptr));
    EXPECT_FALSE(t.useOQ);

    QualTransform noIndel(&set);
    testing::internal::CaptureStderr();
    // The null holds the place of a filter without a table, so b counts as table 1. The lower-case
    // platform of rg4 is accepted, and rg2 brings no warning because b does not list it.
    assignPhredmendTables(noIndel, {nullptr, b.get()}, {0, PhredmendFilter::kIndelOff});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(entry(noIndel, "rg4").table, 1);
    // The group has a table, but kIndelOff still keeps indel qualities from being asked for.
    EXPECT_FALSE(noIndel.needIndelQuals(&set.readGroups[size_t(set.readGroupIndex.at("rg4"))]));

    // Overlaps with both earlier tables, rg1 with a and rg4 with b, to show that every conflict is
    // reported before the one exception.
    auto twice = loadTable(dir, "c.table", {"rg1", "rg4"});
    QualTransform conflict(&set);
    testing::internal::CaptureStderr();
    try {
        assignPhredmendTables(conflict, {a.get(), b.get(), twice.get()}, {0, 0, 0});
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Conflicting Phredmend tables");
    }
    // Ends the capture on either path, thrown or not. The text is searched, not compared whole,
    // since the platform warning for rg2 can be in it too.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Error: read group rg1 is in more than one Phredmend tables\n"), std::string::npos);
    EXPECT_NE(err.find("Error: read group rg4 is in more than one Phredmend tables\n"), std::string::npos);

    auto other = loadTable(dir, "d.table", {"elsewhere"});
    QualTransform none(&set);
    testing::internal::CaptureStderr();
    // A table that fits no read group is a warning only; nothing is thrown.
    assignPhredmendTables(none, {other.get()}, {0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: none of the Phredmend tables is applicable to the input BAM files\n");

    QualTransform restore(&set);
    assignPhredmendTables(restore, {nullptr}, {PhredmendFilter::kUseOQ | PhredmendFilter::kRemoveBIBD});
    EXPECT_TRUE(restore.useOQ);
    EXPECT_TRUE(restore.removeBIBD);
    // Only the bits passed count: the link from use_oq to remove_oq belongs to option parsing, not
    // to this call.
    EXPECT_FALSE(restore.removeOQ);
}

// keep_oq saves the original qualities in OQ while recalibrating; use_oq
// then restores them: samtools sees the original file again.
TEST(QualTransformReads, KeepThenUseOQRestoresTheOriginalExactly) {
    ASSERT_TRUE(requireProgram("samtools"));
    TempDir dir;
    std::vector<std::unique_ptr<ReadFilter>> filters;
    // The filter is made before its table is written on the next line, which works because the
    // file is opened only at installation.
    filters.emplace_back(makeReadFilter(("PhredmendFilter,table=" + dir.file("sim.table") + ",keep_oq=true").c_str()));
    writeFile(dir.file("sim.table"), tableText({"rg1"}));
    ASSERT_NE(filters[0], nullptr);

    std::unique_ptr<BAMHandle> in(BAMHandle::open(kSim.c_str(), nullptr, false));
    BamInputSet set;
    set.merge({in.get()}, nullptr);
    // Replaces the parsed filter in its slot by a QualTransform, hence the cast below, and returns
    // the models that hold the tables. These must stay alive while reads are filtered.
    auto models = installPhredmendFilters(filters, &set);
    ASSERT_EQ(models.size(), 1u);
    auto* keep = dynamic_cast<QualTransform*>(filters[0].get());
    ASSERT_NE(keep, nullptr);
    // Must come before the first read is filtered; a null model, as on the next line, is accepted.
    initCalibrationTable(models[0].get(), nullptr);
    initCalibrationTable(nullptr, nullptr);
    EXPECT_FALSE(models[0]->delayed);

    const std::string kept = dir.file("keep.bam");
    // Guards against a pass that changes nothing, which the restoring half of the test would not
    // notice.
    EXPECT_GT(filterBam(kSim, kept, *keep, set, in.get()), 20000);
    const auto original = splitLines(run({"samtools", "view", kSim}).out);
    const auto recal = splitLines(run({"samtools", "view", kept}).out);
    ASSERT_EQ(original.size(), recal.size());
    long changed = 0;
    for (size_t i = 0; i < original.size(); ++i) {
        ASSERT_EQ(tag(recal[i], "OQ"), field(original[i], 10)) << i;
        const size_t len = field(original[i], 9).size();
        ASSERT_EQ(tag(recal[i], "BI").size(), len) << i;
        ASSERT_EQ(tag(recal[i], "BD").size(), len) << i;
        // Adds 1 for each read with different qualities. A read may come out the same, so the test
        // asks for more than half, not for all.
        changed += field(recal[i], 10) != field(original[i], 10);
    }
    EXPECT_GT(changed, long(original.size()) / 2);
    // Drops the transform while its models still live: locals go in reverse order, so models would
    // otherwise be destroyed first.
    filters[0].reset();

    // Restoring: qualities from OQ, BI/BD and OQ removed.
    for (auto [flags, name] : {std::pair{28, "restored.bam"}, std::pair{12, "withoq.bam"}}) {
        // Opened again for each round, since filterBam reads its handle to the end.
        std::unique_ptr<BAMHandle> again(BAMHandle::open(kept.c_str(), nullptr, false));
        BamInputSet set2;
        set2.merge({again.get()}, nullptr);
        QualTransform use(&set2);
        // Restoring needs no calibration table, only the flags: 28 also removes OQ, 12 leaves it
        // in place.
        assignPhredmendTables(use, {nullptr}, {flags});
        const std::string out = dir.file(name);
        filterBam(kept, out, use, set2, again.get());
        const auto restored = splitLines(run({"samtools", "view", out}).out);
        ASSERT_EQ(restored.size(), original.size());
        if (flags == 28) {
            // Whole lines, so the order of the tags must survive too. EXPECT_TRUE keeps a failure
            // from printing both files.
            EXPECT_TRUE(restored == original);
        } else {
            for (size_t i = 0; i < original.size(); ++i) {
                ASSERT_EQ(field(restored[i], 10), field(original[i], 10)) << i;
                ASSERT_EQ(tag(restored[i], "OQ"), field(original[i], 10)) << i;
                // Searched in the line itself because tag() would return an empty string for an
                // empty tag as well.
                ASSERT_EQ(restored[i].find("\tBI:Z:"), std::string::npos) << i;
                ASSERT_EQ(restored[i].find("\tBD:Z:"), std::string::npos) << i;
            }
        }
    }
}

TEST(QualTransformReads, ExistingOQStaysAndShortOQLeavesTheRead) {
    TempDir dir;
    auto model = loadTable(dir, "t.table", {"rg1"});
    std::unique_ptr<BAMHandle> in(BAMHandle::open(kSim.c_str(), nullptr, false));
    BamInputSet set;
    set.merge({in.get()}, nullptr);
    BamRecordPtr owned = makeBamRecord();
    bam1_t* rec = owned.get();
    ASSERT_GT(in->readRecord(rec), 0);
    auto [group, index] = set.findReadGroup(rec, 0);
    const std::string oq = "II";
    // The length of 3 is the two characters and the NUL that a Z tag must end with.
    bam_aux_append(rec, "OQ", 'Z', 3, reinterpret_cast<const uint8_t*>(oq.c_str()));
    // Copied after the append, which may move the record's data, and before any filter can touch
    // it.
    const std::vector<uint8_t> quals(bam_qual(rec), bam_qual(rec) + rec->core.l_qseq);

    // keep_oq: an existing OQ is kept as it is; the qualities change all the same.
    QualTransform keep(&set);
    assignPhredmendTables(keep, {model.get()}, {PhredmendFilter::kKeepOQ});
    BAMRead r1(rec, group, false, 0);
    // The read lives on the stack, so the filter must hand back the same pointer: it has changed
    // the read in place.
    EXPECT_EQ(keep.filter(&r1), &r1);
    EXPECT_NE(std::vector<uint8_t>(r1.getQual(), r1.getQual() + r1.len), quals);
    EXPECT_STREQ(bam_aux_string(bam_aux_find(&r1.record, "OQ")), "II");

    // use_oq with an OQ shorter than the read: unchanged, one warning.
    QualTransform use(&set);
    assignPhredmendTables(use, {nullptr}, {28});
    BAMRead r2(rec, group, false, 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(use.filter(&r2), &r2);
    // A second read with the same short OQ: the exact comparison below fails if it brings another
    // warning.
    BAMRead r3(rec, group, false, 0);
    EXPECT_EQ(use.filter(&r3), &r3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Warning: the OQ tag of read ") + bam_qname(rec) +
                  " does not hold one quality per base, its qualities are left unchanged\n");
    EXPECT_EQ(std::vector<uint8_t>(r2.getQual(), r2.getQual() + r2.len), quals);
}

// The set-up warns once for the run, not once per filter and again for the
// check over all tables.
TEST(QualTransformReads, SetUpWarnsOnce) {
    TempDir dir;
    BamInputSet set;
    mergeReadGroups(set, "@RG\tID:rg1\tPL:ILLUMINA\tSM:s\n");
    const struct {
        std::vector<std::string> groups;
        std::string warning;
    } cases[] = {
        {{"elsewhere"}, "Warning: none of the Phredmend tables is applicable to the input BAM files\n"},
        {{"rg1"}, ""},
    };
    for (const auto& c : cases) {
        // Both cases write the same path; each builds its filter anew and so loads the text just
        // written.
        const std::string path = dir.file("t.table");
        writeFile(path, tableText(c.groups));
        std::vector<std::unique_ptr<ReadFilter>> filters;
        filters.emplace_back(makeReadFilter(("PhredmendFilter,table=" + path).c_str()));
        testing::internal::CaptureStderr();
        // The returned models are dropped at once, so the filters must not be used on reads
        // afterwards; only the messages matter here.
        installPhredmendFilters(filters, &set);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
    }
}

TEST(QualTransformReads, BadTableFailsTheSetUp) {
    TempDir dir;
    BamInputSet set;
    mergeReadGroups(set, "@RG\tID:rg1\tPL:ILLUMINA\tSM:s\n");
    const std::string path = dir.file("missing.table");
    std::vector<std::unique_ptr<ReadFilter>> filters;
    // Making the filter succeeds without the file; the failure belongs to the set-up.
    filters.emplace_back(makeReadFilter(("PhredmendFilter,table=" + path).c_str()));
    testing::internal::CaptureStderr();
    try {
        installPhredmendFilters(filters, &set);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "Error: Phredmend failed to load table file " + path);
    }
    // The text is not looked at, but the capture must end, or the next test to start one would
    // abort.
    testing::internal::GetCapturedStderr();
}

}  // namespace PhredmendFilter_test
