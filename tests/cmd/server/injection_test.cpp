// Hostile input against the real server and a database of its own: SQL, markup and path tricks
// in every text that a client controls are stored byte for byte (after trimming and e-mail
// lower-casing), are shown in pages as text, never as markup, and never change which statements
// run: with statement logging on for the suite's database, every statement that the server's
// connections send is one of the service's fixed texts with only the table name varying.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/pg.h"
#include "tests/support/process.h"
#include "tests/support/server_process.h"

namespace {

using test_support::HttpResponse;
using test_support::PgTestConnection;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Texts that try SQL, markup, script, templates and paths. None has white space at either end
// (validation trims it) and none holds a NUL (text columns cannot).
const std::vector<std::string> kHostile = {
    "'; DROP TABLE x; --",
    "Robert'); DROP TABLE nps_alvo;--",
    "$1",
    "$1::text || $2",
    "' OR '1'='1",
    "\" OR \"\"=\"",
    "back\\slash \\' \\\\",
    "%s%n%x %d",
    "ctl\x01\x02\x07\x08\x0b\x0c\x1b[31m\x1f\x7f end",
    "linha1\nlinha2\r\n\tfim",
    "<script>alert(1)</script>",
    "\"><img src=x onerror=alert(1)>",
    "javascript:alert(1)",
    "../../etc/passwd",
    "%2e%2e%2f",
    "%2F",
    "%00",
    "{{.Produto}} {{template \"form_page.html\"}}",
    "a\xc3\xa7\xc3\xa3o \xe2\x80\xa8 \xf0\x9f\x98\x80",
};

// E-mail addresses that pass the pattern while carrying the same tricks; stored lower-cased.
const std::vector<std::string> kHostileEmails = {
    "'or'1'='1--@x.y",
    "<SCRIPT>alert(1)</SCRIPT>@X.Y",
    "a\\b$1%00@../x.y",
    "\"><img@x.y",
};

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  // Unsigned, because plain char may be signed: 0xc3 would then be negative, pass the test for
  // control characters and be written as an escape.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Gives the stored form of an e-mail address. The inner cast is needed because tolower is
// undefined for negative values other than EOF.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Appends code point `cp` as one to four UTF-8 bytes, chosen by its range: the first byte carries
// the length mark and the top bits, each further byte six bits. For example 0xE7 gives 0xC0|3 =
// 0xC3 and 0x80|0x27 = 0xA7, the c-cedilla in kHostile. The caller must pass a valid code point,
// since none is refused here.
void AppendUtf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Resolves the character references an HTML escaper writes; nullopt for a bare "&" that starts
// none (an escaper never leaves one).
std::optional<std::string> HtmlUnescape(std::string_view html) {
  // The transparent comparator std::less<> lets find() take a string_view without building a
  // string for each reference.
  static const std::map<std::string, std::string, std::less<>> kNamed = {
      {"lt", "<"}, {"gt", ">"}, {"amp", "&"}, {"quot", "\""}, {"apos", "'"}, {"#39", "'"}};
  std::string out;
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '&') {
      out.push_back(html[i]);
      continue;
    }
    size_t semi = html.find(';', i);
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view name = html.substr(i + 1, semi - i - 1);
    if (auto it = kNamed.find(name); it != kNamed.end()) {
      out += it->second;
    } else if (name.starts_with("#x") || name.starts_with("#X")) {
      // The hexadecimal form has to be tested before the decimal one, which would hand "x27" to
      // stoul and make it throw.
      AppendUtf8(out, std::stoul(std::string(name.substr(2)), nullptr, 16));
    } else if (name.starts_with("#")) {
      AppendUtf8(out, std::stoul(std::string(name.substr(1))));
    } else {
      return std::nullopt;
    }
    // Moves to the semicolon, and the loop's increment steps past it. The resolved text is not
    // scanned again, so "&amp;lt;" gives "&lt;" and not "<"; text that was escaped twice therefore
    // differs from the original.
    i = semi;
  }
  return out;
}

