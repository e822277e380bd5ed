// One reader per VCF field an algo computes with: QUAL, GT, AD, DP, the
// structural-variant fields (SVTYPE, SVLEN, MATEID, CIPOS, CIEND, BNDHAP) and a
// breakend ALT of an input record are read by the shared readers of
// algo/VcfFields.h, and END by the VCF cache's record parser; each refuses
// what the field's meaning excludes naming the file and the record.
// Any other code under src/ that names one of these fields (a string
// literal "GT", "INFO DP", "END=", ";CIPOS=" ..., or "[]", a search for a
// breakend's brackets) or takes a record's QUAL column (Event::QUAL) is
// named here with its file and line, unless it is an argument of a call
// that writes or declares the field (kWriters) or of a shared reader that
// takes the name it shows (kReaderCalls). The exceptions are listed in
// kAllowed, one line each with its reason; an exception nothing uses any
// more is reported too.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/SourceTree.h"
#include "support/TestSupport.h"

namespace VcfFieldReading_test {

namespace fs = std::filesystem;

namespace {

using olvex::test::LineAllowance;
using olvex::test::Token;

// The shared readers themselves.
const char kReaders[] = "algo/VcfFields.cpp";

const char kWritten[] = "names a field the code writes, not one it reads";
const char kHeaderRow[] = "a header definition of the field, not a value";
const char kCopied[] = "copies the QUAL text through to the output unread";
const char kBreakendKind[] = "tells a breakend allele by its brackets to count or skip it; its mate is not read";
const char kKeyPositions[] =
    "the joint caller finds the positions of a record's FORMAT keys once for all its samples; the values are read "
    "by the shared readers";

const LineAllowance kAllowed[] = {
    {"algo/model/Germboost.cpp", "GT", "values.erase(\"GT\");", "the input's GT is dropped before the class's is set"},
    {"algo/model/GermboostEncoders.cpp", "GT", "\"GGT\", \"GT\",  \"GTA\", \"GTC\", \"GTT\"",
     "a k-mer of the encoder's table, not a field"},
    {"algo/model/GermboostEncoders.cpp", "GT", "\"GGT\", \"GT\",  \"GTA\", \"GTC\", \"GTG\"",
     "a k-mer of the encoder's table, not a field"},
    {"algo/model/ModelApply.cpp", "QUAL", "line_.replace(begin, end - begin, event.column(VCFCache::Event::QUAL));",
     kCopied},
    {"algo/annotator/AnnotationContext.cpp", "GT", "kFormatGT = \"GT\"", kWritten},
    {"algo/annotator/AnnotationContext.cpp", "AD", "kFormatAD = \"AD\"", kWritten},
    {"algo/annotator/AnnotationContext.cpp", "DP", "kFormatDP = \"DP\"", kWritten},
    {"algo/annotator/CoverageAnnotators.cpp", "DP", "{ANNOTATION_INFO, \"DP\"", kHeaderRow},
    {"algo/annotator/CoverageAnnotators.cpp", "DP", "kDP = \"DP\"", kWritten},
    {"algo/annotator/CoverageAnnotators.cpp", "AD", "kAD = \"AD\"", kWritten},
    {"algo/annotator/Phaser.cpp", "GT", "values.find(\"GT\")",
     "the phaser rewrites the GT its own caller wrote into the record"},
    {"algo/vcbase/VariantCallAlgo.cpp", "DP", "\"DP\",", "an annotation the callers write"},
    {"algo/vcbase/VariantCallAlgo.cpp", "GT", "header.addStandardFormat(id)", kHeaderRow},
    {"algo/vcbase/VariantCallAlgo.cpp", "AD", "header.addStandardFormat(id)", kHeaderRow},
    {"algo/vcbase/VariantCallAlgo.cpp", "DP", "header.addStandardFormat(id)", kHeaderRow},
    {"algo/onco/somassem/Somassem.cpp", "GT", "header.addStandardFormat(id)", kHeaderRow},
    {"algo/onco/somassem/Somassem.cpp", "AD", "for (const char* key : {\"AD\"", kHeaderRow},
    {"algo/onco/somassem/Somassem2.cpp", "GT", "header.addStandardFormat(id)", kHeaderRow},
    {"algo/onco/somassem/Somassem2Annotators.cpp", "DP", "{ANNOTATION_INFO, \"DP\"", kHeaderRow},
    {"algo/onco/somassem/Somassem2Annotators.cpp", "AD", "{ANNOTATION_FORMAT, \"AD\"", kHeaderRow},
    {"algo/onco/somassem/Somassem2Annotators.cpp", "AD", "if (!hasFormat(\"AD\")) return;",
     "whether the header asks for the AD the annotator writes"},
    {"algo/onco/pair/SomnovoAnnotators.cpp", "AD", "{ANNOTATION_FORMAT, \"AD\"", kHeaderRow},
    {"algo/onco/somscan/SomassemNovo.cpp", "GT", "header.addStandardFormat(id)", kHeaderRow},
    {"algo/onco/somscan/SomassemNovo.cpp", "AD", "for (const char* key : {\"AD\"", kHeaderRow},
    {"algo/vcall/JointcallEngine.cpp", "DP", "const bool depth = k == \"DP\";",
     "whether an input's INFO key is DP, whose value the shared reader reads before the merged record sums it"},
    {"algo/vcall/JointcallEngine.cpp", "SVTYPE", "if (k == \"SVTYPE\") continue;",
     "the inputs' SVTYPE is left out of the merged record's INFO, whose site fields give it from the merged alleles"},
    {"algo/vcall/JointcallEngine.cpp", "BNDHAP", "prefixOf(k, \"BNDHAP\")",
     "the inputs' BNDHAP is left out of the merged record's INFO, which gets the merged alleles' values; "
     "mergeBndHap read them through the shared reader"},
    {"algo/vcall/JointcallEngine.cpp", "END", "prefixOf(k, \"END\")",
     "a GVCF block's END is dropped from the merged record's INFO; the cache read it"},
    {"algo/vcall/JointcallEngine.cpp", "DP", "combine(ev, \"DP\"",
     "the merged record's INFO DP summed from the samples' FORMAT DP where an input gives none"},
    {"algo/vcall/JointcallMerge.cpp", "AD", "if (key == \"AD\") ad = i;", kKeyPositions},
    {"algo/vcall/JointcallMerge.cpp", "DP", "if (key == \"DP\") dp = i;", kKeyPositions},
    {"algo/vcall/JointcallMerge.cpp", "GT", "if (key == \"GT\") gt = i;", kKeyPositions},
    {"algo/sv/Bndweave.cpp", "CIPOS", "extra += \";CIPOS=\"", kWritten},
    {"algo/metrics/Callgauge.cpp", "breakend ALT", "allele.find_first_of(\"[]\")", kBreakendKind},
    {"algo/preprocess/RealignTarget.cpp", "breakend ALT", "allele.find_first_of(\"[]\")", kBreakendKind},
    {"algo/sv/Bndweave.cpp", "QUAL", "{VCFCache::Event::QUAL, VCFCache::Event::FILTER}", kCopied},
    {"algo/sv/ReadPairEvidence.cpp", "QUAL", "readMateNumber(match->column(VCFCache::Event::QUAL)",
     "the mate-info file the run writes keeps the mate's flag in QUAL, read whole by readMateNumber"},
    {"algo/mixture/Concordex.cpp", "DP", "strstr(record->column(VCFCache::Event::FORMAT), \"DP\")",
     "whether FORMAT names DP, for a column of the table; no value read"},
    {"algo/mixture/VqsrModel.cpp", "QUAL", "for (C::Column c : {C::ID, C::REF, C::ALT, C::QUAL}) {", kCopied},
    {"algo/mixture/VqsrModel.cpp", "END", "if (!find(\"END\")",
     "the recalibration record is matched by the END the cache read (whole, not before POS)"},
    {"algo/mixture/VqsrModel.cpp", "END", "if (pair.first == \"END\") continue;",
     "the recalibration record's END is not copied; the record keeps its own"},
    {"readdata/vcf/GVCFWriter.cpp", "END", "info.find(\"END=\")",
     "a GVCF writer reads back the END its own blocks carry, to join them at a seam"},
    {"readdata/vcf/GVCFWriter.cpp", "DP", "if (k[i] == \"DP\") {",
     "a GVCF writer joining its own blocks takes the least DP"},
    {"readdata/vcf/VCFCache.cpp", "END", "strstr(q, \"END=\")",
     "the cache's own record parser: below the algos, it reads END for every record and refuses one that is no "
     "whole number from POS up; with a reference, one past its contig"},
    {"readdata/vcf/VCFHeader.cpp", "AD", "{\"AD\", \".\", \"Integer\"", kHeaderRow},
    {"readdata/vcf/VCFHeader.cpp", "DP", "{\"DP\", \"1\", \"Integer\"", kHeaderRow},
    {"readdata/vcf/VCFHeader.cpp", "GT", "{\"GT\", \"1\", \"String\"", kHeaderRow},
    {"readdata/vcf/VCFRecord.cpp", "GT", "bool agt = *a == \"GT\"", "GT is written first among the FORMAT keys"},
    {"readdata/vcf/VCFRecord.cpp", "GT", "static const std::string kGT(\"GT\");", kWritten},
    {"readdata/vcf/VCFSplitWriter.cpp", "END", "info.find(\"END=\")",
     "a split writer reads back the END of records the run wrote, for their index"},
    {"readdata/vcf/VCFWriter.cpp", "END", "info.find(\"END=\")",
     "a writer reads back the END of records the run wrote, for their index"},
    {"readdata/vcf/VcfSorter.cpp", "END", "memmem(p, size_t(e.len), \"END=\", 4)",
     "the sorter's own line reader (below the algos): END read whole as a position and refused naming the line"},
    {"readdata/vcf/VcfSorter.cpp", "END", "memcmp(q, \"END=\", 4) == 0",
     "the sorter's own line reader (below the algos): END read whole as a position and refused naming the line"},
};

// The fields, and the calls whose arguments write or declare them.
const std::set<std::string> kFields = {"GT",    "AD",     "DP",    "END",   "SVTYPE",
                                       "SVLEN", "MATEID", "CIPOS", "CIEND", "BNDHAP"};
const std::set<std::string> kWriters = {
    "addInfo",         "addFormat",         "addStandardFormat",  "addInfoString",
    "addInfoLong",     "addInfoInt",        "addInfoDouble",      "addInfoFlag",
    "setFormat",       "setFormatString",   "setFormatInt",       "setFormatSize",
    "setFormatDouble", "setInfo",           "setInfoString",      "removeDefinition",
    "findDefinition",  "addInfoAnnotation", "addFormatAnnotation"};

// The shared readers that take the name their refusals show ("INFO DP").
const std::set<std::string> kReaderCalls = {"readVcfDepth", "readVcfInterval"};

// The field a string literal names: "GT", "INFO GT", "FORMAT GT", "GT=" or
// ";GT=" (quotes included in `literal`), or the brackets of a breakend ALT
// ("[]", as a search for them spells it); empty for any other text.
std::string fieldNamed(const std::string& literal) {
    if (literal.size() < 2 || literal.front() != '"') return std::string();
    std::string t = literal.substr(1, literal.size() - 2);
    if (t == "[]" || t == "][") return "breakend ALT";
    for (const char* prefix : {"INFO ", "FORMAT ", ";"})
        if (t.rfind(prefix, 0) == 0) t.erase(0, strlen(prefix));
    if (!t.empty() && t.back() == '=') t.pop_back();
    return kFields.count(t) ? t : std::string();
}

// The name of the call whose argument list holds tokens[k] directly or in
// a nested list; empty when none (an initialiser, a condition).
std::string enclosingCall(const std::vector<Token>& tokens, size_t k) {
    int depth = 0;
    for (size_t j = k; j-- > 0;) {
        const std::string& t = tokens[j].text;
        if (t == ")" || t == "]" || t == "}") {
            ++depth;
        } else if (t == "(" || t == "[" || t == "{") {
            if (depth == 0) return t == "(" && j > 0 && tokens[j - 1].kind == Token::kName ? tokens[j - 1].text : "";
            --depth;
        } else if (t == ";" && depth == 0) {
            return std::string();
        }
    }
    return std::string();
}

// The readings of one source: (line, "NAME: why"), one per field a line.
std::vector<std::pair<int, std::string>> readingsIn(const std::string& source, std::vector<std::string>& names) {
    std::vector<std::pair<int, std::string>> found;
    std::set<std::pair<int, std::string>> seen;
    const std::vector<Token> tokens = olvex::test::tokenize(source);
    for (size_t k = 0; k < tokens.size(); ++k) {
        const Token& t = tokens[k];
        std::string field, why;
        if (t.kind == Token::kString) {
            field = fieldNamed(t.text);
            if (field.empty()) continue;
            const std::string call = enclosingCall(tokens, k);
            if (kWriters.count(call) || kReaderCalls.count(call)) continue;
            why = "names the VCF field " + field + " outside the shared readers";
        } else if (t.kind == Token::kName && t.text == "QUAL" && k > 0 && tokens[k - 1].text == "::") {
            field = "QUAL";
            why = "takes a record's QUAL column outside the shared readers";
        } else {
            continue;
        }
        if (!seen.insert({t.line, field}).second) continue;
        found.emplace_back(t.line, field + ": " + why);
        names.push_back(field);
    }
    return found;
}

olvex::test::TreeReport checkFields(const fs::path& src) {
    return olvex::test::checkTree(src, kReaders, kAllowed, {}, readingsIn);
}

TEST(VcfFieldReading, TreeReadsVcfFieldsThroughTheSharedReadersOnly) {
    ASSERT_TRUE(olvex::test::sourceExists(kReaders));
    olvex::test::expectCleanTree(checkFields(olvex::test::sourceRoot()),
                                 "VCF fields read outside the shared readers (use algo/VcfFields.h: readVcfQual, "
                                 "readVcfSampleGenotype, readVcfSampleAlleleDepths, readVcfInfoDepth, "
                                 "readVcfInfoCiPos, readVcfBreakendAlt, readVcfInfoBreakendHaplotype ...)");
}

// One source a row, each a way to name a field (or none) that the check
// must catch or let through.
TEST(VcfFieldReading, CheckerCatchesEveryReading) {
    const olvex::test::UseCase cases[] = {
        {"lookups",
         "if (key == \"GT\") gt = i;\nauto v = getInfo(\"END\");\nq = strstr(info, \"CIPOS=\");\n"
         "at.count(\"FORMAT AD\", piece);\nconst std::string kDP = \"DP\";",
         {"1: GT", "2: END", "3: CIPOS", "4: AD", "5: DP"}},
        {"qualColumn",
         "const char* q = ev.column(VCFCache::Event::QUAL);\nx = e->column(Column::QUAL);",
         {"1: QUAL", "2: QUAL"}},
        {"oncePerLine",
         "if (k == \"DP\" || k == \"INFO DP\") {}\nif (a == \"SVLEN\" && b == \";MATEID=\") {}\n"
         "if (key == \"BNDHAP\") {}",
         {"1: DP", "2: SVLEN", "2: MATEID", "3: BNDHAP"}},
        {"breakendBrackets",
         "if (alt.find_first_of(\"[]\") != npos) {}\nconst char* b = \"][\";\nconst char* c = \"[\";",
         {"1: breakend ALT", "2: breakend ALT"}},
        {"theSharedReadersNameTheirField",
         "d = readVcfDepth(at, \"INFO DP\", t);\nci = readVcfInterval(at, \"INFO CIPOS\", t);\n"
         "x = readDepth(at, \"INFO DP\", t);",
         {"3: DP"}},
        {"writersAndOthers",
         "rec.setFormatString(s, \"GT\", \"0/1\");\nheader.addInfo(\"END\", \"1\", \"Integer\", d);\n"
         "// if (k == \"GT\")\nconst char* t = \"GTA\";\nint QUAL = 3;\nx = \"ADX\";",
         {}},
    };
    olvex::test::expectUseLines(readingsIn, cases);
}

// A small tree: file and line named, an exception lets its own line through
// and no other line of its file, the readers' own file is free, and stale
// exceptions are reported.
TEST(VcfFieldReading, ReportNamesFileAndLineAndStaleExceptions) {
    olvex::test::TempDir dir;
    const fs::path src = olvex::test::writeTree(
        dir, {{"algo/VcfFields.cpp", "auto v = vcfInfoValue(event, \"END\");\n"},
              {"readdata/vcf/VCFCache.cpp", "for (q = strstr(q, \"END=\"); q; ) {}\nif (k == \"DP\") {}\n"},
              {"algo/metrics/Callgauge.cpp", "// GT first\n\nconst bool gt = strncmp(format, \"GT\", 2) == 0;\n"}});
    const olvex::test::TreeReport report = checkFields(src);
    olvex::test::expectTreeReport(
        report,
        {"src/algo/metrics/Callgauge.cpp:3: GT: names the VCF field GT outside the shared readers",
         "src/readdata/vcf/VCFCache.cpp:2: DP: names the VCF field DP outside the shared readers"},
        std::size(kAllowed) - 1);
}

}  // namespace

}  // namespace VcfFieldReading_test
