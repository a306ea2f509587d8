#include "platform/pg/config.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace platform::pg {
namespace {

// A parse failure of the string itself; quoted with the masked string by ParseConfig.
using Syntax = std::expected<void, std::string>;

constexpr std::string_view kSystemCaBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kDefaultSocketDirs[] = {"/var/run/postgresql", "/private/tmp", "/tmp"};
constexpr std::string_view kSslModes[] = {"disable", "allow",     "prefer",
                                          "require", "verify-ca", "verify-full"};
constexpr std::string_view kSessionAttrs[] = {"any",     "read-write", "read-only",
                                              "primary", "standby",    "prefer-standby"};

// Keys that configure the connection itself and go to libpq under these names. `database`
// arrives here already renamed to dbname; krbspn and servicefile are handled apart.
constexpr std::string_view kLibpqKeys[] = {
    "host", "port", "dbname", "user", "password", "passfile", "connect_timeout", "sslmode",
    "sslkey", "sslcert", "sslrootcert", "sslpassword", "sslsni", "krbsrvname",
    "target_session_attrs", "service",
    // Sent by libpq in the start-up message exactly like a run-time parameter, but through its
    // own keyword so that a value in the string still wins over PGAPPNAME.
    "application_name"};

template <size_t N>
bool OneOf(std::string_view value, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), value) != std::end(set);
}

// Ordered settings where a later key replaces an earlier one, as libpq does.
class Settings {
 public:
  void Set(std::string key, std::string value) {
    if (key == "database") key = "dbname";
    for (auto& [k, v] : items_) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    items_.emplace_back(std::move(key), std::move(value));
  }
  const std::string* Find(std::string_view key) const {
    for (const auto& [k, v] : items_) {
      if (k == key) return &v;
    }
    return nullptr;
  }
  // Removes `key` and returns its value, if present.
  std::optional<std::string> Take(std::string_view key) {
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first == key) {
        std::string value = std::move(it->second);
        items_.erase(it);
        return value;
      }
    }
    return std::nullopt;
  }
  KeyValues& items() { return items_; }

 private:
  KeyValues items_;
};

// The value of environment variable `name`; an empty variable counts as unset.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::expected<std::string, std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? HexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::unexpected("invalid percent-encoded token");
    if (hi == 0 && lo == 0) return std::unexpected("forbidden value %00 in percent-encoded value");
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool IsUri(std::string_view s) {
  return s.starts_with("postgres://") || s.starts_with("postgresql://");
}

// The authority's user information ends at the last '@' before the query, so that a password
// written with a raw '/' or '@' still parses (and is still masked).
size_t UserInfoEnd(std::string_view after_scheme) {
  return after_scheme.substr(0, after_scheme.find('?')).rfind('@');
}

Syntax ParseHostList(std::string_view list, Settings& out) {
  std::string hosts, ports;
  bool any_port = false;
  size_t start = 0;
  while (true) {
    size_t comma = list.find(',', start);
    std::string_view item =
        list.substr(start, comma == std::string_view::npos ? list.npos : comma - start);
    std::string_view host = item, port;
    if (item.starts_with('[')) {
      size_t close = item.find(']');
      if (close == std::string_view::npos) {
        return std::unexpected("missing \"]\" in IPv6 host address");
      }
      host = item.substr(1, close - 1);
      std::string_view after = item.substr(close + 1);
      if (!after.empty() && after[0] != ':') {
        return std::unexpected("unexpected text after IPv6 host address");
      }
      if (!after.empty()) port = after.substr(1);
    } else if (size_t colon = item.find(':'); colon != std::string_view::npos) {
      host = item.substr(0, colon);
      port = item.substr(colon + 1);
    }
    auto decoded = PercentDecode(host);
    if (!decoded) return std::unexpected(decoded.error());
    if (start > 0) {
      hosts += ',';
      ports += ',';
    }
    hosts += *decoded;
    ports += port;
    any_port = any_port || !port.empty();
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (!hosts.empty() && hosts != std::string(std::count(hosts.begin(), hosts.end(), ','), ',')) {
    out.Set("host", hosts);
  }
  if (any_port) out.Set("port", ports);
  return {};
}

Syntax ParseUri(std::string_view s, Settings& out) {
  std::string_view rest = s.substr(s.find("://") + 3);
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (size_t at = UserInfoEnd(rest); at != std::string_view::npos) {
    std::string_view userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    size_t colon = userinfo.find(':');
    auto user = PercentDecode(userinfo.substr(0, colon));
    if (!user) return std::unexpected(user.error());
    if (!user->empty()) out.Set("user", *user);
    if (colon != std::string_view::npos) {
      auto password = PercentDecode(userinfo.substr(colon + 1));
      if (!password) return std::unexpected(password.error());
      out.Set("password", *password);
    }
  }
  std::string_view path;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  if (auto st = ParseHostList(rest, out); !st) return st;
  if (!path.empty()) {
    auto db = PercentDecode(path);
    if (!db) return std::unexpected(db.error());
    out.Set("dbname", *db);
  }
  size_t start = 0;
  while (start < query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    start = amp == std::string_view::npos ? query.size() : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected("missing \"=\" in URI query parameter");
    }
    auto key = PercentDecode(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = PercentDecode(pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    out.Set(*key, *value);
  }
  return {};
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

struct KvToken {
  std::string key;
  std::string value;
};

// Tokenises the keyword/value form: key = value pairs separated by white space; a value is
// either single-quoted or ends at white space, and a backslash escapes the next character.
Syntax TokenizeKeywordValue(std::string_view s, std::vector<KvToken>& tokens) {
  size_t i = 0;
  while (true) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size()) return {};
    size_t key_begin = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    KvToken token;
    token.key = std::string(s.substr(key_begin, i - key_begin));
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=') {
      return std::unexpected("missing \"=\" after \"" + token.key + "\"");
    }
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size()) {
          token.value.push_back(s[i + 1]);
          i += 2;
        } else if (s[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          token.value.push_back(s[i++]);
        }
      }
      if (!closed) return std::unexpected("unterminated quoted string");
    } else {
      while (i < s.size() && !IsSpace(s[i])) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        token.value.push_back(s[i++]);
      }
    }
    tokens.push_back(std::move(token));
  }
}

