// A file range through writeFile leaves as the same bytes as the same range
// written through write(): heads, the hold, sniffing, lengths; whether the
// sink sends it whole or copies it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "http/response_framer.hpp"
#include "platform/platform.hpp"

namespace framer_file_test {

namespace asio = boost::asio;

// Keeps what is sent; takes file ranges whole by reading them, or, without
// filesAllowed, copies them as a sink without a file path of its own does.
class RecordingSink final : public http::ByteSink {
public:
    // Picks between the two ways sendFile can go: true reads the range in one go, false hands it
    // to the inherited copyFileRange.
    bool filesAllowed = true;
    std::string bytes;
    // Counts calls of send(), including those copyFileRange makes for a copied range. A range
    // taken whole adds nothing here.
    int sends = 0;
    // Counts each sendFile call before the branch on filesAllowed, so a copied range counts as one
    // too. That is how the tests tell that the framer chose the file path, whichever way the sink
    // then serves it.
    int fileSends = 0;
    asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) override {
        ++sends;
        for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
        co_return text::Error();
    }
    asio::awaitable<http::FileWriteResult> sendFile(std::string_view head, platform::ReadableFile& file,
                                                    std::int64_t offset, std::int64_t length) override {
        ++fileSends;
        if (!filesAllowed) co_return co_await copyFileRange(head, file, offset, length);
        bytes.append(head);
        std::string data(static_cast<std::size_t>(length), '\0');
        // A file that ends early gives fewer bytes than length. Only got.value of them are
        // appended, so the zero filling of data never reaches the recorded bytes.
        const auto got = http::readFully(file, offset, data.data(), data.size());
        bytes.append(data, 0, got.value);
        // The count covers file bytes alone, without the head. A short read reports both what went
        // and an error, which the short-file test relies on.
        co_return http::FileWriteResult{static_cast<std::int64_t>(got.value),
                                        got.value < data.size() ? http::fileEndedEarly(file) : text::Error()};
    }
};

}  // namespace framer_file_test

namespace {

using namespace framer_file_test;

struct Case {
    const char* name;
    bool head;                       // a HEAD request
    // Empty leaves the header unset, which makes the framer sniff the type from the body.
    std::optional<std::string> type;  // Content-Type set by the handler
    bool length;                     // Content-Length set by the handler
    std::string prefix;              // written before the file range
    // The range is count bytes from offset and must lie within fileSize, as reply checks that
    // count bytes were written.
    std::size_t fileSize, offset, count;
    bool fileExpected;               // the range leaves by the file path
};

std::string contents(std::size_t size) {
    std::string s(size, '\0');
    // 251 is prime, so the values repeat only after 251 bytes: 0, 131, 11 (262 - 251) and so on. A
    // range read from a wrong offset therefore shows, unless it is off by a multiple of 251.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

struct Outcome {
    std::string bytes;
    int sends = 0;
    int fileSends = 0;
    bool keep = false;
};

enum class Way { write, fileWhole, fileCopied };

// Runs one reply: the prefix through write(), then the range through write()
// or writeFile, to a sink that takes files whole or copies them.
Outcome reply(const Case& c, const std::string& path, Way way) {
    asio::io_context io;
    RecordingSink sink;
    sink.filesAllowed = way == Way::fileWhole;
    Outcome out;
    // The file at path must already hold contents(c.fileSize), or the write() run and the
    // writeFile runs would send different bytes.
    const std::string data = contents(c.fileSize).substr(c.offset, c.count);
    // The coroutine captures locals by reference and is detached, so they must live until io.run()
    // has returned.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::ResponseFramer framer(sink, http::RequestFacts{c.head, 11, true});
            if (c.type) framer.header().set("Content-Type", *c.type);
            // The announced length covers prefix and range together: "abc" with 2045 bytes gives
            // 2048.
            if (c.length) framer.header().set("Content-Length", std::to_string(c.prefix.size() + c.count));
            // A fixed date, since whole replies from separate runs are compared byte for byte.
            framer.header().set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
            if (!c.prefix.empty()) {
                EXPECT_FALSE((co_await framer.write(c.prefix)).error);
            }
            if (way == Way::write) {
                // In the pieces a copy reads, which chunking shows.
                for (std::size_t at = 0; at < data.size(); at += http::bodyPieceSize) {
                    EXPECT_FALSE((co_await framer.write(std::string_view(data).substr(at, http::bodyPieceSize))).error);
                }
            } else {
                platform::OpenResult opened = platform::openForServing(path);
                EXPECT_TRUE(opened.file) << opened.error.error.message();
                const http::FileWriteResult r = co_await framer.writeFile(
                    *opened.file, static_cast<std::int64_t>(c.offset), static_cast<std::int64_t>(c.count));
                EXPECT_FALSE(r.error) << r.error.message();
                // The prefix is not part of this count, though it is part of Content-Length.
                EXPECT_EQ(r.written, static_cast<std::int64_t>(c.count));
            }
            co_await framer.finish();
            out.keep = framer.keepConnection();
        },
        asio::detached);
    io.run();
    out.bytes = sink.bytes;
    out.sends = sink.sends;
    out.fileSends = sink.fileSends;
    return out;
}

