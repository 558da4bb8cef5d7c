// One set of cases for whichever platform implementation this target built:
// natively they check the POSIX files, under Wine the Win32 ones.
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

#include "platform/bounded_read.hpp"
#include "platform/test_seam.hpp"

namespace {

using platform::FileErrorKind;

namespace fs = std::filesystem;

// compare() clips its range to the length of s, so a text shorter than the prefix is simply
// unequal. An empty message, as from a call that succeeded, never passes for an expected failure.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Which implementation this target built, for the cases that exist on one
// system only (FIFOs, links, POSIX modes; Windows device names).
bool windowsPaths() { return platform::joinPath("a", "b") == "a\\b"; }

// Going through u8string marks the bytes as UTF-8. A path built from a plain string on Windows
// would be read in the process's narrow encoding, and non-ASCII names would point elsewhere.
fs::path fsPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

// Writes two digits per byte, high half first, so 0x0f becomes "0f". The bytes must be unsigned,
// or a value from 0x80 up would shift to a negative index.
std::string hex(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Removes a scratch tree through the interface under test; a read-only file
// inside it is one of the cases removePath has to handle.
void removeTree(const std::string& path) {
    std::vector<platform::ReadableFile::Entry> entries;
    {
        // Closed before the removal: Windows keeps an open directory.
        const platform::OpenResult opened = platform::openForServing(path);
        // A plain file, or a path that does not open, leaves the list empty and goes straight to
        // removePath below.
        if (opened.file && opened.file->info().value.isDirectory) entries = opened.file->listDirectory().value;
    }
    // Children go first, because removePath refuses a directory that still has entries.
    for (const auto& entry : entries) removeTree(platform::joinPath(path, entry.name));
    (void)platform::removePath(path);
}

// Gives each test a scratch directory of its own, with helpers that take names relative to it.
// GoogleTest constructs a new fixture object per test, so dir_ is never shared between tests.
class PlatformFiles : public ::testing::Test {
protected:
    // The process id and twelve random hex digits keep parallel or repeated runs apart, which
    // matters because makeDirectories accepts a directory that already exists. A fatal failure
    // here makes GoogleTest skip the test body.
    void SetUp() override {
        unsigned char random[6];
        ASSERT_FALSE(platform::secureRandom(random, sizeof random));
        dir_ = platform::joinPath(platform::tempDir(), "platform-test-" + std::to_string(platform::processId()) + "-" +
                                                           hex(random, sizeof random));
        const platform::Error error = platform::makeDirectories(dir_);
        ASSERT_FALSE(error) << error.message();
    }
    // Runs after a failed test body as well. It also checks the handles: on Windows a file or
    // directory that a test left open can keep the scratch tree from going away.
    void TearDown() override {
        removeTree(dir_);
        EXPECT_FALSE(platform::pathExists(dir_)) << "scratch directory left behind: " << dir_;
    }

    std::string path(const std::string& name) const { return platform::joinPath(dir_, name); }

    // A failed ASSERT here leaves only this helper, and the calling test goes on, so later
    // failures in the same test may just follow from this one.
    void write(const std::string& name, std::string_view bytes, unsigned permissions = 0644) {
        const platform::Error error = platform::writeWholeFile(path(name), bytes, permissions);
        ASSERT_FALSE(error) << error.message();
    }
    // The failure is not fatal, so the caller still gets the value and its own comparison is
    // reported as well.
    std::string read(const std::string& name) {
        const auto result = platform::readWholeFile(path(name));
        EXPECT_FALSE(result.error) << result.error.message();
        return result.value;
    }

    std::string dir_;
};

// Compares the file's identity before and after, because content alone cannot tell a rewrite in
// place from a new file renamed over the old one.
TEST_F(PlatformFiles, RewriteEmptiesTheSameFile) {
    write("ready.json", "a longer first content");
    EXPECT_EQ(read("ready.json"), "a longer first content");
    const auto before = platform::testing::fileIdentity(path("ready.json"));
    ASSERT_FALSE(before.error) << before.error.message();

    // The second text is shorter on purpose. Without truncation the file would read "shortger
    // first content".
    write("ready.json", "short");
    EXPECT_EQ(read("ready.json"), "short");
    const auto after = platform::testing::fileIdentity(path("ready.json"));
    ASSERT_FALSE(after.error) << after.error.message();
    EXPECT_EQ(after.value, before.value) << "the rewrite replaced the file instead of emptying it";

    // Writing nothing must still empty the file, and reading an empty file is a success with an
    // empty value, not an error.
    write("ready.json", "");
    const auto empty = platform::readWholeFile(path("ready.json"));
    EXPECT_FALSE(empty.error) << empty.error.message();
    EXPECT_EQ(empty.value, "");
}

TEST_F(PlatformFiles, LargeContentRoundTrips) {
    std::string content(300 * 1024, '\0');
    // i * 7 alone would repeat every 256 bytes. The slow term i / 251 shifts the pattern, so a
    // block written twice or out of order shows. The bytes include line ends and zeros, which a
    // text-mode write or a C string would damage.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 251);
    write("big.bin", content);
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300 KiB of binary data.
    EXPECT_TRUE(read("big.bin") == content);
}

// Error texts have the form of operation, path, colon and reason. The operation tells which step
// failed, so the same directory gives "read" when read and "open" when written.
TEST_F(PlatformFiles, FailuresNameOperationAndPath) {
    ASSERT_FALSE(platform::makeDirectories(path("sub")));
    const std::string missing = path("missing.json");
    const std::string sub = path("sub");

    const auto readMissing = platform::readWholeFile(missing);
    EXPECT_TRUE(startsWith(readMissing.error.message(), "open " + missing + ": ")) << readMissing.error.message();

    // Opening a directory succeeds, since serving needs that too, and the failure comes at the
    // read.
    const auto readDirectory = platform::readWholeFile(sub);
    ASSERT_TRUE(readDirectory.error);
    EXPECT_TRUE(startsWith(readDirectory.error.message(), "read " + sub + ": ")) << readDirectory.error.message();

    const platform::Error writeDirectory = platform::writeWholeFile(sub, "x");
    EXPECT_TRUE(startsWith(writeDirectory.message(), "open " + sub + ": ")) << writeDirectory.message();

    // The parent directory does not exist, and writeWholeFile does not create it. Only the
    // operation is checked here.
    const platform::Error writeIntoMissing = platform::writeWholeFile(platform::joinPath(missing, "x"), "x");
    EXPECT_TRUE(startsWith(writeIntoMissing.message(), "open ")) << writeIntoMissing.message();

    // Every reason is the system's text, not empty.
    for (const std::string& message : {readMissing.error.message(), writeDirectory.message()}) {
        // find() gives the start of the separator, so the message must be longer than that
        // position plus two for any reason to follow it.
        EXPECT_GT(message.size(), message.find(": ") + 2) << message;
    }
}

TEST_F(PlatformFiles, ReadOnlyFileRefusesRewriteButCanBeRemoved) {
    write("locked.json", "first", 0444);
    EXPECT_EQ(read("locked.json"), "first");
    // Mode bits do not stop every process; root on POSIX writes to a 0444 file all the same. There
    // the refusal cannot be checked, and only the removal below is.
    if (platform::testing::permissionBitsBind()) {
        const platform::Error error = platform::writeWholeFile(path("locked.json"), "second");
        EXPECT_TRUE(startsWith(error.message(), "open " + path("locked.json") + ": ")) << error.message();
        EXPECT_EQ(read("locked.json"), "first");
    }
    // POSIX looks at the directory's permissions when a file is removed, while Windows refuses to
    // delete a file marked read-only, so this needs handling of its own there.
    const platform::Error removed = platform::removePath(path("locked.json"));
    EXPECT_FALSE(removed) << removed.message();
    EXPECT_FALSE(platform::pathExists(path("locked.json")));
}

// Covers the usual way to publish a file: write it under a .tmp name, then rename it over the
// final one, so that a reader finds either the old content or the new.
TEST_F(PlatformFiles, RenameReplacesFilesButNotDirectories) {
    write("req.json.tmp", "new");
    write("req.json", "old");
    const platform::Error renamed = platform::replacingRename(path("req.json.tmp"), path("req.json"));
    EXPECT_FALSE(renamed) << renamed.message();
    EXPECT_EQ(read("req.json"), "new");
    EXPECT_FALSE(platform::pathExists(path("req.json.tmp")));

    write("marker.tmp", "");
    ASSERT_FALSE(platform::makeDirectories(path("marker")));
    // The target directory has an entry, so replacing it would lose data.
    write(platform::joinPath("marker", "inside"), "keep");
    const platform::Error ontoDirectory = platform::replacingRename(path("marker.tmp"), path("marker"));
    EXPECT_TRUE(startsWith(ontoDirectory.message(), "rename " + path("marker.tmp") + " " + path("marker") + ": "))
        << ontoDirectory.message();
    // A failed rename leaves the source where it was, so the caller can try again or remove it.
    EXPECT_TRUE(platform::pathExists(path("marker.tmp")));

    const platform::Error missingSource = platform::replacingRename(path("gone.tmp"), path("gone"));
    EXPECT_TRUE(startsWith(missingSource.message(), "rename " + path("gone.tmp") + " " + path("gone") + ": "))
        << missingSource.message();
}

TEST_F(PlatformFiles, RemoveAndExistence) {
    write("file", "x");
    ASSERT_FALSE(platform::makeDirectories(path("empty")));
    // Creates "full" and "child" in one call, which gives the case below a directory that is not
    // empty.
    ASSERT_FALSE(platform::makeDirectories(path(platform::joinPath("full", "child"))));

    EXPECT_TRUE(platform::pathExists(path("file")));
    EXPECT_TRUE(platform::pathExists(path("empty")));
    EXPECT_FALSE(platform::pathExists(path("missing")));

    EXPECT_FALSE(platform::removePath(path("file")));
    EXPECT_FALSE(platform::removePath(path("empty")));
    EXPECT_FALSE(platform::pathExists(path("file")));
    EXPECT_FALSE(platform::pathExists(path("empty")));

    // removePath does not descend into directories. A caller that wants a whole tree gone has to
    // walk it, as removeTree does above.
    const platform::Error notEmpty = platform::removePath(path("full"));
    EXPECT_TRUE(startsWith(notEmpty.message(), "remove " + path("full") + ": ")) << notEmpty.message();
    EXPECT_TRUE(platform::pathExists(path("full")));
    // Removing something that is not there is an error, not a silent success, so a caller that
    // does not mind has to ignore it.
    const platform::Error missing = platform::removePath(path("missing"));
    EXPECT_TRUE(startsWith(missing.message(), "remove " + path("missing") + ": ")) << missing.message();
}

TEST_F(PlatformFiles, MakeDirectoriesCreatesParentsAndStopsAtAFile) {
    // None of the three levels exists yet, so the call has to create two parents before the last
    // one.
    const std::string nested = path(platform::joinPath("ipc", platform::joinPath("lr-marlowick", "thumbs")));
    const platform::Error made = platform::makeDirectories(nested);
    EXPECT_FALSE(made) << made.message();
    EXPECT_TRUE(platform::statPath(nested).info.isDirectory);
    EXPECT_FALSE(platform::makeDirectories(nested)) << "an existing directory is fine";

    write("blocker", "x");
    // Existing is not enough to succeed: the last part must be a directory, and a file in its
    // place is reported under the same name.
    const platform::Error onFile = platform::makeDirectories(path("blocker"));
    EXPECT_TRUE(startsWith(onFile.message(), "mkdir " + path("blocker") + ": ")) << onFile.message();
    // Here the file stands in the middle of the path. The message may name the blocker or the
    // longer path below it, so the checks accept both.
    const platform::Error below = platform::makeDirectories(path(platform::joinPath("blocker", "thumbs")));
    EXPECT_TRUE(startsWith(below.message(), "mkdir ")) << below.message();
    EXPECT_NE(below.message().find(path("blocker")), std::string::npos) << below.message();
}

TEST_F(PlatformFiles, NonAsciiNamesRoundTrip) {
    // The name has a two-byte and a four-byte UTF-8 sequence. The latter becomes a surrogate pair
    // in the UTF-16 that Windows uses for names, so a conversion limited to single 16-bit units
    // would fail here.
    const std::string name = "caf\xC3\xA9-\xF0\x9F\x98\x80.json";
    write(name, "x");
    EXPECT_TRUE(platform::pathExists(path(name)));
    const platform::OpenResult opened = platform::openForServing(dir_);
    ASSERT_TRUE(opened.file) << opened.error.error.message();
    const auto entries = opened.file->listDirectory();
    ASSERT_FALSE(entries.error) << entries.error.message();
    ASSERT_EQ(entries.value.size(), 1u);
    // The listing must return the same UTF-8 bytes that were passed in, or a listed name could not
    // be used to open its file.
    EXPECT_EQ(entries.value[0].name, name);
}

TEST_F(PlatformFiles, ServingAFile) {
    write("page.html", "0123456789abcdef");
    const platform::OpenResult opened = platform::openForServing(path("page.html"));
    ASSERT_TRUE(opened.file) << opened.error.error.message();
    const auto info = opened.file->info();
    ASSERT_FALSE(info.error) << info.error.message();
    EXPECT_FALSE(info.value.isDirectory);
    EXPECT_EQ(info.value.size, 16);
    ASSERT_TRUE(info.value.hasModTime);
    // A lower bound that a zero or wrongly scaled time would miss, while a clock that is merely
    // somewhat off still passes.
    EXPECT_GT(info.value.modSeconds, 1577836800) << "before 2020";
    // The nanoseconds are the part within the second, from 0 to 999'999'999, and not a second full
    // count.
    EXPECT_GE(info.value.modNanos, 0);
    EXPECT_LT(info.value.modNanos, 1000000000);

    // The status by path and the status of the open file must agree down to the nanosecond, so
    // that a caller may compare one with the other.
    const platform::StatResult stat = platform::statPath(path("page.html"));
    EXPECT_FALSE(stat.error.error) << stat.error.error.message();
    EXPECT_EQ(stat.info.size, 16);
    EXPECT_EQ(stat.info.modSeconds, info.value.modSeconds);
    EXPECT_EQ(stat.info.modNanos, info.value.modNanos);

    char buffer[32];
    // Asks for fewer bytes than the file has and must get exactly those. The buffer is not
    // terminated, so the strings here are built from the returned count.
    auto got = opened.file->readAt(0, buffer, 10);
    ASSERT_FALSE(got.error) << got.error.message();
    EXPECT_EQ(std::string(buffer, got.value), "0123456789");
    // Each read names its offset; none depends on an earlier one.
    got = opened.file->readAt(4, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, got.value), "456789abcdef");
    // Goes back to an earlier offset after a read that reached the end, which a shared file
    // position would get wrong.
    got = opened.file->readAt(2, buffer, 3);
    EXPECT_EQ(std::string(buffer, got.value), "234");
    // 16 is the first offset past the data and the other lies far beyond it. Both answer zero
    // bytes without an error, so a caller can read until it gets 0.
    for (const std::int64_t past : {16, 1'000'000}) {
        got = opened.file->readAt(past, buffer, sizeof buffer);
        EXPECT_FALSE(got.error) << past << ": " << got.error.message();
        EXPECT_EQ(got.value, 0u) << "end of file at " << past;
    }

    EXPECT_TRUE(opened.file->listDirectory().error) << "a file has no entries";
}

TEST_F(PlatformFiles, ServingADirectory) {
    write("index.html", "x");
    ASSERT_FALSE(platform::makeDirectories(path("assets")));
    const platform::OpenResult opened = platform::openForServing(dir_);
    ASSERT_TRUE(opened.file) << opened.error.error.message();
    const auto info = opened.file->info();
    ASSERT_FALSE(info.error) << info.error.message();
    EXPECT_TRUE(info.value.isDirectory);
    EXPECT_TRUE(platform::statPath(dir_).info.isDirectory);

    for (int round = 0; round < 2; ++round) {  // a second listing starts over
        auto entries = opened.file->listDirectory();
        ASSERT_FALSE(entries.error) << entries.error.message();
        // A set, because the system lists entries in no promised order. It also shows that "." and
        // ".." are left out.
        std::set<std::pair<std::string, bool>> seen;
        for (const auto& e : entries.value) seen.insert({e.name, e.isDirectory});
        EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>>{{"assets", true}, {"index.html", false}}));
    }
    char buffer[8];
    // Opening a directory works, so the refusal has to come from the read itself.
    EXPECT_TRUE(opened.file->readAt(0, buffer, sizeof buffer).error) << "a directory has no bytes";
}