Syntax ParseKeywordValue(std::string_view s, Settings& out) {
  std::vector<KvToken> tokens;
  if (auto st = TokenizeKeywordValue(s, tokens); !st) return st;
  for (auto& t : tokens) out.Set(std::move(t.key), std::move(t.value));
  return {};
}

std::expected<int64_t, std::string> ParseInteger(std::string_view text, int64_t min, int64_t max) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec == std::errc::result_out_of_range || (ec == std::errc() && (value < min || value > max))) {
    return std::unexpected("value \"" + std::string(text) + "\" out of range");
  }
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return std::unexpected("invalid integer \"" + std::string(text) + "\"");
  }
  return value;
}

constexpr int64_t kInt32Min = INT32_MIN;
constexpr int64_t kInt32Max = INT32_MAX;

Status TakeInt32(Settings& s, std::string_view key, int32_t& target) {
  auto raw = s.Take(key);
  if (!raw) return {};
  auto v = ParseInteger(*raw, kInt32Min, kInt32Max);
  if (!v) return Fail("cannot parse " + std::string(key) + ": " + v.error());
  target = static_cast<int32_t>(*v);
  return {};
}

Status TakeDuration(Settings& s, std::string_view key, std::chrono::nanoseconds& target) {
  auto raw = s.Take(key);
  if (!raw) return {};
  auto d = ParseDuration(*raw);
  if (!d) return Fail(d.error().Wrap("invalid " + std::string(key)));
  target = *d;
  return {};
}

Status TakePoolAndClientKeys(Settings& s, Config& config) {
  if (auto raw = s.Take("pool_max_conns")) {
    auto v = ParseInteger(*raw, kInt32Min, kInt32Max);
    if (!v) return Fail("cannot parse pool_max_conns: " + v.error());
    if (*v < 1) return Fail("pool_max_conns too small: " + std::to_string(*v));
    config.pool.max_conns = static_cast<int32_t>(*v);
  }
  if (auto st = TakeInt32(s, "pool_min_conns", config.pool.min_conns); !st) return st;
  if (auto st = TakeDuration(s, "pool_max_conn_lifetime", config.pool.max_conn_lifetime); !st) {
    return st;
  }
  if (auto st = TakeDuration(s, "pool_max_conn_idle_time", config.pool.max_conn_idle_time); !st) {
    return st;
  }
  if (auto st = TakeDuration(s, "pool_health_check_period", config.pool.health_check_period); !st) {
    return st;
  }
  if (auto st =
          TakeDuration(s, "pool_max_conn_lifetime_jitter", config.pool.max_conn_lifetime_jitter);
      !st) {
    return st;
  }
  int32_t capacity = config.statement_cache_capacity;
  if (auto st = TakeInt32(s, "statement_cache_capacity", capacity); !st) return st;
  config.statement_cache_capacity = std::max(capacity, 0);
  capacity = config.description_cache_capacity;
  if (auto st = TakeInt32(s, "description_cache_capacity", capacity); !st) return st;
  config.description_cache_capacity = std::max(capacity, 0);
  if (auto mode = s.Take("default_query_exec_mode")) {
    static constexpr std::pair<std::string_view, QueryExecMode> kModes[] = {
        {"cache_statement", QueryExecMode::kCacheStatement},
        {"cache_describe", QueryExecMode::kCacheDescribe},
        {"describe_exec", QueryExecMode::kDescribeExec},
        {"exec", QueryExecMode::kExec},
        {"simple_protocol", QueryExecMode::kSimpleProtocol}};
    auto it = std::find_if(std::begin(kModes), std::end(kModes),
                           [&](const auto& m) { return m.first == *mode; });
    if (it == std::end(kModes)) return Fail("invalid default_query_exec_mode: " + *mode);
    config.exec_mode = it->second;
  }
  return {};
}

