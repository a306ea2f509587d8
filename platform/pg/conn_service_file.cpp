/*
 * Scans a service file once with two flags: whether the current line lies in the wanted section,
 * and whether that section was seen at all. Lines of other sections are skipped without a syntax
 * check.
 */
#include "platform/pg/conn_service_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace platform::pg {

Syntax ApplyServiceFile(const std::string& path, const std::string& service, Settings& s) {
  std::ifstream in(path);
  if (!in) {
    return std::unexpected("cannot read service file \"" + path + "\": " + std::strerror(errno));
  }
  std::string line;
  bool in_section = false, found = false;
  while (std::getline(in, line)) {
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.front() == '[') {
      // A '[' in front and a ']' at the back mean at least two characters, so size() - 2 cannot
      // wrap.
      in_section = t.back() == ']' && t.substr(1, t.size() - 2) == service;
      found = found || in_section;
      continue;
    }
    if (!in_section) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) {
      return std::unexpected("syntax error in service file \"" + path + "\"");
    }
    std::string key = Trim(t.substr(0, eq));
    if (key == "database") key = "dbname";
    if (key == "service") continue;
    // Find also sees keys set by this loop, so the first of two equal lines wins.
    if (s.Find(key) == nullptr) s.Set(key, Trim(t.substr(eq + 1)));
  }
  if (!found) return std::unexpected("definition of service \"" + service + "\" not found");
  return {};
}

}  // namespace platform::pg
