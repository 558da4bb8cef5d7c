// The guard against DNS rebinding and cross-site requests. The input is text
// lines: "host: X", "origin: X", "referer: X", "sec-fetch-site: X",
// "sec-purpose: X", "purpose: X" add those headers; a line "side-effects"
// marks an acting route, "holds-connection" a long-lived reply,
// "private-files" a route of private files; every line's value is also tried
// as a Host on its own.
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
    const auto add = [](http::SeenHeader& h, std::string_view value) {
        if (h.count++ == 0) h.value = value;  // the first one, as the guard reads headers
    };
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t colon = line.find(": ");
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = colon == std::string_view::npos ? line : line.substr(colon + 2);
        checkHost(value);
        if (colon == std::string_view::npos) {
            if (line == "side-effects") in.effect = http::RouteEffect::changesState;
            if (line == "holds-connection") in.effect = http::RouteEffect::holdsConnection;
            if (line == "private-files") in.effect = http::RouteEffect::servesPrivateFiles;
        } else if (name == "host") {
            add(in.host, value);
        } else if (name == "origin") {
            add(in.origin, value);
        } else if (name == "referer") {
            add(in.referer, value);
        } else if (name == "sec-fetch-site") {
            add(in.secFetchSite, value);
        } else if (name == "sec-purpose") {
            add(in.secPurpose, value);
        } else if (name == "purpose") {
            add(in.purpose, value);
        }
    }

    const GuardVerdict verdict = http::guardVerdictFor(in);
    const auto shownHeader = [](const char* name, const http::SeenHeader& h) {
        return std::string(", ") + name + " " + (h.count > 0 ? fuzz::shown(h.value) : "-") + " (" + std::to_string(h.count) + ")";
    };
    const std::string context = "guardVerdictFor with" + shownHeader("host", in.host) + shownHeader("origin", in.origin) +
                                shownHeader("referer", in.referer) + shownHeader("sec-fetch-site", in.secFetchSite) +
                                shownHeader("sec-purpose", in.secPurpose) + shownHeader("purpose", in.purpose) +
                                ", route effect " + std::to_string(static_cast<int>(in.effect)) + " gave verdict " +
                                std::to_string(static_cast<int>(verdict));
    // A foreign Host is always refused, and only it.
    const bool foreignHost = in.host.count > 0 && !http::isLoopbackHost(in.host.value);
    CHECK((verdict == GuardVerdict::refuseHost) == foreignHost, context);
    if (in.effect == http::RouteEffect::readsOnly) CHECK(verdict != GuardVerdict::refuseCrossSite, context);
    if (verdict != GuardVerdict::allow || in.effect == http::RouteEffect::readsOnly) return 0;

    // What passes a guarded route: no prefetch, no repeated header, and the
    // UI's own origin by whichever header says where the request comes from.
    CHECK(in.secPurpose.count == 0 && in.purpose.count == 0, context);
    CHECK(in.origin.count <= 1 && in.referer.count <= 1 && in.secFetchSite.count <= 1, context);
    if (in.secFetchSite.count == 1) {
        const bool typed = in.secFetchSite.value == "none" && in.effect != http::RouteEffect::changesState;
        CHECK(in.secFetchSite.value == "same-origin" || typed, context);
        return 0;
    }
    const std::string own = "http://" + fuzz::lower(in.host.value);
    if (in.origin.count == 1) CHECK(in.host.count >= 1 && fuzz::lower(in.origin.value) == own, context);
    if (in.referer.count == 1) {
        const std::string referer = fuzz::lower(in.referer.value);
        CHECK(in.host.count >= 1 && referer.starts_with(own) &&
                  (referer.size() == own.size() || std::string_view("/?#").find(referer[own.size()]) != std::string_view::npos),
              context);
    }
    return 0;
}