std::string Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Applies the named service of `path` (the connection service file format: [name] sections of
// key=value lines, # comments) for every key that the string does not set itself.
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
    if (s.Find(key) == nullptr) s.Set(key, Trim(t.substr(eq + 1)));
  }
  if (!found) return std::unexpected("definition of service \"" + service + "\" not found");
  return {};
}

bool DirectoryExists(std::string_view path) {
  struct stat st;
  return ::stat(std::string(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DefaultHost() {
  for (std::string_view dir : kDefaultSocketDirs) {
    if (DirectoryExists(dir)) return std::string(dir);
  }
  return "localhost";
}

Syntax ValidatePorts(std::string_view ports) {
  size_t start = 0;
  while (true) {
    size_t comma = ports.find(',', start);
    std::string_view p =
        ports.substr(start, comma == std::string_view::npos ? ports.npos : comma - start);
    if (!p.empty() && !ParseInteger(p, 1, 65535)) {
      return std::unexpected("invalid port \"" + std::string(p) + "\"");
    }
    if (comma == std::string_view::npos) return {};
    start = comma + 1;
  }
}

// Settings that libpq would otherwise check only when connecting, checked here from the string
// or the environment so that the failure is a clear parse error.
Syntax ResolveConnectionKeys(Settings& s, Config& config) {
  if (const std::string* ports = s.Find("port")) {
    if (auto st = ValidatePorts(*ports); !st) return st;
  }
  std::optional<std::string> timeout = s.Find("connect_timeout")
                                           ? std::optional(*s.Find("connect_timeout"))
                                           : Env("PGCONNECT_TIMEOUT");
  if (timeout) {
    auto v = ParseInteger(Trim(*timeout), kInt32Min, kInt32Max);
    if (!v) return std::unexpected("invalid connect_timeout \"" + *timeout + "\"");
    config.connect_timeout = std::chrono::seconds(*v);
  }
  std::optional<std::string> root =
      s.Find("sslrootcert") ? std::optional(*s.Find("sslrootcert")) : Env("PGSSLROOTCERT");
  if (root == "system") {
    // libpq 15 does not know "system": verify the full chain against the system trust store.
    s.Set("sslrootcert", std::string(kSystemCaBundle));
    s.Set("sslmode", "verify-full");
  }
  std::optional<std::string> mode =
      s.Find("sslmode") ? std::optional(*s.Find("sslmode")) : Env("PGSSLMODE");
  if (mode && !OneOf(*mode, kSslModes)) return std::unexpected("sslmode is invalid");
  // An empty PGSSLMODE or PGTARGETSESSIONATTRS counts as unset, which libpq would refuse.
  if (!s.Find("sslmode") && !mode) s.Set("sslmode", "prefer");
  std::optional<std::string> attrs = s.Find("target_session_attrs")
                                         ? std::optional(*s.Find("target_session_attrs"))
                                         : Env("PGTARGETSESSIONATTRS");
  if (attrs && !OneOf(*attrs, kSessionAttrs)) {
    return std::unexpected("invalid target_session_attrs \"" + *attrs + "\"");
  }
  if (!s.Find("target_session_attrs") && !attrs) s.Set("target_session_attrs", "any");
  bool has_service = s.Find("service") != nullptr || Env("PGSERVICE");
  if (s.Find("host") == nullptr && !has_service && !Env("PGHOST")) {
    s.Set("host", DefaultHost());
  }
  return {};
}

}  // namespace

std::string EscapeOption(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || IsSpace(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool Config::SetsRuntimeParam(std::string_view name) const {
  return std::any_of(runtime_params.begin(), runtime_params.end(), [&](const auto& kv) {
    return kv.first.size() == name.size() &&
           strncasecmp(kv.first.data(), name.data(), name.size()) == 0;
  });
}

KeyValues Config::ConnectParams() const {
  KeyValues params = libpq_params;
  if (runtime_params.empty() && raw_options.empty()) return params;
  // Always sending "options" would hide PGOPTIONS from libpq, so it is read here.
  std::string options = raw_options.empty() ? Env("PGOPTIONS").value_or("") : raw_options;
  for (const auto& [key, value] : runtime_params) {
    if (!options.empty()) options += ' ';
    options += "-c " + EscapeOption(key + "=" + value);
  }
  if (!options.empty()) params.emplace_back("options", std::move(options));
  return params;
}

namespace {

constexpr std::string_view kMask = "xxxxx";

// Keys whose values are secrets: password, sslpassword (and any other "...password").
bool IsSecretKey(std::string_view key) { return key.ends_with("password"); }

// Masks the values of secret keys in the keyword/value form, reading it the way
// TokenizeKeywordValue does, so that text inside another key's value (even "password=") is
// never taken for a key. Where the string stops parsing, reading resumes at the next word, so
// that the pairs after the fault are masked too.
std::string MaskKeywordValue(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t space_begin = i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    out.append(s.substr(space_begin, i - space_begin));
    if (i == s.size()) break;
    size_t key_begin = i;
    while (i < s.size() && s[i] != '=' && !IsSpace(s[i])) ++i;
    std::string_view key = s.substr(key_begin, i - key_begin);
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i == s.size() || s[i] != '=') {
      out.append(s.substr(key_begin, i - key_begin));
      continue;
    }
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t value_begin = i;
    if (i < s.size() && s[i] == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
      if (i == s.size() && !IsSecretKey(key)) {
        // An unterminated quote makes the rest one broken value; pairs written in it may
        // still carry a password that was meant as one.
        out.append(s.substr(key_begin, value_begin + 1 - key_begin));
        out.append(MaskKeywordValue(s.substr(value_begin + 1)));
        break;
      }
      if (i < s.size()) ++i;  // the closing quote
    } else {
      for (; i < s.size() && !IsSpace(s[i]); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
      }
    }
    out.append(s.substr(key_begin, value_begin - key_begin));
    out.append(IsSecretKey(key) ? kMask : s.substr(value_begin, i - value_begin));
  }
  return out;
}

// Masks the values of secret keys in a URI query, whose keys may be percent-encoded. A key
// that does not decode has its value masked too: the string fails to parse, and its error text
// must not show what may be a password.
std::string MaskQuery(std::string_view query) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) {
      out.append(pair);
    } else {
      auto key = PercentDecode(pair.substr(0, eq));
      bool secret = !key || IsSecretKey(*key);
      out.append(pair.substr(0, eq + 1)).append(secret ? kMask : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return out;
    out.push_back('&');
    start = amp + 1;
  }
}

}  // namespace

std::string MaskPassword(std::string_view s) {
  if (!IsUri(s)) return MaskKeywordValue(s);
  std::string out(s);
  size_t authority = out.find("://") + 3;
  size_t at = UserInfoEnd(std::string_view(out).substr(authority));
  if (at != std::string::npos) {
    size_t colon = out.find(':', authority);
    if (colon < authority + at) out.replace(colon + 1, authority + at - colon - 1, kMask);
  }
  size_t query = out.find('?');
  if (query == std::string::npos) return out;
  return out.substr(0, query + 1) + MaskQuery(std::string_view(out).substr(query + 1));
}

Result<Config> ParseConfig(std::string_view connection_string) {
  auto syntax_error = [&](const std::string& reason) {
    return Fail("cannot parse connection string \"" + MaskPassword(connection_string) +
                "\": " + reason);
  };
  Settings settings;
  Syntax parsed = IsUri(connection_string) ? ParseUri(connection_string, settings)
                                           : ParseKeywordValue(connection_string, settings);
  if (!parsed) return syntax_error(parsed.error());

  Config config;
  if (auto st = TakePoolAndClientKeys(settings, config); !st) return std::unexpected(st.error());

  // libpq 15 has no servicefile keyword: read the named service from that file ourselves.
  if (auto servicefile = settings.Take("servicefile")) {
    std::optional<std::string> service =
        settings.Find("service") ? std::optional(*settings.Find("service")) : Env("PGSERVICE");
    if (service) {
      if (auto st = ApplyServiceFile(*servicefile, *service, settings); !st) {
        return syntax_error(st.error());
      }
      settings.Take("service");
    }
  }
  // krbspn names a Kerberos service principal; libpq 15 has no equivalent, so it is dropped.
  settings.Take("krbspn");
  if (auto st = ResolveConnectionKeys(settings, config); !st) return syntax_error(st.error());

  for (auto& [key, value] : settings.items()) {
    if (key == "options") {
      config.raw_options = value;
    } else if (OneOf(key, kLibpqKeys)) {
      config.libpq_params.emplace_back(key, value);
    } else {
      config.runtime_params.emplace_back(key, value);
    }
  }
  return config;
}

}  // namespace platform::pg
