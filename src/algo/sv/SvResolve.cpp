// The resolution pass, step by step on the caller's thread: load the clip
// points, pair them on the pool, resolve what the pairs and neighbours make,
// count read pairs for them, realign contigs, then sort the record lines into
// the structural-variant VCF.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/sv/ClipPointLoad.h"
#include "algo/sv/ClipPointMatch.h"
#include "algo/sv/ClusterPairs.h"
#include "algo/sv/ContigRealign.h"
#include "algo/sv/CoveragePileup.h"
#include "algo/sv/QualScore.h"
#include "algo/sv/Somrearr.h"
#include "algo/sv/SvDetectors.h"
#include "algo/sv/SvRecordWriter.h"
#include "algo/sv/SvResolve.h"
#include "base/CFile.h"
#include "base/ErrorMessage.h"
#include "base/MessageStream.h"
#include "base/PartFile.h"
#include "base/ProfileTimer.h"
#include "base/RunFiles.h"
#include "readdata/Contig.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

const char* const kHeaderStart =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS for imprecise variants\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END for imprecise variants\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position of the variant described in this record\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=SVLEN,Number=.,Type=Integer,Description=\"Difference in length between REF and ALT alleles\">\n"
    "##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description=\"Somatic mutation in primary\">\n"
    "##INFO=<ID=VAF,Number=1,Type=Float,Description=\"Variant Allele Frequency\">\n"
    "##INFO=<ID=DPR,Number=1,Type=Float,Description=\"Avg Depth in Region (+/- 1bp)\">\n"
    "##INFO=<ID=MATEID,Number=1,Type=String,Description=\"Breakend mate\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
const char* const kHeaderAltFusions =
    "##ALT=<ID=BND,Description=\"Breakend\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";
const char* const kHeaderAltSymbolic =
    "##ALT=<ID=INV,Description=\"Inversion\">\n"
    "##ALT=<ID=DUP,Description=\"Duplication\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##ALT=<ID=INS,Description=\"Insertion\">\n";
// No line end here: svResolveHeader appends the sample names, each after a tab, and closes the
// line itself.
const char* const kHeaderColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";

void printMemory(const char* label) {
    // Shifting by 20 turns bytes into whole mebibytes, rounded down: 5000000 bytes print as 4.
    MessageStream() << label << "Current mem: " << (residentMemoryBytes() >> 20)
                    << "; peak mem: " << (peakMemoryBytes() >> 20) << '\n';
}

// Seconds since the previous timed diagnostic.
double lap(double& last) {
    // last is both input and result: each call moves it to now, so consecutive calls measure
    // adjoining stretches without a gap.
    const double now = wallClockSeconds();
    const double seconds = now - last;
    last = now;
    return seconds;
}

// Serves both parameter printouts of the pass. With names it prints the sv_type text, the
// mapping-quality minimum from the parameters and the samples, and ignores minMapq; with null
// names it prints the threshold passed as minMapq.
void printParams(const Somrearr::OncoSVAlgoParam& p, const SvResolveSettings& s,
                 const std::array<std::string, 2>* names, double minMapq, int32_t minReadSupport) {
    MessageStream() << "\tsyn_mode=" << p.syn_mode << "\n\tpairend_mode=" << p.pairend_mode << '\n';
    if (names) MessageStream() << "\tsv_type=" << p.sv_type << '\n';
    if (names)
        MessageStream() << "\tmin_mapQ=" << uint32_t(p.min_maq_sv) << "\n\tNormal sample=" << (*names)[0]
                        << "\n\tTumor_sample=" << (*names)[1] << '\n';
    else
        MessageStream() << "\tmin_mapQ=" << minMapq << '\n';
    MessageStream() << "\tgaptolinit=" << uint32_t(p.gaptolinit) << "\n\tMinSVSize=" << uint32_t(p.MinSVSize)
                    << "\n\tMaxSVSize=" << uint32_t(s.maxSize) << "\n\tMinMutLen=" << uint32_t(p.MinMutLen)
                    << "\n\tMinReadSupport=" << uint32_t(p.MinReadSupport)
                    << "\n\tInitMinMutLen=" << uint32_t(p.InitMinMutLen)
                    << "\n\tInitMinReadSupport=" << uint32_t(p.InitMinReadSupport)
                    << "\n\tminMatchLen=" << uint32_t(p.minMatchLen) << "\n\tMaxGap=" << p.max_isize
                    << "\n\tMinGap=" << p.min_isize << "\n\tisize_margin=" << uint32_t(p.isize_margin)
                    << "\n\tminReadPairSupport=" << uint32_t(p.minReadPairSupport)
                    << "\n\tmin_read_support=" << minReadSupport << '\n';
}

