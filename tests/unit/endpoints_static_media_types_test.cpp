/*
 * Pins how media types are validated, which registered types are accepted, and how a file name
 * leads to a type. The first tests call the validator and the acceptance rule one value at a time;
 * later ones build a table from built-in entries plus a list of registrations and look extensions
 * up in it. The last go through mediaTypeByExtension, which takes no table, so its answers depend
 * on the platform's registrations. An empty string stands for an ignored registration or an
 * unknown type. Table rows are checked with EXPECT, so one failing row does not hide the next.
 */
#include <gtest/gtest.h>

#include "endpoints/media_types.hpp"

namespace {

using endpoints::acceptRegisteredType;

// Parameter names compare without regard to case, so "a=b; A=c" repeats one. A single trailing ";"
// passes but ";;" does not, and a parameter needs a name, "=" and a token or closed quoted string.
// Blanks may surround the whole value and the ";", but not the slash.
TEST(MediaTypeValidation, Table) {
    const struct {
        const char* value;
        bool valid;
    } cases[] = {
        {"image/png", true},
        {"text/plain; charset=utf-8", true},
        {"  text/plain ;charset=utf-8 ", true},
        {"application/x-thing; a=b; c=\"quoted; \\\"value\\\"\"", true},
        {"text/plain;", true},  // a trailing ";" is harmless
        {"image/svg+xml", true},
        {"", false},
        {"image", false},
        {"image/", false},
        {"/png", false},
        {"image/png/x", false},
        {"image /png", false},
        {"ima ge/png", false},
        {"image/png; charset", false},
        {"image/png; =x", false},
        {"image/png; a=", false},
        {"image/png; a=\"open", false},
        {"image/png; a=b; A=c", false},  // repeated parameter
        {"image/png;;", false},
        {"image/p\xC3\xA9ng", false},
        {"image/png x", false},
        // A separator missing between parts that are each well-formed.
        {"image png", false},
        {"image/png a=b", false},
        {"image/png; a b", false},
        {"image/png; a\"b\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::isValidMediaType(c.value), c.valid) << c.value;
}

// A text type without a charset gets one at its end, after the parameters it already has; a
// charset in place is kept, whatever its value or the case of its name. For .js, text/plain is
// turned away while application/javascript and text/x-script are accepted.
TEST(RegisteredMediaTypes, AcceptedValueTable) {
    const struct {
        const char* extension;
        const char* value;
        const char* stored;  // "" when the registration is ignored
    } cases[] = {
        {".woff2", "font/woff2", "font/woff2"},
        {".txt", "text/plain", "text/plain; charset=utf-8"},
        {".csv", "text/csv; header=present", "text/csv; header=present; charset=utf-8"},
        {".htm", "text/html; charset=windows-1252", "text/html; charset=windows-1252"},
        {".htm", "text/html; Charset=x", "text/html; Charset=x"},
        {".js", "text/plain", ""},
        {".js", "text/plain; charset=utf-8", ""},
        {".js", "application/javascript", "application/javascript"},
        {".js", "text/x-script", "text/x-script; charset=utf-8"},
        {".bad", "not a type", ""},
        {".c", "text/x-c", "text/x-c; charset=utf-8"},  // the shortest extension
        {".", "image/png", ""},      // too short to be an extension
        {"png", "image/png", ""},    // no dot
        {"", "image/png", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(acceptRegisteredType(c.extension, c.value), c.stored) << c.extension << " " << c.value;
    }
}

TEST(MediaTypeTable, BuiltinsRegistrationsAndCaseInsensitiveLookup) {
    // Keys are folded as lookups are: ".TXT" is registered here and ".txt" finds it below, with
    // the charset added on the way in.
    const auto table = endpoints::buildMediaTypeTable({
        {".png", "image/x-registered-png"},  // overrides the built-in entry
        {".woff2", "font/woff2"},
        {".js", "text/plain"},                // ignored: scripts keep their type
        {".xml", "not valid"},                // ignored: the built-in entry stays
        {".TXT", "text/plain"},
    });
    const struct {
        const char* extension;
        const char* type;
    } cases[] = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".JPG", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".pdf", "application/pdf"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
        {".png", "image/x-registered-png"},
        {".PnG", "image/x-registered-png"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain; charset=utf-8"},
        {".unknown", ""},
        {"", ""},
        {".J\xC3\x89PG", ""},  // only ASCII letters fold
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::lookupMediaType(table, c.extension), c.type) << c.extension;
}

// The extension runs from the last dot of the last path element: "/app.min.js" gives ".js", while
// the dot in "/dir.d/README" lies before the last slash and does not count. "/a." gives a lone
// ".", which acceptRegisteredType refuses as a key.
TEST(MediaTypeTable, ExtensionOf) {
    const struct {
        const char* name;
        const char* extension;
    } cases[] = {
        {"/app.min.js", ".js"}, {"/README", ""}, {"/dir.d/README", ""}, {"/.bashrc", ".bashrc"},
        {"index.html", ".html"}, {"/a.", "."},
    };
    for (const auto& c : cases) EXPECT_EQ(endpoints::extensionOf(c.name), c.extension) << c.name;
}

// Under Wine this reads the registry: a type it registers (or not) must not
// displace the JavaScript type or a valid built-in type with garbage.
TEST(MediaTypeTable, ProcessTableKeepsScriptTypeAndFillsOnce) {
    EXPECT_EQ(endpoints::mediaTypeByExtension(".js"), "text/javascript; charset=utf-8");
    EXPECT_EQ(endpoints::mediaTypeByExtension(".JS"), "text/javascript; charset=utf-8");
    // The registry may name another valid type for .png, so the test fixes no value: it keeps a
    // copy of the first answer and requires the second lookup to repeat it.
    const std::string png(endpoints::mediaTypeByExtension(".png"));
    EXPECT_TRUE(endpoints::isValidMediaType(png)) << png;
    EXPECT_EQ(endpoints::mediaTypeByExtension(".png"), png);
}

}  // namespace

namespace {

// The built-in table with the system's registrations on top: natively there
// are none; these are what a fresh Wine prefix (and Windows) registers.
TEST(MediaTypeTable, ProcessTableFollowsSystemRegistrations) {
    const struct {
        const char* extension;
        const char* native;
        // These values hold where the registry has the listed entries; a machine that registers
        // .bmp differently fails that row.
        const char* windows;
    } cases[] = {
        {".bmp", "", "image/bmp"},
        {".MP3", "", "audio/mpeg"},
        {".txt", "", "text/plain; charset=utf-8"},  // a text type gets the charset
        {".xml", "text/xml; charset=utf-8", "text/xml; charset=utf-8"},
        {".gif", "image/gif", "image/gif"},
        {".unregistered", "", ""},
    };
    for (const auto& c : cases) {
#ifdef _WIN32
        EXPECT_EQ(endpoints::mediaTypeByExtension(c.extension), c.windows) << c.extension;
#else
        EXPECT_EQ(endpoints::mediaTypeByExtension(c.extension), c.native) << c.extension;
#endif
    }
}

}  // namespace
