// topology-load: a steady, time-bounded load of open requests and answers against one HTTP
// address on 127.0.0.1 (the load balancer of scripts/topology), and the reading of what it saw.
//
//   topology-load run --port P --seconds S --log FILE [--threads N] [--produto NAME] [--run ID]
//       N threads (default 8), each with one keep-alive connection, ask for the survey for a new
//       user each time (POST /api/nps/pedido) and, on a grant, finish it at once
//       (PATCH /api/nps/{produto}/{id} with a score and "finalizar"). Every reply is one line of
//       FILE (see kLogColumns). Ends after S seconds, or sooner on SIGINT/SIGTERM (each thread
//       finishes the request it has on the wire). Prints a summary.
//   topology-load report --log FILE [--from MS] [--to MS] [--allow KIND,KIND...]
//       The requests sent in [from, to) (epoch milliseconds): how many of each kind per route,
//       latencies, hangs, and the outage: seconds from `from` until the first grant completed
//       after the last failed reply. Exits 1 when a reply is of a kind outside --allow (default:
//       granted and ok only) or a request hung.
//   topology-load ids --log FILE --what grants|answers
//       The ids of the grants (200 with an id), or of the answers acknowledged with {"ok":true},
//       one per line, for checking them against the database.
//
// A reply that takes longer than --reply-timeout (default 25 s: the service's 15-second deadline
// plus the load balancer's margin) is recorded as a hang; a connection that cannot be made, that
// ends before a reply or in the middle of one is recorded as such. Talks to 127.0.0.1 only.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_client.h"
#include "tests/support/load_loop.h"
#include "tests/support/survey_load.h"

namespace {

using Clock = std::chrono::system_clock;
using test_support::HttpConnection;
using test_support::LoadOutcome;

// sent_ms, done_ms, thread, route (pedido|resposta), kind, status, id, body (escaped)
constexpr const char* kLogColumns = "sent_ms\tdone_ms\tthread\troute\tkind\tstatus\tid\tbody";

std::atomic<bool> stop_requested{false};
void OnSignal(int) { stop_requested.store(true); }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// Tabs, line ends and backslashes escaped so that one record stays one line.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Record {
  int64_t sent_ms = 0;
  int64_t done_ms = 0;
  int thread = 0;
  std::string route;
  std::string kind;
  int status = 0;
  std::string id;
  std::string body;
};

std::string Format(const Record& r) {
  std::ostringstream line;
  line << r.sent_ms << '\t' << r.done_ms << '\t' << r.thread << '\t' << r.route << '\t' << r.kind
       << '\t' << r.status << '\t' << (r.id.empty() ? "-" : r.id) << '\t' << Escape(r.body);
  return line.str();
}

std::optional<Record> Parse(const std::string& line) {
  std::vector<std::string> f;
  std::string::size_type start = 0;
  for (int i = 0; i < 7; ++i) {
    auto tab = line.find('\t', start);
    if (tab == std::string::npos) return std::nullopt;
    f.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
  f.push_back(line.substr(start));
  Record r;
  try {
    r.sent_ms = std::stoll(f[0]);
    r.done_ms = std::stoll(f[1]);
    r.thread = std::stoi(f[2]);
    r.status = std::stoi(f[5]);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  r.route = f[3];
  r.kind = f[4];
  r.id = f[6] == "-" ? "" : f[6];
  r.body = f[7];
  return r;
}

std::vector<Record> ReadLog(const std::string& path) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "topology-load: cannot read " << path << "\n";
    std::exit(2);
  }
  std::vector<Record> records;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("sent_ms")) continue;
    if (auto r = Parse(line)) records.push_back(*r);
  }
  return records;
}

struct Options {
  std::map<std::string, std::string> values;
  std::string Get(const std::string& key, const std::string& fallback = "") const {
    auto it = values.find(key);
    return it == values.end() ? fallback : it->second;
  }
  std::string Require(const std::string& key) const {
    auto it = values.find(key);
    if (it == values.end() || it->second.empty()) {
      std::cerr << "topology-load: --" << key << " is required\n";
      std::exit(2);
    }
    return it->second;
  }
  int64_t Number(const std::string& key, int64_t fallback) const {
    auto it = values.find(key);
    if (it == values.end()) return fallback;
    try {
      size_t used = 0;
      int64_t n = std::stoll(it->second, &used);
      if (used == it->second.size()) return n;
    } catch (const std::exception&) {
    }
    std::cerr << "topology-load: --" << key << " wants a number, not \"" << it->second << "\"\n";
    std::exit(2);
  }
};

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--") || i + 1 >= argc) {
      std::cerr << "topology-load: unexpected argument " << arg << "\n";
      std::exit(2);
    }
    options.values[arg.substr(2)] = argv[++i];
  }
  return options;
}