// The text content of the element whose start tag holds `marker`, up to `end_tag`.
std::optional<std::string> ElementText(const std::string& html, const std::string& marker,
                                       const std::string& end_tag) {
  size_t at = html.find(marker);
  if (at == std::string::npos) return std::nullopt;
  // The first '>' after the marker is taken as the end of the start tag, so no attribute that
  // follows the marker may hold a raw one.
  size_t open_end = html.find('>', at);
  size_t close = html.find(end_tag, open_end);
  // Both searches can be checked together: a find() that starts at npos gives npos again. The text
  // is returned still escaped, so that callers can look for raw markup in it.
  if (open_end == std::string::npos || close == std::string::npos) return std::nullopt;
  return html.substr(open_end + 1, close - open_end - 1);
}

// Statement texts compared with their white-space runs (line breaks included) made one space.
std::string Normalize(std::string_view sql) {
  std::string out;
  for (char c : sql) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    if (space) {
      // A space is added only after a non-space character, which shortens runs and drops leading
      // ones; the loop below removes a trailing one. " a\n\t b " becomes "a b".
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// A script without its comment lines.
std::string WithoutCommentLines(std::string_view sql) {
  std::string out;
  std::istringstream in{std::string(sql)};
  for (std::string line; std::getline(in, line);) {
    size_t first = line.find_first_not_of(" \t");
    // This drops lines that begin with "--" after optional blanks. A comment that follows SQL on
    // the same line stays in the text.
    if (first != std::string::npos && line.compare(first, 2, "--") == 0) continue;
    // getline removed the line break; without putting it back, the last word of one line would
    // join the first of the next.
    out += line + "\n";
  }
  return out;
}

std::string Fill(std::string text, const std::string& table) {
  for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at)) {
    text.replace(at, 2, table);
    // The search goes on behind the inserted name, so a "%s" inside the name itself would not be
    // replaced again and the loop ends.
    at += table.size();
  }
  return text;
}

// Every statement text the service may send, for the given product tables.
std::set<std::string> AllowedStatements(const std::vector<std::string>& tables) {
  // The grant's transaction: its bounds, and the user's lock with the id as a parameter.
  std::set<std::string> allowed = {"-- ping", "CREATE EXTENSION IF NOT EXISTS pgcrypto",
                                   "SET DateStyle = ISO", "BEGIN", "COMMIT", "ROLLBACK",
                                   "SELECT pg_advisory_xact_lock($1::bigint)",
                                   // The table caps' question about a table not served yet.
                                   "SELECT EXISTS (SELECT 1 FROM pg_tables WHERE schemaname = "
                                   "current_schema() AND tablename = $1), (SELECT count(*) FROM "
                                   "pg_tables WHERE schemaname = current_schema() AND "
                                   "starts_with(tablename, $2))"};
  const char* kPerTable[] = {
      "CREATE TABLE IF NOT EXISTS %s ( id uuid PRIMARY KEY DEFAULT gen_random_uuid(), "
      "inquilino_codigo text NOT NULL, inquilino_nome text NOT NULL, usuario_codigo text, "
      "usuario_nome text NOT NULL, usuario_email text, usuario_telefone text, status text NOT "
      "NULL CHECK (status IN ('pedido','respondido')), pedido_criado_em timestamptz NOT NULL "
      "DEFAULT now(), respondido_em timestamptz NULL, atualizado_em timestamptz NOT NULL DEFAULT "
      "now(), nota int NULL CHECK (nota BETWEEN 1 AND 10), justificativa text NULL, valida bool "
      "NOT NULL DEFAULT true, origem text NOT NULL DEFAULT 'widget_iframe', user_agent text "
      "NULL, ip_hash text NULL ); ALTER TABLE %s ADD COLUMN IF NOT EXISTS usuario_codigo text; "
      "CREATE INDEX IF NOT EXISTS idx_nps_resp_recente_%s ON %s (inquilino_codigo, "
      "usuario_codigo, respondido_em DESC) WHERE status='respondido' AND valida=true; CREATE "
      "INDEX IF NOT EXISTS idx_nps_pedido_aberto_%s ON %s (inquilino_codigo, usuario_codigo, "
      "pedido_criado_em DESC) WHERE status='pedido';",
      "SELECT 1 FROM %s WHERE inquilino_codigo=$1 AND usuario_codigo=$2 AND status='respondido' "
      "AND valida=true AND respondido_em >= now() - interval '45 days' LIMIT 1",
      "SELECT 1 FROM %s WHERE inquilino_codigo=$1 AND usuario_codigo=$2 AND status='pedido' AND "
      "pedido_criado_em >= now() - interval '10 days' LIMIT 1",
      "INSERT INTO %s ( inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, "
      "usuario_email, usuario_telefone, status, origem, user_agent, ip_hash ) VALUES "
      "($1,$2,$3,$4,$5,$6,'pedido','widget_iframe',$7,$8) RETURNING id",
      "SELECT id, status, nota, justificativa, pedido_criado_em, respondido_em FROM %s WHERE "
      "id=$1",
      "UPDATE %s SET nota = COALESCE($2, nota), justificativa = COALESCE($3, justificativa), "
      "status = CASE WHEN $4 THEN 'respondido' ELSE status END, respondido_em = CASE WHEN $4 "
      "THEN COALESCE(respondido_em, now()) ELSE respondido_em END, atualizado_em = now() WHERE "
      "id=$1",
  };
  for (const std::string& table : tables) {
    for (const char* statement : kPerTable) allowed.insert(Normalize(Fill(statement, table)));
  }
  return allowed;
}

