// logf and serverLine as a reader of standard error sees them.
#include <gtest/gtest.h>

#include "log/log.hpp"

namespace {

// Each '9' in pattern stands for a decimal digit; every other char is literal.
bool matchesShape(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool ok = pattern[i] == '9' ? (text[i] >= '0' && text[i] <= '9') : text[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

TEST(Logf, WritesWholeLinesToStandardError) {
    const text::actionExtras extras{{"b", std::int64_t{2}}, {"a", std::string("x")}};
    ::testing::internal::CaptureStderr();
    logging::logf("[helper] action start type=%s extra=%v", "two\nlines", extras);
    logging::serverLine("http: Accept error: too many open files; retrying in 5ms");
    // The lines leave on the log's own thread.
    ASSERT_TRUE(logging::flushStderr(std::chrono::seconds(10)));
    const std::string written = ::testing::internal::GetCapturedStderr();

    const std::string logfMessage = " [helper] action start type=two\\nlines extra=map[a:x b:2]\n";
    const std::string serverMessage = " http: Accept error: too many open files; retrying in 5ms\n";
    ASSERT_EQ(written.size(), 24 + logfMessage.size() + 19 + serverMessage.size()) << written;
    const std::string_view first = std::string_view(written).substr(0, 24 + logfMessage.size());
    const std::string_view second = std::string_view(written).substr(first.size());

    EXPECT_TRUE(matchesShape(first.substr(0, 24), "9999-99-99T99:99:99.999Z")) << written;
    EXPECT_EQ(first.substr(24), logfMessage);
    // The server's own line: local date and time to the second, no tag.
    EXPECT_TRUE(matchesShape(second.substr(0, 19), "9999/99/99 99:99:99")) << written;
    EXPECT_EQ(second.substr(19), serverMessage);
}

TEST(ServerLine, EscapesWhatWouldBreakTheLine) {
    EXPECT_EQ(logging::formatServerLine("2006/01/02 15:04:05", "http: error reading directory: a\nb\u2028c"),
              "2006/01/02 15:04:05 http: error reading directory: a\\nb\\u2028c\n");
}

}  // namespace
