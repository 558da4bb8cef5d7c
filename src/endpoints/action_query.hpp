#pragma once
// Turns the query parameters of an action request into its extras.
#include <string_view>

#include "http/url.hpp"
#include "text/extras.hpp"

namespace endpoints {

// An integer when the whole value is an optional single sign and ASCII
// digits that fit in 64 bits; otherwise the text unchanged.
text::ExtraValue extraValueFrom(std::string_view value);

// The first value of every name other than "type".
text::actionExtras extrasFromQuery(const http::QueryPairs& pairs);

}  // namespace endpoints
