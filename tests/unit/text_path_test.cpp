#include "text/path.hpp"

#include <gtest/gtest.h>

namespace {

// The IPC directory comes from trimming the reported temp dir, converting it
// and joining it with the directory name; both rules meet here.
TEST(Path, TempDirToIpcDir) {
    struct Case {
        std::u16string reported;
        std::u16string trimmed;
        std::string ipcDir;
    } cases[] = {
        {u"C:\\Users\\u\\AppData\\Local\\Temp\\", u"C:\\Users\\u\\AppData\\Local\\Temp",
         "C:\\Users\\u\\AppData\\Local\\Temp\\lr-marlowick"},
        {u"C:\\", u"C:\\", "C:\\lr-marlowick"},
        {u"", u"", "lr-marlowick"},
        {u"D:\\tmp\\\\", u"D:\\tmp\\", "D:\\tmp\\lr-marlowick"},   // only one backslash goes
        {u"D:\\tmp/", u"D:\\tmp/", "D:\\tmp\\lr-marlowick"},        // a slash stays, the join cleans it
        {u"\\", u"", "lr-marlowick"},                                // not a drive root
        {u"C:/", u"C:/", "C:\\lr-marlowick"},                         // neither ends in a backslash
        {u"\\\\srv\\share\\tmp\\", u"\\\\srv\\share\\tmp", "\\\\srv\\share\\tmp\\lr-marlowick"},
    };
    for (const auto& c : cases) {
        const std::u16string trimmed = text::trimTempDir(c.reported);
        EXPECT_EQ(trimmed, c.trimmed) << c.ipcDir;
        std::string narrow(trimmed.begin(), trimmed.end());  // ASCII only here
        EXPECT_EQ(text::joinWindowsPath(narrow, "lr-marlowick"), c.ipcDir);
    }
}

TEST(Path, CleanWindows) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", "."},
        {".", "."},
        {"a\\..", "."},
        {"a/b\\\\c/", "a\\b\\c"},
        {"a\\.\\b\\.", "a\\b"},
        {"a\\b\\..\\c", "a\\c"},
        {"..\\a\\..\\..", "..\\.."},
        {"\\..\\a", "\\a"},                       // nothing above the root
        {"\\", "\\"},
        {"//", "\\"},
        {"C:\\", "C:\\"},
        {"C:/", "C:\\"},
        {"C:\\a\\", "C:\\a"},
        {"C:\\..\\a", "C:\\a"},
        {"C:", "C:"},
        {"C:a\\..\\..\\b", "C:..\\b"},            // drive-relative keeps its ".."
        {"\\\\srv\\share\\a\\\\b\\", "\\\\srv\\share\\a\\b"},
        {"//srv/share/..", "\\\\srv\\share\\"},   // cannot climb out of a share
        {"\\\\srv\\share", "\\\\srv\\share"},
        {"\\\\\\x", "\\x"},                      // three separators open no network path
        {"a\\\\\\\\b", "a\\b"},
        // A relative path never turns into a drive path once ".." and "." go.
        {"x\\..\\C:\\Windows", ".\\C:\\Windows"},
        {"x/../c:", ".\\c:"},
        {"./C:", ".\\C:"},
        {".\\A:.", ".\\A:."},
        {"A:.", "A:"},                            // a real drive stays one
        {"ab:c", ".\\ab:c"},                      // any colon in the first element
        {"a\\b:c", "a\\b:c"},                      // later elements are no volume
        {"\\x\\..\\C:", "\\C:"},                     // rooted stays rooted
        {"x\\..\\\\\\srv\\share", "srv\\share"},    // nor into a network path
        {"C:x\\..\\D:y", "C:D:y"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::cleanWindowsPath(c.in), c.out) << c.in;
        EXPECT_EQ(text::cleanWindowsPath(c.out), c.out) << "cleaning " << c.out << " again";
    }
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }
bool opensWithDrive(std::string_view p) {
    return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Every path of up to six characters from the ones that matter: cleaning is
// idempotent, and a relative path stays relative.
TEST(Path, CleanWindowsIsIdempotentAndKeepsRelativePathsRelative) {
    const std::string_view alphabet = "aC:.\\/";
    std::string path;
    int failures = 0;
    const auto visit = [&](auto&& self, std::size_t depth) -> void {
        const std::string once = text::cleanWindowsPath(path);
        const std::string twice = text::cleanWindowsPath(once);
        if (twice != once && failures++ < 5) ADD_FAILURE() << path << " -> " << once << " -> " << twice;
        const bool relative = !opensWithDrive(path) && (path.empty() || !isSeparator(path[0]));
        if (relative && (opensWithDrive(once) || isSeparator(once[0])) && failures++ < 5) {
            ADD_FAILURE() << "relative " << path << " cleans to " << once;
        }
        if (depth == 6) return;
        for (const char c : alphabet) {
            path.push_back(c);
            self(self, depth + 1);
            path.pop_back();
        }
    };
    visit(visit, 0);
}

TEST(Path, JoinWindows) {
    struct Case {
        const char* a;
        const char* b;
        const char* out;
    } cases[] = {
        {"", "", ""},
        {"", "x", "x"},
        {"x", "", "x"},
        {"C:\\dir", "web", "C:\\dir\\web"},
        {"C:\\dir\\", "\\web", "C:\\dir\\web"},
        {"C:\\dir", "a/b", "C:\\dir\\a\\b"},
        {"C:\\dir", "..\\x", "C:\\x"},
        {"C:", "x", "C:x"},
        {"\\", "x", "\\x"},
        {"/", "//x", "\\x"},
        {"\\", "", "\\"},
        {".", "x", "x"},
        {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
        {"x", "..\\C:\\Windows", ".\\C:\\Windows"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::joinWindowsPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

TEST(Path, CleanAndJoinSlash) {
    struct Clean {
        const char* in;
        const char* out;
    } cleans[] = {
        {"", "."}, {"/", "/"}, {"//a//b/", "/a/b"}, {"/../a", "/a"}, {"a/./b/../c", "a/c"},
        {"../../a", "../../a"}, {"a/..", "."}, {"a\\b", "a\\b"},  // a backslash is a plain byte
    };
    for (const auto& c : cleans) EXPECT_EQ(text::cleanSlashPath(c.in), c.out) << c.in;

    struct Join {
        const char* a;
        const char* b;
        const char* out;
    } joins[] = {
        {"", "", ""}, {"", "x", "x"}, {"/tmp/", "lr-marlowick", "/tmp/lr-marlowick"},
        {"/tmp", "/x/", "/tmp/x"}, {"/", "x", "/x"}, {"a", "../..", ".."},
    };
    for (const auto& c : joins) EXPECT_EQ(text::joinSlashPath(c.a, c.b), c.out) << c.a << " + " << c.b;
}

TEST(Path, WindowsRootLength) {
    const struct {
        const char* path;
        std::size_t root;
    } cases[] = {
        {"C:\\web\\a.js", 3},
        {"C:/web", 3},
        {"C:web", 2},
        {"C:", 2},
        {"\\\\host\\share\\web", 13},
        {"\\\\host\\share", 12},
        {"\\\\host", 6},
        {"\\web\\a.js", 1},
        {"/web", 1},
        {"web\\a.js", 0},
        {"", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(text::windowsRootLength(c.path), c.root) << c.path;
}

TEST(Path, DirectoryOf) {
    struct Case {
        const char* in;
        const char* windows;
        const char* slash;
    } cases[] = {
        {"C:\\Program Files\\app\\helper.exe", "C:\\Program Files\\app", "."},
        {"C:\\helper.exe", "C:\\", "."},
        {"C:helper.exe", "C:", "."},
        {"helper.exe", ".", "."},
        {"\\\\srv\\share\\helper.exe", "\\\\srv\\share\\", "."},
        {"/usr/lib/app/helper", "\\usr\\lib\\app", "/usr/lib/app"},
        {"/helper", "\\", "/"},
        {"a//b/./c", "a\\b", "a/b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::windowsDirectoryOf(c.in), c.windows) << c.in;
        EXPECT_EQ(text::slashDirectoryOf(c.in), c.slash) << c.in;
    }
}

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