TEST(ResponseFramerFiles, FileRangesLeaveAsTheSameBytesAsWrites) {
    const std::string octets = "application/octet-stream";
    // The small cases sit on either side of the hold: 2049 bytes leave by the file path, while
    // 2048, or a prefix of 3 and a range of 2045, stay in one write.
    const std::vector<Case> cases = {
        {"whole file", false, octets, true, "", 100'000, 0, 100'000, true},
        {"a range in the middle", false, octets, true, "", 100'000, 777, 50'000, true},
        {"after a multipart part head", false, "multipart/byteranges; boundary=b", true, "\r\n--b\r\nX: y\r\n\r\n",
         100'000, 10, 5'000, true},
        {"just over the hold", false, octets, true, "", 3000, 0, 2049, true},
        {"within the hold: one write", false, octets, true, "", 3000, 5, 2048, false},
        {"prefix and range within the hold", false, octets, true, "abc", 3000, 0, 2045, false},
        {"no type: sniffed from the bytes", false, std::nullopt, true, "", 100'000, 0, 100'000, false},
        {"no length: chunked", false, octets, false, "", 100'000, 0, 100'000, false},
        {"HEAD", true, octets, true, "", 100'000, 0, 100'000, false},
    };
    // The process id keeps test processes running at the same time from overwriting each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("http-framer-file-test-" + std::to_string(platform::processId()) + ".bin");
    for (const Case& c : cases) {
        {
            // The temporary stream is closed at the end of this statement, so the bytes are on
            // file before reply opens it. Truncating matters as the cases reuse one path: a
            // 3000-byte file follows one of 100,000.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << contents(c.fileSize);
        }
        // The reply made through write() is the reference for both writeFile runs.
        const Outcome written = reply(c, path.string(), Way::write);
        for (const Way way : {Way::fileWhole, Way::fileCopied}) {
            const Outcome file = reply(c, path.string(), way);
            const std::string name = std::string(c.name) + (way == Way::fileWhole ? ", whole" : ", copied");
            EXPECT_EQ(file.bytes, written.bytes) << name;
            EXPECT_EQ(file.keep, written.keep) << name;
            EXPECT_EQ(file.fileSends, c.fileExpected ? 1 : 0) << name;
            if (!c.fileExpected) {
                EXPECT_EQ(file.sends, written.sends) << name;
            }
        }
        // Copied, the head, what is held and the first piece go in one write.
        if (c.fileExpected) {
            // The division rounds up: a count of exactly bodyPieceSize gives one send, one byte
            // more gives two. The head adds none, because it shares the first piece's write.
            EXPECT_EQ(reply(c, path.string(), Way::fileCopied).sends, 1 + static_cast<int>((c.count - 1) / http::bodyPieceSize))
                << c.name;
        }
    }
    // With an error_code, remove reports failure without throwing, so a leftover file can't fail
    // the test.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

TEST(ResponseFramerFiles, AFileShorterThanAnnouncedEndsTheConnection) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("http-framer-file-short-" + std::to_string(platform::processId()) + ".bin");
    // The handler announced more than the file holds now: a range sent
    // through the sink, and one small enough to be held.
    const struct {
        std::size_t holds, announced;
    } sizes[] = {{10'000, 100'000}, {500, 2'000}};
    for (const auto& size : sizes) {
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << contents(size.holds);
        }
        for (const bool whole : {true, false}) {
            asio::io_context io;
            RecordingSink sink;
            sink.filesAllowed = whole;
            // Starts true so that the check below passes only if the framer itself gave up the
            // connection.
            bool keep = true;
            http::FileWriteResult result;
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    http::ResponseFramer framer(sink, http::RequestFacts{false, 11, true});
                    framer.header().set("Content-Type", "application/octet-stream");
                    framer.header().set("Content-Length", std::to_string(size.announced));
                    platform::OpenResult opened = platform::openForServing(path.string());
                    result = co_await framer.writeFile(*opened.file, 0, static_cast<std::int64_t>(size.announced));
                    co_await framer.finish();
                    keep = framer.keepConnection();
                },
                asio::detached);
            io.run();
            const std::string name = std::to_string(size.holds) + (whole ? ", whole" : ", copied");
            // The count is what the file held, 10,000 or 500, not what was announced.
            EXPECT_EQ(result.written, static_cast<std::int64_t>(size.holds)) << name;
            EXPECT_TRUE(result.error) << name;
            // The client still waits for the rest of the announced length, 90,000 or 1,500 bytes,
            // and would take a next response on this connection for body.
            EXPECT_FALSE(keep) << name;
            // The first blank line ends the head, and the 4 skips its "\r\n\r\n". What follows
            // must be the file's bytes with no padding up to the announced length.
            EXPECT_EQ(sink.bytes.substr(sink.bytes.find("\r\n\r\n") + 4), contents(size.holds)) << name;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace
