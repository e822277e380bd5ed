/*
 * Saves a panel of normals to an HDF5 file and loads it back, checking sizes and values before a
 * panel is built. PanelOfNormalsFile wraps one open file and holds a common lock while it lives;
 * its writers skip absent input and datasets already there, and its readers return false for a
 * missing or misshapen dataset. On top of it, saveFile writes the datasets in one pass and removes
 * the file on failure, while loadFile reads the texts first, then the numbers, and compares their
 * sizes. Two module entries at the end offer both operations to the program.
 */
#include "algo/cnv/hdf5/PanelOfNormalsFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/DataReader.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "base/ErrorMessage.h"
#include "base/LoadableModule.h"
#include "base/Printer.h"
#include "base/RunFiles.h"
#include "base/StringUtils.h"
#include "readdata/iohandle/OpenToRead.h"

OLVEX_MODULE_ERROR_FORMATS()

namespace {

// One mutex for every PanelOfNormalsFile, made on first use. The object takes it before it opens
// the file and gives it up when destroyed, so a thread that already holds one must not construct a
// second: it would wait for itself.
std::mutex& hdf5Mutex() {
    static std::mutex m;
    return m;
}

// The innermost description on HDF5's error stack ("file signature not
// found"), the library's own reason for a failed call; `fallback` when the
// stack is empty.
std::string hdf5Reason(const std::string& fallback) {
    std::string innermost;
    // The upward walk starts at the deepest entry, which is n = 0. Returning 0 lets the walk go
    // on, and the string travels through the void pointer because a lambda that captures cannot
    // become a C callback.
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* e, void* text) -> herr_t {
            if (n == 0 && e->desc) *static_cast<std::string*>(text) = e->desc;
            return 0;
        },
        &innermost);
    return innermost.empty() ? fallback : innermost;
}

H5::StrType textType() {
    H5::StrType type(H5::PredType::C_S1);
    type.setSize(H5T_VARIABLE);
    return type;
}

}  // namespace

PanelOfNormalsFile::PanelOfNormalsFile(const std::string& path, unsigned flags) : lock_(hdf5Mutex()), path_(path) {
    H5::Exception::dontPrint();
    std::string detail;
    // Cleared so that a non-zero value after a failure comes from this attempt and not from an
    // earlier call.
    errno = 0;
    try {
        // Only the constructor creates or truncates; openFile opens what is
        // there, once the door has checked it (HDF5 reads by its own path;
        // a missing file is left to it, which gives the system's reason).
        if (flags & H5F_ACC_TRUNC) {
            *file_ = H5::H5File(path_, flags);
        } else {
            struct stat st;
            if (stat(path_.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
                checkToRead(path_, ReadRole(readkind::kPanelOfNormals));
            file_->openFile(path_, flags);
        }
        open_ = true;
    } catch (const H5::Exception& e) {
        detail = hdf5Reason(e.getDetailMsg());
    }
    if (open_) return;
    // Creating fails for the system's reason (a full disk writing the
    // superblock, a folder not writable); HDF5 leaves it in errno.
    if (flags & H5F_ACC_TRUNC) {
        // Without a system error the message falls back to an input/output error, since
        // strerror(0) would report success.
        const int err = errno ? errno : EIO;
        throw std::runtime_error(errorMessage("Failed to write to file %s: %s\n", path_.c_str(), strerror(err)));
    }
    // Opening fails for the system's reason (no such file), or for HDF5's
    // own (a file that is not HDF5).
    throw std::invalid_argument("Failed to open Panel of Normals input file. " + path_ + ": " +
                                (errno ? strerror(errno) : detail));
}

PanelOfNormalsFile::~PanelOfNormalsFile() {
    if (!open_) return;
    // A destructor must not throw, so a failed close goes unheard here; a caller that needs to
    // know whether the last bytes were written calls close first.
    try {
        closeOnce();
    } catch (const H5::Exception&) {
    }
}

void PanelOfNormalsFile::close() {
    if (!open_) return;
    // Cleared before the attempt, so that the destructor does not try again if closeOnce throws.
    open_ = false;
    closeOnce();
}

void PanelOfNormalsFile::closeOnce() {
    // A close that fails (a full disk flushing the last bytes) has already
    // freed part of the file's state in the library, and a second one, which
    // the H5File destructor would make, crashes: the object is then left
    // undestroyed, and the failure ends the run anyway.
    H5::H5File* file = file_.release();
    file->close();
    delete file;
}

bool PanelOfNormalsFile::exists(const char* path) const {
    // H5Lexists needs every parent to exist, which the writers ensure.
    return H5Lexists(file_->getId(), path, H5P_DEFAULT) > 0;
}

void PanelOfNormalsFile::ensureGroup(const char* group) {
    // Makes one level, so a nested group would need its parent first; the groups used here are
    // single-level, such as /targets.
    if (!exists(group)) file_->createGroup(group);
}

void PanelOfNormalsFile::writeDoubles(const char* group, const char* dataset, const double* values, int count) {
    if (values == nullptr || count <= 0) return;
    ensureGroup(group);
    if (exists(dataset)) return;
    const hsize_t dims[1] = {static_cast<hsize_t>(count)};
    H5::DataSpace space(1, dims);
    H5::DataSet set = file_->createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space);
    set.write(values, H5::PredType::NATIVE_DOUBLE);
}

namespace {

void writeGrid(H5::H5File& file, const char* dataset, int d0, int d1, const double* values) {
    // HDF5 lays arrays out by row, so values must hold d0 rows of d1 numbers, one after the other.
    const hsize_t dims[2] = {static_cast<hsize_t>(d0), static_cast<hsize_t>(d1)};
    H5::DataSpace space(2, dims);
    H5::DataSet set = file.createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space);
    set.write(values, H5::PredType::NATIVE_DOUBLE);
}

}  // namespace

