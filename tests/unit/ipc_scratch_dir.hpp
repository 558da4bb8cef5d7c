#pragma once
// A fresh directory below the temporary directory that serves as the IPC
// directory for one test, removed again afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/ipc_dir.hpp"
#include "platform/platform.hpp"

namespace ipctest {

inline std::filesystem::path fsPath(const std::string& utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

class ScratchIpcDir : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> serial{0};
        dir_ = platform::joinPath(platform::tempDir(), "ipc-test-" + std::to_string(platform::processId()) + "-" +
                                                           std::to_string(++serial));
        removeDir();
        ASSERT_FALSE(platform::makeDirectories(dir_)) << dir_;
    }

    void TearDown() override { removeDir(); }

    // Removes the directory with everything in it, if it is there.
    void removeDir() const {
        std::error_code ignored;
        std::filesystem::remove_all(fsPath(dir_), ignored);
    }

    // The path of a file in the directory.
    std::string inDir(std::string_view name) const { return ipc::ipcPath(dir_, name); }

    // File names in the directory, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(fsPath(dir_))) {
            const std::u8string n = entry.path().filename().u8string();
            out.emplace_back(n.begin(), n.end());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_;
};

}  // namespace ipctest
