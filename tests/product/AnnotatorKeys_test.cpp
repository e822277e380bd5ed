// The shipped executable's annotator registries serve every key of the site
// annotators, the strand-bias and the rank-sum annotators with the header
// row it declares, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "algo/annotator/Annotator.h"

namespace AnnotatorKeys_test {

namespace {

// Each table row is looked up on its own: its kind picks the registry, its id picks a builder, and
// the builder's row list is walked to the row of that kind and id. The check runs from the table
// to the registries, so the order of the rows has no effect, and a newly registered key is covered
// once it has a row here.
TEST(AnnotatorKeys, SiteAnnotatorRowsAreRegistered) {
    // The quote marks inside the descriptions are part of the value the registry must hold. Uneven
    // wording, such as "from" for BaseQRankSum beside "From" for MQRankSum, has to stay, since a
    // change of case fails the comparison. Long texts are split into adjacent literals, which the
    // language joins with nothing between them: the space that ends "in the same order as " keeps
    // "as listed" two words.
    const AnnotationRow expected[] = {
        {ANNOTATION_INFO, "AN", "1", "Integer", "\"Total number of alleles in called genotypes\""},
        {ANNOTATION_INFO, "AC", "A", "Integer",
         "\"Allele count in genotypes, for each ALT allele, in the same order as listed\""},
        {ANNOTATION_INFO, "AF", "A", "Float", "\"Allele frequency, for each ALT allele, in the same order as listed\""},
        {ANNOTATION_INFO, "MLEAC", "A", "Integer",
         "\"Maximum likelihood expectation (MLE) for the allele counts, for each ALT allele, in the same order as "
         "listed\""},
        {ANNOTATION_INFO, "MLEAF", "A", "Float",
         "\"Maximum likelihood expectation (MLE) for the allele frequency, for each ALT allele, in the same order as "
         "listed\""},
        {ANNOTATION_INFO, "DP", "1", "Integer", "\"Combined depth across samples\""},
        {ANNOTATION_INFO, "UDP", "1", "Integer", "\"Unfiltered depth across samples\""},
        {ANNOTATION_INFO, "MQ", "1", "Float", "\"RMS mapping quality\""},
        {ANNOTATION_INFO, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
        {ANNOTATION_INFO, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
        {ANNOTATION_INFO, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
        {ANNOTATION_INFO, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
        {ANNOTATION_INFO, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
        {ANNOTATION_FORMAT, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
        {ANNOTATION_INFO, "CCC", "1", "Integer", "\"Number of called chromosomes\""},
        {ANNOTATION_INFO, "NCC", "1", "Integer", "\"Number of no-called samples\""},
        {ANNOTATION_INFO, "GQ_MEAN", "1", "Float", "\"Mean of all GQ values\""},
        {ANNOTATION_INFO, "GQ_STDDEV", "1", "Float", "\"Standard deviation of all GQ values\""},
        {ANNOTATION_INFO, "InbreedingCoeff", "1", "Float",
         "\"Inbreeding coefficient as estimated from the genotype likelihoods per-sample when compared against the "
         "Hardy-Weinberg expectation\""},
        {ANNOTATION_INFO, "AS_InbreedingCoeff", "A", "Float",
         "\"Allele-specific inbreeding coefficient as estimated from the genotype likelihoods per-sample when "
         "compared against the Hardy-Weinberg expectation\""},
        {ANNOTATION_INFO, "ExcessHet", "1", "Float",
         "\"Phred-scaled p-value for exact test of excess heterozygosity\""},
        {ANNOTATION_INFO, "MQ0", "1", "Integer", "\"Number of MAPQ == 0 reads\""},
        {ANNOTATION_INFO, "RPA", ".", "Integer",
         "\"Number of times tandem repeat unit is repeated, for each allele (including reference)\""},
        {ANNOTATION_INFO, "RU", "1", "String", "\"Tandem repeat unit (bases)\""},
        {ANNOTATION_INFO, "STR", "0", "Flag", "\"Variant is a short tandem repeat\""},
        {ANNOTATION_FORMAT, "MBQ", "A", "Integer", "\"median base quality\""},
        {ANNOTATION_FORMAT, "MPOS", "A", "Integer", "\"median distance from end of read\""},
        {ANNOTATION_FORMAT, "MFRL", "R", "Integer", "\"median fragment length\""},
        {ANNOTATION_FORMAT, "MMQ", "A", "Integer", "\"median mapping quality\""},
        {ANNOTATION_INFO, "BaseQRankSum", "1", "Float",
         "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
        {ANNOTATION_INFO, "ClippingRankSum", "1", "Float",
         "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
        {ANNOTATION_INFO, "MQRankSum", "1", "Float",
         "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
        {ANNOTATION_INFO, "ReadPosRankSum", "1", "Float",
         "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
        {ANNOTATION_INFO, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
        {ANNOTATION_INFO, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
        {ANNOTATION_INFO, "AS_BaseQRankSum", "A", "Float",
         "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
        {ANNOTATION_INFO, "AS_MQRankSum", "A", "Float",
         "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
        {ANNOTATION_INFO, "AS_ReadPosRankSum", "A", "Float",
         "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
        {ANNOTATION_INFO, "AS_RAW_BaseQRankSum", "1", "String",
         "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
        {ANNOTATION_INFO, "AS_RAW_MQRankSum", "1", "String",
         "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
        {ANNOTATION_INFO, "AS_RAW_ReadPosRankSum", "1", "String",
         "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
        {ANNOTATION_INFO, "FS", "1", "Float",
         "\"Phred-scaled p-value using Fisher's exact test to detect strand bias\""},
        {ANNOTATION_INFO, "SOR", "1", "Float",
         "\"Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
        {ANNOTATION_INFO, "AS_FS", "A", "Float",
         "\"Allele-specific phred-scaled p-value using Fisher's exact test to detect strand bias\""},
        {ANNOTATION_INFO, "AS_SOR", "A", "Float",
         "\"Allele-specific Symmetric Odds Ratio of 2x2 contingency table to detect strand bias\""},
        {ANNOTATION_INFO, "AS_SB_TABLE", "1", "String",
         "\"Allele-specific forward/reverse read counts for strand bias tests\""},
        {ANNOTATION_FORMAT, "SB", "4", "Integer",
         "\"Per-sample component statistics which comprise the Fisher's Exact Test to detect strand bias\""},
        {ANNOTATION_FORMAT, "SAC", ".", "Integer",
         "\"Number of reads on the forward and reverse strand supporting each allele (including reference)\""},
    };
    // The ASSERT checks in the loop leave the whole test when they fail, so rows after such a key
    // are not reached in that run; a mismatch in a field lets the loop go on.
    for (const AnnotationRow& want : expected) {
        // The field checks below print values but not the key they belong to, so the trace adds
        // the id to a failure.
        SCOPED_TRACE(want.id);
        // A row of a kind other than ANNOTATION_INFO goes to the FORMAT registry: DP is sought
        // among the INFO keys, MIN_DP among the FORMAT keys.
        const AnnotatorRegistry& registry =
            want.kind == ANNOTATION_INFO ? infoAnnotatorRegistry() : formatAnnotatorRegistry();
        // No algo is passed, so the choice is made without a caller to match. This matters for
        // RPA, RU and STR, which more than one builder declares: the row checked is that of the
        // builder selected without an algo.
        const AnnotatorBuilder* builder = selectAnnotatorBuilder(registry, want.id, nullptr);
        // Has to end the test on null, since the next step reads through the pointer.
        ASSERT_NE(builder, nullptr);
        // The builder's rows end with one whose id is null, and that is tested first because a
        // std::string must not be built from a null pointer. One builder can declare several keys,
        // so the first row need not be the wanted one. Wrapping the id in std::string compares
        // characters, not addresses.
        const AnnotationRow* row = builder->rows;
        while (row->id && !(row->kind == want.kind && std::string(row->id) == want.id)) ++row;
        // A null id here means the walk reached the end: the builder was found under the key but
        // declares no row of that kind and id.
        ASSERT_NE(row->id, nullptr);
        // These are EXPECT checks, so a row that differs in number, type and description reports
        // all three in one run.
        EXPECT_STREQ(row->number, want.number);
        EXPECT_STREQ(row->type, want.type);
        EXPECT_STREQ(row->description, want.description);
    }
}

}  // namespace

}  // namespace AnnotatorKeys_test
