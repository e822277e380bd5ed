#pragma once
// The SAM header of an output, built over the merged inputs. Each list left
// empty falls back to the input set's; the @PG lines are the header's own:
// addProgram merges the inputs' @PG lines into one consistent set of program
// records and appends the system's @PG line after every chain end.
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "readdata/Contig.h"
#include "readdata/bamimpl/bam1.h"

class BamInputSet;

class BamHeader {
public:
    // `inputSet` is not owned; null stands for a run without inputs.
    explicit BamHeader(BamInputSet* inputSet) : inputSet(inputSet) {}
    BamHeader(const BamHeader&) = delete;
    BamHeader& operator=(const BamHeader&) = delete;
    ~BamHeader() = default;

    // Fills pgLines from the inputs when it is empty, then appends the
    // system's own @PG line (ID `id`, or `id`_N when taken) after every chain
    // end; the CL field is `commandLine` with its control characters escaped
    // (base/TextCodec.h). Throws std::runtime_error for inconsistent input
    // @PG lines.
    void addProgram(const std::string& id, const std::string& commandLine, const std::string& programName);
    // A new header record owned by the caller.
    BamHeaderPtr makeHeaderRec();
    // The @PG merge of the input set into pgLines, pgIds and pgLeaves.
    void mergeProgramLines();
    // The header text makeHeaderRec writes.
    std::string makeText();

    BamInputSet* inputSet;
    std::string hdLine;                   // empty: "@HD\tVN:1.5\tSO:coordinate"
    std::vector<Contig> contigs;          // empty: the input set's
    std::vector<std::string> rgLines;     // empty: the input set's
    std::vector<std::string> pgLines;     // no fallback
    std::vector<std::string> coLines;     // empty: the input set's
    std::vector<std::string> otherLines;  // empty: the input set's
    std::set<std::string> pgIds;          // IDs used by pgLines
    std::set<std::string> pgLeaves;       // merged records no other names as PP
};

// Merges the @PG lines of all inputs (each with its input position) into
// `lines`: one line per distinct program (same tags apart from ID and PP,
// and the same parent program), IDs made unique, PP rewritten to the merged
// IDs. `ids` receives every ID written, `leaves` the IDs of records without
// children. Throws std::runtime_error for an input whose @PG lines lack an
// ID, repeat one, name an unknown PP or form a PP cycle.
void mergeProgramLines(const BamInputSet& set, const std::vector<std::pair<std::string, int>>& pgLinesByInput,
                       std::vector<std::string>* lines, std::set<std::string>* ids, std::set<std::string>* leaves);

// Follows PP links from `id` through `entries` (ID -> tags): true when
// `steps` runs out before the walk ends at an absent ID or an entry without
// PP. With steps = the number of entries, true means a cycle.
bool ppChainExceeds(const std::map<std::string, std::map<std::string, std::string>>& entries, const std::string& id,
                    int steps);
