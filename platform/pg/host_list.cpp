/*
 * Splits the host and port lists once, when HostAttempts is built, and afterwards moves only the
 * index first_. After a time-out, PassOver looks up the host and port that libpq reports in those
 * lists and advances the index; the next call of Params joins what remains into new parameters.
 * Call Params again after each PassOver that returns true.
 */
#include "platform/pg/host_list.h"

#include <libpq-fe.h>

namespace platform::pg {
namespace {

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    // For the last part comma is npos, and substr cuts the huge count down to the rest of the
    // text.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

std::string JoinCommas(const std::vector<std::string>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) out += (i > from ? "," : "") + parts[i];
  return out;
}

}  // namespace

std::string HostAttempts::HostList::PortOf(size_t i) const {
  if (ports.empty()) return "";
  return ports.size() == 1 ? ports[0] : ports[i];
}

// hosts_ reads params_, not the moved-from argument, which relies on params_ being declared first.
HostAttempts::HostAttempts(KeyValues params)
    : params_(std::move(params)), hosts_(MultiHost(params_)) {}

std::optional<HostAttempts::HostList> HostAttempts::MultiHost(const KeyValues& params) {
  HostList list;
  for (const auto& [key, value] : params) {
    if (key == "hostaddr") return std::nullopt;
    if (key == "host") list.hosts = SplitCommas(value);
    if (key == "port") list.ports = SplitCommas(value);
  }
  if (list.hosts.size() < 2) return std::nullopt;
  // Keeps PortOf in range: beyond this point there is no port, one port, or exactly one per host.
  if (list.ports.size() > 1 && list.ports.size() != list.hosts.size()) return std::nullopt;
  return list;
}

KeyValues HostAttempts::Params() const {
  if (!hosts_) return params_;
  KeyValues params = params_;
  for (auto& [key, value] : params) {
    if (key == "host") value = JoinCommas(hosts_->hosts, first_);
    // A single port serves every host and stays as it is; a longer list has to shrink in step with
    // the hosts.
    if (key == "port" && hosts_->ports.size() > 1) value = JoinCommas(hosts_->ports, first_);
  }
  return params;
}

std::optional<size_t> HostAttempts::CurrentHost(const pg_conn* conn) const {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  if (host == nullptr) return std::nullopt;
  for (size_t i = first_; i < hosts_->hosts.size(); ++i) {
    std::string want_port = hosts_->PortOf(i);
    if (hosts_->hosts[i] == host && (want_port.empty() || (port != nullptr && want_port == port))) {
      return i;
    }
  }
  return std::nullopt;
}

bool HostAttempts::PassOver(const pg_conn* conn) {
  if (!hosts_) return false;
  std::optional<size_t> current = CurrentHost(conn);
  if (!current || *current + 1 >= hosts_->hosts.size()) return false;
  // With hosts a,b,c and a time-out on b, first_ becomes 2 and Params then names only c.
  first_ = *current + 1;
  return true;
}

std::string AttemptKey(const pg_conn* conn) {
  const char* host = PQhost(conn);
  const char* port = PQport(conn);
  return std::string(host ? host : "") + ":" + (port ? port : "");
}

}  // namespace platform::pg