TEST_F(PlatformFiles, MissingPathsAreNotFound) {
    // A missing file and a missing parent directory are different error codes on Windows, but both
    // must come out as notFound.
    for (const std::string& missing : {path("nothing.html"), path(platform::joinPath("no-dir", "x.html"))}) {
        const platform::OpenResult opened = platform::openForServing(missing);
        EXPECT_FALSE(opened.file);
        EXPECT_EQ(opened.error.kind, FileErrorKind::notFound) << opened.error.error.message();
        EXPECT_TRUE(startsWith(opened.error.error.message(), "open " + missing + ": "))
            << opened.error.error.message();

        const platform::StatResult stat = platform::statPath(missing);
        EXPECT_TRUE(stat.error.error);
        EXPECT_EQ(stat.error.kind, FileErrorKind::notFound) << stat.error.error.message();
    }
}

// Share modes exist only on Windows; there another process's open can lock
// the helper out, and the helper's own opens must share reading and writing.
TEST_F(PlatformFiles, ShareModesOfOtherOpeners) {
    // The skip also ends the test body, so nothing below runs on a system without share modes.
    if (!platform::testing::shareModesApply()) GTEST_SKIP() << "no share modes on this system";
    using platform::testing::Sharing;
    write("heartbeat.json", "{}");
    write("req.json.tmp", "{}");
    write("req.json", "old");
    const std::string heartbeat = path("heartbeat.json");

    {
        // Windows checks both ways: the new open's access against the holder's share mode, and the
        // holder's access against the share mode of the new open. This holder shares everything,
        // so a failure would come from the helper's own open.
        auto held = platform::testing::holdOpen(heartbeat, Sharing{});
        ASSERT_TRUE(held.value) << held.error.message();
        EXPECT_FALSE(platform::readWholeFile(heartbeat).error) << "the helper must share writing";
        EXPECT_FALSE(platform::writeWholeFile(heartbeat, "{}")) << "the helper must share reading";
    }
    {
        // The holder refuses other readers. The error kind must be other, because a locked file
        // reported as notFound would look as if it did not exist.
        auto held = platform::testing::holdOpen(heartbeat, Sharing{.read = false});
        ASSERT_TRUE(held.value) << held.error.message();
        EXPECT_TRUE(startsWith(platform::readWholeFile(heartbeat).error.message(), "open "));
        const platform::OpenResult opened = platform::openForServing(heartbeat);
        EXPECT_FALSE(opened.file);
        EXPECT_EQ(opened.error.kind, FileErrorKind::other) << opened.error.error.message();
        EXPECT_FALSE(platform::statPath(heartbeat).error.error) << "a locked file still has a status";
        EXPECT_TRUE(platform::pathExists(heartbeat));
    }
    {
        // With writing not shared, the rewrite fails at its open, before the file could be
        // emptied.
        auto held = platform::testing::holdOpen(heartbeat, Sharing{.write = false});
        ASSERT_TRUE(held.value) << held.error.message();
        EXPECT_TRUE(startsWith(platform::writeWholeFile(heartbeat, "{}").message(), "open "));
    }
    {
        // Windows treats renaming a file away like deleting it, so a holder that does not share
        // removal blocks both calls on the source.
        auto held = platform::testing::holdOpen(path("req.json.tmp"), Sharing{.remove = false});
        ASSERT_TRUE(held.value) << held.error.message();
        EXPECT_TRUE(platform::replacingRename(path("req.json.tmp"), path("req.json")));
        EXPECT_TRUE(platform::removePath(path("req.json.tmp")));
    }
    {
        // This time the target is held. The rename has to fail as well, since replacing a file
        // removes the old one.
        auto held = platform::testing::holdOpen(path("req.json"), Sharing{.remove = false});
        ASSERT_TRUE(held.value) << held.error.message();
        EXPECT_TRUE(platform::replacingRename(path("req.json.tmp"), path("req.json"))) << "the target is in use";
    }
    // The holders are gone at the end of their blocks and the failed attempts left both files in
    // place, so the same rename now succeeds.
    const platform::Error released = platform::replacingRename(path("req.json.tmp"), path("req.json"));
    EXPECT_FALSE(released) << released.message();
}