void PanelOfNormalsFile::writeMatrix(const char* group, const char* dataset, const ColumnMajorMatrix* m) {
    if (m == nullptr) return;
    ensureGroup(group);
    if (exists(dataset)) return;
    // The shape is stored as it is. The row-major array is a temporary that lives until writeGrid
    // returns, by which time the values have been handed to the library.
    writeGrid(*file_, dataset, m->rows(), m->cols(), m->toRowMajorArray().get());
}

void PanelOfNormalsFile::writeTransposed(const char* group, const char* dataset, const Matrix* m) {
    if (m == nullptr) return;
    ensureGroup(group);
    if (exists(dataset)) return;
    // No number has to move for the transpose: the column-major array of a matrix is the row-major
    // array of its transpose. In a 3 x 2 matrix, cell (2, 1) is at 2 + 1 * 3 = 5, and cell (1, 2)
    // of the 2 x 3 result is at 1 * 3 + 2 = 5.
    writeGrid(*file_, dataset, m->cols(), m->rows(), m->toColumnMajorArray().get());
}

void PanelOfNormalsFile::writeStrings(const char* group, const char* dataset, const char* const* texts, int count) {
    if (texts == nullptr || count <= 0) return;
    ensureGroup(group);
    if (exists(dataset)) return;
    const hsize_t dims[1] = {static_cast<hsize_t>(count)};
    H5::DataSpace space(1, dims);
    const H5::StrType type = textType();
    H5::DataSet set = file_->createDataSet(dataset, type, space);
    // The library follows the pointers during this call, so none of the texts may go before it
    // returns.
    set.write(texts, type);
}

void PanelOfNormalsFile::writeTargetTable(const char* group, const char* dataset,
                                          const std::vector<const Target*>& list) {
    if (list.empty()) return;
    const double fields = 3.0;
    // Repeated for each table, but writeDoubles skips a dataset that exists, so the width of 3 is
    // stored once however many tables there are.
    writeDoubles("/num_target_cols", "/num_target_cols/values", &fields, 1);
    std::vector<std::string> texts;
    texts.reserve(list.size() * 3);
    for (const Target* t : list) {
        texts.push_back(t->contig);
        // Stored 1-based and inclusive: a target held as 99 and 200 becomes "100" and "200", which
        // targetsFrom turns back on loading.
        texts.push_back(std::to_string(t->start + 1u));
        texts.push_back(std::to_string(t->stop));
    }
    std::vector<const char*> pointers;
    pointers.reserve(texts.size());
    // Taken after texts is complete, because a short string may keep its characters inside the
    // object, and they would move if the vector grew.
    for (const std::string& s : texts) pointers.push_back(s.c_str());
    writeStrings(group, dataset, pointers.data(), static_cast<int>(pointers.size()));
}

