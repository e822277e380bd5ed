/*
 * Checks how a panel is stored in HDF5, working up from single datasets to whole panels. Single
 * datasets are written and read back through `PanelOfNormalsFile`, then complete panels go through
 * `save` and `PanelOfNormals::load`. h5py and h5dump read the same files independently, so a
 * mistake made alike in writing and reading would still show. The damaged inputs start as valid
 * saved panels that a short python script edits before the load. Files live in temporary
 * directories made by the test that uses them, and expected messages are compared character for
 * character.
 */
#include "algo/cnv/hdf5/PanelOfNormalsFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "MatrixOracle.h"
#include "SavedPanel.h"
#include "algo/cnv/PanelOfNormals.h"
#include "algo/cnv/TargetWeightMatrix.h"
#include "support/TestSupport.h"

namespace PanelOfNormalsFile_test {

using namespace olvex::test;

// Every writer's dataset read back by the readers and by h5py: shapes,
// the transposes, texts, the 1-based starts of target tables, and a second
// write to an existing dataset that changes nothing.
TEST(PanelOfNormalsFile, WritersAndReaders) {
    TempDir dir;
    const std::string path = dir.file("p.h5");
    // `targets` holds bare pointers handed out by `records`, so `records` is declared first and
    // has to outlive it.
    TargetRecords records;
    // Starts are 0-based in memory and 1-based in the file, while stops are stored as they are: 99
    // to 200 becomes "100" and "200", and the start 0 becomes "1". The first base of a contig is
    // thus covered too.
    const std::vector<const Target*> targets = {records.addTarget({"chr2", 99, 200, "T1"}),
                                                records.addTarget({"chrX", 0, 5, "T2"})};
    // 2 x 3, element (r, c) = 10r + c.
    ColumnMajorMatrix m(2, 3);
    // The six elements all differ, which lets a single lookup reveal swapped indices: 12 sits at
    // (1, 2) here and has to turn up at (2, 1) in the transposed dataset.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) m.set(r, c, 10 * r + c);
    // The doubles are compared exactly after reading, and 1e-300 would be lost by any detour
    // through a narrower type such as float.
    const double values[] = {1.5, -2, 1e-300};
    // The empty text stands in the middle, so a reader that took it for the end of the list would
    // lose "long name".
    const char* const names[] = {"a", "", "long name"};
    {
        // The inner scope ends the writing object before the same path is opened again for
        // reading.
        PanelOfNormalsFile file(path, H5F_ACC_TRUNC);
        file.writeDoubles("/v", "/v/values", values, 3);
        // The dataset exists by now, so this call has to leave it alone. Had it replaced the data,
        // the read below would find two values starting with -2 instead of three starting with
        // 1.5.
        file.writeDoubles("/v", "/v/values", values + 1, 2);
        // A null array writes no dataset, whatever count is passed; the later read of this path
        // must return false.
        file.writeDoubles("/none", "/none/values", nullptr, 3);
        file.writeMatrix("/m", "/m/block0_values", &m);
        file.writeTransposed("/t", "/t/block0_values", &m);
        file.writeStrings("/s", "/s/index", names, 3);
        // The table is flattened to three texts per target, in the order contig, start, stop, so
        // two targets give six entries.
        file.writeTargetTable("/targets", "/targets/block0_values", targets);
        file.writeTargetNames("/targets", "/targets/index", targets);
        // An empty target list leaves no dataset behind, which is why reading it below counts as
        // not found.
        file.writeTargetTable("/empty", "/empty/block0_values", {});
        file.close();
    }
    PanelOfNormalsFile file(path, H5F_ACC_RDONLY);
    std::unique_ptr<double[]> read;
    int count = 0;
    ASSERT_TRUE(file.readDoubles("/v/values", read, count));
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read[i], values[i]);
    // No call above names this path, so the file object adds the dataset by itself while the
    // others are written.
    ASSERT_TRUE(file.readDoubles("/num_target_cols/values", read, count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(read[0], 3.0);
    EXPECT_FALSE(file.readDoubles("/none/values", read, count));

    std::unique_ptr<RowMajorMatrix> grid;
    // The reader hands back a new matrix through the pointer. The same `grid` is filled again
    // below with other dimensions, 3 x 2 after 2 x 3.
    ASSERT_TRUE(file.readMatrix("/m/block0_values", grid));
    ASSERT_EQ(grid->rows(), 2);
    ASSERT_EQ(grid->cols(), 3);
    EXPECT_EQ(grid->get(1, 2), 12);
    ASSERT_TRUE(file.readMatrix("/t/block0_values", grid));
    ASSERT_EQ(grid->rows(), 3);
    ASSERT_EQ(grid->cols(), 2);
    EXPECT_EQ(grid->get(2, 1), 12);

    std::vector<std::string> texts;
    ASSERT_TRUE(file.readStrings("/s/index", texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "", "long name"}));
    // `texts` still holds the three names from the previous read. The exact comparison shows that
    // a read replaces the old contents and does not append to them.
    ASSERT_TRUE(file.readStrings("/targets/block0_values", texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"chr2", "100", "200", "chrX", "1", "5"}));
    ASSERT_TRUE(file.readStrings("/targets/index", texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"T1", "T2"}));

    // Both failing reads fall into one capture, so the expected text also fixes their order. Each
    // returns false and prints one line naming the dataset, without throwing.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.readStrings("/empty/block0_values", texts));
    EXPECT_FALSE(file.readMatrix("/nothing/here", grid));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Dataset at /empty/block0_values is not found.\nDataset at /nothing/here is not found.\n");
    file.close();

    ASSERT_TRUE(requirePython("h5py"));
    // h5py sees the stored shapes directly. If writer and reader both swapped rows and columns,
    // the checks above would still pass, but these nested lists would not match.
    EXPECT_EQ(runOk({python3(), "-c",
                     "import h5py, sys\n"
                     "f = h5py.File(sys.argv[1], 'r')\n"
                     "print(f['/m/block0_values'][()].tolist(), f['/t/block0_values'][()].tolist())\n"
                     "print([x.decode() for x in f['/targets/block0_values'][()]], list(f['/v/values'][()]))\n",
                     path}),
              "[[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]] [[0.0, 10.0], [1.0, 11.0], [2.0, 12.0]]\n"
              "['chr2', '100', '200', 'chrX', '1', '5'] [1.5, -2.0, 1e-300]\n");
}

