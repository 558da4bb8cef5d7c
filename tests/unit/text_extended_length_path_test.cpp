#include "text/extended_length_path.hpp"

#include <gtest/gtest.h>

namespace {

using text::extendedLengthFrom;
using text::extendedLengthPath;

// head, then "\x" elements of 9 letters until the path is exactly length
// characters long (head and the filler are ASCII).
std::string pathOf(const std::string& head, std::size_t length, char separator = '\\') {
    std::string path = head;
    while (path.size() < length) {
        if (path.size() + 1 < length) path += separator;
        path += std::string(std::min<std::size_t>(9, length - path.size()), 'x');
    }
    return path;
}

TEST(ExtendedLengthPath, LengthDecidesForAbsolutePaths) {
    for (std::size_t length : {extendedLengthFrom - 1, extendedLengthFrom, std::size_t{259}, std::size_t{260},
                               std::size_t{1000}}) {
        const std::string drive = pathOf("C:\\dir", length);
        const std::string network = pathOf("\\\\srv\\share", length);
        ASSERT_EQ(drive.size(), length);
        ASSERT_EQ(network.size(), length);
        if (length < extendedLengthFrom) {
            EXPECT_EQ(extendedLengthPath(drive), drive);
            EXPECT_EQ(extendedLengthPath(network), network);
        } else {
            EXPECT_EQ(extendedLengthPath(drive), "\\\\?\\" + drive) << length;
            EXPECT_EQ(extendedLengthPath(network), "\\\\?\\UNC\\" + network.substr(2)) << length;
        }
    }
}

// The extended form is taken literally, so what the system would have
// cleaned is cleaned before the prefix goes on.
TEST(ExtendedLengthPath, CleansWhatTheSystemNoLongerWould) {
    const std::string tail = pathOf("", 300).substr(1);  // "xxxxxxxxx\xxx..."
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"C:/dir/" + tail, "\\\\?\\C:\\dir\\" + tail},
        {"C:\\dir\\\\.\\sub\\..\\" + tail, "\\\\?\\C:\\dir\\" + tail},
        {"c:\\..\\..\\" + tail, "\\\\?\\c:\\" + tail},  // nothing above the root
        {"C:\\dir\\" + tail + "\\", "\\\\?\\C:\\dir\\" + tail},
        {"//srv/share/" + tail, "\\\\?\\UNC\\srv\\share\\" + tail},
        {"\\\\srv\\share\\..\\" + tail, "\\\\?\\UNC\\srv\\share\\" + tail},
    };
    for (const auto& c : cases) EXPECT_EQ(extendedLengthPath(c.in), c.out) << c.in;
}

TEST(ExtendedLengthPath, LeavesOtherFormsAlone) {
    const std::string tail = pathOf("", 300).substr(1);
    for (const std::string& path : {
             tail,                                    // relative
             "..\\" + tail,                           // relative, upwards
             "\\" + tail,                             // rooted on the current drive
             "C:" + tail,                             // relative to C:'s current directory
             "\\\\?\\C:\\" + tail,                    // already extended
             "\\\\?\\UNC\\srv\\share\\" + tail,       // already extended
             "//?/C:/" + tail,                        // a device path, even with slashes
             "\\\\.\\pipe\\" + tail,                  // a device
         }) {
        EXPECT_EQ(extendedLengthPath(path), path);
    }
}

// The limit counts UTF-16 units, as the system does, not UTF-8 bytes.
TEST(ExtendedLengthPath, CountsUtf16Units) {
    std::string accented = "C:\\";  // 3 bytes, 3 units
    while (accented.size() < 3 + 2 * (extendedLengthFrom - 4)) accented += "\xc3\xa9";  // é: 2 bytes, 1 unit
    EXPECT_EQ(extendedLengthPath(accented), accented);  // 247 units in 493 bytes
    EXPECT_EQ(extendedLengthPath(accented + "x"), "\\\\?\\" + accented + "x");

    std::string astral = "C:\\";
    while (astral.size() < 3 + 4 * ((extendedLengthFrom - 3) / 2)) astral += "\xf0\x9f\x93\xb7";  // 4 bytes, 2 units
    EXPECT_EQ(extendedLengthPath(astral), astral);  // 3 + 2 * 122 = 247 units
    EXPECT_EQ(extendedLengthPath(astral + "x"), "\\\\?\\" + astral + "x");
}

}  // namespace