// The kind of one reply, in the words of test_support::ReplyKind, plus "ok" for {"ok":true}
// and "hang" for a reply that never came within the client's time-out.
std::string KindOf(const LoadOutcome& outcome, bool timed_out) {
  if (timed_out) return "hang";
  if (outcome.kind == LoadOutcome::Kind::kReply && outcome.status == 200 &&
      outcome.body == "{\"ok\":true}\n") {
    return "ok";
  }
  std::string kind = test_support::ReplyKind(outcome);
  if (kind.find_first_of("\t\n") != std::string::npos) kind = "other";
  // "STATUS BODY" kinds keep only the status, so that tallies group them.
  if (!kind.empty() && std::isdigit(static_cast<unsigned char>(kind[0]))) {
    kind = "http_" + std::to_string(outcome.status);
  }
  return kind;
}

class Writer {
 public:
  explicit Writer(const std::string& path) : out_(path, std::ios::trunc) {
    if (!out_) {
      std::cerr << "topology-load: cannot write " << path << "\n";
      std::exit(2);
    }
    out_ << kLogColumns << "\n";
  }
  void Add(const Record& r) {
    std::lock_guard lock(mu_);
    out_ << Format(r) << "\n";
    out_.flush();
    records_.push_back(r);
  }
  std::vector<Record> records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::ofstream out_;            // guarded by mu_
  std::vector<Record> records_;  // guarded by mu_
};

struct Exchange {
  uint16_t port;
  std::chrono::milliseconds reply_timeout;
};

// Sends one request on `conn` (reconnecting when it has none) and records its outcome.
Record Send(std::unique_ptr<HttpConnection>& conn, const Exchange& ex, int thread,
            const std::string& route, const std::string& bytes) {
  Record r;
  r.thread = thread;
  r.route = route;
  r.sent_ms = NowMs();
  auto started = std::chrono::steady_clock::now();
  LoadOutcome outcome;
  bool timed_out = false;
  if (!conn || !conn->connected()) conn = std::make_unique<HttpConnection>(ex.port);
  if (!conn->connected()) {
    outcome.kind = LoadOutcome::Kind::kConnectFailed;
  } else {
    uint64_t before = conn->bytes_received();
    std::optional<test_support::HttpResponse> reply;
    if (conn->Send(bytes)) reply = conn->Read(false, ex.reply_timeout);
    if (reply) {
      outcome.kind = LoadOutcome::Kind::kReply;
      outcome.status = reply->status;
      outcome.body = reply->body;
      auto connection = reply->Header("Connection");
      if (connection && (*connection == "close" || *connection == "Close")) conn.reset();
    } else {
      outcome.kind = conn->bytes_received() == before ? LoadOutcome::Kind::kNoReply
                                                      : LoadOutcome::Kind::kCutShort;
      timed_out = std::chrono::steady_clock::now() - started >= ex.reply_timeout;
      conn.reset();
    }
  }
  r.done_ms = NowMs();
  r.kind = KindOf(outcome, timed_out);
  r.status = outcome.status;
  r.body = outcome.body;
  if (auto id = test_support::GrantedId(outcome)) r.id = *id;
  return r;
}

void RunThread(int thread, const Exchange& ex, const std::string& produto, const std::string& run,
               Clock::time_point end, Writer& writer) {
  std::unique_ptr<HttpConnection> conn;
  for (int seq = 0; !stop_requested.load() && Clock::now() < end; ++seq) {
    std::string user = run + "-" + std::to_string(thread) + "-" + std::to_string(seq);
    Record asked = Send(conn, ex, thread, "pedido", test_support::PedidoRequest(produto, user));
    writer.Add(asked);
    if (asked.kind != "granted" || stop_requested.load()) continue;
    int nota = 1 + seq % 10;
    std::string body =
        R"({"nota":)" + std::to_string(nota) + R"(,"justificativa":"topologia","finalizar":true})";
    Record answered =
        Send(conn, ex, thread, "resposta",
             test_support::BuildRequest("PATCH", "/api/nps/" + produto + "/" + asked.id,
                                        {{"Content-Type", "application/json"}}, body));
    answered.id = asked.id;
    writer.Add(answered);
  }
}

struct Summary {
  std::map<std::string, std::map<std::string, int>> kinds;  // route -> kind -> count
  std::vector<int64_t> latencies;
  int hangs = 0;
  int total = 0;
};

Summary Summarise(const std::vector<Record>& records) {
  Summary s;
  for (const auto& r : records) {
    ++s.kinds[r.route][r.kind];
    s.latencies.push_back(r.done_ms - r.sent_ms);
    s.hangs += r.kind == "hang";
    ++s.total;
  }
  std::sort(s.latencies.begin(), s.latencies.end());
  return s;
}

