#include "http/headers.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "text/ascii.hpp"

namespace http {

namespace {

// Per byte: the letter folded to lower or upper case, the byte itself for
// other token characters, 0 for a byte that is no token character.
struct FoldTables {
    char lower[256] = {};
    char upper[256] = {};
    constexpr FoldTables() {
        for (int u = 0; u < 256; ++u) {
            const char c = static_cast<char>(u);
            if (!text::isTokenChar(c)) continue;
            lower[u] = text::toLowerAscii(c);
            upper[u] = text::toUpperAscii(c);
        }
    }
};
constexpr FoldTables foldTables;

// Copies a name folded: each letter upper case at the start and after "-",
// lower case elsewhere. False when a byte is not a token character; what
// was copied is then incomplete, and the caller copies the name as given.
bool copyFolded(char* out, std::string_view name) {
    const char* table = foldTables.upper;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = table[static_cast<unsigned char>(name[i])];
        if (c == 0) return false;
        out[i] = c;
        table = c == '-' ? foldTables.upper : foldTables.lower;
    }
    return true;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
    std::string out(name.size(), '\0');
    if (!copyFolded(out.data(), name)) out = name;
    return out;
}

std::string_view Headers::get(std::string_view name) const {
    for (const Entry& e : entries_)
        if (text::equalsIgnoreCase(nameOf(e), name)) return valueOf(e);
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const Entry& e) { return text::equalsIgnoreCase(nameOf(e), name); });
}

std::size_t Headers::count(std::string_view name) const {
    return static_cast<std::size_t>(std::count_if(
        entries_.begin(), entries_.end(), [&](const Entry& e) { return text::equalsIgnoreCase(nameOf(e), name); }));
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const Entry& e : entries_)
        if (text::equalsIgnoreCase(nameOf(e), name)) out.push_back(valueOf(e));
    return out;
}

std::vector<Headers::Field> Headers::fields() const {
    std::vector<Field> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.emplace_back(nameOf(e), valueOf(e));
    return out;
}

bool Headers::pointsInside(std::string_view s) const {
    const std::less_equal<const char*> notAfter;
    return !s.empty() && notAfter(lines_.data(), s.data()) && notAfter(s.data(), lines_.data() + lines_.size());
}

void Headers::set(std::string_view name, std::string_view value) {
    if (pointsInside(name) || pointsInside(value)) {
        // A view of this map's own bytes would move under the erase.
        const std::string ownName(name), ownValue(value);
        set(ownName, ownValue);
        return;
    }
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    if (pointsInside(name) || pointsInside(value)) {
        const std::string ownName(name), ownValue(value);
        add(ownName, ownValue);
        return;
    }
    const std::size_t at = lines_.size();
    const std::size_t end = at + name.size() + value.size() + 4;
    // Room for a usual request's or reply's lines at once, not by doubling.
    if (lines_.capacity() < end) lines_.reserve(std::max<std::size_t>(512, 2 * end));
    lines_.resize(end);
    char* out = lines_.data() + at;
    if (!copyFolded(out, name)) std::memcpy(out, name.data(), name.size());
    out += name.size();
    *out++ = ':';
    *out++ = ' ';
    std::memcpy(out, value.data(), value.size());
    out += value.size();
    *out++ = '\r';
    *out = '\n';
    entries_.push_back(Entry{static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size()),
                             static_cast<std::uint32_t>(value.size())});
}

void Headers::erase(std::string_view name) {
    // Usually the name is not there: then nothing moves.
    auto out = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return text::equalsIgnoreCase(nameOf(e), name); });
    if (out == entries_.end()) return;
    std::size_t removed = 0;  // bytes taken out of lines_ so far
    for (Entry& e : std::span(out, entries_.end())) {
        e.at -= static_cast<std::uint32_t>(removed);
        if (text::equalsIgnoreCase(nameOf(e), name)) {
            const std::size_t size = e.nameSize + e.valueSize + 4;
            lines_.erase(e.at, size);
            removed += size;
        } else {
            *out++ = e;
        }
    }
    entries_.erase(out, entries_.end());
}

}  // namespace http