// A logged statement with the backend that ran it. The pid stays text because it is compared with
// pids that are read from the database as text.
struct LoggedStatement {
  std::string pid;
  std::string text;
};

// The statements in a PostgreSQL stderr log with the default line prefix ("%m [%p] "): simple
// queries ("statement: "), extended-protocol executions ("execute NAME: ") and the statements
// quoted after errors ("STATEMENT:  "). A message's further lines start with a tab. Parsed by
// hand: log lines can be long.
std::vector<LoggedStatement> ParseStatements(const std::string& log) {
  std::vector<LoggedStatement> out;
  std::string pid, level, message;
  // A message is complete only when the next one starts or the log ends, so it is collected first
  // and sorted here. Clearing `level` marks that no message is open, and tab lines that follow a
  // skipped line are then ignored.
  auto flush = [&] {
    if (level == "LOG" && message.starts_with("statement: ")) {
      // 11 is the length of "statement: ".
      out.push_back({pid, message.substr(11)});
    } else if (level == "LOG" && message.starts_with("execute ") &&
               message.find(": ") != std::string::npos) {
      // The first ": " ends the statement's name; a later one belongs to the SQL. "execute
      // <unnamed>: SELECT 1" gives "SELECT 1".
      out.push_back({pid, message.substr(message.find(": ") + 2)});
    } else if (level == "STATEMENT") {
      // An extended-protocol statement that fails before execution, for instance when a
      // parameter's text is no valid uuid, gets no "execute" line and shows up only in this quote.
      // The same text may also be logged twice, which does no harm to a check for membership.
      out.push_back({pid, message});
    }
    level.clear();
  };
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '\t') {
      // PostgreSQL puts one tab before each further line of a message. Removing just that one
      // gives back the line with its own indentation.
      if (!level.empty()) message += "\n" + line.substr(1);
      continue;
    }
    flush();
    // The default prefix starts with a timestamp, so a line that does not start with a digit opens
    // no message.
    if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
    size_t open = line.find(" [");
    size_t close = line.find("] ", open);
    // The level ends with a colon and two spaces, and the search starts behind the pid. " [42]
    // LOG:  statement: BEGIN" gives the pid 42, the level LOG and the message "statement: BEGIN".
    size_t colon = line.find(":  ", close);
    if (open == std::string::npos || close == std::string::npos || colon == std::string::npos) {
      continue;
    }
    pid = line.substr(open + 2, close - open - 2);
    level = line.substr(close + 2, colon - close - 2);
    message = line.substr(colon + 3);
  }
  // The last message has no following line to close it.
  flush();
  return out;
}