int64_t Percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

void PrintSummary(const Summary& s) {
  std::cout << "requests=" << s.total << " hangs=" << s.hangs
            << " latency_ms_p50=" << Percentile(s.latencies, 0.5)
            << " latency_ms_p99=" << Percentile(s.latencies, 0.99)
            << " latency_ms_max=" << (s.latencies.empty() ? 0 : s.latencies.back()) << "\n";
  for (const auto& [route, kinds] : s.kinds) {
    std::cout << route << ":";
    for (const auto& [kind, count] : kinds) std::cout << " " << kind << "=" << count;
    std::cout << "\n";
  }
}

int Run(const Options& o) {
  Exchange ex{static_cast<uint16_t>(o.Number("port", 0)),
              std::chrono::milliseconds(o.Number("reply-timeout", 25000))};
  if (ex.port == 0) {
    std::cerr << "topology-load: --port is required\n";
    return 2;
  }
  int threads = static_cast<int>(o.Number("threads", 8));
  auto end = Clock::now() + std::chrono::seconds(o.Number("seconds", 30));
  std::string produto = o.Get("produto", "topologia");
  std::string run = o.Get("run", "u" + std::to_string(NowMs()));
  Writer writer(o.Require("log"));
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back(RunThread, t, std::cref(ex), produto, run, end, std::ref(writer));
  }
  for (auto& w : workers) w.join();
  PrintSummary(Summarise(writer.records()));
  return 0;
}

std::set<std::string> SplitKinds(const std::string& list) {
  std::set<std::string> kinds;
  std::stringstream in(list);
  std::string kind;
  while (std::getline(in, kind, ',')) {
    if (!kind.empty()) kinds.insert(kind);
  }
  return kinds;
}

bool Failed(const Record& r) { return r.kind != "granted" && r.kind != "ok"; }

int Report(const Options& o) {
  int64_t from = o.Number("from", 0);
  int64_t to = o.Number("to", INT64_MAX);
  auto allowed = SplitKinds(o.Get("allow", "granted,ok"));
  std::vector<Record> window;
  for (const auto& r : ReadLog(o.Require("log"))) {
    if (r.sent_ms >= from && r.sent_ms < to) window.push_back(r);
  }
  std::sort(window.begin(), window.end(),
            [](const Record& a, const Record& b) { return a.done_ms < b.done_ms; });
  Summary s = Summarise(window);
  PrintSummary(s);

  int failed = 0;
  int64_t last_failure_done = -1;
  for (const auto& r : window) {
    if (Failed(r)) {
      ++failed;
      last_failure_done = std::max(last_failure_done, r.done_ms);
    }
  }
  int64_t recovered_done = -1;
  for (const auto& r : window) {
    if (r.kind == "granted" && r.done_ms > last_failure_done) {
      recovered_done = r.done_ms;
      break;
    }
  }
  std::cout << "failed=" << failed;
  if (failed == 0) {
    std::cout << " outage_s=0";
  } else if (recovered_done < 0) {
    std::cout << " outage_s=none (no grant after the last failure)";
  } else if (from > 0) {
    std::printf(" outage_s=%.1f", static_cast<double>(recovered_done - from) / 1000.0);
  }
  std::cout << "\n";

  std::map<std::string, int> unexpected;
  for (const auto& r : window) {
    if (!allowed.contains(r.kind)) ++unexpected[r.route + "/" + r.kind];
  }
  for (const auto& r : window) {
    if (!allowed.contains(r.kind)) {
      std::cout << "first unexpected reply: " << Format(r) << "\n";
      break;
    }
  }
  std::cout << "unexpected=" << (unexpected.empty() ? "none" : "");
  for (const auto& [kind, count] : unexpected) std::cout << kind << ":" << count << " ";
  std::cout << "\n";
  return unexpected.empty() && s.hangs == 0 && (failed == 0 || recovered_done >= 0) ? 0 : 1;
}

int Ids(const Options& o) {
  std::string what = o.Require("what");
  if (what != "grants" && what != "answers") {
    std::cerr << "topology-load: --what is grants or answers\n";
    return 2;
  }
  for (const auto& r : ReadLog(o.Require("log"))) {
    if (what == "grants" && r.kind == "granted") std::cout << r.id << "\n";
    if (what == "answers" && r.route == "resposta" && r.kind == "ok") std::cout << r.id << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  Options options = ParseOptions(argc, argv);
  if (verb == "run") return Run(options);
  if (verb == "report") return Report(options);
  if (verb == "ids") return Ids(options);
  std::cerr << "usage: topology-load run|report|ids --option value...\n";
  return 2;
}