void PanelOfNormalsFile::writeTargetNames(const char* group, const char* dataset,
                                          const std::vector<const Target*>& list) {
    if (list.empty()) return;
    std::vector<const char*> names;
    names.reserve(list.size());
    for (const Target* t : list) names.push_back(t->name.c_str());
    writeStrings(group, dataset, names.data(), static_cast<int>(names.size()));
}

// A library error or a wrong shape gives false with values and count untouched and prints nothing,
// which lets a caller treat a dataset as optional.
bool PanelOfNormalsFile::readDoubles(const char* dataset, std::unique_ptr<double[]>& values, int& count) {
    try {
        H5::DataSet set = file_->openDataSet(dataset);
        H5::DataSpace space = set.getSpace();
        if (space.getSimpleExtentNdims() != 1) return false;
        hsize_t dims[1];
        space.getSimpleExtentDims(dims);
        if (dims[0] > static_cast<hsize_t>(std::numeric_limits<int>::max())) return false;
        auto data = std::make_unique_for_overwrite<double[]>(dims[0]);
        set.read(data.get(), H5::PredType::NATIVE_DOUBLE);
        values = std::move(data);
        count = static_cast<int>(dims[0]);
        return true;
    } catch (const H5::Exception&) {
        return false;
    }
}

// Guards the opening alone: an error while the data are read passes through readMatrix and
// readStrings to the handler in loadFile.
bool PanelOfNormalsFile::openReported(const char* dataset, H5::DataSet& set) {
    try {
        set = file_->openDataSet(dataset);
        return true;
    } catch (const H5::Exception&) {
        printMessage("Dataset at %s is not found.\n", dataset);
        return false;
    }
}

bool PanelOfNormalsFile::readMatrix(const char* dataset, std::unique_ptr<RowMajorMatrix>& m) {
    H5::DataSet set;
    if (!openReported(dataset, set)) return false;
    H5::DataSpace space = set.getSpace();
    if (space.getSimpleExtentNdims() != 2) return false;
    hsize_t dims[2];
    space.getSimpleExtentDims(dims);
    const auto most = static_cast<hsize_t>(std::numeric_limits<int>::max());
    if (dims[0] > most || dims[1] > most) return false;
    auto out = std::make_unique<RowMajorMatrix>(static_cast<int>(dims[0]), static_cast<int>(dims[1]));
    set.read(out->data(), H5::PredType::NATIVE_DOUBLE);
    // Handed over after the read succeeds, so a failure leaves the caller's former matrix in
    // place.
    m = std::move(out);
    return true;
}

bool PanelOfNormalsFile::readStrings(const char* dataset, std::vector<std::string>& texts) {
    H5::DataSet set;
    if (!openReported(dataset, set)) return false;
    H5::DataSpace space = set.getSpace();
    if (space.getSimpleExtentNdims() != 1) return false;
    hsize_t dims[1];
    space.getSimpleExtentDims(dims);
    const H5::StrType type = textType();
    // Reading numbers as text would make the library fail in the conversion; this turns the case
    // into an ordinary false.
    if (set.getDataType().getClass() != H5T_STRING) return false;
    // The library allocates the strings and puts their addresses here; entries left null are read
    // as empty texts.
    std::vector<char*> buffers(dims[0], nullptr);
    set.read(buffers.data(), type);
    texts.clear();
    texts.reserve(buffers.size());
    for (char* b : buffers) texts.emplace_back(b != nullptr ? b : "");
    // Gives the library's strings back once they are copied; it needs the type and space they were
    // read with to find them.
    H5::DataSet::vlenReclaim(buffers.data(), type, space);
    return true;
}

namespace {

std::vector<const Target*> targetsOf(const TargetWeightMatrix* m) {
    return m != nullptr ? m->targets() : std::vector<const Target*>();
}

const char* const* namesOf(const TargetWeightMatrix* m, int& count) {
    count = m != nullptr ? static_cast<int>(m->columnNames().size()) : 0;
    return count > 0 ? m->columnNames().data() : nullptr;
}

}  // namespace

