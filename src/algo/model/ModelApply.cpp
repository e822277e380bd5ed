/*
 * Parses the options of an algo that applies a model to a VCF, opens its output with the added
 * header lines, and writes records either one part per shard or, at the end, for contigs the
 * reference lacks. Within a shard the order is start, then write or writeUnchanged per record,
 * then stop, which hands over the contig index and the part. Shard parts and the final
 * off-reference pass share one helper that writes a line under an index entry.
 */
#include "algo/model/ModelApply.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/AlgoOptions.h"
#include "algo/CommandLineHeader.h"
#include "algo/DataReader.h"
#include "algo/VcfFields.h"
#include "base/ErrorMessage.h"
#include "base/StringUtils.h"
#include "readdata/FastaReference.h"
#include "readdata/iohandle/IOHandle.h"
#include "readdata/vcf/VCFHeader.h"

namespace {

const char kModelApplyUsage[] =
    "Usage for %s: \n olvex -r reference.fasta [olvex_options] \\\n"
    "        --algo %s [algo_options] --vcf/v input.vcf \\\n"
    "        --model/-m model.file output.vcf \n\n";

// Appends `line` (a whole record with its newline) to the writer's contig in
// progress, with the event's index entry.
void writeIndexedLine(VCFWriter& writer, const std::string& algoName, const std::string& line,
                      const VCFCache::Event& event) {
    // An END before POS still gives the record a place in the index.
    const uint32_t begin = uint32_t(event.start);
    // The end is clamped at 0 before the unsigned conversion, since a negative one would become a
    // huge position. With start 99 and end 0 the entry covers [99, 100).
    const uint32_t end = std::max<uint32_t>(begin + 1, uint32_t(std::max(event.end, 0)));
    // Constructed before the write and alive until the function returns, so the entry's scope
    // spans the whole line.
    VCFWriter::IndexEntryGuard guard(&writer, begin, end);
    IOHandle* out = writer.out.get();
    if (out->write(line.data(), line.size()) != static_cast<ssize_t>(line.size()) || out->error())
        throw std::runtime_error(errorMessage("%s: Failed to write to file %s, %s\n", algoName.c_str(),
                                              writer.path.c_str(), out->strerror()));
}

}  // namespace