// The limit is inclusive: 1000 bytes pass a limit of 1000 and fail one of 999. A file over the
// limit yields an error and an empty value, never a shortened text that might pass for the whole.
TEST_F(PlatformFiles, ReadLimitCountsBytes) {
    write("beat.json", std::string(1000, 'x'));
    const auto atLimit = platform::readWholeFile(path("beat.json"), 1000);
    EXPECT_FALSE(atLimit.error) << atLimit.error.message();
    EXPECT_EQ(atLimit.value.size(), 1000u);

    const auto over = platform::readWholeFile(path("beat.json"), 999);
    EXPECT_EQ(over.error.message(), "read " + path("beat.json") + ": larger than 999 bytes");
    EXPECT_TRUE(over.value.empty());

    write("empty.json", "");
    // A limit of 0 still accepts an empty file, since nothing in it exceeds the limit.
    const auto empty = platform::readWholeFile(path("empty.json"), 0);
    EXPECT_FALSE(empty.error) << empty.error.message();
}

// The size taken at the open is only a hint: a file that grew or shrank
// since is read to its real end, and the limit counts the bytes read.
TEST(PlatformBoundedRead, SizeHintThatNoLongerHolds) {
    const struct {
        const char* name;
        std::size_t fileSize;
        std::size_t sizeHint;
        std::size_t maxBytes;
        // The last row is refused on the hint alone: the file has just 10 bytes by then, but the
        // hint of 1001 is over the limit of 1000. In the row before, the hint of 10 is fine and
        // the bytes read decide.
        bool tooLarge;
    } cases[] = {
        {"as taken", 100, 100, 1000, false},
        {"grew by the spare byte", 101, 100, 1000, false},
        {"grew past the first buffer", 10000, 10, 100000, false},
        {"empty when taken", 5000, 0, 100000, false},
        {"shrank", 3, 100, 1000, false},
        {"grew to the limit", 1000, 10, 1000, false},
        {"grew past the limit", 1001, 10, 1000, true},
        {"over the limit when taken", 10, 1001, 1000, true},
    };
    for (const auto& c : cases) {
        std::string file(c.fileSize, '\0');
        for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + i % 26);
        std::size_t at = 0;
        const auto readSome = [&](char* data, std::size_t room) -> text::Result<std::size_t> {
            // A read of nothing answers 0, which looks like the end of the file.
            EXPECT_GT(room, 0u) << c.name;
            // Gives as much as fits, so the number of calls depends on the room that readBounded
            // offers.
            const std::size_t n = std::min(room, file.size() - at);
            std::copy_n(file.data() + at, n, data);
            at += n;
            return {n, {}};
        };
        // The "f" is no real file. It only supplies the path for the error message, so growth and
        // shrinking can be tested without racing against a second process.
        const auto read = platform::readBounded("f", c.sizeHint, c.maxBytes, readSome);
        if (c.tooLarge) {
            EXPECT_EQ(read.error.message(), "read f: larger than " + std::to_string(c.maxBytes) + " bytes") << c.name;
            EXPECT_TRUE(read.value.empty()) << c.name;
        } else {
            EXPECT_FALSE(read.error) << c.name << ": " << read.error.message();
            EXPECT_EQ(read.value.size(), file.size()) << c.name;
            EXPECT_TRUE(read.value == file) << c.name;
        }
    }
}

