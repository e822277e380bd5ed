#pragma once
// The syn modes' stricter filtering of a region's somatic calls: the
// post-filter (modes 2 to 4) that keeps, drops or tests each record in place
// of the plain PV/PV2 step, and the threshold FILTERs of mode 4 from the
// segment's SynThresholdTable.
#include <string>
#include <vector>

#include "algo/onco/somscan/SomCallStats.h"

struct SynThresholdTable;
struct VCFRecord;

enum class SynVerdict { Keep, Drop, Test };

// What the post-filter does with one record before any p-value.
SynVerdict synVerdict(const SomCallStats& s, bool withNormal, bool given, int synMode);

// The post-filter over a region's records and stats (same index): dropped
// records go with their stats; tested records get PV, PV2, PVLOWMQ and
// PVLOWMQ2 into their stats and, when they stay, their INFO ("%.2f"); every
// kept record's FILTER names are cleared.
void synPostFilter(std::vector<VCFRecord>& records, std::vector<SomCallStats>& stats, bool withNormal, bool given,
                   int synMode);

// The SynThresholdTable::Row of a record: the chromosome rows only on a
// contig named exactly "X", "x", "chrX" or "chrx"; the snv row when REF and
// the first ALT have one length (multi-base substitutions included).
int synThresholdRow(const std::string& contig, const VCFRecord& rec);

// The first threshold FILTER of mode 4 that fires for one record on row
// `T` (SynThresholdTable::kThresholds values), or nullptr.
const char* synThresholdFilter(const double* T, const SomCallStats& s, bool withNormal);

// synThresholdFilter for every record, into its stats' FILTER names.
void addSynThresholdFilters(const SynThresholdTable& table, const std::vector<VCFRecord>& records,
                            std::vector<SomCallStats>& stats, bool withNormal);