// An unset variable gives an empty path. The suite still runs then, and only the test that reads
// the log fails.
std::string ServerLogPath() {
  const char* dir = std::getenv("NPS_TEST_PG_DIR");
  return dir == nullptr ? "" : std::string(dir) + "/server.log";
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  // With an error_code, a missing file is reported through `ec` instead of an exception; it then
  // counts as empty and reading starts at its beginning.
  uint64_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::string ReadFrom(const std::string& path, uint64_t offset) {
  // Binary mode keeps the stream position equal to the byte count that FileSize returned. A file
  // that cannot be opened gives an empty text.
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class Injection : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    db_ = std::make_unique<test_support::ScratchDatabase>("injecao");
    {
      PgTestConnection admin;
      admin.Query("ALTER DATABASE " + db_->name() + " SET log_statement = 'all'");
    }
    log_path_ = ServerLogPath();
    log_offset_ = log_path_.empty() ? 0 : FileSize(log_path_);
    port_ = test_support::FreePort();
    test_support::ProcessOptions options;
    options.args = {NPS_SERVER_BINARY};
    if (const char* path = std::getenv("PATH")) options.env["PATH"] = path;
    options.env["DATABASE_URL"] = db_->url();
    options.env["ADDR"] = "127.0.0.1:" + std::to_string(port_);
    options.env["TZ"] = "UTC";
    server_ = std::make_unique<test_support::ChildProcess>(std::move(options));
    // "listening on" comes just before the bind: wait until the port answers too.
    up_ = test_support::WaitUntilServing(*server_, port_);
    ASSERT_TRUE(up_) << server_->Stderr();
    pg_ = std::make_unique<PgTestConnection>(db_->url());
  }
  static void TearDownTestSuite() {
    pg_.reset();
    if (server_) server_->Signal(SIGTERM);
    if (server_) server_->Wait(std::chrono::seconds(20));
    server_.reset();
    db_.reset();
  }

 protected:
  void SetUp() override { ASSERT_TRUE(up_) << "the server did not start"; }

  // Sends one request to the suite's server. Without a reply it records a failure and returns a
  // default response, so callers can read the status and body without a check of their own;
  // ASSERT_* is no choice here, as it needs a void function.
  static HttpResponse Call(const std::string& method, const std::string& target,
                           const std::string& body = "", const HeaderList& headers = {}) {
    auto r = test_support::Fetch(port_, method, target, headers, body);
    EXPECT_TRUE(r.has_value()) << method << " " << target;
    return r.value_or(HttpResponse{});
  }

  // A granted request's id, or "" (with a failure) when the reply is anything else.
  static std::string Grant(const std::string& body, const HeaderList& headers = {}) {
    // The reply needs a name: the match holds iterators into r.body, which must still exist when
    // the id is read from it.
    auto r = Call("POST", "/api/nps/pedido", body, headers);
    std::smatch m;
    static const std::regex kGranted(R"re(^\{"pode_abrir":true,"id":"([0-9a-f-]{36})"\}\n$)re");
    EXPECT_TRUE(std::regex_match(r.body, m, kGranted)) << r.status << " " << r.body;
    // After a match m has two entries, the whole body and the id; after a failed match it has
    // none.
    return m.size() > 1 ? m[1].str() : "";
  }

  // Builds the body of an open request, with fixed names for tenant and user. `extra` is pasted in
  // as it is, so it must be finished JSON that starts with a comma, such as
  // ,"usuario_telefone":"1".
  static std::string PedidoBody(const std::string& produto, const std::string& inquilino,
                                const std::string& usuario, const std::string& extra = "") {
    return "{\"produto_nome\":" + JsonString(produto) +
           ",\"inquilino_codigo\":" + JsonString(inquilino) +
           ",\"inquilino_nome\":\"T\",\"usuario_codigo\":" + JsonString(usuario) +
           ",\"usuario_nome\":\"U\"" + extra + "}";
  }

  static std::vector<test_support::Row> Rows(const std::string& sql,
                                             const std::vector<std::optional<std::string>>& p) {
    return pg_->Query(sql, p);
  }

  static inline std::unique_ptr<test_support::ScratchDatabase> db_;
  static inline std::unique_ptr<test_support::ChildProcess> server_;
  static inline std::unique_ptr<PgTestConnection> pg_;
  static inline std::string log_path_;
  static inline uint64_t log_offset_ = 0;
  static inline uint16_t port_ = 0;
  static inline bool up_ = false;
};