// A FIFO or device opened for reading can block for good (a FIFO without a
// writer) or never end (/dev/zero): both are refused at the open, without
// waiting, by every reader of files.
TEST_F(PlatformFiles, OnlyRegularFilesAndDirectoriesAreOpened) {
    std::vector<std::string> refused;
    if (windowsPaths()) {
        // NUL is a device name on Windows and opens from any directory, without a file of that
        // name.
        refused.push_back("NUL");
    } else {
        refused.push_back("/dev/zero");
        refused.push_back("/dev/null");
        const std::string fifo = path("fifo.json");
        // The quotes keep the shell from splitting a temporary path that contains spaces.
        ASSERT_EQ(std::system(("mkfifo '" + fifo + "'").c_str()), 0) << "mkfifo " << fifo;
        refused.push_back(fifo);
        // The name itself is an ordinary entry in the scratch directory, so the check has to look
        // at what the link leads to.
        fs::create_symlink("/dev/zero", fsPath(path("zero-link.json")));
        refused.push_back(path("zero-link.json"));
    }
    for (const std::string& p : refused) {
        const auto read = platform::readWholeFile(p);
        // Compared in full, because this reason is the platform layer's own text and the same on
        // both systems.
        EXPECT_EQ(read.error.message(), "open " + p + ": not a regular file");

        const platform::OpenResult opened = platform::openForServing(p);
        EXPECT_FALSE(opened.file) << p;
        EXPECT_EQ(opened.error.kind, FileErrorKind::other) << p;
        EXPECT_EQ(opened.error.error.message(), "open " + p + ": not a regular file");
    }
    if (!windowsPaths()) {
        // A writer's open of a FIFO would wait for a reader just the same.
        const platform::Error write = platform::writeWholeFile(path("fifo.json"), "{}");
        EXPECT_TRUE(startsWith(write.message(), "open " + path("fifo.json") + ": ")) << write.message();
    }
}

