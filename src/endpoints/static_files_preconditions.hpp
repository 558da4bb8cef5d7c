#pragma once
// Conditional requests on a served file: If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since and If-Range. The handler sends no entity
// tags, so no tag ever matches.
#include "http/request.hpp"
#include "platform/platform.hpp"

namespace endpoints {

enum class PreconditionOutcome { proceed, notModified, preconditionFailed };

struct PreconditionDecision {
    PreconditionOutcome outcome = PreconditionOutcome::proceed;
    bool honourRange = false;  // a Range header is present and If-Range lets it count
};

// The modification time is unset or exactly the Unix epoch: no dates apply.
bool isZeroModTime(const platform::FileInfo& info);

PreconditionDecision checkPreconditions(const http::Request& request, const platform::FileInfo& info);

// For GET and HEAD: If-Modified-Since holds a date at or after the
// modification time in whole seconds.
bool notModifiedSince(const http::Request& request, const platform::FileInfo& info);

}  // namespace endpoints