// Paths that cannot be opened, for reading and for writing: each names the
// file and the system's reason, or HDF5's for a file that is not HDF5.
TEST(PanelOfNormalsFile, OpenFailures) {
    TempDir dir;
    writeFile(dir.file("text.h5"), "not a panel\n");
    // The two kinds of message differ in form as well as wording: failures to read end without a
    // newline, while the failure to write starts with "Error:" and ends with one.
    const struct {
        std::string path;
        unsigned flags;
        std::string message;
    } cases[] = {
        {dir.file("missing.h5"), H5F_ACC_RDONLY,
         "Failed to open Panel of Normals input file. " + dir.file("missing.h5") + ": No such file or directory"},
        {dir.file("no/such/dir.h5"), H5F_ACC_TRUNC,
         "Error: Failed to write to file " + dir.file("no/such/dir.h5") + ": No such file or directory\n"},
        {dir.path(), H5F_ACC_RDONLY, "Failed to open Panel of Normals input file. " + dir.path() + ": Is a directory"},
        {dir.file("text.h5"), H5F_ACC_RDONLY,
         "Failed to open Panel of Normals input file. " + dir.file("text.h5") + ": file signature not found"},
    };
    for (const auto& c : cases) {
        try {
            PanelOfNormalsFile file(c.path, c.flags);
            // Records a failure without leaving the loop, so the remaining paths are still tried
            // when one opens unexpectedly.
            ADD_FAILURE() << c.path << " opened";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

// The saved file as h5dump and h5py see it: eighteen datasets in their
// groups with their types and shapes, matrices transposed where the layout
// says, target tables 1-based, names in order.
TEST(PanelOfNormalsFile, SavedLayout) {
    TempDir dir;
    const std::string path = dir.file("pon.hdf5");
    // Four panel targets, three samples and two eigen-samples: the counts differ, so a swapped
    // dimension changes a shape in the listing. The control matrix has five targets, one more than
    // the panel, which gives 5 x 3 = 15 texts in its table against 12 for the panel.
    SavedPanel p(4, 3, 2);
    p.panel->version = 1.5;  // the file always says 6.0
    // Puts a file that is not HDF5 at the path first, so the save has to replace existing contents
    // and not try to open them.
    ASSERT_EQ(run({"sh", "-c", "echo stale > " + path}).status, 0);
    p.panel->save(path.c_str());

    const std::string header = runOk({"h5dump", "-H", path});
    size_t datasets = 0;
    // Counts the dataset headers in the dump; moving on by one character from each hit is enough
    // to find the next one.
    for (size_t at = header.find("DATASET \""); at != std::string::npos; at = header.find("DATASET \"", at + 1))
        ++datasets;
    EXPECT_EQ(datasets, 18u) << header;

    ASSERT_TRUE(requirePython("h5py"));
    // `show` returns nothing, which makes `visititems` carry on to the end; any other return value
    // would stop the walk. String types are all printed as "text", so the listing does not depend
    // on how the strings are stored.
    const std::string listing =
        runOk({python3(), "-c",
               "import h5py, sys\n"
               "f = h5py.File(sys.argv[1], 'r')\n"
               "def show(name, obj):\n"
               "    if isinstance(obj, h5py.Dataset):\n"
               "        kind = 'text' if h5py.check_string_dtype(obj.dtype) else str(obj.dtype)\n"
               "        print(name, kind, obj.shape)\n"
               "f.visititems(show)\n",
               path});
    EXPECT_EQ(listing,
              "fnt_control_matrix/axis0 text (3,)\n"
              "fnt_control_matrix/block0_values float64 (3, 5)\n"
              "log_normals/block0_items text (3,)\n"
              "log_normals/block0_values float64 (3, 4)\n"
              "log_normals_pinv/block0_values float64 (3, 4)\n"
              "log_normals_singular_values/block0_values float64 (3,)\n"
              "log_normals_targets/block0_values text (12,)\n"
              "num_target_cols/values float64 (1,)\n"
              "raw_targets/block0_values text (12,)\n"
              "raw_targets/index text (4,)\n"
              "reduced_pon/axis1 text (4,)\n"
              "reduced_pon/block0_values float64 (2, 4)\n"
              "reduced_pon_pinv/block0_values float64 (2, 4)\n"
              "target_factors/index text (5,)\n"
              "target_factors/values float64 (5,)\n"
              "target_variances/block0_values float64 (4,)\n"
              "targets/block0_values text (15,)\n"
              "version/values float64 (1,)\n");

    // Spot checks single elements away from the diagonal. The control element [1, 2] is sample 1,
    // target 2, so 1000 + 2 + 0.01 = 1002.01; the untransposed element would be 1001.02. The
    // panel's own names begin at T1 while the target factors begin at T0, so the two lists cannot
    // be mixed up unnoticed.
    const std::string values =
        runOk({python3(), "-c",
               "import h5py, sys\n"
               "f = h5py.File(sys.argv[1], 'r')\n"
               "t = lambda n: [x.decode() for x in f[n][()]]\n"
               "print(f['version/values'][0], f['num_target_cols/values'][0])\n"
               "print(t('targets/block0_values')[:6], t('target_factors/index')[:2], t('reduced_pon/axis1')[0])\n"
               "print(f['fnt_control_matrix/block0_values'][1, 2], f['log_normals/block0_values'][2, 3])\n"
               "print(f['log_normals_pinv/block0_values'][1, 2], f['reduced_pon/block0_values'][1, 3])\n"
               "print(f['reduced_pon_pinv/block0_values'][1, 3], t('log_normals/block0_items'))\n",
               path});
    // Control (t, s) = 1000 + t + s/100, stored [s][t]; pinv (s, t) and the
    // pinv of the reduced panel (k, t) column-major as held; the reduced panel
    // (t, k) stored [k][t].
    EXPECT_EQ(values,
              "6.0 3.0\n"
              "['chr1', '100', '200', 'chr2', '200', '300'] ['T0', 'T1'] T1\n"
              "1002.01 -46.98\n"
              "4.5 6.5\n"
              "7.5 ['sample 0', 'sample 1', 'sample 2']\n");
}

namespace {

// Renders targets as text so they are compared by content. A loaded panel has its own target
// records, and comparing the pointers would fail even when every field agrees.
std::vector<std::string> describe(const std::vector<const Target*>& targets) {
    std::vector<std::string> out;
    for (const Target* t : targets)
        out.push_back(t->contig + ":" + std::to_string(t->start) + "-" + std::to_string(t->stop) + " " + t->name);
    return out;
}

// Column names are C strings, and comparing those directly would compare addresses; the copies
// compare the characters.
std::vector<std::string> namesOf(const TargetWeightMatrix& m) {
    return std::vector<std::string>(m.columnNames().begin(), m.columnNames().end());
}

}  // namespace

// A saved panel loads back with every field.
TEST(PanelOfNormalsFile, LoadGivesBackTheSavedPanel) {
    TempDir dir;
    const std::string path = dir.file("pon.hdf5");
    // With five targets and four samples there are min(5, 4) = 4 singular values, the length used
    // for that array below.
    SavedPanel p(5, 4, 3);
    p.panel->save(path.c_str());
    auto back = PanelOfNormals::load(path.c_str());
    const PanelOfNormals& want = *p.panel;
    EXPECT_EQ(back->version, 6.0);
    EXPECT_TRUE(back->ownsMatrices);
    EXPECT_EQ(back->numTargets, 5);
    EXPECT_EQ(back->numSamples, 4);
    EXPECT_EQ(back->numEigenSamples, 3);
    EXPECT_EQ(back->numSingularValues, 4);
    EXPECT_EQ(valuesOf(*back->logNormalsPinv), valuesOf(*want.logNormalsPinv));
    // The reduced panel is stored transposed, so equality here also shows that the load turns it
    // back.
    EXPECT_EQ(valuesOf(*back->reducedPon), valuesOf(*want.reducedPon));
    EXPECT_EQ(valuesOf(*back->reducedPonPinv), valuesOf(*want.reducedPonPinv));
    // The bare arrays carry no length. The 4 is the number of singular values and the 5 further
    // down is the number of panel targets.
    EXPECT_EQ(std::vector<double>(back->logNormalsSingularValues.get(), back->logNormalsSingularValues.get() + 4),
              std::vector<double>(want.logNormalsSingularValues.get(), want.logNormalsSingularValues.get() + 4));
    EXPECT_EQ(std::vector<double>(back->targetVariances.get(), back->targetVariances.get() + 5),
              std::vector<double>(want.targetVariances.get(), want.targetVariances.get() + 5));
    EXPECT_EQ(back->targetFactors, want.targetFactors);
    EXPECT_EQ(describe(back->rawTargets), describe(want.rawTargets));
    // These stop the test on a null matrix, because the checks that follow dereference both
    // pointers.
    ASSERT_NE(back->fntControlMatrix, nullptr);
    ASSERT_NE(back->logNormals, nullptr);
    EXPECT_EQ(valuesOf(*back->fntControlMatrix), valuesOf(*p.control));
    EXPECT_EQ(valuesOf(*back->logNormals), valuesOf(*p.normals));
    EXPECT_EQ(describe(back->fntControlMatrix->targets()), describe(p.control->targets()));
    EXPECT_EQ(describe(back->logNormals->targets()), describe(p.normals->targets()));
    // The panel's first target is T1, whose start is "200" in the file. Getting 199 shows that the
    // load takes off the 1 that the save added.
    EXPECT_EQ(back->logNormals->targets()[0]->start, 199u);
    EXPECT_EQ(namesOf(*back->fntControlMatrix), namesOf(*p.control));
    EXPECT_EQ(namesOf(*back->logNormals), namesOf(*p.normals));
    // The saved layout has no dataset for medians, so the load itself must compute them for this
    // matrix.
    EXPECT_TRUE(back->logNormals->rowMediansValid());
}

// Files that are damaged or incomplete: what the load says, on standard
// error and in the exception, and the one dataset it may do without.
TEST(PanelOfNormalsFile, LoadOfDamagedFiles) {
    ASSERT_TRUE(requirePython("h5py"));
    struct Case {
        const char* what;
        const char* edit;  // python with f open for writing
        // Null means the load has to succeed in spite of the edit.
        const char* error;
        // Expected on standard error, separately from the exception: a missing text dataset is
        // reported in both places, a missing version only in the exception.
        const char* printed;
    };
    // Entry numbers in the messages count from 0 through the flattened dataset. In a target table,
    // entry 1 is the first target's start and entry 5 the second target's stop; in the reduced
    // panel, element [0, 1] is entry 1. A start must be at least 1 because it is stored 1-based,
    // whereas a stop may be 0.
    const Case cases[] = {
        {"no panel target names", "del f['/reduced_pon/axis1']",
         "Failed to load panel target names from Panel of Normals input file.\n",
         "Dataset at /reduced_pon/axis1 is not found.\n"},
        {"no singular values", "del f['/log_normals_singular_values/block0_values']", nullptr, ""},
        {"no version", "del f['/version/values']", "Failed to load version from Panel of Normals input file.\n", ""},
        {"a name list shorter than its table", "del f['/reduced_pon/axis1']\nf['/reduced_pon/axis1'] = [b'a', b'b']",
         "Dataset /reduced_pon/axis1 of Panel of Normals input file does not fit /log_normals_targets/block0_values.\n",
         ""},
        {"a reduced panel of the wrong width",
         "del f['/reduced_pon/block0_values']\nf['/reduced_pon/block0_values'] = [[1.0, 2.0]]",
         "Dataset /reduced_pon/block0_values of Panel of Normals input file does not fit the panel.\n", ""},
        {"variances for another target count",
         "del f['/target_variances/block0_values']\nf['/target_variances/block0_values'] = [1.0] * 9",
         "Dataset /target_variances/block0_values of Panel of Normals input file does not fit "
         "/log_normals_targets/block0_values.\n",
         ""},
        // Values their meaning does not allow, named with the file, the
        // dataset and the entry.
        {"a target start that is no whole number",
         "t = list(f['/raw_targets/block0_values'][()])\nt[1] = b'7x'\ndel f['/raw_targets/block0_values']\n"
         "f['/raw_targets/block0_values'] = t",
         "Dataset /raw_targets/block0_values of Panel of Normals input file {path}: entry 1 \"7x\" is not a whole "
         "number from 1 to 4294967295.\n",
         ""},
        {"a negative target stop",
         "t = list(f['/targets/block0_values'][()])\nt[5] = b'-200'\ndel f['/targets/block0_values']\n"
         "f['/targets/block0_values'] = t",
         "Dataset /targets/block0_values of Panel of Normals input file {path}: entry 5 \"-200\" is not a whole "
         "number from 0 to 4294967295.\n",
         ""},
        {"a variance of nan", "f['/target_variances/block0_values'][2] = float('nan')",
         "Dataset /target_variances/block0_values of Panel of Normals input file {path}: entry 2 \"nan\" is not a "
         "finite decimal number from 0 up.\n",
         ""},
        {"a negative target factor", "f['/target_factors/values'][0] = -1.5",
         "Dataset /target_factors/values of Panel of Normals input file {path}: entry 0 \"-1.5\" is not a finite "
         "decimal number from 0 up.\n",
         ""},
        {"an infinity in the reduced panel", "f['/reduced_pon/block0_values'][0, 1] = float('inf')",
         "Dataset /reduced_pon/block0_values of Panel of Normals input file {path}: entry 1 \"inf\" is not a "
         "finite decimal number.\n",
         ""},
        {"an incomplete trailing triplet is ignored",
         "t = list(f['/raw_targets/block0_values'][()]) + [b'chr9']\ndel f['/raw_targets/block0_values']\n"
         "f['/raw_targets/block0_values'] = t",
         nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string path = dir.file("pon.hdf5");
        // A fresh panel is saved for each case, so one edit cannot carry over into the next.
        SavedPanel p(4, 3, 2);
        p.panel->save(path.c_str());
        runOk({python3(), "-c", std::string("import h5py, sys\nf = h5py.File(sys.argv[1], 'r+')\n") + c.edit, path});
        // Capturing begins only after the python step, leaving just the output of the load to
        // compare.
        testing::internal::CaptureStderr();
        std::string error;
        std::unique_ptr<PanelOfNormals> back;
        // Only `std::runtime_error` is expected for damaged contents. An exception of another kind
        // is not caught here and fails the test.
        try {
            back = PanelOfNormals::load(path.c_str());
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        std::string expected = c.error ? c.error : "";
        // The temporary path is not known when the table is written, so the six characters of the
        // placeholder are replaced here; messages without it stay as they are.
        if (const size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
        EXPECT_EQ(error, expected);
        if (c.error == nullptr) {
            ASSERT_NE(back, nullptr);
            // The case with the extra contig has 13 texts, which make four whole targets and one
            // leftover that is dropped.
            EXPECT_EQ(back->rawTargets.size(), 4u);
            // The expectation depends on the label of the case, so renaming "no singular values"
            // in the table means changing it here too. Without that dataset the count is -1;
            // otherwise it is min(4, 3) = 3.
            EXPECT_EQ(back->numSingularValues, std::string(c.what) == "no singular values" ? -1 : 3);
        }
    }
    // A file that cannot be opened raises `std::invalid_argument`, a different type from the
    // `std::runtime_error` for damaged contents, so callers can tell the two apart.
    try {
        PanelOfNormals::load("/nonexistent/pon.hdf5");
        ADD_FAILURE() << "loaded";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(),
                     "Failed to open Panel of Normals input file. /nonexistent/pon.hdf5: No such file or directory");
    }
}

}  // namespace PanelOfNormalsFile_test
