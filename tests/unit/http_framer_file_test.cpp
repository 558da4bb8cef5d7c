// A file range through the framer's file path leaves as the same bytes as
// the same range written through write(): heads, the hold, sniffing,
// lengths. Where the framer declines, the caller writes the bytes itself.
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

// Keeps what is sent; sends file ranges by reading them, when allowed to.
class RecordingSink final : public http::ByteSink {
public:
    bool filesAllowed = true;
    std::string bytes;
    int sends = 0;
    int fileSends = 0;
    asio::awaitable<text::Error> send(std::span<const asio::const_buffer> buffers) override {
        ++sends;
        for (const auto& b : buffers) bytes.append(static_cast<const char*>(b.data()), b.size());
        co_return text::Error();
    }
    asio::awaitable<http::FileSendOutcome> sendFile(platform::ReadableFile& file, std::int64_t offset,
                                                    std::int64_t length, std::string_view head) override {
        // A sink without a file path of its own (an in-memory stream) keeps the default.
        if (!filesAllowed) co_return co_await ByteSink::sendFile(file, offset, length, head);
        ++fileSends;
        bytes.append(head);
        std::string data(static_cast<std::size_t>(length), '\0');
        EXPECT_FALSE(file.seek(offset));
        std::size_t got = 0;
        while (got < data.size()) {
            const auto r = file.read(data.data() + got, data.size() - got);
            if (r.error || r.value == 0) break;
            got += r.value;
        }
        bytes.append(data, 0, got);
        http::FileSendOutcome out;
        out.sent = static_cast<std::int64_t>(got);
        out.headSent = head.size();
        out.asked = true;
        out.fileEnded = got < data.size();
        co_return out;
    }
};

}  // namespace framer_file_test

namespace {

using namespace framer_file_test;

struct Case {
    const char* name;
    bool head;                       // a HEAD request
    std::optional<std::string> type;  // Content-Type set by the handler
    bool length;                     // Content-Length set by the handler
    std::string prefix;              // written before the file range
    std::size_t fileSize, offset, count;
    bool fileExpected;               // the range leaves by the file path
};

std::string contents(std::size_t size) {
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 131 % 251);
    return s;
}

struct Outcome {
    std::string bytes;
    int sends = 0;
    int fileSends = 0;
    bool keep = false;
};

// Runs one reply: the prefix through write(), then the range through
// writeFile (or write() of the same bytes when useFile is false, or when
// the framer declines).
Outcome reply(const Case& c, const std::string& path, bool useFile) {
    asio::io_context io;
    RecordingSink sink;
    sink.filesAllowed = useFile;
    Outcome out;
    const std::string data = contents(c.fileSize).substr(c.offset, c.count);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::ResponseFramer framer(sink, http::RequestFacts{c.head, 11, true});
            if (c.type) framer.header().set("Content-Type", *c.type);
            if (c.length) framer.header().set("Content-Length", std::to_string(c.prefix.size() + c.count));
            framer.header().set("Date", "Mon, 02 Jan 2006 15:04:05 GMT");
            if (!c.prefix.empty()) {
                EXPECT_FALSE((co_await framer.write(c.prefix)).error);
            }
            platform::OpenResult opened = platform::openForServing(path);
            EXPECT_TRUE(opened.file) << opened.error.error.message();
            const http::FileWriteResult r = co_await framer.writeFile(*opened.file, static_cast<std::int64_t>(c.offset),
                                                                     static_cast<std::int64_t>(c.count));
            if (r.declined) {
                EXPECT_FALSE((co_await framer.write(data)).error);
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
    const auto path = std::filesystem::temp_directory_path() /
                      ("http-framer-file-test-" + std::to_string(platform::processId()) + ".bin");
    for (const Case& c : cases) {
        {
            std::ofstream(path, std::ios::binary | std::ios::trunc) << contents(c.fileSize);
        }
        const Outcome copied = reply(c, path.string(), false);
        const Outcome direct = reply(c, path.string(), true);
        EXPECT_EQ(direct.bytes, copied.bytes) << c.name;
        EXPECT_EQ(direct.keep, copied.keep) << c.name;
        EXPECT_EQ(direct.fileSends, c.fileExpected ? 1 : 0) << c.name;
        if (!c.fileExpected) {
            EXPECT_EQ(direct.sends, copied.sends) << c.name;
        }
    }
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

TEST(ResponseFramerFiles, AFileShorterThanAnnouncedEndsTheConnection) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("http-framer-file-short-" + std::to_string(platform::processId()) + ".bin");
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << contents(10'000);
    }
    // The handler announced 100,000 bytes; the file holds 10,000 now.
    const Case c{"shrunk", false, "application/octet-stream", true, "", 10'000, 0, 100'000, true};
    asio::io_context io;
    RecordingSink sink;
    bool keep = true;
    http::FileWriteResult result;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::ResponseFramer framer(sink, http::RequestFacts{false, 11, true});
            framer.header().set("Content-Type", *c.type);
            framer.header().set("Content-Length", "100000");
            platform::OpenResult opened = platform::openForServing(path.string());
            result = co_await framer.writeFile(*opened.file, 0, 100'000);
            co_await framer.finish();
            keep = framer.keepConnection();
        },
        asio::detached);
    io.run();
    EXPECT_FALSE(result.declined);
    EXPECT_EQ(result.written, 10'000);
    EXPECT_TRUE(result.error);
    EXPECT_FALSE(keep);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

}  // namespace