void PanelOfNormals::saveFile(const char* path) const {
    // Created through the run's file list first, so that a run that fails
    // later takes the panel back; HDF5 then truncates it.
    if (!createNotedFile(path))
        throw std::runtime_error(errorMessage("%s: Failed to open file %s: %s\n", "CNV", path, strerror(errno)));
    try {
        // Reset after the file was created, so that the handler below sees errors from the writing
        // alone.
        errno = 0;
        PanelOfNormalsFile file(path, H5F_ACC_TRUNC);
        const double fileVersion = 6.0;
        file.writeDoubles("/version", "/version/values", &fileVersion, 1);
        file.writeTargetTable("/targets", "/targets/block0_values", targetsOf(fntControlMatrix));
        file.writeTargetTable("/raw_targets", "/raw_targets/block0_values", rawTargets);
        file.writeTargetTable("/log_normals_targets", "/log_normals_targets/block0_values", targetsOf(logNormals));
        file.writeDoubles("/target_factors", "/target_factors/values", targetFactors.data(),
                          static_cast<int>(targetFactors.size()));
        file.writeDoubles("/target_variances", "/target_variances/block0_values", targetVariances.get(), numTargets);
        // Matrices go out with targets along the second axis. Those with targets as rows are
        // transposed, while the two inverses, S x T and K x T, already have that shape and are
        // written as they are.
        file.writeTransposed("/fnt_control_matrix", "/fnt_control_matrix/block0_values", fntControlMatrix);
        file.writeTransposed("/log_normals", "/log_normals/block0_values", logNormals);
        file.writeMatrix("/log_normals_pinv", "/log_normals_pinv/block0_values", logNormalsPinv.get());
        file.writeTransposed("/reduced_pon", "/reduced_pon/block0_values", reducedPon.get());
        file.writeMatrix("/reduced_pon_pinv", "/reduced_pon_pinv/block0_values", reducedPonPinv.get());
        file.writeTargetNames("/target_factors", "/target_factors/index", targetsOf(fntControlMatrix));
        file.writeTargetNames("/raw_targets", "/raw_targets/index", rawTargets);
        file.writeTargetNames("/reduced_pon", "/reduced_pon/axis1", targetsOf(logNormals));
        int count = 0;
        const char* const* names = namesOf(fntControlMatrix, count);
        file.writeStrings("/fnt_control_matrix", "/fnt_control_matrix/axis0", names, count);
        names = namesOf(logNormals, count);
        file.writeStrings("/log_normals", "/log_normals/block0_items", names, count);
        file.writeDoubles("/log_normals_singular_values", "/log_normals_singular_values/block0_values",
                          logNormalsSingularValues.get(), numSingularValues);
        // Closed by hand because the last bytes may be flushed here, and the destructor would
        // swallow the failure.
        file.close();
    } catch (const H5::Exception& e) {
        // Kept before the removal, which may set errno itself.
        const int saved = errno;
        removeCreatedFile(path);
        if (saved != 0)
            throw std::runtime_error(
                errorMessage("%s: Failed to write to file %s: %s\n", "CNV", path, strerror(saved)));
        throw std::runtime_error(e.getDetailMsg());
    } catch (...) {
        // Takes the failures that are not HDF5 exceptions, such as the constructor's own, so that
        // the partial file goes in this case too.
        removeCreatedFile(path);
        throw;
    }
}

namespace {

[[noreturn]] void loadFailure(const char* message) { throw std::runtime_error(message); }

// A dataset whose size does not fit the others: reading on would run past
// an array or pair a value with the wrong target.
[[noreturn]] void doesNotFit(const char* dataset, const char* other) {
    throw std::runtime_error(std::string("Dataset ") + dataset + " of Panel of Normals input file does not fit " +
                             other + ".\n");
}

// A value of a dataset that its meaning does not allow (a position that is
// no whole number, a count that is not finite): the load ends naming the
// file, the dataset and the entry (from 0).
[[noreturn]] void badValue(const char* path, const char* dataset, size_t entry, const std::string& text,
                           const std::string& reason) {
    throw std::runtime_error("Dataset " + std::string(dataset) + " of Panel of Normals input file " + path +
                             ": entry " + std::to_string(entry) + " \"" + text + "\" " + reason + ".\n");
}

// Every value finite and not below `least`.
void checkValues(const char* path, const char* dataset, const double* values, size_t n, double least = -DBL_MAX) {
    // NaN fails isfinite and so ends the load too; the default lower bound admits any finite
    // number.
    for (size_t i = 0; i < n; ++i)
        if (!(std::isfinite(values[i]) && values[i] >= least)) {
            char text[32];
            snprintf(text, sizeof text, "%g", values[i]);
            badValue(path, dataset, i, text, finiteRangeReason(least, DBL_MAX));
        }
}

void checkMatrix(const char* path, const char* dataset, const RowMajorMatrix& m) {
    // Widened before multiplying: 200000 targets by 20000 samples is 4000000000, past the range of
    // a 32-bit int.
    checkValues(path, dataset, m.data(), size_t(m.rows()) * size_t(m.cols()));
}

// A start or stop of a target table: a whole decimal number in [least, 2^32 - 1].
uint32_t targetPosition(const char* path, const char* dataset, size_t entry, const std::string& text, long long least) {
    long long v = 0;
    // The order matters: text[0] is looked at once text is known not to be empty, and v once it
    // has been read. The sign test turns away "-0" as well.
    if (text.empty() || text[0] == '-' || !readWholeNumber(text.data(), text.size(), v) || v < least || v > UINT32_MAX)
        badValue(path, dataset, entry, text, wholeRangeReason(least, UINT32_MAX));
    return uint32_t(v);
}

// The targets of a table of contig/start+1/stop triplets (a trailing
// incomplete triplet ignored) named by `names`.
std::vector<const Target*> targetsFrom(const char* path, const std::vector<std::string>& table,
                                       const std::vector<std::string>& names, const char* tableName,
                                       const char* namesName, TargetRecords& records) {
    // Integer division drops the leftover: 7 texts give 2 targets. Names beyond the count are
    // allowed, fewer are not.
    const size_t n = table.size() / 3;
    if (names.size() < n) doesNotFit(namesName, tableName);
    std::vector<const Target*> targets;
    targets.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        Target t;
        t.contig = table[3 * i];
        const long long start = targetPosition(path, tableName, 3 * i + 1, table[3 * i + 1], 1);
        const long long stop = targetPosition(path, tableName, 3 * i + 2, table[3 * i + 2], 0);
        // The stop may be one below the 1-based start, which is an empty target: "100" and "99"
        // give 99 and 99, while "98" is refused. In long long the subtraction cannot wrap.
        if (stop < start - 1) doesNotFit(tableName, "a target");
        t.start = static_cast<uint32_t>(start - 1);
        t.stop = static_cast<uint32_t>(stop);
        t.name = names[i];
        // The record goes to records, and the list keeps its address; records must therefore
        // outlive both the list and a matrix that uses it.
        targets.push_back(records.addTarget(std::move(t)));
    }
    return targets;
}

// The samples-by-targets dataset as a targets-by-samples coverage matrix
// with its names.
std::unique_ptr<TargetWeightMatrix> coverageFrom(const RowMajorMatrix& stored, std::vector<const Target*> targets,
                                                 const std::vector<std::string>& samples, TargetRecords& records) {
    // The column-major array of the stored S x T values serves as the row-major array of the T x S
    // matrix, undoing writeTransposed.
    RowMajorMatrix transposed(stored.cols(), stored.rows(), stored.toColumnMajorArray());
    auto m = std::make_unique<TargetWeightMatrix>(transposed);
    std::vector<const char*> names;
    names.reserve(samples.size());
    // The matrix holds bare pointers, and samples ends with the load, so the names are kept in
    // records.
    for (const std::string& s : samples) names.push_back(records.addName(s.c_str(), s.size()));
    m->setColumnNames(std::move(names));
    m->setTargets(std::move(targets));
    return m;
}

}  // namespace

