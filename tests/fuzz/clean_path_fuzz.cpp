// Path cleaning on arbitrary paths: the result is absolute, has no empty, "." or ".." segment and
// no trailing slash (except the root itself), is a fixed point, keeps only segments of the input
// in their order, and, joined under a directory, never names anything outside it. Cleaning a
// path in two pieces (the first piece cleaned alone, then the rest appended) agrees with
// cleaning it whole, so no split of a request path can walk out of the root.
//
// The first input byte picks where the path is split for that last check.
//
// fuzz-link: platform_http_fileserver
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/fileserver/clean_path.h"

namespace {

using platform::http::CleanPath;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Every segment of `cleaned` occurs among the segments of `input`, in the same order.
bool IsSubsequenceOfSegments(std::string_view cleaned, std::string_view input) {
  if (cleaned == "/") return true;
  std::vector<std::string_view> have = Segments(input);
  std::vector<std::string_view> want = Segments(cleaned.substr(1));
  size_t at = 0;
  for (std::string_view w : want) {
    while (at < have.size() && have[at] != w) ++at;
    if (at == have.size()) return false;
    ++at;
  }
  return true;
}

void CheckShape(const std::string& cleaned) {
  Check(!cleaned.empty() && cleaned.front() == '/');
  if (cleaned == "/") return;
  Check(cleaned.back() != '/');
  for (std::string_view segment : Segments(std::string_view(cleaned).substr(1))) {
    Check(!segment.empty() && segment != "." && segment != "..");
  }
  Check(cleaned.find("//") == std::string::npos);
  Check(cleaned.find("/./") == std::string::npos);
}

// The file server serves `root` joined with the cleaned path; the lexical normal form of the
// join must stay under the root.
void CheckStaysUnderRoot(const std::string& cleaned) {
  static const std::filesystem::path kRoot = "/srv/nps/web/static";
  std::filesystem::path joined = (kRoot.string() + cleaned);
  std::filesystem::path normal = joined.lexically_normal();
  std::filesystem::path relative = normal.lexically_relative(kRoot);
  Check(!relative.empty());
  Check(relative.begin() == relative.end() || *relative.begin() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t split_at = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string cleaned = CleanPath(input);
  CheckShape(cleaned);
  Check(CleanPath(cleaned) == cleaned);
  Check(CleanPath("/" + std::string(input)) == cleaned);
  Check(CleanPath(std::string(input) + "/") == cleaned);
  Check(IsSubsequenceOfSegments(cleaned, input));
  CheckStaysUnderRoot(cleaned);

  split_at = input.empty() ? 0 : split_at % (input.size() + 1);
  std::string_view head = input.substr(0, split_at);
  std::string_view tail = input.substr(split_at);
  Check(CleanPath(CleanPath(head) + "/" + std::string(tail)) ==
        CleanPath(std::string(head) + "/" + std::string(tail)));
  return 0;
}
