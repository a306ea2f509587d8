#include "platform/pg/config.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "platform/pg/conn_keyword_value.h"
#include "platform/pg/conn_service_file.h"
#include "platform/pg/conn_settings.h"
#include "platform/pg/conn_uri.h"

// The parse steps that work on the settings as a whole: the pool's and the client's own keys,
// the environment and the defaults; the forms of the string, the service file and the masking
// of secrets have files of their own (conn_*.cpp).

namespace platform::pg {
namespace {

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

}  // namespace

namespace {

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
