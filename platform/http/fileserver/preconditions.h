// Conditional requests (RFC 9110 section 13) for representations that have a modification time
// and no entity tag.
#pragma once

#include <ctime>

#include "platform/http/request.h"

namespace platform::http {

enum class PreconditionOutcome {
  kProceed,      // serve the representation
  kNotModified,  // answer 304
  kFailed,       // answer 412
};

// Evaluates the request's preconditions against a representation last modified at `modified`
// (seconds since the epoch), in the order of precedence RFC 9110 section 13.2.2 gives:
// 1. If-Match: with no entity tag to compare, only "*" (the representation exists) passes;
//    anything else fails (412).
// 2. Without If-Match, If-Unmodified-Since: fails (412) when modified after the given date.
// 3. If-None-Match: "*" matches, so it fails: 304 for GET and HEAD, 412 for other methods. Any
//    list of entity tags never matches and lets the request proceed.
// 4. Without If-None-Match, for GET and HEAD only, If-Modified-Since: 304 when not modified
//    after the given date.
// Empty fields count as absent; a date that is not a valid HTTP date is ignored.
PreconditionOutcome EvaluatePreconditions(const Request& req, std::time_t modified);

// Only the If-Modified-Since step (4 above): for representations, such as generated directory
// listings, whose other validators are not offered.
PreconditionOutcome EvaluateIfModifiedSince(const Request& req, std::time_t modified);

// Whether a Range field may be honoured given If-Range: true without If-Range, and with a date
// that equals `modified` exactly; false for an entity tag (none is ever produced, so none
// matches) and for any other date. False answers send the whole representation.
bool IfRangeAllowsPartial(const Request& req, std::time_t modified);

}  // namespace platform::http
