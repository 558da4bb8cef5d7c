/*
 * These tests check that placeAtomically puts content under a target name by way of a ".tmp"
 * neighbour and a rename. They cover success, a failed rename and a failed write, each time
 * listing the scratch directory afterwards to see what was left behind.
 */
#include "ipc/ipc_dir.hpp"

#include <gtest/gtest.h>

#include "ipc_scratch_dir.hpp"
#include "platform/platform.hpp"

namespace {

using PlaceAtomically = ipctest::ScratchIpcDir;

TEST_F(PlaceAtomically, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    const std::string target = inDir("focus-lr-requested");
    ASSERT_FALSE(platform::writeWholeFile(target, "old content"));

    EXPECT_FALSE(ipc::placeAtomically(target, "new").error);
    EXPECT_EQ(platform::readWholeFile(target).value, "new");
    // Empty content is a valid placement and must still replace the earlier "new".
    EXPECT_FALSE(ipc::placeAtomically(target, "").error);
    EXPECT_EQ(platform::readWholeFile(target).value, "");
    EXPECT_EQ(names(), std::vector<std::string>{"focus-lr-requested"});
}

TEST_F(PlaceAtomically, FailedRenameRemovesTheTemporaryFile) {
    // A non-empty directory at the target cannot be replaced by a file.
    const std::string target = inDir("req-1-1.json");
    ASSERT_FALSE(platform::makeDirectories(platform::joinPath(target, "inside")));

    const ipc::Placement placed = ipc::placeAtomically(target, "{}");
    const text::Error& err = placed.error;
    ASSERT_TRUE(err);
    EXPECT_TRUE(placed.renameFailed);
    EXPECT_NE(err.message().find("rename"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find(target + ".tmp"), std::string::npos) << err.message();
    // The blocking directory stays and the temporary file is gone.
    EXPECT_EQ(names(), std::vector<std::string>{"req-1-1.json"});
}

TEST_F(PlaceAtomically, FailedWriteNamesTheTemporaryPath) {
    // The parent directory does not exist, so writing the temporary file already fails and no
    // rename is tried; renameFailed tells the two apart.
    const std::string target = platform::joinPath(platform::joinPath(dir_, "missing"), "req-1-1.json");
    const ipc::Placement placed = ipc::placeAtomically(target, "{}");
    const text::Error& err = placed.error;
    ASSERT_TRUE(err);
    EXPECT_FALSE(placed.renameFailed);
    EXPECT_NE(err.message().find(target + ".tmp"), std::string::npos) << err.message();
    EXPECT_TRUE(names().empty());
}

}  // namespace