// The record file the pass writes out of order; closed (and the close
// checked) by close(), or just closed on the way out of a failed pass.
class UnsortedFile {
public:
    explicit UnsortedFile(std::string path) : path_(std::move(path)) {
        const int fd = createPart(path_);
        if (fd >= 0) file_ = fdopen(fd, "w");
        if (!file_) {
            const int e = errno;
            // When fdopen fails, no stream owns the descriptor, and the destructor does not run
            // for an object whose constructor throws, so it is closed here. errno was saved first
            // because this call may overwrite it.
            if (fd >= 0) ::close(fd);
            throw std::runtime_error(errorMessage("Failed to open file %s: %s", path_.c_str(), strerror(e)));
        }
    }
    ~UnsortedFile() {
        // Reached with an open stream when close() was not called, as during an exception; the
        // result of fclose is dropped because a destructor has no way to return it.
        if (file_) fclose(file_);
    }
    // A copy would hold the same FILE and close it a second time.
    UnsortedFile(const UnsortedFile&) = delete;
    UnsortedFile& operator=(const UnsortedFile&) = delete;
    FILE* get() const { return file_; }
    void close() {
        const int e = closeWritten(file_);
        // Cleared before the throw, so that the destructor does not close the stream again.
        file_ = nullptr;
        if (e) throw std::runtime_error(errorMessage("Failed to close file %s: %s", path_.c_str(), strerror(e)));
    }

private:
    std::string path_;
    FILE* file_ = nullptr;
};

// mapTmpPath goes whatever way the pass ends.
struct RemoveOnExit {
    // A reference, not a copy: the string has to outlive this object. An empty path means there is
    // nothing to remove.
    const std::string& path;
    ~RemoveOnExit() {
        if (!path.empty()) removeCreatedFile(path);
    }
};

}  // namespace

SvResolveSettings svResolveSettings(const Somrearr::OncoSVAlgoParam& p, FILE* err) {
    SvResolveSettings s;
    const bool syn = p.syn_mode != 0;
    s.maxSize = p.MaxSVSize_given ? p.MaxSVSize : syn ? 1000000 : 2147483647;
    s.mapqThreshold = p.min_map_qual_given ? float(p.min_maq_sv) : syn ? -1.0f : 6.0f;
    // svTypeMask would report an empty text as an unrecognized name, so the defaults are chosen
    // without calling it: 1 | 2 | 4 = 7 in syn mode, 8 outside it.
    s.kinds =
        p.sv_type.empty() ? (syn ? kSvTypeDel | kSvTypeInv | kSvTypeDup : kSvTypeFus) : svTypeMask(p.sv_type, err);
    return s;
}

int32_t effectiveMinReadSupport(const Somrearr::OncoSVAlgoParam& p, int supportLevel) {
    // Values above -1000 count as set even when they are zero or negative: -1 is returned as it
    // stands, while -1000 gives way to supportLevel.
    return p.secondary_min_read_support > -1000 ? p.secondary_min_read_support : supportLevel;
}

std::string svResolveHeader(bool synMode, const std::string& tumor, const std::string& normal) {
    std::string text = kHeaderStart;
    text += synMode ? kHeaderAltSymbolic : kHeaderAltFusions;
    text += kHeaderColumns;
    // The tumor column comes first, as in the record lines, where SvRecordWriter puts the normal
    // sample's empty column last.
    text += '\t' + tumor;
    if (!normal.empty()) text += '\t' + normal;
    text += '\n';
    return text;
}

std::string svDetectionsLine(int32_t kinds) {
    std::string line = "SV detections with ";
    const std::pair<int32_t, const char*> names[] = {
        {kSvTypeDel, "DEL"}, {kSvTypeInv, "INV"}, {kSvTypeDup, "DUP"}, {kSvTypeFus, "FUS"}};
    // A mask of -1 has each of the four bits and names them all; a mask of 0 leaves just the
    // opening words.
    for (const auto& [bit, name] : names)
        if (kinds & bit) (line += name) += ' ';
    return line + '\n';
}

