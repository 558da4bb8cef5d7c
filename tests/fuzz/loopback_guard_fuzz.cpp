// The guard against DNS rebinding and cross-site requests. The input is text
// lines: "host: X", "origin: X", "sec-fetch-site: X", "sec-fetch-mode: X",
// "sec-fetch-dest: X" set those headers, a line "side-effects" marks a
// state-changing path, "private-files" a path of private files; every line's
// value is also tried as a Host on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "text_checks.hpp"
#include "http/loopback_guard.hpp"

namespace {

using http::GuardVerdict;

constexpr std::string_view loopbackNames[] = {"localhost", "localhost.", "127.0.0.1", "[::1]"};

bool isPort(std::string_view s) {
    return !s.empty() && s.size() <= 5 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

void checkHost(std::string_view host) {
    const bool accepted = http::isLoopbackHost(host);
    const std::string context = "isLoopbackHost of " + fuzz::shown(host) + (accepted ? " accepts it" : " refuses it");
    CHECK(http::isLoopbackHost(fuzz::lower(host)) == accepted && http::isLoopbackHost(fuzz::upper(host)) == accepted, context);

    // Accepted: a loopback name, then nothing or a port.
    if (accepted) {
        const std::string h = fuzz::lower(host);
        bool matched = false;
        for (const std::string_view name : loopbackNames) {
            if (!h.starts_with(name)) continue;
            const std::string_view rest = std::string_view(h).substr(name.size());
            matched = matched || rest.empty() || (rest[0] == ':' && isPort(rest.substr(1)));
        }
        CHECK(matched, context);
    }
    // As a port after each loopback name, only 1 to 5 digits pass.
    for (const std::string_view name : loopbackNames) {
        const std::string withPort = std::string(name) + ":" + std::string(host);
        CHECK(http::isLoopbackHost(withPort) == isPort(host), "isLoopbackHost of " + fuzz::shown(withPort));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    http::GuardInput in;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t colon = line.find(": ");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 2);
        checkHost(value);
        if (colon == std::string_view::npos) {
            in.hasSideEffects = in.hasSideEffects || line == "side-effects";
            in.privateFiles = in.privateFiles || line == "private-files";
        } else if (name == "host") {
            in.host = value;
            in.hostPresent = true;
        } else if (name == "origin") {
            if (in.originCount++ == 0) in.origin = value;  // the first one, as the guard reads headers
        } else if (name == "sec-fetch-site") {
            if (in.secFetchSiteCount++ == 0) in.secFetchSite = value;
        } else if (name == "sec-fetch-mode") {
            if (in.secFetchModeCount++ == 0) in.secFetchMode = value;
        } else if (name == "sec-fetch-dest") {
            if (in.secFetchDestCount++ == 0) in.secFetchDest = value;
        }
    }

    const GuardVerdict verdict = http::guardVerdictFor(in);
    const std::string context = "guardVerdictFor with host " + (in.hostPresent ? fuzz::shown(in.host) : "-") + ", origin " +
                                (in.originCount > 0 ? fuzz::shown(in.origin) : "-") + " (" + std::to_string(in.originCount) +
                                "), sec-fetch-site " + (in.secFetchSiteCount > 0 ? fuzz::shown(in.secFetchSite) : "-") +
                                " (" + std::to_string(in.secFetchSiteCount) + "), sec-fetch-mode " +
                                (in.secFetchModeCount > 0 ? fuzz::shown(in.secFetchMode) : "-") + " (" +
                                std::to_string(in.secFetchModeCount) + "), sec-fetch-dest " +
                                (in.secFetchDestCount > 0 ? fuzz::shown(in.secFetchDest) : "-") + " (" +
                                std::to_string(in.secFetchDestCount) + ")" + (in.hasSideEffects ? ", side effects" : "") +
                                (in.privateFiles ? ", private files" : "") + " gave verdict " +
                                std::to_string(static_cast<int>(verdict));
    // A foreign Host is always refused, and only it.
    CHECK((verdict == GuardVerdict::refuseHost) == (in.hostPresent && !http::isLoopbackHost(in.host)), context);
    if (!in.hasSideEffects && !in.privateFiles) CHECK(verdict != GuardVerdict::refuseCrossSite, context);
    if (verdict != GuardVerdict::allow) return 0;

    // Private files go to another site only as a top-level page of its own,
    // and the Sec-Fetch headers say so exactly once each.
    if (in.privateFiles && !in.hasSideEffects && in.secFetchSiteCount > 0) {
        CHECK(in.secFetchSiteCount == 1, context);
        const bool ownSite = in.secFetchSite == "same-origin" || in.secFetchSite == "none";
        CHECK(ownSite || (in.secFetchModeCount == 1 && in.secFetchDestCount == 1 && in.secFetchMode == "navigate" &&
                          in.secFetchDest == "document"),
              context);
    }
    if (!in.hasSideEffects) return 0;

    // A state change goes through only for the same site, by whichever header
    // says so, and never when either header came twice.
    CHECK(in.originCount <= 1 && in.secFetchSiteCount <= 1, context);
    if (in.secFetchSiteCount == 1) {
        CHECK(in.secFetchSite == "same-origin" || in.secFetchSite == "none", context);
    } else if (in.originCount == 1) {
        CHECK(in.hostPresent && fuzz::lower(in.origin) == "http://" + fuzz::lower(in.host), context);
    }
    return 0;
}
