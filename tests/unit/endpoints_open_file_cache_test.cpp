/*
 * Checks that a cache of opened files hands back the right content whatever happens to a path
 * between two opens. The fixture pairs a cache that settles at once with a scratch directory, and
 * the tests write a file, open it through the cache and compare the text read. The hit counter
 * tells whether an open was served from memory or went to disk, so tests compare it before and
 * after a step. Where hits are expected, the test first asks whether the system reports file
 * versions by path, and skips if it does not.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "endpoints/open_file_cache.hpp"
#include "endpoints_fake_writer.hpp"

namespace {

using namespace endpoints_test;
namespace fs = std::filesystem;

// Everything the file holds, read through the opened file.
std::string contentOf(platform::ReadableFile& file) {
    // The next offset is the number of bytes gathered so far, so short reads need no extra
    // bookkeeping. A read error ends the loop as the end of the file does, and shows as content
    // that is too short.
    std::string out;
    char buffer[700];  // not a divisor of the kept head, so reads straddle its end
    for (;;) {
        const auto got = file.readAt(static_cast<std::int64_t>(out.size()), buffer, sizeof buffer);
        if (got.error || got.value == 0) return out;
        out.append(buffer, got.value);
    }
}

std::string bytes(std::size_t size, char fill) { return std::string(size, fill); }

class OpenFileCacheTest : public ::testing::Test {
protected:
    // Keeps files at once: the tests below move the file system's clock on
    // by waiting for it instead.
    endpoints::OpenFileCache cache{endpoints::OpenFileCache::defaultCapacity, 0};
    ScratchDir dir;

    std::string path(std::string_view name) const { return utf8String(dir.at(name)); }

    // A failed open becomes "<message>", so one string comparison covers both outcomes. The
    // contents used in these tests do not start with "<".
    std::string openAndRead(std::string_view name) {
        platform::OpenResult opened = cache.open(path(name));
        if (!opened.file) return "<" + opened.error.error.message() + ">";
        return contentOf(*opened.file);
    }

    // Waits until a change made now gets a change time other than the
    // file's: the file system's clock moves in steps of some milliseconds.
    void waitForClockStep(std::string_view name) const {
        const platform::StatResult before = platform::statPath(path(name));
        ASSERT_FALSE(before.error.error);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            // Rewriting the probe gives it a change time of now. Once that differs from the
            // file's, a change made to the file will differ as well.
            dir.file("clock-probe", "x");
            const platform::StatResult probe = platform::statPath(path("clock-probe"));
            if (probe.info.changeSeconds != before.info.changeSeconds || probe.info.changeNanos != before.info.changeNanos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // FAIL and ASSERT return from this helper only; the calling test carries on with the
        // failure recorded.
        FAIL() << "the file system's clock did not move in 5 s";
    }

    // Hits can be expected only if a version comes with the path's status, without opening the
    // file.
    bool versionsKnown() const {
        dir.file("probe", "x");
        return platform::statPath(path("probe")).info.hasVersion;
    }
};

TEST_F(OpenFileCacheTest, AKeptFileAnswersEveryChangeToItsPath) {
    if (!versionsKnown()) GTEST_SKIP() << "this system tells a file's version only through an open handle";
    const std::string old = bytes(300, 'a');
    // 5003 bytes with a distinct end, so a read that stops at the kept head or repeats it is
    // noticed.
    const std::string big = bytes(5000, 'b') + "end";  // beyond the kept head
    const struct {
        const char* name;
        std::function<void(const ScratchDir&, const fs::path&)> change;
        std::string expected;
    } cases[] = {
        {"rewritten in place, same size, write time put back",
         [](const ScratchDir& d, const fs::path& p) {
             // With size and write time put back, the change time is what remains to give this
             // rewrite away.
             const auto written = fs::last_write_time(p);
             d.file("f", bytes(300, 'c'));
             fs::last_write_time(p, written);
         },
         bytes(300, 'c')},
        {"replaced by a rename, same size and write time",
         [](const ScratchDir& d, const fs::path& p) {
             d.file("new", bytes(300, 'd'));
             fs::last_write_time(d.at("new"), fs::last_write_time(p));
             fs::rename(d.at("new"), p);
         },
         bytes(300, 'd')},
        {"grown past the kept head", [&](const ScratchDir& d, const fs::path&) { d.file("f", big); }, big},
        {"emptied", [](const ScratchDir& d, const fs::path&) { d.file("f", ""); }, ""},
        {"mode changed (bytes the same)",
         [](const ScratchDir&, const fs::path& p) { fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write); },
         old},
        {"removed", [](const ScratchDir&, const fs::path& p) { fs::remove(p); }, "<"},
    };
    // The cases share one cache and the path "f", so each starts by writing the old content again
    // and counts hits from the current value instead of from zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.file("f", old);
        waitForClockStep("f");
        EXPECT_EQ(openAndRead("f"), old);  // kept now
        const std::size_t hits = cache.hits();
        EXPECT_EQ(openAndRead("f"), old);
        EXPECT_EQ(cache.hits(), hits + 1) << "the second open was not served from the cache";

        // Without this wait the change could fall in the same clock step as the first write and
        // carry the same change time.
        waitForClockStep("f");
        c.change(dir, dir.at("f"));
        const std::string seen = openAndRead("f");
        if (c.expected == "<") EXPECT_TRUE(seen.starts_with("<open ")) << seen;
        else EXPECT_EQ(seen, c.expected);
        // This holds for the mode change too: its bytes are the same, yet the file must be opened
        // anew.
        EXPECT_EQ(cache.hits(), hits + 1) << "the changed file was served from the cache";
    }
}

TEST_F(OpenFileCacheTest, AFileReadFromMemoryAndDiskReadsWhole) {
    if (!versionsKnown()) GTEST_SKIP() << "this system tells a file's version only through an open handle";
    std::string content;
    // The running numbers make each stretch of the text differ, so a chunk read from the wrong
    // offset shows. The loop ends at exactly 9000 bytes with "2021,", which the 700-byte buffer
    // needs 13 reads to fetch.
    for (int i = 0; content.size() < 9000; ++i) content += std::to_string(i) + ",";
    dir.file("big", content);
    EXPECT_EQ(openAndRead("big"), content);
    EXPECT_EQ(openAndRead("big"), content);
    EXPECT_EQ(cache.hits(), 1u);
}

TEST_F(OpenFileCacheTest, AFreshlyWrittenFileIsNotKept) {
    // The opens follow the write directly, within the settle time, so none may count as a hit
    // while each still reads the right byte.
    endpoints::OpenFileCache settling;  // the default settle time
    dir.file("new.js", "x");
    for (int i = 0; i < 3; ++i) {
        platform::OpenResult opened = settling.open(path("new.js"));
        ASSERT_TRUE(opened.file);
        EXPECT_EQ(contentOf(*opened.file), "x");
    }
    EXPECT_EQ(settling.hits(), 0u);
}

TEST_F(OpenFileCacheTest, MoreFilesThanRoomStillReadRight) {
    // Three files take turns in two places for three rounds, so a file must give way to another.
    // Only the content is checked, as the hits depend on which file gives way.
    endpoints::OpenFileCache small(2, 0);
    for (const char* name : {"a", "b", "c"}) dir.file(name, std::string("content of ") + name);
    for (int round = 0; round < 3; ++round) {
        for (const char* name : {"a", "b", "c"}) {
            platform::OpenResult opened = small.open(path(name));
            ASSERT_TRUE(opened.file);
            EXPECT_EQ(contentOf(*opened.file), std::string("content of ") + name);
        }
    }
}

// A directory still opens and reports itself as one, but the second open must not be a hit.
TEST_F(OpenFileCacheTest, DirectoriesAreOpenedEachTime) {
    dir.dir("sub");
    for (int i = 0; i < 2; ++i) {
        platform::OpenResult opened = cache.open(path("sub"));
        ASSERT_TRUE(opened.file);
        EXPECT_TRUE(opened.file->info().value.isDirectory);
    }
    EXPECT_EQ(cache.hits(), 0u);
}

}  // namespace
