#pragma once
// Test doubles for the endpoint handlers: an in-memory response writer, a
// request builder, a runner for one handler call, and a scratch directory.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/byte_sink.hpp"
#include "http/response_writer.hpp"

namespace endpoints_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// Keeps what a handler sends; the headers are frozen at writeHeader as the
// server freezes them.
class FakeWriter : public http::ResponseWriter {
public:
    http::Headers& header() override { return live; }
    void writeHeader(int code) override {
        if (status != 0) return;
        status = code;
        sent = live;
    }
    asio::awaitable<http::WriteResult> write(std::string_view data) override {
        if (status == 0) writeHeader(200);
        // Lets other coroutines on the same context run, as a socket write would.
        if (yieldEachWrite) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (onWrite) onWrite(writeSizes.size());
        writeSizes.push_back(data.size());
        std::size_t accepted = data.size();
        if (acceptLimit) accepted = std::min(accepted, *acceptLimit - std::min(*acceptLimit, body.size()));
        body.append(data.substr(0, accepted));
        if (accepted < data.size()) co_return http::WriteResult{accepted, text::Error("write: connection closed")};
        co_return http::WriteResult{accepted, {}};
    }

    asio::awaitable<text::Error> flush() override { co_return text::Error(); }  // nothing is held

    // The client stays: completes only when cancelled.
    asio::awaitable<void> clientGone() override {
        asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // With sendsFiles, file ranges are taken as a socket would take them,
    // whole, and recorded; else they are copied as the server copies them:
    // read by offset in pieces, each through write().
    asio::awaitable<http::FileWriteResult> writeFile(platform::ReadableFile& file, std::int64_t offset,
                                                     std::int64_t length) override {
        if (status == 0) writeHeader(200);
        if (sendsFiles) fileWrites.emplace_back(offset, length);
        const std::int64_t piece = sendsFiles ? length : static_cast<std::int64_t>(http::bodyPieceSize);
        http::FileWriteResult out;
        std::string bytes;
        while (out.written < length) {
            const auto want = static_cast<std::size_t>(std::min(piece, length - out.written));
            bytes.resize(want);
            const auto got = http::readFully(file, offset + out.written, bytes.data(), want);
            bytes.resize(got.value);
            if (sendsFiles) {
                body += bytes;
                out.written += static_cast<std::int64_t>(got.value);
            } else if (const http::WriteResult w = co_await write(bytes); w.error) {
                out.written += static_cast<std::int64_t>(w.written);
                out.error = w.error;
                break;
            } else {
                out.written += static_cast<std::int64_t>(w.written);
            }
            if (got.error || got.value < want) {
                out.error = got.error ? got.error : http::fileEndedEarly(file);
                break;
            }
        }
        co_return out;
    }

    std::string sentHeader(std::string_view name) const { return std::string(sent.get(name)); }

    http::Headers live;
    http::Headers sent;
    int status = 0;  // 0 until the handler sends a status or writes
    std::string body;
    std::vector<std::size_t> writeSizes;
    std::optional<std::size_t> acceptLimit;          // body bytes accepted before failing
    std::function<void(std::size_t index)> onWrite;  // runs before each write is taken
    bool yieldEachWrite = false;
    bool sendsFiles = false;
    std::vector<std::pair<std::int64_t, std::int64_t>> fileWrites;  // offset, length
};

inline http::Request makeRequest(std::string method, std::string path,
                                 std::initializer_list<std::pair<std::string, std::string>> headers = {},
                                 std::string rawQuery = {}) {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.rawQuery = std::move(rawQuery);
    for (const auto& [name, value] : headers) r.headers.add(name, value);
    return r;
}

// Runs one handler call to its end.
inline void run(const http::Handler& handler, http::ResponseWriter& w, const http::Request& r) {
    asio::io_context io;
    asio::co_spawn(io, handler(w, r), asio::detached);
    io.run();
}

// Text made of count characters, each in chars.
inline bool consistsOf(std::string_view text, std::string_view chars, std::size_t count) {
    return text.size() == count && text.find_first_not_of(chars) == std::string_view::npos;
}

inline bool isBoundary(std::string_view text) { return consistsOf(text, "0123456789abcdef", 60); }

inline fs::path utf8Path(std::string_view utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

inline std::string utf8String(const fs::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

// A fresh directory below the temporary directory, removed afterwards.
class ScratchDir {
public:
    ScratchDir() {
        std::random_device rd;
        path_ = fs::temp_directory_path() / ("endpoints-test-" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& path() const { return path_; }
    std::string root() const { return utf8String(path_); }
    fs::path at(std::string_view relativeUtf8) const { return path_ / utf8Path(relativeUtf8); }

    void file(std::string_view relativeUtf8, std::string_view content) const {
        const fs::path p = at(relativeUtf8);
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    void dir(std::string_view relativeUtf8) const { fs::create_directories(at(relativeUtf8)); }
    void modTime(std::string_view relativeUtf8, std::int64_t unixSeconds) const {
        fs::last_write_time(at(relativeUtf8),
                            std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))));
    }

private:
    fs::path path_;
};

}  // namespace endpoints_test