// Every way out of every call that opens something, success or failure,
// closes what it opened: the count of open handles comes back to where it was.
TEST_F(PlatformFiles, NoPathLeavesAHandleOpen) {
    write("beat.json", std::string(100, 'x'));
    const std::string device = windowsPaths() ? "NUL" : "/dev/null";
    // Goes once through successes, refusals and failures at different stages, since each leaves
    // its function by another way. The ASSERT lines inside leave only this lambda, not the test.
    const auto exercise = [&] {
        EXPECT_FALSE(platform::writeWholeFile(path("beat.json"), std::string(100, 'y')));
        EXPECT_FALSE(platform::readWholeFile(path("beat.json")).error);
        EXPECT_TRUE(platform::readWholeFile(path("beat.json"), 10).error);  // over the limit, after the open
        EXPECT_TRUE(platform::readWholeFile(dir_).error);                     // a directory: fails at the read
        EXPECT_TRUE(platform::readWholeFile(device).error);                   // refused after the open
        EXPECT_TRUE(platform::readWholeFile(path("missing.json")).error);
        EXPECT_TRUE(platform::openForServing(device).error.error);
        EXPECT_TRUE(platform::openForServing(path("missing.json")).error.error);
        {
            // The file is closed when the result goes out of scope, so the inner blocks belong to
            // what is being tested.
            const platform::OpenResult file = platform::openForServing(path("beat.json"));
            ASSERT_TRUE(file.file);
            char buffer[16];
            EXPECT_EQ(file.file->readAt(0, buffer, sizeof buffer).value, sizeof buffer);
        }
        {
            const platform::OpenResult dir = platform::openForServing(dir_);
            ASSERT_TRUE(dir.file);
            EXPECT_FALSE(dir.file->listDirectory().error);
            // Listed twice because starting a listing over may need resources of its own, which
            // have to be released too.
            EXPECT_FALSE(dir.file->listDirectory().error);
        }
        EXPECT_FALSE(platform::statPath(path("beat.json")).error.error);
    };
    exercise();  // whatever is opened once, for good, is opened now
    if (platform::testing::shareModesApply()) {
        // Where handles are not counted (Wine), an open that shares nothing
        // still tells whether one on the file was left behind.
        const auto alone =
            platform::testing::holdOpen(path("beat.json"), {.read = false, .write = false, .remove = false});
        // Sharing nothing makes this open fail while any other handle on the file exists, so its
        // success shows that the calls above closed theirs.
        EXPECT_FALSE(alone.error) << alone.error.message();
    }
    // Taken after the first run, and 0 means that the system gives no count.
    const std::size_t before = platform::testing::openHandleCount();
    if (before == 0) GTEST_SKIP() << "this system does not count open handles";
    // Three rounds make a leak add up: one handle lost per round would end at three above the
    // count taken before.
    for (int round = 0; round < 3; ++round) exercise();
    EXPECT_EQ(platform::testing::openHandleCount(), before);
}

