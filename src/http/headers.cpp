#include "http/headers.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace http {

namespace {

// Token characters only, each letter upper case at the start and after "-"
// and lower case elsewhere: what the program's own names look like.
bool isCanonicalName(std::string_view name) {
    bool upper = true;
    for (const char c : name) {
        if (!text::isTokenChar(c) || c != (upper ? text::toUpperAscii(c) : text::toLowerAscii(c))) return false;
        upper = c == '-';
    }
    return true;
}

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
    if (isCanonicalName(name)) return std::string(name);
    // One pass that checks and folds; a name with a byte outside a token
    // goes back as given.
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (!text::isTokenChar(c)) return std::string(name);
        c = upper ? text::toUpperAscii(c) : text::toLowerAscii(c);
        upper = c == '-';
    }
    return out;
}

std::string_view Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_)
        if (text::equalsIgnoreCase(n, name)) return v;
    return {};
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return text::equalsIgnoreCase(f.first, name); });
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& [n, v] : fields_)
        if (text::equalsIgnoreCase(n, name)) out.push_back(v);
    return out;
}

void Headers::set(std::string_view name, std::string_view value) {
    erase(name);
    add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) {
    // Room for a usual request's or reply's fields at once, not by doubling.
    if (fields_.capacity() == 0) fields_.reserve(16);
    fields_.emplace_back(canonicalHeaderName(name), std::string(value));
}

void Headers::erase(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return text::equalsIgnoreCase(f.first, name); });
}

}  // namespace http
