/*
 * Builds the input files of the read cache tests by running samtools on edited SAM text, and turns
 * reads into text that can be compared with samtools output. The simulated BAM is split into
 * header and records, the records are dealt to three SAM files, and each is sorted, indexed and
 * then merged. The result is built on first use and shared by later callers. The two key functions
 * must format columns identically, since tests compare their strings directly.
 */
#include "readdata/ReadCacheTestUtil.h"

#include <gtest/gtest.h>

#include <memory>

#include "readdata/bamimpl/BamTestUtil.h"
#include "readdata/read/Read.h"

namespace olvex::test {

namespace {

std::vector<std::string> nonEmptyLines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        if (nl > at) out.emplace_back(text, at, nl - at);
        at = nl + 1;
    }
    return out;
}

// The first `n` tab-separated fields of a line.
std::string firstFields(const std::string& line, int n) {
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
        at = line.find('\t', at);
        if (at == std::string::npos) return line;
        ++at;
    }
    // After n tabs `at` is one past the nth, so the cut leaves that tab out. A line with fewer
    // than n tabs, such as a record without tags, was returned whole above.
    return line.substr(0, at - 1);
}

// Start and length of field i of a line.
std::pair<size_t, size_t> fieldSpan(const std::string& line, int i) {
    size_t at = 0;
    // Field i must exist: a failed find would wrap npos + 1 to 0 and restart at the line's
    // beginning.
    for (int k = 0; k < i; ++k) at = line.find('\t', at) + 1;
    size_t end = line.find('\t', at);
    return {at, (end == std::string::npos ? line.size() : end) - at};
}

std::unique_ptr<SimInputs> build() {
    auto in = std::make_unique<SimInputs>();
    std::string sam = runOk({"samtools", "view", "-h", "--no-PG", dataPath("sim/sim.bam")});
    std::vector<std::string> header, sq, records;
    for (const std::string& l : nonEmptyLines(sam)) {
        if (l[0] != '@')
            records.push_back(l);
        else if (l.compare(0, 3, "@SQ") == 0)
            sq.push_back(l);
        else
            header.push_back(l);
    }
    std::vector<std::string> parts(3);
    int chr1Mates = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        std::string line = records[i] + "\n";
        auto [c, cn] = fieldSpan(line, 2);
        auto [m, mn] = fieldSpan(line, 6);
        // The counter comes last in the condition, so it advances only for chr1 records whose mate
        // is "=": the 40th, 80th and so on are changed.
        if (line.compare(c, cn, "chr1") == 0 && line.compare(m, mn, "=") == 0 && ++chr1Mates % 40 == 0)
            line.replace(m, mn, "chr2");
        parts[i % 3] += line;
        // Records 1, 292, 583 and so on go to both inputs, after the mate edit, so the copies stay
        // identical.
        if (i % 3 == 1 && (i / 3) % 97 == 0) parts[0] += line;
    }
    auto headerText = [&](const std::vector<std::string>& sqOrder) {
        // The first header line that is not @SQ stays on top, because SAM allows @HD only there.
        std::string h = header[0] + "\n";
        for (const std::string& s : sqOrder) h += s + "\n";
        for (size_t i = 1; i < header.size(); ++i) h += header[i] + "\n";
        return h;
    };
    for (int k = 0; k < 3; ++k) {
        std::vector<std::string> order = sq;
        if (k == 2) order = {sq[2], sq[0], sq[1]};
        std::string name = "in" + std::to_string(k);
        writeFile(in->dir.file(name + ".sam"), headerText(order) + parts[size_t(k)]);
        std::string bam = in->dir.file(name + ".bam");
        // The third input's records still follow the old contig order, so they must be sorted
        // under the new header before indexing.
        runOk({"samtools", "sort", "--no-PG", "-o", bam, in->dir.file(name + ".sam")});
        runOk({"samtools", "index", bam});
        in->paths.push_back(bam);
    }
    // samtools merge keeps the third input's records in its own contig
    // order; sorted again they can be indexed.
    std::string unsorted = in->dir.file("merged.unsorted.bam");
    in->merged = in->dir.file("merged.bam");
    runOk({"samtools", "merge", "--no-PG", "-f", "-o", unsorted, in->paths[0], in->paths[1], in->paths[2]});
    runOk({"samtools", "sort", "--no-PG", "-o", in->merged, unsorted});
    runOk({"samtools", "index", in->merged});
    return in;
}

}  // namespace

const SimInputs& threeSimInputs() {
    static const std::unique_ptr<SimInputs> inputs(build());
    return *inputs;
}

std::string readKey(const Read& r) {
    std::string k = r.name;
    const char* contig = r.tid >= 0 ? r.contigName() : nullptr;
    const char* mate = r.mtid >= 0 ? r.mateContigName() : nullptr;
    k += '\t' + std::to_string(r.flag) + '\t' + (contig ? contig : "*");
    // Positions are 0-based in the read and 1-based in SAM; an unset -1 becomes 0.
    k += '\t' + std::to_string(r.pos + 1) + '\t' + std::to_string(r.mapq) + '\t';
    k += r.nCigar ? r.cigarString() : "*";
    k += '\t';
    // The negative test comes first, so a read with both ids -1 gives "*", not "=".
    k += r.mtid < 0 ? "*" : (r.mtid == r.tid ? "=" : (mate ? mate : "?"));
    k += '\t' + std::to_string(r.mpos + 1) + '\t' + std::to_string(r.isize) + '\t';
    if (r.len == 0) {
        k += "*\t*";
        return k;
    }
    k.append(r.getSeq(), size_t(r.len));
    k += '\t';
    const uint8_t* q = r.getQual();
    // BAM marks absent qualities with 0xff in the first byte.
    if (q[0] == 0xff) {
        k += '*';
    } else {
        for (int i = 0; i < r.len; ++i) k += char(q[i] + 33);
    }
    return k;
}

std::vector<std::string> samtoolsKeys(const std::vector<std::string>& viewArgs) {
    std::vector<std::string> argv = {"samtools", "view"};
    argv.insert(argv.end(), viewArgs.begin(), viewArgs.end());
    std::vector<std::string> keys;
    for (const std::string& l : nonEmptyLines(runOk(argv))) keys.push_back(firstFields(l, 11));
    return keys;
}

}  // namespace olvex::test