// POSIX: the files the helper writes are its own (0600 from the caller),
// and a link planted at the name is not followed.
TEST_F(PlatformFiles, WritesKeepTheModeAndDoNotFollowLinks) {
    if (windowsPaths()) GTEST_SKIP() << "POSIX modes and links";
    write("ready.json", "{}", 0600);
    // The mask leaves the nine read, write and execute bits, which must be exactly read and write
    // for the owner.
    EXPECT_EQ(fs::status(fsPath(path("ready.json"))).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    write("target.txt", "precious");
    fs::create_symlink(fsPath(path("target.txt")), fsPath(path("planted.json")));
    // The second link points to nothing. An open that creates files would follow it and create
    // nowhere.txt at a place chosen by whoever made the link.
    fs::create_symlink(fsPath(path("nowhere.txt")), fsPath(path("dangling.json")));
    for (const std::string name : {"planted.json", "dangling.json"}) {
        const platform::Error error = platform::writeWholeFile(path(name), "{}", 0600);
        EXPECT_EQ(error.message(), "open " + path(name) + ": a symbolic link, not followed");
    }
    // The refusal must come before any truncation, so the file behind the link keeps its content.
    EXPECT_EQ(read("target.txt"), "precious");
    EXPECT_FALSE(platform::pathExists(path("nowhere.txt")));
}

TEST_F(PlatformFiles, PrivateDirectory) {
    // The parent "tmp" does not exist in the scratch directory yet, so the call has to create it
    // along the way.
    const std::string ipcDir = path(platform::joinPath("tmp", "lr-marlowick"));
    const platform::Error made = platform::makePrivateDirectory(ipcDir);
    ASSERT_FALSE(made) << made.message();
    EXPECT_TRUE(platform::statPath(ipcDir).info.isDirectory);
    EXPECT_FALSE(platform::makePrivateDirectory(ipcDir)) << "its own directory again";
    if (windowsPaths()) return;  // Windows keeps the security it inherits

    // Exactly 0700: nobody but the owner can list, enter or change the directory.
    EXPECT_EQ(fs::status(fsPath(ipcDir)).permissions() & fs::perms::all, fs::perms::owner_all);

    ASSERT_FALSE(platform::makeDirectories(path("earlier")));
    // Mode 0744. An existing directory is accepted as long as neither group nor others can write
    // to it; being readable does not rule it out.
    fs::permissions(fsPath(path("earlier")), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    EXPECT_FALSE(platform::makePrivateDirectory(path("earlier"))) << "closed to writes of others is enough";

    write("file", "x");
    ASSERT_FALSE(platform::makeDirectories(path("open")));
    // The link leads to a directory that was just accepted, so its refusal below can only be about
    // the link.
    fs::create_directory_symlink(fsPath(ipcDir), fsPath(path("link")));
    const struct {
        const char* name;
        // The value unknown marks rows whose mode is left alone.
        fs::perms perms;
        const char* reason;
    } refused[] = {
        {"open", fs::perms::all, "writable by group or others"},
        {"open", fs::perms::owner_all | fs::perms::group_write, "writable by group or others"},
        {"open", fs::perms::owner_all | fs::perms::others_write, "writable by group or others"},
        {"link", fs::perms::unknown, "a symbolic link, not a directory"},
        {"file", fs::perms::unknown, "not a directory"},
    };
    for (const auto& c : refused) {
        // Sets the mode anew for each "open" row, so the rows do not add up. For the link it has
        // to be skipped, because fs::permissions would follow it and change the directory behind
        // it.
        if (c.perms != fs::perms::unknown) fs::permissions(fsPath(path(c.name)), c.perms);
        EXPECT_EQ(platform::makePrivateDirectory(path(c.name)).message(),
                  "mkdir " + path(c.name) + ": " + c.reason);
    }
}

// leadingPartEnd takes the end of one leading part and returns the end of the next longer one,
// starting from 0. For /tmp/web/a.js the ends are 1, 4, 8 and 13: the root keeps its separator,
// later parts leave theirs out.
TEST(PlatformPaths, LeadingParts) {
    struct Case {
        const char* path;
        std::vector<std::string> parts;
    };
    const std::vector<Case> posixCases = {
        {"/tmp/web/a.js", {"/", "/tmp", "/tmp/web", "/tmp/web/a.js"}},
        {"web/a.js", {"web", "web/a.js"}},
        {"/", {"/"}},
        {"x", {"x"}},
    };
    // The root counts as one part however long it is. Host and share together form the root of a
    // network path, 13 characters here, because neither is a directory of its own. "C:" without a
    // separator means the current directory of that drive, not its root.
    const std::vector<Case> windowsCases = {
        {"C:\\web\\a.js", {"C:\\", "C:\\web", "C:\\web\\a.js"}},
        {"\\\\host\\share\\web\\a.js", {"\\\\host\\share\\", "\\\\host\\share\\web", "\\\\host\\share\\web\\a.js"}},
        {"\\\\host\\share", {"\\\\host\\share"}},
        {"\\web\\a.js", {"\\", "\\web", "\\web\\a.js"}},
        {"web\\a.js", {"web", "web\\a.js"}},
        {"C:web", {"C:", "C:web"}},
    };
    for (const Case& c : windowsPaths() ? windowsCases : posixCases) {
        const std::string_view path = c.path;
        std::vector<std::string> parts;
        // The bound allows one part more than expected, so a surplus part shows up in the
        // comparison without the loop running on.
        for (std::size_t end = 0; end < path.size() && parts.size() <= c.parts.size();) {
            const std::size_t next = platform::leadingPartEnd(path, end);
            // Without progress the loop would add the same part again, so a standstill ends the
            // test here.
            ASSERT_GT(next, end) << c.path;
            end = next;
            parts.emplace_back(path.substr(0, end));
        }
        EXPECT_EQ(parts, c.parts) << c.path;
    }
}

TEST(PlatformPaths, JoinAndDirectory) {
    const std::string temp = platform::tempDir();
    EXPECT_FALSE(temp.empty());
    EXPECT_TRUE(platform::statPath(temp).info.isDirectory) << temp;

    const std::string ipcDir = platform::joinPath(temp, "lr-marlowick");
    // Takes the single character in front of the last name, which lets the checks below work with
    // either separator.
    const std::string sep = ipcDir.substr(ipcDir.size() - std::string("lr-marlowick").size() - 1, 1);
    EXPECT_TRUE(sep == "/" || sep == "\\") << ipcDir;
    EXPECT_EQ(platform::joinPath(ipcDir, "thumbs"), ipcDir + sep + "thumbs");
    // Joining also tidies the result: the doubled separator, the "." part and the trailing
    // separator all disappear.
    EXPECT_EQ(platform::joinPath(ipcDir + sep, "." + sep + "thumbs" + sep), ipcDir + sep + "thumbs");
    EXPECT_EQ(platform::directoryOf(platform::joinPath(ipcDir, "thumbs")), ipcDir);
    // An empty first part adds no separator, which would otherwise turn a relative name into a
    // path from the root.
    EXPECT_EQ(platform::joinPath("", "lr-marlowick"), "lr-marlowick");
    // A bare name has no directory part, and "." keeps the result usable as a path.
    EXPECT_EQ(platform::directoryOf("helper"), ".");
}

TEST(PlatformProcess, ExecutableAndIds) {
    const auto exe = platform::executablePath();
    ASSERT_FALSE(exe.error) << exe.error.message();
    // Ties the test to the name of its own binary, which must contain platform_test; renaming the
    // target means changing this line.
    EXPECT_NE(exe.value.find("platform_test"), std::string::npos) << exe.value;
    EXPECT_TRUE(platform::pathExists(exe.value)) << exe.value;
    EXPECT_GT(platform::processId(), 0);

    // Only the shape can be checked, since the value depends on the clock and the time zone.
    // regex_match covers the whole text, so extra characters fail.
    EXPECT_TRUE(std::regex_match(platform::localDateTime(), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})")))
        << platform::localDateTime();
}

// Raising the descriptor limit succeeds and never lowers it; where the soft
// limit starts below the hard one (the usual shell), the raise really runs.
TEST(PlatformProcess, OpenFileLimitIsRaised) {
    const std::uint64_t before = platform::openFileLimit();
    // An empty error means success, here and in the second call, so the raise can be repeated
    // without harm.
    EXPECT_FALSE(platform::raiseOpenFileLimit());
    EXPECT_GE(platform::openFileLimit(), before);
    EXPECT_FALSE(platform::raiseOpenFileLimit()) << "already at the hard limit";
}

TEST(PlatformProcess, SecureRandomFillsEveryByte) {
    // Each of 64 positions stays zero in all of 8 draws with chance 2^-64.
    unsigned char seen[64] = {};
    for (int draw = 0; draw < 8; ++draw) {
        unsigned char buffer[64] = {};
        ASSERT_FALSE(platform::secureRandom(buffer, sizeof buffer));
        // OR keeps any bit that was ever set, so a position stays zero only if all eight draws
        // left it zero, as a fill that stops short would.
        for (std::size_t i = 0; i < sizeof buffer; ++i) seen[i] |= buffer[i];
    }
    EXPECT_EQ(std::count(std::begin(seen), std::end(seen), 0), 0);
    // Asking for no bytes is a success, even with a null pointer.
    EXPECT_FALSE(platform::secureRandom(nullptr, 0));
}

TEST(PlatformProcess, SocketOptionFailureIsReported) {
    // -1 is no valid socket on either system, so the first option already fails. Which option that
    // is may differ, so the check stops after "SO_".
    const platform::Error error = platform::prepareListeningSocket(static_cast<std::uintptr_t>(-1));
    EXPECT_TRUE(startsWith(error.message(), "setsockopt SO_")) << error.message();
}

TEST(PlatformMediaTypes, RegistrationsAreLowerCaseExtensions) {
    // The entries come from the machine the test runs on, so only their form can be checked: a
    // dot, at least one more character, and no ASCII capitals.
    for (const auto& [extension, type] : platform::registeredMediaTypes()) {
        EXPECT_GE(extension.size(), 2u);
        EXPECT_EQ(extension[0], '.');
        EXPECT_TRUE(std::none_of(extension.begin(), extension.end(), [](char c) { return c >= 'A' && c <= 'Z'; }))
            << extension;
    }
}

}  // namespace
