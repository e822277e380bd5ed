// Command lines a user can get wrong: every number, region and index entry
// is read whole and checked, and a bad one ends the run with exit status 1
// (255 where option parsing throws), one clear message and nothing written
// to the output's folder.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "main/RunSupport.h"

namespace HostileOptions_test {

using namespace olvex::test;

namespace {

// Names of everything in a folder. The -A makes ls show names that begin with a dot, so a hidden
// temporary file is noticed as well. ls sorts its output, so two listings can be compared
// directly, and an empty folder gives an empty list.
std::vector<std::string> listFiles(const std::string& dir) {
    std::vector<std::string> names;
    CommandResult r = run({"ls", "-A", dir});
    std::string line;
    // A name is added when its newline arrives. ls ends every name with one, so nothing is left in
    // line at the end.
    for (char c : r.out) {
        if (c == '\n') {
            names.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return names;
}

// One command line that must be refused. Only the end of standard error is compared, so a run may
// print other lines first. Both args and err may hold {dir}, and err also {cap}, which are filled
// in once the row's folder exists.
struct Row {
    const char* what;
    std::vector<std::string> args;  // before "--algo Bamsink {dir}/out.bam"
    int status;
    std::string err;  // the end of standard error; {dir} is the run's folder
};

// Second line of the message when a list contains an empty region. Rows wrap it in std::string
// because a literal and a pointer cannot be joined with +.
const char* const kRegionsTaken =
    "Regions are CONTIG, CONTIG:START-END, CONTIG:START+LENGTH or NO_COOR, separated by ',' with none empty\n";

}  // namespace

// Every row gets its own folder with the same set of input files, then one run. The listing taken
// before the run must equal the one taken after it, so a partial output or a forgotten temporary
// file fails the row.
TEST(HostileOptions, EachBadValueEndsTheRunWithNothingWritten) {
    // Some rows turn on a detail. 100000 threads is past the cap on machines with fewer than 25000
    // processors. 4294967296 is 2^32, one more than 32 bits hold. A traverse_param of 300 sets the
    // shard alone, so the window of 1000 is wider than it. In "chr1:1-1,000" the comma separates
    // regions, which leaves "000" to be read as a contig name.
    const std::vector<Row> rows = {
        {"thread count past the cap",
         {"-t", "100000", "-i", simBam()},
         1,
         "Invalid thread count 100000\n--thread_count takes a number of threads, a whole number from 1 to {cap}\n"},
        {"thread count with trailing text",
         {"-t", "8x", "-i", simBam()},
         1,
         "Invalid thread count 8x\n--thread_count takes a number of threads, a whole number from 1 to {cap}\n"},
        {"thread count with an exponent",
         {"-t", "1e2", "-i", simBam()},
         1,
         "Invalid thread count 1e2\n--thread_count takes a number of threads, a whole number from 1 to {cap}\n"},
        {"thread count in hexadecimal",
         {"-t", "0x2", "-i", simBam()},
         1,
         "Invalid thread count 0x2\n--thread_count takes a number of threads, a whole number from 1 to {cap}\n"},
        {"thread count after a blank",
         {"-t", " 2", "-i", simBam()},
         1,
         "Invalid thread count  2\n--thread_count takes a number of threads, a whole number from 1 to {cap}\n"},
        {"traverse_param no number", {"--traverse_param", "abc", "-i", simBam()}, 1, "Invalid traverse_param abc\n"},
        {"traverse_param zero shard", {"--traverse_param", "0", "-i", simBam()}, 1, "Invalid traverse_param 0\n"},
        {"traverse_param zero window",
         {"--traverse_param", "1000/0", "-i", simBam()},
         1,
         "Invalid traverse_param 1000/0\n"},
        {"traverse_param exponent", {"--traverse_param", "1e6", "-i", simBam()}, 1, "Invalid traverse_param 1e6\n"},
        {"traverse_param past 32 bits",
         {"--traverse_param", "4294967296", "-i", simBam()},
         1,
         "Invalid traverse_param 4294967296\n"},
        {"traverse_param window wider than the shard",
         {"--traverse_param", "100/200", "-i", simBam()},
         1,
         "Invalid traverse_param 100/200\n"},
        {"window left at 1000 wider than a shard of 300",
         {"--traverse_param", "300", "-i", simBam()},
         1,
         "Invalid traverse_param 300/1000\n"},
        {"interval end with an exponent",
         {"--interval", "chr1:1-1e6", "-i", simBam()},
         1,
         "Error: Failed to parse interval string chr1:1-1e6\n"},
        {"interval length with a sign",
         {"--interval", "chr1:1+-5", "-i", simBam()},
         1,
         "Error: Failed to parse interval string chr1:1+-5\n"},
        {"interval_padding no number",
         {"--interval", "chr1:100-200", "--interval_padding", "abc", "-i", simBam()},
         1,
         "Invalid interval_padding abc\n--interval_padding takes a length in bases, a whole number from 0 up\n"},
        {"interval_padding trailing text",
         {"--interval", "chr1:100-200", "--interval_padding", "10bp", "-i", simBam()},
         1,
         "Invalid interval_padding 10bp\n--interval_padding takes a length in bases, a whole number from 0 up\n"},
        // A negative padding would shrink every interval.
        {"interval_padding negative",
         {"--interval", "chr1:100-200", "--interval_padding", "-5", "-i", simBam()},
         1,
         "Invalid interval_padding -5\n--interval_padding takes a length in bases, a whole number from 0 up\n"},
        // An empty region in a list is no region: the list is refused whole,
        // never taken as a shorter one.
        {"interval list with a trailing empty region",
         {"--interval", "chr1:100-2000,", "-i", simBam()},
         1,
         "Error: Failed to parse interval string chr1:100-2000,\n" + std::string(kRegionsTaken)},
        {"interval list with an empty region inside",
         {"--interval", "chr1:100-200,,chr2", "-i", simBam()},
         1,
         "Error: Failed to parse interval string chr1:100-200,,chr2\n" + std::string(kRegionsTaken)},
        {"shard list with a leading empty region",
         {"--shard", ",chr1", "-i", simBam()},
         1,
         "Error: Failed to parse interval string ,chr1\n" + std::string(kRegionsTaken)},
        // A region no contig of the run holds would be a shard of nothing.
        {"shard contig after a blank",
         {"--shard", " chr1:1-5000", "-i", simBam()},
         1,
         "Error: --shard names the contig \" chr1\", which is not among the run's contigs\n"},
        {"shard end with a digit-group comma",
         {"--shard", "chr1:1-1,000", "-i", simBam()},
         1,
         "Error: --shard names the contig \"000\", which is not among the run's contigs\n"},
        {"shard end past 2^32",
         {"--shard", "chr1:1-5000000000", "-i", simBam()},
         1,
         "Error: Failed to parse interval string chr1:1-5000000000\n"},
        {"min_map_qual no number",
         {"--read_filter", "MapQualFilter,min_map_qual=abc", "-i", simBam()},
         1,
         "Error: MapQualFilter: Invalid min_map_qual value abc\n"
         "MapQualFilter: min_map_qual takes a mapping quality, a whole number from 0 to 255\n"
         "Error: Invalid read filter string \"MapQualFilter,min_map_qual=abc\"\n"},
        {"min_map_qual negative",
         {"--read_filter", "MapQualFilter,min_map_qual=-5", "-i", simBam()},
         1,
         "Error: MapQualFilter: min_map_qual val -5 is out of range [0, 255]\n"
         "Error: Invalid read filter string \"MapQualFilter,min_map_qual=-5\"\n"},
        {"min_map_qual in hexadecimal",
         {"--read_filter", "MapQualFilter,min_map_qual=0x14", "-i", simBam()},
         1,
         "Error: MapQualFilter: Invalid min_map_qual value 0x14\n"
         "MapQualFilter: min_map_qual takes a mapping quality, a whole number from 0 to 255\n"
         "Error: Invalid read filter string \"MapQualFilter,min_map_qual=0x14\"\n"},
        {"min_align_len no number",
         {"--read_filter", "OverclippingFilter,min_align_len=abc", "-i", simBam()},
         1,
         "Error: OverclippingFilter: Invalid min_align_len value abc\n"
         "OverclippingFilter: min_align_len takes a length in bases, a whole number from 0 up\n"
         "Error: Invalid read filter string \"OverclippingFilter,min_align_len=abc\"\n"},
        {"scheduler_memory_capacity negative",
         {"--scheduler_memory_capacity", "-5g", "-i", simBam()},
         1,
         "Invalid scheduler_memory_capacity -5g\n"},
        {"min_map_qual empty",
         {"--read_filter", "MapQualFilter,min_map_qual=", "-i", simBam()},
         1,
         "Error: MapQualFilter: Invalid min_map_qual value \n"
         "MapQualFilter: min_map_qual takes a mapping quality, a whole number from 0 to 255\n"
         "Error: Invalid read filter string \"MapQualFilter,min_map_qual=\"\n"},
        {"progress not whole",
         {"--progress", "1.5", "-i", simBam()},
         1,
         "Invalid progress 1.5\n--progress takes a progress level, a whole number from 0 to 2\n"},
        {"scheduler_capacity negative",
         {"--scheduler_capacity", "-1", "-i", simBam()},
         1,
         "Invalid scheduler_capacity -1\n--scheduler_capacity takes a count of at least 1, a whole number from 1 up\n"},
        {"scheduler_capacity after a blank",
         {"--scheduler_capacity", " 5", "-i", simBam()},
         1,
         "Invalid scheduler_capacity  5\n--scheduler_capacity takes a count of at least 1, a whole number from 1 up\n"},
        {"progress in hexadecimal",
         {"--progress", "0x1", "-i", simBam()},
         1,
         "Invalid progress 0x1\n--progress takes a progress level, a whole number from 0 to 2\n"},
        {"traverse_group_chr_num trailing text",
         {"--traverse_group_chr_num", "4x", "-i", simBam()},
         1,
         "Invalid traverse_group_chr_num 4x\n--traverse_group_chr_num takes a count of at least 1, a whole number from "
         "1 up\n"},
        {"fai entry with a negative offset",
         {"-r", "{dir}/neg.fa", "-i", simBam()},
         1,
         "Error: FASTA: Malformed index entry at line 1\nError: Invalid input file {dir}/neg.fa.fai\n"},
        {"fai entry past the end of the FASTA",
         {"-r", "{dir}/short.fa", "-i", simBam()},
         1,
         "Error: FASTA: Index entry at line 1 lies past the end of {dir}/short.fa\n"
         "Error: Invalid input file {dir}/short.fa.fai\n"},
        {"binary file as the interval list",
         {"--interval", "{dir}/garbage.bed", "-i", simBam()},
         1,
         "Error: BED: Invalid line \"\\x1e\\x8b\\x08\\x04 \\x01\\xff\" at line 1\n"
         "Error: Failed to load BED file {dir}/garbage.bed\n"},
        // Numbers in interval files are decimal and whole: the line is named.
        {"BED start in hexadecimal",
         {"--interval", "{dir}/x.bed", "-i", simBam()},
         1,
         "Error: BED: Invalid locus value 0x64\n"
         "Error: BED: Invalid line \"chr1\t0x64\t200\" at line 2\n"
         "Error: Failed to load BED file {dir}/x.bed\n"},
        {"BED negative end",
         {"--interval", "{dir}/neg.bed", "-i", simBam()},
         1,
         "Error: BED: locus val -5 is out of range [0, UINT_MAX]\n"
         "Error: BED: Invalid line \"chr1 10 -5\" at line 1\n"
         "Error: Failed to load BED file {dir}/neg.bed\n"},
        {"Picard list start of 0",
         {"--interval", "{dir}/x.interval_list", "-i", simBam()},
         1,
         "Invalid start 0 at line 3\nError: Failed to load Picard style interval list {dir}/x.interval_list\n"},
        // Its header gives the contig's length, and a reader counting per
        // base would take the end's word for a far longer contig.
        {"Picard list end past its contig",
         {"--interval", "{dir}/past.interval_list", "-i", simBam()},
         1,
         "End 999999999 past the length 220000 of contig chr1 at line 3\n"
         "Error: Failed to load Picard style interval list {dir}/past.interval_list\n"},
        // Read through the gzip stream, whose end is missing.
        {"gzip file cut short as the interval list",
         {"--interval", "{dir}/cut.bed", "-i", simBam()},
         1,
         "Error: Failed to read header at line 1: gzip data cut short\n"
         "Error: Failed to load intervals from file {dir}/cut.bed\n"},
    };
    for (const Row& row : rows) {
        // A new folder for each row, so that files left by one run cannot appear in the listing
        // taken before the next.
        TempDir dir;
        // Fills in the values known only at run time. It serves both the arguments and the
        // expected message, so the two name the same paths.
        auto expand = [&dir](std::string text) {
            // Both tokens are five characters long, hence the 5 in each replacement. The search
            // starts over each time because a message may name the folder more than once.
            for (size_t p; (p = text.find("{dir}")) != std::string::npos;) text.replace(p, 5, dir.path());
            // The thread cap: 4 per online processor.
            const std::string cap = std::to_string(4 * sysconf(_SC_NPROCESSORS_ONLN));
            for (size_t p; (p = text.find("{cap}")) != std::string::npos;) text.replace(p, 5, cap);
            return text;
        };
        // Inputs of the rows that need a file of their own.
        writeFile(dir.file("neg.fa"), ">chr1\nACGT\n");
        // The columns are name, length, offset, bases per line and bytes per line. The first base
        // really sits at offset 6, after the six bytes of ">chr1" and its newline, so the sign
        // alone makes this entry bad.
        writeFile(dir.file("neg.fa.fai"), "chr1\t4\t-6\t4\t5\n");
        writeFile(dir.file("short.fa"), ">chr1\nACGT\n");
        // Well formed, but untrue of the file: 40 bases at 4 per line of 5 bytes would take 50
        // bytes from offset 6, while the whole FASTA is 11 bytes long.
        writeFile(dir.file("short.fa.fai"), "chr1\t40\t6\t4\t5\n");
        // The first byte is 0x1e where a gzip stream has 0x1f, so the file is read as text. The
        // expected message shows the unprintable bytes as escapes, so they do not reach the
        // terminal raw.
        writeFile(dir.file("garbage.bed"), std::string("\x1e\x8b\x08\x04 \x01\xff\n", 8));
        // Differs from garbage.bed in its first byte alone, but 0x1f 0x8b opens a gzip stream. A
        // gzip header takes at least 10 bytes and the file has 8, so the data ends before the
        // first line can be read.
        writeFile(dir.file("cut.bed"), std::string("\x1f\x8b\x08\x04 \x01\xff\n", 8));
        writeFile(dir.file("x.bed"), "chr1\t100\t200\nchr1\t0x64\t200\n");
        // The fields are separated by blanks here, not tabs. The expected message complains of the
        // value -5, which shows that the line was split and its end column reached.
        writeFile(dir.file("neg.bed"), "chr1 10 -5\n");
        writeFile(dir.file("x.interval_list"), "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:1000\nchr1\t0\t10\t+\tt\n");
        // The start lies within the 220000 bases the header gives for chr1, so the end is the only
        // thing wrong with the record.
        writeFile(dir.file("past.interval_list"),
                  "@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:220000\nchr1\t6069\t999999999\t+\tt\n");
        // Taken after the input files are written and before the run, so those files belong to the
        // expected listing.
        const std::vector<std::string> before = listFiles(dir.path());

        std::vector<std::string> args;
        for (const std::string& a : row.args) args.push_back(expand(a));
        // The output goes into the folder that is listed, so an out.bam that was merely created,
        // even an empty one, would show.
        args.insert(args.end(), {"--algo", "Bamsink", dir.file("out.bam")});
        CommandResult r = runOlvex(args);
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.err;
        // The expected text gets the same replacements as the arguments. A failure prints the
        // row's title and the whole of standard error, as the rows share this one line.
        EXPECT_TRUE(endsWith(r.err, expand(row.err))) << row.what << "\n" << r.err;
        EXPECT_EQ(listFiles(dir.path()), before) << row.what << ": the run left files behind";
    }
}

// Free text that lands in an output: a track name is a field of every row
// of the report's tab-separated tables. A name with blanks, a leading dash
// or in another case is taken and every row keeps its header's columns; a
// name holding a control character is refused before anything is written,
// naming the option.
TEST(HostileOptions, TrackNamesKeepEveryRowsColumnsOrAreRefused) {
    for (const char* tool : {"bgzip", "tabix"}) ASSERT_TRUE(requireProgram(tool));
    TempDir dir;
    std::string vcf =
        "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=220000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    // The first 300 characters are enough for the header line and the first line of bases, which
    // is all the positions below need.
    const std::string ref = readFile(simRef()).substr(0, 300);
    for (int pos : {11, 30, 50}) {  // on the first line of 60 bases
        // The sequence begins just after the header's newline and VCF positions count from 1, so
        // position 11 is ten characters further on. This holds only within the first line, since
        // later positions would have to allow for newlines.
        const size_t at = ref.find('\n') + 1 + size_t(pos - 1);
        // REF is read from the reference, so it agrees with it. ALT is C where REF is A, and A
        // otherwise, so the two never coincide.
        const char base = ref[at], alt = base == 'A' ? 'C' : 'A';
        vcf += "chr1\t" + std::to_string(pos) + "\t.\t" + base + "\t" + alt + "\t50\tPASS\t.\n";
    }
    // The same calls serve as --comp and --eval below. The test is about the layout of the report,
    // not about differences between two call sets.
    const std::string calls = writeIndexedVcf(dir, "calls", vcf);
    // The blanks at both ends must survive, and "-dash" must be taken as the value of --name, not
    // as an option of its own.
    for (const std::string name : {" two words ", "-dash", "UPPER"}) {
        const std::string out = dir.file("report.txt");
        CommandResult r =
            runOlvex({"-r", simRef(), "--algo", "Concordex", "--name", name, "--comp", calls, "--eval", calls, out});
        // This ends the test on failure, as the report is read next and would be missing or left
        // from the name before.
        ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
        // Each table: a "#:GATKTable:NAME:..." line, then its header row
        // and its rows, up to an empty line.
        size_t columns = 0, rows = 0;
        // Set between a table's title line and the row after it, so that the next line is taken as
        // the column headings.
        bool header = false;
        std::string line;
        for (char c : readFile(out)) {
            if (c != '\n') {
                line += c;
                continue;
            }
            // Fields are separated by tabs, so there is one more field than there are tabs.
            const size_t fields = size_t(std::count(line.begin(), line.end(), '\t')) + 1;
            if (line.rfind("#:GATKTable:", 0) == 0) {
                // The tag "#:GATKTable:" is 12 characters long, so the search for a further colon
                // starts behind it. A line ending in ":;" describes the columns' formats and is
                // not followed by the headings, so it leaves the flag off. The title line after it
                // turns the flag on.
                header = line.find(':', 12) != std::string::npos && line.rfind(":;") != line.size() - 2;
            } else if (line.empty()) {
                // A table ends at an empty line. With columns back at 0, lines outside a table are
                // not checked.
                columns = 0;
            } else if (header) {
                // The heading row sets the number of fields that each row after it must have.
                columns = fields;
                header = false;
            } else if (columns) {
                // A tab inside the name would add a field to the row, and this count would no
                // longer match.
                EXPECT_EQ(fields, columns) << "--name \"" << name << "\": " << line;
                // The name must appear in each row exactly as given, with its blanks uncut and its
                // case unchanged.
                EXPECT_NE(line.find(name), std::string::npos) << line;
                ++rows;
            }
            line.clear();
        }
        // Without any data row the checks above would never run and the name would pass untested.
        EXPECT_GT(rows, 0u) << name;
    }
    // A tab would add a column, a newline would split a row in two, and the third name holds the
    // escape character that starts terminal colour codes.
    for (const std::string name : {"a\tb", "a\nb", "a\x1b[31mb"}) {
        // A folder of its own, separate from the one with the calls, so that after the refusal it
        // must be completely empty.
        TempDir run;
        CommandResult r = runOlvex({"-r", simRef(), "--algo", "Concordex", "--name", name, "--comp", calls, "--eval",
                                    calls, run.file("report.txt")});
        EXPECT_EQ(r.status, 1) << r.err;
        // Only the start of the message is checked, up to the words that name the algo, the option
        // and the kind of problem.
        EXPECT_NE(r.err.find("Concordex: --name holds the control character"), std::string::npos) << r.err;
        EXPECT_TRUE(listFiles(run.path()).empty());
    }
}

// Covers both sides of the limit: a run with exactly the cap must succeed, and one thread more
// must be refused. The figures come from this machine's processor count, so the test holds on any
// size of machine.
TEST(HostileOptions, ThreadCapIsStatedInTheHelpAndTheCapItselfRuns) {
    const long cores = sysconf(_SC_NPROCESSORS_ONLN);
    CommandResult help = runOlvex({"--help", "thread_count"});
    EXPECT_EQ(help.status, 0);
    // The help states the result for this machine, not just the rule: with 8 processors online it
    // reads "1 to 32, 4 per online processor".
    EXPECT_NE(help.err.find("1 to " + std::to_string(4 * cores) + ", 4 per online processor"), std::string::npos)
        << help.err;

    TempDir dir;
    const std::string cap = std::to_string(4 * cores);
    // A complete run with input and output, so the cap is shown to work in practice and not merely
    // to pass the check.
    CommandResult atCap =
        runOlvex({"-t", cap, "-r", simRef(), "-i", simBam(), "--algo", "Bamsink", dir.file("out.bam")});
    EXPECT_EQ(atCap.status, 0) << atCap.err;
    // No input or output is given, yet the message about threads is the whole of standard error.
    // The count is therefore refused before anything else is reported.
    CommandResult past = runOlvex({"-t", std::to_string(4 * cores + 1), "--algo", "FrameProbe"});
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "Invalid thread count " + std::to_string(4 * cores + 1) +
                            "\n--thread_count takes a number of threads, a whole number from 1 to " + cap + "\n");
}

TEST(HostileOptions, ServerThatNeverAnswersEndsTheRunWithATimeOut) {
    // Accepts connections (the kernel completes them) and never says a word.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0 by the initialiser, which lets the system pick a free one. Tests
    // running side by side then do not compete for a fixed port.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // accept() is never called. Up to the backlog, the kernel completes connections by itself, so
    // the client gets through and then waits for a reply that does not come.
    ASSERT_EQ(listen(fd, 16), 0);
    socklen_t len = sizeof addr;
    // Needed to learn which port the system chose. It is stored in network byte order, hence the
    // ntohs when the URL is built.
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/in.bam";

    TempDir dir;
    // Both limits are passed through the environment of this run alone. Connecting succeeds here,
    // so the time that runs out is the wait for an answer.
    CommandResult r = runOlvex({"-i", url, "--algo", "Bamsink", dir.file("out.bam")},
                               {"ZELKORIN_HTTP_CONNECT_TIMEOUT=1", "ZELKORIN_HTTP_IO_TIMEOUT=1"});
    // The socket must stay open until the run has ended. Closed earlier, it would make connections
    // fail at once, and the run would end with another error than a time out.
    close(fd);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: Failed to open URL " + url + ": timed out\n"), std::string::npos) << r.err;
    // Two messages are expected: one from opening the URL, anywhere in the output, and this one at
    // the very end, followed by an empty line.
    EXPECT_TRUE(endsWith(r.err, "Error: Failed to open " + url + ": Connection timed out\n\n")) << r.err;
    // The input is found unreadable before any output is created, so the folder stays empty.
    EXPECT_TRUE(listFiles(dir.path()).empty());
}

}  // namespace HostileOptions_test
