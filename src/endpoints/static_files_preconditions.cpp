/*
 * Weighs a request's conditional headers against the file's modification time and decides between
 * sending, answering not modified and refusing. checkPreconditions asks the checks in a fixed
 * order, in which a date header counts only if the matching tag header is absent or empty. The
 * range decision comes last, once the reply is known to go ahead. Nothing is kept between calls.
 */
#include "endpoints/static_files_preconditions.hpp"

#include <optional>
#include <string_view>

#include "http/date.hpp"
#include "text/ascii.hpp"

namespace endpoints {

namespace {

enum class Condition { none, passed, failed };

using text::trimBlanks;

bool isGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// One entity tag at the start of s ("x" or W/"x"); empty when there is none.
std::string_view scanEntityTag(std::string_view s, std::string_view& rest) {
    s = trimBlanks(s);
    const std::size_t start = s.starts_with("W/") ? 2 : 0;
    // A weak tag has its opening quote at index 2. The size test runs first, so s[start] stays in
    // bounds: a bare W/ gives 2 - 2 = 0 and is turned down.
    if (s.size() - start < 2 || s[start] != '"') return {};
    for (std::size_t i = start + 1; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            rest = s.substr(i + 1);
            return s.substr(0, i + 1);
        }
        if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
    }
    return {};
}

// True when the list holds "*" before anything that is not an entity tag.
bool listHasStar(std::string_view list) {
    // The list "x", * steps over the tag and the comma and finds the star, while an unquoted x, *
    // stops at the x and returns false.
    while (true) {
        list = trimBlanks(list);
        if (list.empty()) return false;
        if (list[0] == ',') {
            list.remove_prefix(1);
            continue;
        }
        if (list[0] == '*') return true;
        std::string_view rest;
        if (scanEntityTag(list, rest).empty()) return false;
        list = rest;  // a tag: never ours, since none is sent
    }
}

std::optional<std::int64_t> headerDate(const http::Request& r, std::string_view name) {
    const std::string_view value = r.headers.get(name);
    if (value.empty()) return std::nullopt;
    return http::parseHttpDate(value);
}

Condition checkIfMatch(const http::Request& r) {
    const std::string_view value = r.headers.get("If-Match");
    if (value.empty()) return Condition::none;
    return listHasStar(value) ? Condition::passed : Condition::failed;
}

Condition checkIfUnmodifiedSince(const http::Request& r, const platform::FileInfo& info) {
    if (isZeroModTime(info)) return Condition::none;
    const auto date = headerDate(r, "If-Unmodified-Since");
    if (!date) return Condition::none;
    // The fraction in modNanos is left out, so a file changed at 100.9 s still passes a date of
    // 100.
    return info.modSeconds <= *date ? Condition::passed : Condition::failed;
}

// failed means "some tag matches": not modified for GET and HEAD.
Condition checkIfNoneMatch(const http::Request& r) {
    const std::string_view value = r.headers.get("If-None-Match");
    if (value.empty()) return Condition::none;
    return listHasStar(value) ? Condition::failed : Condition::passed;
}

Condition checkIfRange(const http::Request& r, const platform::FileInfo& info) {
    if (!isGetOrHead(r)) return Condition::none;
    const std::string_view value = r.headers.get("If-Range");
    if (value.empty()) return Condition::none;
    std::string_view rest;
    // A well-formed tag, weak or strong, rules the range out; anything else is tried as a date.
    if (!scanEntityTag(value, rest).empty()) return Condition::failed;
    if (!info.hasModTime) return Condition::failed;
    const auto date = http::parseHttpDate(value);
    // The date must be equal, not merely later, because the client's part has to belong to the
    // file as it is now: with modSeconds at 100, a date of 101 fails.
    return date && *date == info.modSeconds ? Condition::passed : Condition::failed;
}

}  // namespace

bool isZeroModTime(const platform::FileInfo& info) {
    return !info.hasModTime || (info.modSeconds == 0 && info.modNanos == 0);
}

bool notModifiedSince(const http::Request& r, const platform::FileInfo& info) {
    if (!isGetOrHead(r) || isZeroModTime(info)) return false;
    const auto date = headerDate(r, "If-Modified-Since");
    // Last-Modified carries whole seconds, so the comparison drops the fraction.
    return date && info.modSeconds <= *date;
}

PreconditionDecision checkPreconditions(const http::Request& r, const platform::FileInfo& info) {
    Condition c = checkIfMatch(r);
    // A present If-Match settles this step, so If-Unmodified-Since is not read even when If-Match
    // passed.
    if (c == Condition::none) c = checkIfUnmodifiedSince(r, info);
    if (c == Condition::failed) return {PreconditionOutcome::preconditionFailed, false};

    switch (checkIfNoneMatch(r)) {
    case Condition::failed:
        return {isGetOrHead(r) ? PreconditionOutcome::notModified : PreconditionOutcome::preconditionFailed, false};
    case Condition::none:
        if (notModifiedSince(r, info)) return {PreconditionOutcome::notModified, false};
        break;
    // An If-None-Match without a star ends up here and If-Modified-Since is not consulted, so the
    // reply goes ahead even when the file's date is unchanged.
    case Condition::passed:
        break;
    }

    const bool hasRange = !r.headers.get("Range").empty();
    // A result of none lets the range count too: without If-Range, the Range header stands by
    // itself.
    return {PreconditionOutcome::proceed, hasRange && checkIfRange(r, info) != Condition::failed};
}

}  // namespace endpoints