std::unique_ptr<PanelOfNormals> PanelOfNormals::loadFile(const char* path) {
    try {
        errno = 0;
        PanelOfNormalsFile file(path, H5F_ACC_RDONLY);
        std::unique_ptr<double[]> version;
        int versionCount = 0;
        if (!file.readDoubles("/version/values", version, versionCount) || versionCount < 1)
            loadFailure("Failed to load version from Panel of Normals input file.\n");

        struct TextSet {
            const char* dataset;
            const char* message;
            std::vector<std::string> texts;
        };
        TextSet texts[] = {
            {"/target_factors/index", "Failed to load target names from Panel of Normals input file.\n", {}},
            {"/raw_targets/index", "Failed to load raw target names from Panel of Normals input file.\n", {}},
            {"/reduced_pon/axis1", "Failed to load panel target names from Panel of Normals input file.\n", {}},
            {"/targets/block0_values", "Failed to load target list from Panel of Normals input file.\n", {}},
            {"/raw_targets/block0_values", "Failed to load raw target list from Panel of Normals input file.\n", {}},
            {"/log_normals_targets/block0_values",
             "Failed to load panel target list from Panel of Normals input file.\n",
             {}},
            {"/fnt_control_matrix/axis0", "Failed to load sample names from Panel of Normals input file.\n", {}},
            {"/log_normals/block0_items", "Failed to load panel sample names from Panel of Normals input file.\n", {}},
        };
        for (TextSet& t : texts)
            if (!file.readStrings(t.dataset, t.texts)) loadFailure(t.message);
        // The names bind by position to the entries above, so both lists must change together;
        // being references, they do not copy the texts.
        auto& [factorNames, rawNames, panelNames, controlTable, rawTable, panelTable, controlSamples, panelSamples] =
            texts;

        std::unique_ptr<double[]> factors, variances;
        // T is the number of variances and serves as the panel's target count, against which the
        // log normals, both inverses and the reduced panel are compared.
        int factorCount = 0, T = 0;
        if (!file.readDoubles("/target_factors/values", factors, factorCount))
            loadFailure(
                "Failed to load target factors (raw target count medians values) from Panel of Normals input "
                "file.\n");
        if (!file.readDoubles("/target_variances/block0_values", variances, T))
            loadFailure("Failed to load target variances from Panel of Normals input file.\n");

        checkValues(path, "/version/values", version.get(), size_t(versionCount));
        // Medians of counts and variances are not negative.
        checkValues(path, "/target_factors/values", factors.get(), size_t(factorCount), 0);
        checkValues(path, "/target_variances/block0_values", variances.get(), size_t(T), 0);

        // Owns the targets and names for both matrices and the raw list; a load that throws frees
        // them on the way out.
        TargetRecords records;
        auto controlTargets = targetsFrom(path, controlTable.texts, factorNames.texts, controlTable.dataset,
                                          factorNames.dataset, records);
        const int F = static_cast<int>(controlTargets.size());
        if (factorCount != F) doesNotFit("/target_factors/values", controlTable.dataset);
        std::unique_ptr<RowMajorMatrix> stored;
        if (!file.readMatrix("/fnt_control_matrix/block0_values", stored))
            loadFailure("Failed to load target normalized count from Panel of Normals input file.\n");
        checkMatrix(path, "/fnt_control_matrix/block0_values", *stored);
        const int S = stored->rows();
        if (stored->cols() != F) doesNotFit("/fnt_control_matrix/block0_values", controlTable.dataset);
        if (controlSamples.texts.size() != static_cast<size_t>(S))
            doesNotFit(controlSamples.dataset, "/fnt_control_matrix/block0_values");
        auto control = coverageFrom(*stored, std::move(controlTargets), controlSamples.texts, records);

        auto panelTargets =
            targetsFrom(path, panelTable.texts, panelNames.texts, panelTable.dataset, panelNames.dataset, records);
        if (static_cast<int>(panelTargets.size()) != T)
            doesNotFit("/target_variances/block0_values", panelTable.dataset);
        // stored can be refilled because control has its own copy of the values.
        if (!file.readMatrix("/log_normals/block0_values", stored))
            loadFailure("Failed to load target normalized count from Panel of Normals input file.\n");
        if (stored->rows() != S || stored->cols() != T)
            doesNotFit("/log_normals/block0_values", "the targets and samples");
        checkMatrix(path, "/log_normals/block0_values", *stored);
        if (panelSamples.texts.size() != static_cast<size_t>(S))
            doesNotFit(panelSamples.dataset, "/log_normals/block0_values");
        auto logNorm = coverageFrom(*stored, std::move(panelTargets), panelSamples.texts, records);

        auto raw = targetsFrom(path, rawTable.texts, rawNames.texts, rawTable.dataset, rawNames.dataset, records);

        std::unique_ptr<RowMajorMatrix> pinv, reduced, reducedPinv;
        if (!file.readMatrix("/log_normals_pinv/block0_values", pinv))
            loadFailure("Failed to load target count inverse matrix from Panel of Normals input file.\n");
        if (!file.readMatrix("/reduced_pon/block0_values", reduced))
            loadFailure("Failed to load reduced target count matrix from Panel of Normals input file.\n");
        if (!file.readMatrix("/reduced_pon_pinv/block0_values", reducedPinv))
            loadFailure("Failed to load inverse of reduced target count matrix from Panel of Normals input file.\n");
        checkMatrix(path, "/log_normals_pinv/block0_values", *pinv);
        checkMatrix(path, "/reduced_pon/block0_values", *reduced);
        checkMatrix(path, "/reduced_pon_pinv/block0_values", *reducedPinv);
        // The reduced panel is stored as K x T, so its rows give K, and its inverse must have the
        // same shape.
        const int K = reduced->rows();
        if (pinv->rows() != S || pinv->cols() != T) doesNotFit("/log_normals_pinv/block0_values", "the panel");
        if (reduced->cols() != T) doesNotFit("/reduced_pon/block0_values", "the panel");
        if (reducedPinv->rows() != K || reducedPinv->cols() != T)
            doesNotFit("/reduced_pon_pinv/block0_values", "/reduced_pon/block0_values");

        std::unique_ptr<double[]> singular;
        int numSingular = 0;
        if (!file.readDoubles("/log_normals_singular_values/block0_values", singular, numSingular)) {
            singular.reset();
            // The singular values are optional: without them the panel is given a count of -1,
            // which sets this case apart from a stored empty list.
            numSingular = -1;
        } else {
            checkValues(path, "/log_normals_singular_values/block0_values", singular.get(), size_t(numSingular), 0);
        }
        // Closing here puts a failure before the panel is built; the lock itself lasts until file
        // goes out of scope.
        file.close();

        // The K x T rows of the reduced panel, read column-major, are its
        // T x K columns.
        auto panel = std::make_unique<PanelOfNormals>(T, S, numSingular, K, pinv->toColumnMajorArray().release(),
                                                      singular.release(), reduced->toRowMajorArray().release(),
                                                      reducedPinv->toColumnMajorArray().release(), raw);
        panel->version = version[0];
        panel->targetVariances = std::move(variances);
        panel->targetFactors.assign(factors.get(), factors.get() + factorCount);
        // Comes last and hands over the records with the matrices. The targets lie in separate
        // allocations, so the pointers in the matrices and in raw stay good when records moves.
        panel->adoptMatrices(std::move(control), std::move(logNorm), std::move(records));
        return panel;
    } catch (const H5::Exception& e) {
        // With no system error the library's own text is the reason. Errors thrown by the checks
        // above are of other types and pass by this handler.
        if (errno != 0)
            throw std::runtime_error(errorMessage("%s: Failed to load file %s: %s\n", "CNV", path, strerror(errno)));
        throw std::runtime_error(e.getDetailMsg());
    }
}

namespace {

void savePanel(const PanelOfNormals& panel, const char* path) { panel.saveFile(path); }

// The casts make a mismatch between the function and the type expected under that name fail to
// compile.
const ModuleEntry saveEntry(kPanelModule, "savePanel", static_cast<SavePanelFn*>(&savePanel));
const ModuleEntry loadEntry(kPanelModule, "loadPanel", static_cast<LoadPanelFn*>(&PanelOfNormals::loadFile));

}  // namespace
