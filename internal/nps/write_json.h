// writeJSON: the one way the survey endpoints answer in JSON; writeError, their error body.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/http/response_writer.h"
#include "platform/json/writer.h"

namespace nps {

// Sets "Content-Type: application/json" (replacing any earlier value, before the status so that
// compression can apply), writes `status`, then `value` as compact JSON and a line feed in one
// write. Write errors are ignored: nothing more can be sent.
template <class T>
void writeJSON(platform::http::ResponseWriter& w, int status, const T& value) {
  std::string body;
  platform::json::AppendJson(body, value);
  body.push_back('\n');
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// The error body {"error":code} with `status`, through writeJSON.
inline void writeError(platform::http::ResponseWriter& w, int status, std::string_view code) {
  writeJSON(w, status, std::map<std::string, std::string>{{"error", std::string(code)}});
}

}  // namespace nps
