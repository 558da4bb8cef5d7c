/*
 * Pins the name checks made for static files: which single path elements are Windows device names,
 * which whole names are refused, and what the last element of a path is. The device rule works on
 * one element, and the refusal rule applies the same rule to each element between slashes, besides
 * refusing colons, backslashes and NUL bytes.
 */
#include <gtest/gtest.h>

#include "endpoints/static_files_open.hpp"

namespace {

// The part before the first dot or colon decides, without its trailing spaces: "con .png" is cut
// to "con", but " con" keeps its leading space and passes. Superscript one to three count as port
// digits.
TEST(DeviceNames, Table) {
    const struct {
        const char* element;
        bool reserved;
    } cases[] = {
        {"CON", true}, {"con", true}, {"Prn", true}, {"aux", true}, {"NUL", true},
        {"COM1", true}, {"com9", true}, {"LPT1", true}, {"lpt9", true},
        {"COM\xC2\xB9", true}, {"com\xC2\xB2", true}, {"LPT\xC2\xB3", true},
        {"CONIN$", true}, {"conout$", true}, {"Conin$.txt", true},
        {"nul.txt", true}, {"con .png", true}, {"con.png", true}, {"CON   ", true}, {"com1:x", true},
        {"aux.tar.gz", true}, {"NUL.", true},
        {"COM0", false}, {"LPT10", false}, {"COM", false}, {"COMA", false},
        {"COM\xC2\xB4", false},  // superscript four is no port number
        {"COM\xC2\xB9x", false},
        {"CONSOLE", false}, {"icon.png", false}, {"conx", false}, {"nul_", false},
        {" con", false}, {"CONIN", false}, {"CONOUT", false}, {"CONIN$$", false},
        {"", false}, {".con", false}, {"index.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::isReservedDeviceName(c.element), c.reserved) << c.element;
}

TEST(RefusedNames, Table) {
    using namespace std::string_literals;
    const struct {
        // A std::string, so that "a\0b"s keeps its NUL; a plain pointer would end the name at "a".
        std::string name;
        bool refused;
    } cases[] = {
        {"", false},
        {"app.js", false},
        {"assets/app-abc123.js", false},
        {"a:b", true},
        {"C:/Windows/win.ini", true},
        {"file.txt:stream", true},
        {"a\\b", true},
        {"..\\secret", true},
        {"a\0b"s, true},
        {"con.png", true},
        {"docs/nul.txt/x", true},
        {"docs/sub/COM1", true},
        {"lpt\xC2\xB9", true},
        {"docs/console/x", false},
        {"caf\xC3\xA9/m\xC3\xA9nu.png", false},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::isRefusedName(c.name), c.refused) << c.name;
}

// Trailing slashes go first, so "/a/b/" gives "b". Slashes alone give "", an empty path gives ".",
// and dot elements are not resolved.
TEST(LastElement, Table) {
    const struct {
        const char* path;
        const char* last;
    } cases[] = {
        {"/docs", "docs"}, {"/a/b/", "b"}, {"/app.js//", "app.js"}, {"/", ""}, {"//", ""}, {"", "."},
        {"/.", "."}, {"/a/./", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::lastElement(c.path), c.last) << c.path;
}

}  // namespace
