/*
 * Hashes the form's stylesheet and script once per LoadFormAssets call and puts the result in
 * their addresses; a file edited afterwards keeps its old version until the next call.
 */
#include "internal/nps/form_assets.h"

#include <cstdint>
#include <cstdio>

#include "platform/os/read_file.h"

namespace nps {
namespace {

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

std::string versionOfFile(const std::string& path) {
  auto content = platform::os::ReadFile(path);
  return content ? ContentVersion(*content) : "0";
}

}  // namespace

std::string ContentVersion(std::string_view content) {
  uint64_t hash = kFnvOffset;
  for (unsigned char c : content) {
    hash ^= c;
    hash *= kFnvPrime;
  }
  // Sixteen zero-padded digits and the terminator. Empty content gives cbf29ce484222325, the
  // untouched offset, so it differs from an unreadable file's "0".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

FormAssets LoadFormAssets(std::string_view static_dir) {
  std::string dir(static_dir);
  return FormAssets{
      .FormCSS = "/static/nps/form.css?v=" + versionOfFile(dir + "/nps/form.css"),
      .FormJS = "/static/nps/form.js?v=" + versionOfFile(dir + "/nps/form.js"),
  };
}

}  // namespace nps