// Returns false as soon as the parser does, before any check of the output, reference, VCF or
// model; otherwise a missing one throws. The option callbacks fill `paths` while parsing.
bool parseModelApplyOptions(Algo& algo, int argc, char** argv, ModelApplyPaths& paths, std::string& commandLine) {
    const std::string& name = algo.name;
    AlgoOptions options;
    options
        .custom("model", 1, "Model File",
                [&](const char* arg) {
                    paths.model = arg;
                    // Tests existence only; the file's content is not read here.
                    if (access(arg, F_OK) != 0) throw std::invalid_argument(name + ": Cannot access the model file");
                })
        .letter('m')
        .readsFile()
        .custom("vcf", 1, "Input VCF file for model prediction",
                [&](const char* arg) {
                    paths.vcf = arg;
                    // Records on contigs the reference lacks are written at
                    // the close (writeRecordsOffReference): no warning here.
                    if (!checkVcfContigs(algo.ctx->reference, arg, false, false))
                        throw std::invalid_argument(name + ": Contigs in vcf " + arg +
                                                    " are not compatible with reference");
                })
        .letter('v')
        .readsFile()
        .unknownOptionText(": unkown option")
        // The positional count is checked below: its message has no blank
        // after the colon, unlike the parser's.
        .outputs(0, -1)
        .usage(kModelApplyUsage);
    // Taken before parsing, so the text is set even when this returns false.
    commandLine = algo.segmentCommandLine(argc, argv);
    if (!options.parse(algo, argc, argv)) return false;

    const std::vector<std::string>& args = options.args();
    if (args.empty()) throw std::invalid_argument(name + ":missing output file");
    if (args.size() > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!algo.ctx->reference) throw std::invalid_argument(errorMessage("%s: Missing reference", name.c_str()));
    paths.output = args.front();
    if (paths.vcf.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
    if (paths.model.empty()) throw std::invalid_argument(name + ": no model file is provided");
    return true;
}

// The returned writer is already open with its header written, so callers can go straight to
// merging or cloning.
std::unique_ptr<VCFWriter> openModelApplyOutput(const Algo& algo, VCFCache& input, const std::string& path,
                                                const char* probability, const std::string& commandLine) {
    VCFHeader header;
    input.readHeader(header);
    header.addDefinition("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", nullptr);
    const std::string description = std::string("\"") + probability + "\"";
    header.addInfo("ML_PROB", "1", "Float", description.c_str());
    addCommandLineDefinition(header, algo.name, commandLine);

    GenomeIndex::Param param;
    param.kind = "vcf";
    param.uncompacted = algo.ctx->mode != TRAVERSAL_MODE;
    auto writer = std::make_unique<VCFWriter>(algo.name, param);
    writer->open(path.c_str());
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    algo.ctx->reference->getContigs(&contigs, &byName);
    // The index takes its contigs from the reference, not from the input's header, and has them
    // before anything is written.
    writer->index->setContigs(contigs);
    writer->writeHeader(header);
    return writer;
}

// A null `algoWriter` gives a part without a writer; start, the write methods and stop all
// dereference it and need a real one.
ModelApplyPart::ModelApplyPart(VCFWriter* algoWriter) : writer_(algoWriter ? algoWriter->clone() : nullptr) {}

ModelApplyPart::~ModelApplyPart() = default;

void ModelApplyPart::start(const Algo::Engine& engine, const std::string& output) {
    algoName_ = engine.algo->name;
    // The part must exist before the writer opens, because it supplies the path.
    part_ = ShardPart(engine, output, 0);
    writer_->open(part_.path().c_str());
    writer_->beginContig(engine.ctx->shard.contig);
}

// A record without QUAL yields NaN, so callers must test for it rather than compare.
double recordQual(const VCFCache& cache, const VCFCache::Event& event) {
    return readVcfQual(DataPlace(cache, event), event).value_or(std::nan(""));
}

// Formats the edited record, then puts the input's own QUAL text back so that number formatting
// cannot alter it. In "chr1 100 . A G 50.0 PASS" with tabs between, the fifth tab is at offset 14,
// so offsets 15 to 18 are replaced.
void ModelApplyPart::write(const VCFRecord& record, const VCFCache::Event& event,
                           const std::vector<std::string>& samples) {
    line_.clear();
    record.appendText(line_, samples);
    // QUAL is the sixth column: after the fifth tab.
    size_t begin = 0;
    for (int tab = 0; tab < 5 && begin != std::string::npos; ++tab) {
        begin = line_.find('\t', begin);
        if (begin != std::string::npos) ++begin;
    }
    const size_t end = begin == std::string::npos ? begin : line_.find('\t', begin);
    // Also reached when fewer than five tabs were found, since `end` then takes npos from `begin`.
    if (end == std::string::npos) throw std::logic_error(algoName_ + ": a record was formatted without its QUAL");
    line_.replace(begin, end - begin, event.column(VCFCache::Event::QUAL));
    writeLine(event);
}

void ModelApplyPart::writeUnchanged(const VCFCache::Event& event) {
    line_.clear();
    event.appendLine(line_);
    line_ += '\n';
    writeLine(event);
}

void ModelApplyPart::writeLine(const VCFCache::Event& event) { writeIndexedLine(*writer_, algoName_, line_, event); }

OffReferenceRecords writeRecordsOffReference(const Algo& algo, VCFCache& input, VCFWriter& writer) {
    OffReferenceRecords written;
    // A run over intervals writes only the records inside them.
    if (algo.ctx->intervals || !algo.ctx->reference) return written;
    std::vector<Contig> contigs;
    std::map<std::string, int> byName;
    algo.ctx->reference->getContigs(&contigs, &byName);
    // The traversal's last contig ends before these begin.
    writer.merge(static_cast<VCFWriter::Result*>(nullptr), nullptr);
    std::string contig, line;
    // Closes the contig in progress and passes ownership of its index to the writer's index.
    auto endContig = [&] {
        VCFWriter::Result done;
        writer.endContig(&done);
        writer.index->addContigIndex(done.ci.release());
    };
    input.forEachRecordOffReference(byName, [&](const VCFCache::Event& event) {
        recordQual(input, event);
        // `contig` starts empty, so the first record opens a contig without closing one. Records
        // of one contig must arrive together, or it would be begun twice.
        if (contig != event.chrom()) {
            if (!contig.empty()) endContig();
            contig = event.chrom();
            writer.beginContig(contig.c_str());
        }
        // Only the first record sets `first`, as a 1-based position: start 99 on chrZ gives
        // "chrZ:100".
        if (written.count++ == 0) written.first = contig + ":" + std::to_string(int64_t(event.start) + 1);
        line.clear();
        event.appendLine(line);
        line += '\n';
        writeIndexedLine(writer, algo.name, line, event);
    });
    // The loop closes a contig only when another follows, so the last one is closed here.
    if (!contig.empty()) endContig();
    return written;
}

std::string OffReferenceRecords::warning() const {
    // An empty text means there is nothing to report.
    if (count == 0) return "";
    return std::to_string(count) + (count == 1 ? " record lies" : " records lie") +
           " on contigs the reference lacks (the first at " + first + "); written as they came, without ML_PROB";
}

void ModelApplyPart::stop(VCFWriter::Result* indexes, ShardPart& part) {
    // The contig ends while the writer is still open, and the part is handed over only after the
    // close, so its receiver gets a finished file. Another shard needs a new start.
    writer_->endContig(indexes);
    writer_->close();
    part = std::move(part_);
}
