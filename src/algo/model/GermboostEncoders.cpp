#include "algo/model/GermboostEncoders.h"

namespace {

std::vector<std::string> acCategories() { return {"1,1", "1", "2"}; }

// Alleles of indel calls: every base, every pair of two different bases,
// every three bases whose ends differ, in byte order, then "multi".
std::vector<std::string> indelAlleles() {
    return {"A",   "AAC", "AAG", "AAT", "AC",  "ACC", "ACG", "ACT", "AG",  "AGC", "AGG", "AGT", "AT",
            "ATC", "ATG", "ATT", "C",   "CA",  "CAA", "CAG", "CAT", "CCA", "CCG", "CCT", "CG",  "CGA",
            "CGG", "CGT", "CT",  "CTA", "CTG", "CTT", "G",   "GA",  "GAA", "GAC", "GAT", "GC",  "GCA",
            "GCC", "GCT", "GGA", "GGC", "GGT", "GT",  "GTA", "GTC", "GTT", "T",   "TA",  "TAA", "TAC",
            "TAG", "TC",  "TCA", "TCC", "TCG", "TG",  "TGA", "TGC", "TGG", "TTA", "TTC", "TTG", "multi"};
}

}  // namespace

GermboostEncoders::SnpEncoderSet::SnpEncoderSet()
    : ac(acCategories()),
      db({false, true}),
      ref({"A", "C", "G", "T"}),
      alt({"A", "A,C", "A,G", "A,T", "C", "C,A", "C,G", "C,T", "G", "G,A", "G,C", "G,T", "T", "T,A", "T,C", "T,G"}),
      refAlt({"A_C", "A_C,G", "A_C,T", "A_G", "A_G,C", "A_G,T", "A_T", "A_T,C", "A_T,G", "C_A", "C_A,G", "C_A,T",
              "C_G", "C_G,A", "C_G,T", "C_T", "C_T,A", "C_T,G", "G_A", "G_A,C", "G_A,T", "G_C", "G_C,A", "G_C,T",
              "G_T", "G_T,A", "G_T,C", "T_A", "T_A,C", "T_A,G", "T_C", "T_C,A", "T_C,G", "T_G", "T_G,A", "T_G,C"}),
      acMleaf({"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"}) {}

GermboostEncoders::IndelEncoderSet::IndelEncoderSet()
    : ac(acCategories()),
      db({false, true}),
      ref(indelAlleles()),
      alt(indelAlleles()),
      // Repeat units: none, the lengths 4 to 14 as decimal text, every unit
      // of one to three bases that repeats no shorter one, in byte order,
      // then "multi".
      ru({"",    "10",  "11",  "12",  "13",  "14",  "4",   "5",   "6",   "7",   "8",   "9",   "A",   "AAC",  "AAG",
          "AAT", "AC",  "ACA", "ACC", "ACG", "ACT", "AG",  "AGA", "AGC", "AGG", "AGT", "AT",  "ATA", "ATC",  "ATG",
          "ATT", "C",   "CA",  "CAA", "CAC", "CAG", "CAT", "CCA", "CCG", "CCT", "CG",  "CGA", "CGC", "CGG",  "CGT",
          "CT",  "CTA", "CTC", "CTG", "CTT", "G",   "GA",  "GAA", "GAC", "GAG", "GAT", "GC",  "GCA", "GCC",  "GCG",
          "GCT", "GGA", "GGC", "GGT", "GT",  "GTA", "GTC", "GTG", "GTT", "T",   "TA",  "TAA", "TAC", "TAG",  "TAT",
          "TC",  "TCA", "TCC", "TCG", "TCT", "TG",  "TGA", "TGC", "TGG", "TGT", "TTA", "TTC", "TTG", "multi"}) {}
