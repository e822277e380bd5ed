#pragma once
// One open panel-of-normals HDF5 file and its typed writers and readers.
// This folder is the module `olvex_hdf5` (kPanelModule), loaded by the first
// PanelOfNormals::save or load: the only code of the program that links HDF5.
//
// HDF5 as Debian builds it is not thread-safe, and two `CNV` algos may open
// and close at once on the pool: an object of this class holds the family's
// HDF5 lock from before the open to after the close, so every HDF5 call of
// the process runs under it (a thread never holds two of these at once).
//
// Writers take the group path and the dataset path, create the group when it
// is missing and write the dataset only when it does not exist yet; empty
// input writes nothing. Readers return false on failure; the matrix and text
// readers also print "Dataset at <path> is not found." when the dataset
// cannot be opened.
#include <H5Cpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/cnv/Matrix.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/Target.h"

class PanelOfNormalsFile {
public:
    // flags: H5F_ACC_TRUNC to save, H5F_ACC_RDONLY to load. Throws
    // std::invalid_argument "Failed to open Panel of Normals input file." on
    // a load, std::runtime_error "Failed to write to file P: REASON\n" on a
    // save.
    PanelOfNormalsFile(const std::string& path, unsigned flags);
    ~PanelOfNormalsFile();
    PanelOfNormalsFile(const PanelOfNormalsFile&) = delete;
    PanelOfNormalsFile& operator=(const PanelOfNormalsFile&) = delete;

    const std::string& path() const { return path_; }
    // Closes now; library failures are thrown as H5::Exception.
    void close();

    void writeDoubles(const char* group, const char* dataset, const double* values, int count);
    // rows x cols, from the matrix's row-major copy.
    void writeMatrix(const char* group, const char* dataset, const ColumnMajorMatrix* m);
    // cols x rows: the transpose, from the matrix's column-major copy.
    void writeTransposed(const char* group, const char* dataset, const Matrix* m);
    void writeStrings(const char* group, const char* dataset, const char* const* texts, int count);
    // Per target its contig, start + 1 and stop as texts; first the
    // fields-per-target constant 3.0 under "/num_target_cols".
    void writeTargetTable(const char* group, const char* dataset, const std::vector<const Target*>& list);
    void writeTargetNames(const char* group, const char* dataset, const std::vector<const Target*>& list);

    bool readDoubles(const char* dataset, std::unique_ptr<double[]>& values, int& count);
    bool readMatrix(const char* dataset, std::unique_ptr<RowMajorMatrix>& m);
    bool readStrings(const char* dataset, std::vector<std::string>& texts);

private:
    // Closes the file at most once, whatever the outcome.
    void closeOnce();
    void ensureGroup(const char* group);
    bool exists(const char* path) const;
    // Opens a dataset, or reports it missing on standard error.
    bool openReported(const char* dataset, H5::DataSet& set);

    std::unique_lock<std::mutex> lock_;
    std::string path_;
    std::unique_ptr<H5::H5File> file_ = std::make_unique<H5::H5File>();
    bool open_ = false;
};