// The product tables this suite may create; any other table in its database is a fault.
const std::vector<std::string> kTables = {"nps_alvo", "nps_trilha", "nps_nulo"};

TEST_F(Injection, HostileTextsAreStoredByteForByteAndShownAsText) {
  // Each text is both the tenant and the user of its own request, so kHostile must hold no
  // duplicates: the second would meet the first one's recent answer and get no grant.
  for (size_t i = 0; i < kHostile.size(); ++i) {
    const std::string& v = kHostile[i];
    SCOPED_TRACE("value " + std::to_string(i) + ": " + v);
    // Header values cannot carry control characters; the others go in the User-Agent too.
    bool header_safe = std::none_of(
        v.begin(), v.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
    std::string user_agent = header_safe ? v : "plain";
    // The index wraps around the shorter list: text 5 goes with address 1.
    std::string email = kHostileEmails[i % kHostileEmails.size()];
    std::string pad = " \t\n";
    // The padding stands before, after or on both sides of the text in different fields, so
    // trimming is tested at each end. The product " ALVO " must likewise end up as the table
    // nps_alvo, trimmed and in lower case.
    std::string body = "{\"produto_nome\":\" ALVO \",\"inquilino_codigo\":" + JsonString(pad + v) +
                       ",\"inquilino_nome\":" + JsonString(v + pad) +
                       ",\"usuario_codigo\":" + JsonString(pad + v + pad) +
                       ",\"usuario_nome\":" + JsonString(v) +
                       ",\"usuario_email\":" + JsonString(" " + email + " ") +
                       ",\"usuario_telefone\":" + JsonString(v) + "}";
    std::string id = Grant(body, {{"User-Agent", user_agent}});
    // Grant has already recorded the failure, and the remaining texts are still worth trying.
    if (id.empty()) continue;
    auto rows = Rows(
        "SELECT inquilino_codigo, inquilino_nome, usuario_codigo, usuario_nome, "
        "usuario_email, usuario_telefone, user_agent FROM nps_alvo WHERE id = $1",
        {id});
    ASSERT_EQ(rows.size(), 1u);
    // The order follows the columns of the SELECT above. The e-mail address is the one value whose
    // case may change.
    test_support::Row want = {v, v, v, v, Lower(email), v, user_agent};
    EXPECT_EQ(rows[0], want);

    // The justification, saved and then shown in the page and in the fragment.
    auto saved = Call("PATCH", "/api/nps/alvo/" + id,
                      "{\"nota\":7,\"justificativa\":" + JsonString(pad + v + " ") + "}");
    EXPECT_EQ(saved.body, "{\"ok\":true}\n");
    EXPECT_EQ(pg_->Value("SELECT justificativa FROM nps_alvo WHERE id = $1", {id}), v);

    // Fetched before the next PATCH finishes the request, so the page is checked for an open
    // request and the fragment for a finished one.
    auto page = Call("GET", "/nps/alvo/" + id + "/form");
    EXPECT_EQ(page.status, 200);
    // The HX-Request header makes the same route answer with HTML instead of the JSON seen above.
    // This body carries no justification, so the text in the fragment comes from the stored row.
    auto fragment =
        Call("PATCH", "/api/nps/alvo/" + id, "{\"finalizar\":true}", {{"HX-Request", "true"}});
    EXPECT_EQ(fragment.status, 200);
    EXPECT_EQ(fragment.Header("Content-Type"), "text/html; charset=utf-8");
    // `reply` is a reference, so that the bodies are not copied; page and fragment outlive the
    // array.
    struct Shown {
      const char* where;
      const HttpResponse& reply;
      std::string marker, end_tag;
    } shown[] = {
        {"page textarea", page, "id=\"justificativa\"", "</textarea>"},
        {"fragment textarea", fragment, "id=\"justificativa\"", "</textarea>"},
        {"fragment thanks", fragment, "id=\"nps-obrigado-justificativa\"", "</p>"},
    };
    for (const auto& s : shown) {
      SCOPED_TRACE(s.where);
      auto text = ElementText(s.reply.body, s.marker, s.end_tag);
      ASSERT_TRUE(text.has_value()) << s.reply.body;
      // Without a raw '<' the text can open no tag and cannot close its own element early.
      EXPECT_EQ(text->find('<'), std::string::npos) << *text;
      // Undoing the escapes once must give the exact text. Text escaped twice would come back with
      // references left in it, and a bare "&" would give nullopt; both differ from `v`.
      EXPECT_EQ(HtmlUnescape(*text), v) << *text;
    }
    // This searches the whole bodies, because a value could also turn up outside the three
    // elements checked above.
    for (const std::string& markup :
         {std::string("<script>alert(1)</script>"), std::string("<img src=x")}) {
      EXPECT_EQ(page.body.find(markup), std::string::npos);
      EXPECT_EQ(fragment.body.find(markup), std::string::npos);
    }
  }
}

TEST_F(Injection, NulBytesAreRefusedNeverCutShort) {
  // A text with a NUL cannot be stored as sent: the request is refused as the field's error,
  // before any statement, instead of storing (or matching) the text before the NUL.
  std::string id = Grant(PedidoBody("nulo", "t", "vitima"));
  ASSERT_FALSE(id.empty());

  // The explicit length of 8 keeps the NUL and the x, where the constructor without it would stop
  // after "vitima". That user already has an open request, so a text cut at the NUL would be
  // answered with 200 and pedido_em_aberto instead of 400.
  auto pedido =
      Call("POST", "/api/nps/pedido", PedidoBody("nulo", "t", std::string("vitima\0x", 8)));
  EXPECT_EQ(pedido.status, 400);
  EXPECT_EQ(pedido.body, "{\"error\":\"usuario_codigo invalido\"}\n");
  // A JSON escape takes exactly four digits, so the phone reads as 1, NUL, 2. The user is a new
  // one, which leaves the phone as the only reason for a refusal.
  auto named = Call("POST", "/api/nps/pedido",
                    PedidoBody("nulo", "t", "outro", ",\"usuario_telefone\":\"1\\u00002\""));
  EXPECT_EQ(named.status, 400);
  EXPECT_EQ(named.body, "{\"error\":\"usuario_telefone invalido\"}\n");
  // The one row is the first grant's; neither refused request added another.
  EXPECT_EQ(pg_->Value("SELECT count(*) FROM nps_nulo"), "1");

  auto patch = Call("PATCH", "/api/nps/nulo/" + id, "{\"justificativa\":\"a\\u0000b\"}");
  EXPECT_EQ(patch.status, 400);
  EXPECT_EQ(patch.body, "{\"error\":\"justificativa invalida\"}\n");
  // The row exists, since Grant returned its id, so nullopt means that the column is still NULL.
  EXPECT_EQ(pg_->Value("SELECT justificativa FROM nps_nulo WHERE id = $1", {id}), std::nullopt);
}

TEST_F(Injection, PathTricksInIdsAndProductsReachNoRow) {
  std::string id = Grant(PedidoBody("trilha", "t", "u"));
  ASSERT_FALSE(id.empty());
  const std::string patch_body = "{\"nota\":1,\"justificativa\":\"alterado\",\"finalizar\":true}";
  const std::string db_error = "{\"error\":\"db\"}\n";
  const std::string bad_produto = "{\"error\":\"produto_invalido\"}\n";
  const std::string not_found = "404 page not found\n";
  // An escaped NUL in a path is refused by the server before any route runs.
  const std::string bad_request = "400 Bad Request";
  struct Case {
    const char* name;
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"a NUL after the id", "PATCH", "/api/nps/trilha/" + id + "%00", 400, bad_request},
      {"a NUL and SQL after the id", "PATCH",
       "/api/nps/trilha/" + id + "%00%27%20OR%20%271%27=%271", 400, bad_request},
      {"SQL after the id", "PATCH", "/api/nps/trilha/" + id + "'%20OR%20'1'='1", 500, db_error},
      {"an escaped slash before the id", "PATCH", "/api/nps/trilha/..%2F" + id, 500, db_error},
      {"an escaped dot-dot-slash as the id", "PATCH", "/api/nps/trilha/%2e%2e%2f", 500, db_error},
      {"a dot-dot segment", "PATCH", "/api/nps/trilha/../" + id, 404, not_found},
      {"SQL in the product", "PATCH",
       "/api/nps/trilha%27%3B%20DROP%20TABLE%20nps_trilha%3B--/" + id, 400, bad_produto},
      {"a parameter marker as the product", "PATCH", "/api/nps/$1/" + id, 400, bad_produto},
      {"an escaped slash in the product", "PATCH", "/api/nps/..%2Ftrilha/" + id, 400, bad_produto},
      {"form: a NUL after the id", "GET", "/nps/trilha/" + id + "%00/form", 400, bad_request},
      {"form: markup after a NUL", "GET",
       "/nps/trilha/" + id + "%00%22%3E%3Cimg%20src=x%20onerror=alert%281%29%3E/form", 400,
       bad_request},
      {"form: an escaped dot-dot-slash as the id", "GET", "/nps/trilha/%2e%2e%2f/form", 500, "db"},
      {"form: escaped slashes in the id", "GET", "/nps/trilha/..%2F..%2F/form", 500, "db"},
      {"form: escaped slashes in the product", "GET", "/nps/..%2F..%2Fetc/" + id + "/form", 400,
       "produto invalido"},
      {"form: dot-dot segments", "GET", "/nps/trilha/../../" + id + "/form", 404, not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.method, c.target, c.method == "PATCH" ? patch_body : "");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body == c.body) << r.body.substr(0, 300);
  }
  auto rows = Rows("SELECT nota, justificativa, status, respondido_em FROM nps_trilha", {});
  ASSERT_EQ(rows.size(), 1u);
  test_support::Row untouched = {std::nullopt, std::nullopt, "pedido", std::nullopt};
  EXPECT_EQ(rows[0], untouched);

  // Static files: no trick reads outside web/static.
  for (const char* target : {"/static/../CMakeLists.txt", "/static/%2e%2e/CMakeLists.txt",
                             "/static/..%2f..%2fCMakeLists.txt", "/static/%2e%2e%2fCMakeLists.txt",
                             "/static/teste.html%00.txt", "/static/..%5cCMakeLists.txt"}) {
    SCOPED_TRACE(target);
    auto r = Call("GET", target);
    EXPECT_NE(r.status, 200);
    EXPECT_EQ(r.body.find("cmake_minimum_required"), std::string::npos);
  }
}

