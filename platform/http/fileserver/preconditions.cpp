/*
 * Weighs a request's conditional fields against a modification time in whole seconds.
 * EvaluatePreconditions handles the match fields first and ends in EvaluateIfModifiedSince, which
 * can also be called alone and therefore checks If-None-Match itself. Absent, blank and unparsable
 * dates all become nullopt in DateField, which skips the date test concerned.
 */
#include "platform/http/fileserver/preconditions.h"

#include <optional>
#include <string_view>

#include "platform/http/fileserver/http_date.h"
#include "platform/text/ascii.h"

namespace platform::http {
namespace {

bool IsGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// Whether any line of the field `name` is present with a non-blank value.
bool Present(const Request& req, std::string_view name) {
  for (std::string_view value : req.headers.Values(name)) {
    if (!text::TrimOws(value).empty()) return true;
  }
  return false;
}

// Whether the entity-tag list in the field `name` (over all its lines) holds "*". With no
// entity tags of our own, that is the only way such a list can match.
bool ListHasWildcard(const Request& req, std::string_view name) {
  for (std::string_view value : req.headers.Values(name)) {
    // `value` is a copy of the view, so consuming it here leaves the headers untouched.
    for (std::string_view tag; text::NextListElement(value, tag);) {
      if (tag == "*") return true;
    }
  }
  return false;
}

std::optional<std::time_t> DateField(const Request& req, std::string_view name) {
  std::string_view value = req.headers.Get(name);
  if (text::TrimOws(value).empty()) return std::nullopt;
  return ParseHttpDate(value);
}

}  // namespace

PreconditionOutcome EvaluateIfModifiedSince(const Request& req, std::time_t modified) {
  if (!IsGetOrHead(req) || Present(req, "If-None-Match")) return PreconditionOutcome::kProceed;
  std::optional<std::time_t> since = DateField(req, "If-Modified-Since");
  // Equal times count as unmodified: with a given date of 100, a file modified at 100 gets 304 and
  // one at 101 is served.
  if (since && modified <= *since) return PreconditionOutcome::kNotModified;
  return PreconditionOutcome::kProceed;
}

PreconditionOutcome EvaluatePreconditions(const Request& req, std::time_t modified) {
  if (Present(req, "If-Match")) {
    if (!ListHasWildcard(req, "If-Match")) return PreconditionOutcome::kFailed;
  } else if (std::optional<std::time_t> since = DateField(req, "If-Unmodified-Since")) {
    if (modified > *since) return PreconditionOutcome::kFailed;
  }
  if (Present(req, "If-None-Match")) {
    if (!ListHasWildcard(req, "If-None-Match")) return PreconditionOutcome::kProceed;
    return IsGetOrHead(req) ? PreconditionOutcome::kNotModified : PreconditionOutcome::kFailed;
  }
  return EvaluateIfModifiedSince(req, modified);
}

bool IfRangeAllowsPartial(const Request& req, std::time_t modified) {
  std::string_view value = text::TrimOws(req.headers.Get("If-Range"));
  if (value.empty()) return true;
  // Tags are ruled out before date parsing; the slash in "W/" keeps a date starting with "Wed"
  // from being taken for one.
  if (value.starts_with('"') || value.starts_with("W/")) return false;
  std::optional<std::time_t> date = ParseHttpDate(value);
  // Equality is required, so a date later than `modified` is refused too, as is one that does not
  // parse.
  return date && *date == modified;
}

}  // namespace platform::http
