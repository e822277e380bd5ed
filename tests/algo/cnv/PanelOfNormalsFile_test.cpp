#include "algo/cnv/PanelOfNormalsFile.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace PanelOfNormalsFile_test {

using namespace olvex::test;

// Every writer's dataset read back by the readers and by h5py: shapes,
// the transposes, texts, the 1-based starts of target tables, and a second
// write to an existing dataset that changes nothing.
TEST(PanelOfNormalsFile, WritersAndReaders) {
    TempDir dir;
    const std::string path = dir.file("p.h5");
    TargetRecords records;
    const std::vector<const Target*> targets = {records.addTarget({"chr2", 99, 200, "T1"}),
                                                records.addTarget({"chrX", 0, 5, "T2"})};
    // 2 x 3, element (r, c) = 10r + c.
    ColumnMajorMatrix m(2, 3);
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) m.set(r, c, 10 * r + c);
    const double values[] = {1.5, -2, 1e-300};
    const char* const names[] = {"a", "", "long name"};
    {
        PanelOfNormalsFile file(path, H5F_ACC_TRUNC);
        file.writeDoubles("/v", "/v/values", values, 3);
        file.writeDoubles("/v", "/v/values", values + 1, 2);
        file.writeDoubles("/none", "/none/values", nullptr, 3);
        file.writeMatrix("/m", "/m/block0_values", &m);
        file.writeTransposed("/t", "/t/block0_values", &m);
        file.writeStrings("/s", "/s/index", names, 3);
        file.writeTargetTable("/targets", "/targets/block0_values", targets);
        file.writeTargetNames("/targets", "/targets/index", targets);
        file.writeTargetTable("/empty", "/empty/block0_values", {});
        file.close();
    }
    PanelOfNormalsFile file(path, H5F_ACC_RDONLY);
    std::unique_ptr<double[]> read;
    int count = 0;
    ASSERT_TRUE(file.readDoubles("/v/values", read, count));
    ASSERT_EQ(count, 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(read[i], values[i]);
    ASSERT_TRUE(file.readDoubles("/num_target_cols/values", read, count));
    ASSERT_EQ(count, 1);
    EXPECT_EQ(read[0], 3.0);
    EXPECT_FALSE(file.readDoubles("/none/values", read, count));

    std::unique_ptr<RowMajorMatrix> grid;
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
    ASSERT_TRUE(file.readStrings("/targets/block0_values", texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"chr2", "100", "200", "chrX", "1", "5"}));
    ASSERT_TRUE(file.readStrings("/targets/index", texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"T1", "T2"}));

    testing::internal::CaptureStderr();
    EXPECT_FALSE(file.readStrings("/empty/block0_values", texts));
    EXPECT_FALSE(file.readMatrix("/nothing/here", grid));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Dataset at /empty/block0_values is not found.\nDataset at /nothing/here is not found.\n");
    file.close();

    ASSERT_TRUE(requirePython("h5py"));
    EXPECT_EQ(runOk({python3(), "-c",
                     "import h5py, sys\n"
                     "f = h5py.File(sys.argv[1], 'r')\n"
                     "print(f['/m/block0_values'][()].tolist(), f['/t/block0_values'][()].tolist())\n"
                     "print([x.decode() for x in f['/targets/block0_values'][()]], list(f['/v/values'][()]))\n",
                     path}),
              "[[0.0, 1.0, 2.0], [10.0, 11.0, 12.0]] [[0.0, 10.0], [1.0, 11.0], [2.0, 12.0]]\n"
              "['chr2', '100', '200', 'chrX', '1', '5'] [1.5, -2.0, 1e-300]\n");
}

// Paths that cannot be opened, for reading and for writing.
TEST(PanelOfNormalsFile, OpenFailures) {
    TempDir dir;
    const struct {
        std::string path;
        unsigned flags;
    } cases[] = {
        {dir.file("missing.h5"), H5F_ACC_RDONLY},
        {dir.file("no/such/dir.h5"), H5F_ACC_TRUNC},
        {dir.path(), H5F_ACC_RDONLY},
    };
    for (const auto& c : cases) {
        try {
            PanelOfNormalsFile file(c.path, c.flags);
            ADD_FAILURE() << c.path << " opened";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Failed to open Panel of Normals input file.");
        }
    }
}

}  // namespace PanelOfNormalsFile_test