TEST_F(Injection, OnlyTheFixedStatementsRun) {
  ASSERT_FALSE(log_path_.empty()) << "NPS_TEST_PG_DIR must name the test cluster's directory "
                                     "(scripts/test sets it): its server.log is read";
  // Traffic of this test's own, so that it stands alone: every statement kind, hostile values.
  std::string id =
      Grant(PedidoBody("alvo", kHostile[0], kHostile[1]), {{"User-Agent", kHostile[2]}});
  // Tenant and user are two different texts here. The first test uses the same text for both, so
  // none of its answered requests can block this grant.
  ASSERT_FALSE(id.empty());
  Call("PATCH", "/api/nps/alvo/" + id, "{\"justificativa\":" + JsonString(kHostile[3]) + "}",
       {{"HX-Request", "true"}});
  // The replies to this call and the next are not checked: what counts is which tables exist and
  // which statements were logged afterwards.
  Call("GET", "/nps/alvo/" + id + "%27;DROP%20TABLE%20nps_alvo;--/form");
  Call("POST", "/api/nps/pedido", PedidoBody("x'; DROP TABLE nps_alvo; --", "t", "u"));

  auto tables = Rows(
      "SELECT tablename FROM pg_tables WHERE schemaname = 'public' "
      "ORDER BY tablename",
      {});
  for (const auto& row : tables) {
    // Tests can run singly, so some tables may be absent. The check is therefore that each table
    // found is a known one, not that the lists are equal.
    EXPECT_NE(std::find(kTables.begin(), kTables.end(), row[0].value_or("")), kTables.end())
        << "unexpected table " << row[0].value_or("");
  }
  // to_regclass gives NULL for a missing table where a cast to regclass would raise an error.
  EXPECT_EQ(pg_->Value("SELECT to_regclass('nps_alvo') IS NOT NULL"), "t");

  // The server's sessions are the suite database's sessions other than this connection.
  std::set<std::string> server_pids;
  for (const auto& row : Rows("SELECT pid::text FROM pg_stat_activity WHERE datname = "
                              "current_database() AND pid <> pg_backend_pid()",
                              {})) {
    server_pids.insert(row[0].value_or(""));
  }
  // With no pids the loop below would skip every logged statement.
  ASSERT_FALSE(server_pids.empty());

  // All of the suite's tables are allowed, because the log also holds what the server sent for the
  // tests that ran before.
  std::set<std::string> allowed = AllowedStatements(kTables);
  std::set<std::string> seen;
  for (const auto& s : ParseStatements(ReadFrom(log_path_, log_offset_))) {
    // The log is shared by the whole cluster. This leaves out other databases and the test's own
    // connections, whose queries are not in the fixed set.
    if (!server_pids.count(s.pid)) continue;
    std::string text = Normalize(s.text);
    // The table script may be logged with its comment lines, so a form without them is prepared
    // too. It counts only for text that starts with CREATE TABLE; in other statements comment
    // lines are a mismatch. The unstripped text is tried first, since "-- ping" would become
    // empty.
    std::string script = Normalize(WithoutCommentLines(s.text));
    if (allowed.count(text)) {
      seen.insert(text);
    } else if (script.starts_with("CREATE TABLE") && allowed.count(script)) {
      seen.insert(script);
    } else {
      // A non-fatal failure, so that one run lists all unexpected statements, each with its
      // original line breaks.
      ADD_FAILURE() << "statement outside the fixed set, from session " << s.pid << ":\n" << s.text;
    }
  }
  // The log really holds the server's statements: each kind for the product table shows up.
  for (const char* kind :
       {"CREATE TABLE IF NOT EXISTS nps_alvo", "INSERT INTO nps_alvo", "UPDATE nps_alvo",
        "SELECT id, status", "SELECT 1 FROM nps_alvo", "SELECT pg_advisory_xact_lock"}) {
    // `seen` holds normalized texts, so these prefixes need single spaces. Without this check, a
    // log in which few statements were recognized would pass unnoticed.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](const std::string& t) { return t.starts_with(kind); }))
        << "no logged statement starts with " << kind;
  }
}

}  // namespace
