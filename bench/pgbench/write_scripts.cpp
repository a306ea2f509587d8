// nps-pgbench-scripts TEMPLATE_DIR OUT_DIR: writes the pgbench scripts of the benchmarks'
// database limit from the service's own statements and table script, so that the limit always
// runs what the service runs.
//
// Writes OUT_DIR/table_script.sql (the product table script for nps_bench, as one compound
// pgbench command: its statements joined by "\;", sent as one simple query) and, for each
// scenario template TEMPLATE_DIR/<name>.sql named below, OUT_DIR/<name>.sql with every line
//   --@statement NAME ARG...
// replaced by the store's statement NAME for nps_bench with $1, $2, ... replaced by the ARGs
// (SQL literals or pgbench variables; single-quoted ones may hold spaces). An ARG starting with
// a backslash is a pgbench meta-command that ends the statement in place of the ";" (\gset).
// Every other line is copied as it stands, the --@table-script markers included (scripts/bench
// puts the table script there, or drops them). Exit status 0, or 1 with a message.
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/db/schema.h"
#include "internal/nps/statements.h"

namespace {

namespace fs = std::filesystem;

const db::ProductTable kTable = *db::ProductTable::FromTableName("nps_bench");
constexpr std::string_view kMarker = "--@statement ";
const char* const kScenarios[] = {"grant", "refuse", "form", "patch", "cycle"};

const std::map<std::string, std::string_view, std::less<>> kStatements = {
    {"HasRespostaValidaRecente", nps::statements::kHasRespostaValidaRecente},
    {"HasPedidoEmAbertoRecente", nps::statements::kHasPedidoEmAbertoRecente},
    {"LockGrant", nps::statements::kLockGrant},
    {"CreatePedido", nps::statements::kCreatePedido},
    {"GetRegistro", nps::statements::kGetRegistro},
    {"PatchRegistro", nps::statements::kPatchRegistro},
};

// The words of `text`, split at spaces outside single quotes.
std::optional<std::vector<std::string>> splitArgs(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : text) {
    if (c == '\'') quoted = !quoted;
    if (c == ' ' && !quoted) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    word.push_back(c);
    in_word = true;
  }
  if (quoted) return std::nullopt;
  if (in_word) words.push_back(std::move(word));
  return words;
}

// `statement` with each $n replaced by args[n-1]; nullopt when an n has no argument.
std::optional<std::string> bindArgs(std::string_view statement,
                                    const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < statement.size(); ++i) {
    if (statement[i] != '$' || i + 1 == statement.size() ||
        !std::isdigit(static_cast<unsigned char>(statement[i + 1]))) {
      out.push_back(statement[i]);
      continue;
    }
    size_t n = 0;
    while (i + 1 < statement.size() && std::isdigit(static_cast<unsigned char>(statement[i + 1])))
      n = n * 10 + static_cast<size_t>(statement[++i] - '0');
    if (n == 0 || n > args.size()) return std::nullopt;
    out.append(args[n - 1]);
  }
  return out;
}

std::optional<std::string> expandLine(const std::string& line) {
  if (!line.starts_with(kMarker)) return line;
  auto words = splitArgs(std::string_view(line).substr(kMarker.size()));
  if (!words || words->empty()) return std::nullopt;
  auto found = kStatements.find(words->front());
  if (found == kStatements.end()) return std::nullopt;
  std::vector<std::string> args(words->begin() + 1, words->end());
  std::string ending = ";";
  if (!args.empty() && args.back().starts_with('\\')) {
    ending = " " + args.back();
    args.pop_back();
  }
  auto bound = bindArgs(db::WithTable(found->second, kTable), args);
  if (!bound) return std::nullopt;
  return *bound + ending;
}

// The table script as one pgbench command: comments and blank lines dropped, the statements
// joined by "\;" so that pgbench sends them as one simple query, as the service does.
std::string tableScriptCommand() {
  std::istringstream script(db::NPSTableScript(kTable));
  std::vector<std::string> statements;
  for (std::string line; std::getline(script, line);) {
    if (line.empty() || line.starts_with("--")) continue;
    statements.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < statements.size(); ++i) {
    std::string s = statements[i];
    if (i + 1 < statements.size() && s.ends_with(";")) s.replace(s.size() - 1, 1, "\\;");
    out.append(s).push_back('\n');
  }
  return out;
}

bool writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  out.close();
  if (!out) std::cerr << "nps-pgbench-scripts: cannot write " << path.string() << "\n";
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: nps-pgbench-scripts TEMPLATE_DIR OUT_DIR\n";
    return 1;
  }
  const fs::path templates = argv[1], out = argv[2];
  if (!writeFile(out / "table_script.sql", tableScriptCommand())) return 1;
  for (const char* name : kScenarios) {
    fs::path source = templates / (std::string(name) + ".sql");
    std::ifstream in(source, std::ios::binary);
    if (!in) {
      std::cerr << "nps-pgbench-scripts: cannot read " << source.string() << "\n";
      return 1;
    }
    std::string text;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      auto expanded = expandLine(line);
      if (!expanded) {
        std::cerr << "nps-pgbench-scripts: " << source.string() << ":" << number
                  << ": not a statement marker this program knows: " << line << "\n";
        return 1;
      }
      text.append(*expanded).push_back('\n');
    }
    if (!writeFile(out / (std::string(name) + ".sql"), text)) return 1;
  }
  return 0;
}