// The steps share local state, which fixes their order. The loaded points feed the support level,
// the groups and the detectors; the detectors are given lists and joined, which realignContigs
// takes up at the end; breakend and insertion matching hand pairs, insertions, ranges and written
// on to ClusterPairs. The steps that write records use one writer, so the record file has to stay
// open until realignment is over.
int ResolveStructuralVariants(const std::string& algoName, thread_coop* pool, const std::string& dataPath,
                              const std::string& matePath, const std::string& outputPath,
                              const Somrearr::OncoSVAlgoParam& param, const std::array<std::string, 2>& sampleNames,
                              const char* alignerCommand, const std::string& referencePath,
                              const std::string& mapTmpPath, const std::vector<std::string>& pileupPrefixes,
                              std::vector<Contig> regions, bool debug, FastaReference* reference, ReadCache& reads,
                              int markedSample, const Somrearr::OncoSVAlgoParam& firstStageParam,
                              const std::string& tempDir) {
    // Declared before the other locals, so it is destroyed after them and the file goes last. It
    // refers to a parameter, which lives longer still.
    RemoveOnExit scratch{mapTmpPath};
    const SvResolveSettings s = svResolveSettings(param);
    const bool syn = param.syn_mode != 0;
    double last = wallClockSeconds();

    if (debug) {
        MessageStream() << "Input params: \n";
        printParams(param, s, &sampleNames, 0, param.secondary_min_read_support);
        printMemory("");
    }
    std::vector<CoverageReader> readers;
    for (const std::string& prefix : pileupPrefixes) readers.emplace_back(prefix);
    MessageStream() << svDetectionsLine(s.kinds) << std::flush;

    VCFCache data(dataPath.c_str());
    if (debug) {
        // The data file's contigs; one whose length its header does not give
        // keeps the length of the reference contig of that name, so that its
        // records still load.
        std::vector<Contig> listed = data.getContigs();
        for (Contig& c : listed)
            if (c.length <= 0)
                for (const Contig& r : regions)
                    if (strcmp(r.name, c.name) == 0) c.length = r.length;
        regions = std::move(listed);
    }
    std::vector<LoadRegion> loadRegions;
    std::vector<std::string> contigNames;
    for (const Contig& c : regions) {
        // The region runs from start to start + length; a negative length counts as 0 and gives an
        // empty region.
        loadRegions.push_back({c.name, Locus(c.start), Locus(c.start) + Locus(std::max(c.length, 0))});
        contigNames.push_back(c.name);
    }
    auto pool_ = std::make_unique<SeqPool>();
    PointTable points;
    const LoadCounts counts = loadClipPoints(data, loadRegions, s.mapqThreshold, syn, points, *pool_);
    const ContigIds ids = contigIds(contigNames, points);
    std::vector<LoadRegion> contigList;  // by contig id
    // The index in contigList equals the contig id only while each name in ids.names has a load
    // region, since a name without one adds no entry and would shift the later ones. The first
    // region of a name is taken.
    for (const std::string& name : ids.names)
        for (const LoadRegion& r : loadRegions)
            if (r.contig == name) {
                contigList.push_back(r);
                break;
            }
    if (debug) MessageStream() << "Read " << counts.taken << " records\n";

    VCFCache mates(matePath.c_str());
    // Two results are used further down: level as the read support when the parameters set none,
    // and heavyLoad for the index support in the clustering step.
    const SupportLevel level = chooseSupportLevel(points, s.mapqThreshold, debug);

    std::vector<PMUGroup> groups;
    // Outside syn mode groups stays empty here, yet it is passed to the later steps all the same.
    if (syn && !points.empty()) groupDuplicatePoints(points, groups, *pool_, debug);
    if (debug) MessageStream() << "\rDetecting" << std::string(33, ' ');

    // Created after the points are loaded, so an exception up to here comes before this pass has
    // created a record file.
    UnsortedFile unsorted(outputPath + ".unsorted");
    // The writer borrows the stream; unsorted keeps ownership and closes it before the sort.
    SvRecordWriter writer(unsorted.get());
    const std::string header = svResolveHeader(syn, sampleNames[1], sampleNames[0]);
    fputs(header.c_str(), unsorted.get());
    // Has to agree with the normal column in the header, or the record lines would have a
    // different number of fields from the column line.
    writer.setNormalColumn(!sampleNames[0].empty());

    ResolveCandidateLists lists;
    JoinedSeqs joined;
    if (s.kinds & kSvTypeInv) {
        const InversionTargets inv{&writer, &joined, &readers, &lists.inversionSingle, &lists.inversionPair};
        detectInversions(points, groups, inv, uint32_t(param.gaptolinit), param.MinSVSize, s.maxSize);
    }
    // Either bit is enough to run the detector, and the call does not tell it which of the two
    // kinds was asked for.
    if (s.kinds & (kSvTypeDel | kSvTypeDup)) {
        const JunctionTargets delDup{&writer, &joined, &lists.delDupSingle, &lists.delDupPair};
        detectDeletionsAndDuplications(points, groups, delDup, param.MinSVSize, s.maxSize);
    }

    const QualScore scores;
    const int32_t minReadSupport = effectiveMinReadSupport(param, level.level);
    if (debug) MessageStream() << "\rmin_read_support = " << minReadSupport << std::string(16, ' ') << '\n';
    ReadPairRanges ranges;
    WrittenBreakends written;
    BndPairsMap pairs;
    const BreakendResolution how{param.pairend_mode != 0, &scores, reference, &ids.names};
    if (s.kinds & kSvTypeFus) {
        // The table is needed for the matching alone; the matches collect in pairs, which is
        // declared outside this block because ClusterPairs gets it too.
        const ClipPointTable table = seedClipPoints(points, unsigned(param.minMatchLen), minReadSupport);
        if (debug) printPreparationLine(lap(last), table.k);
        matchClipPoints(pool, table, groups, minReadSupport, unsigned(param.minMatchLen), unsigned(param.MinSVSize),
                        ids.ids, pairs);
        resolveBreakends(pairs, groups, ranges, written, writer, how);
    }
    if (debug) {
        MessageStream() << "Final params: \n";
        printParams(param, s, nullptr, double(s.mapqThreshold), minReadSupport);
        printMemory("After BND pairng: ");
        MessageStream() << "Elapsed time in BND pairing " << lap(last) << " seconds; \n\r";
    }

    InsertionTable insertions;
    if (!syn) {
        pairInsertions(points, groups, ids, uint32_t(minReadSupport), insertions);
        // Shares ranges and written with resolveBreakends, which has already run if FUS was
        // selected.
        resolveInsertions(insertions, groups, ranges, written, writer, how);
        if (debug) printMemory("After INS pairng: ");
        if (param.pairend_mode != 0) {
            if (debug) {
                MessageStream() << "Cluster pairs\n";
                MessageStream() << "Elapsed time before clustering " << lap(last) << " seconds; ";
                printMemory("After INS pairng: ");
            }
            // The settings hold plain pointers to locals of this pass, so these have to stay alive
            // and in place until ClusterPairs returns.
            ClusterPairsSettings cluster;
            cluster.pool = pool;
            cluster.mateRecords = &mates;
            cluster.reads = &reads;
            cluster.contigs = &contigList;
            cluster.pointTable = &points;
            cluster.breakendSwitch = (s.kinds & kSvTypeFus) != 0;
            cluster.groups = &groups;
            cluster.isize_margin = param.isize_margin;
            cluster.MinSVSize = unsigned(param.MinSVSize);
            cluster.maxSize = unsigned(s.maxSize);
            cluster.minMatchLen = unsigned(param.minMatchLen);
            cluster.indexSupport = level.heavyLoad ? 5 : 2;
            cluster.min_isize = param.min_isize;
            cluster.max_isize = param.max_isize;
            cluster.scores = &scores;
            cluster.counts = &written;
            cluster.out = &writer;
            cluster.contigIds = &ids.ids;
            cluster.reference = reference;
            cluster.pairs = &pairs;
            cluster.insertions = &insertions;
            cluster.rpRanges = &ranges;
            // Taken after both resolvers have had ranges in hand; an earlier value could miss what
            // they add.
            cluster.rangeSpan = ranges.span();
            cluster.minReadPairSupport = unsigned(param.minReadPairSupport);
            cluster.markedSample = markedSample;
            cluster.param = &firstStageParam;
            cluster.debug = debug;
            {
                // Looked up once per process; the enclosing braces end the timer before the
                // elapsed-time line is printed.
                static ProfileCounters* const timer = ProfileTimer::lookup("DCResolve");
                ProfileTimer t(timer);
                ClusterPairs(cluster);
            }
            if (debug) MessageStream() << "Elapsed time during clustering " << lap(last) << " seconds; \n";
        }
    }

    if (alignerCommand) {
        if (debug) MessageStream() << "\rRealigning...   \r";
        ContigRealignment realign;
        realign.command = alignerCommand;
        realign.reference = referencePath;
        realign.mapTmpPath = mapTmpPath;
        realign.debug = debug;
        // Four thresholds matched by position, a length and a support in turn; they have the same
        // type here, so the compiler would not notice two exchanged.
        realign.limits = {unsigned(param.MinMutLen), unsigned(param.MinReadSupport), unsigned(param.InitMinMutLen),
                          unsigned(param.InitMinReadSupport)};
        realign.writeOther = (s.kinds & kSvTypeFus) != 0;
        realign.minSize = param.MinSVSize;
        realign.maxSize = s.maxSize;
        realign.maxSpan = int32_t(s.maxSize);
        realignContigs(realign, points, groups, lists, joined, readers, writer);
    }

    // Closes and checks the file before it is read back: a failed close throws here, before a VCF
    // is sorted from an incomplete record file.
    unsorted.close();
    const std::string unsortedPath = outputPath + ".unsorted";
    VcfSorter::sortVcfFiles(algoName, &regions, {unsortedPath}, outputPath, tempDir, nullptr, pool);
    // UnsortedFile closes its file but does not delete it, so the removal is a step of its own.
    removeCreatedFile(unsortedPath);
    readers.clear();
    if (debug) {
        // recordCount advances in writeSymbolic alone, also for two-contig records kept out of the
        // file, so breakend and insertion lines are not part of this number.
        MessageStream() << "\rIdentified " << writer.recordCount() << " SVs" << std::string(13, ' ') << '\n';
        printMemory("");
    }
    return 0;
}
