/*
 * Turns the operator's JSON text into a checked list of endpoints and answers which of them take a
 * given event. LoadConfig reads the file and hands it to ParseConfig, which reads entry by entry
 * through ReadEndpoint and one reader per member. The first fault ends the parse, so a caller gets
 * a whole config or an error, never a part of one. The readers report only the reason;
 * ReadEndpoint adds the entry and member it belongs to.
 */
#include "internal/webhooks/config.h"

#include <algorithm>

#include "internal/db/product_table.h"
#include "internal/webhooks/signing.h"
#include "platform/http/client/url.h"
#include "platform/json/value.h"
#include "platform/os/read_file.h"

namespace webhooks {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::json::Value;

// Counts entries from 1 for the operator: index 0 gives `endpoint 1`, and index 1 with member url
// gives `endpoint 2 "url"`.
std::string Where(size_t index, std::string_view member = {}) {
  std::string out = "endpoint " + std::to_string(index + 1);
  if (!member.empty()) out.append(" \"").append(member).append("\"");
  return out;
}

// A list of strings, or (with `single_allowed`) one string taken as a list of one.
Result<std::vector<std::string>> Strings(const Value& value, bool single_allowed) {
  if (single_allowed && value.kind == Value::Kind::kString) return std::vector{value.string};
  if (value.kind != Value::Kind::kArray) {
    return Fail(std::string("must be a list of strings, not a ") +
                platform::json::KindName(value.kind));
  }
  std::vector<std::string> out;
  for (const auto& item : value.items) {
    if (item.kind != Value::Kind::kString) return Fail("must hold strings only");
    out.push_back(item.string);
  }
  return out;
}

Status ReadUrl(const Value& value, Endpoint& out) {
  if (value.kind != Value::Kind::kString) return Fail("must be a string");
  auto url = platform::http::client::ParseUrl(value.string);
  if (!url) return Fail(url.error().message());
  // The text is kept as written, not the parsed form. Find and the duplicate check therefore
  // compare exact text, and two spellings of one address count as two endpoints.
  out.URL = value.string;
  return {};
}

// Secrets are never quoted back: the message says only what form was expected.
Status ReadSegredos(const Value& value, Endpoint& out) {
  auto texts = Strings(value, /*single_allowed=*/true);
  if (!texts) return Fail(texts.error());
  // An empty list and a list of three or more both fail here, before anything is decoded.
  if (texts->empty() || texts->size() > 2) return Fail("must be one secret or a list of two");
  for (const auto& text : *texts) {
    auto key = DecodeSegredo(text);
    if (!key) return Fail(key.error());
    out.Segredos.push_back(std::move(*key));
  }
  return {};
}

Status ReadEventos(const Value& value, Endpoint& out) {
  auto texts = Strings(value, /*single_allowed=*/false);
  if (!texts) return Fail(texts.error());
  if (texts->empty()) return Fail("names no event");
  for (const auto& evento : *texts) {
    // A new event name has to be added to this test and to the message below, which spells the
    // known names out.
    if (evento != kRespostaFinalizada && evento != kRespostaAlterada) {
      return Fail("unknown event \"" + evento +
                  "\" (known: resposta.finalizada, "
                  "resposta.alterada)");
    }
    // A repeated event is dropped quietly, so the list holds each name once, in the order first
    // written.
    if (std::find(out.Eventos.begin(), out.Eventos.end(), evento) == out.Eventos.end()) {
      out.Eventos.push_back(evento);
    }
  }
  return {};
}

Status ReadProdutos(const Value& value, Endpoint& out) {
  auto texts = Strings(value, /*single_allowed=*/false);
  if (!texts) return Fail(texts.error());
  // An empty list is refused rather than read as "every product"; only leaving the member out
  // means that.
  if (texts->empty()) return Fail("names no product (leave it out for every product)");
  std::vector<std::string> produtos;
  for (const auto& produto : *texts) {
    auto table = db::ProductTable::FromProduto(produto);
    if (!table) return Fail("\"" + produto + "\": " + std::string(table.error().message()));
    // Stores the name as ProductTable gives it back, not as typed, because Recebe compares by
    // exact text. Callers must pass the product in that same form.
    produtos.push_back(table->produto());
  }
  out.Produtos = std::move(produtos);
  return {};
}

Result<Endpoint> ReadEndpoint(const Value& entry, size_t index) {
  if (entry.kind != Value::Kind::kObject) return Fail(Where(index) + ": must be an object");
  Endpoint out;
  bool has_url = false, has_segredo = false, has_eventos = false;
  for (const auto& [key, value] : entry.members) {
    Status read;
    if (key == "url") {
      has_url = true;
      read = ReadUrl(value, out);
    } else if (key == "segredo") {
      has_segredo = true;
      read = ReadSegredos(value, out);
    } else if (key == "eventos") {
      has_eventos = true;
      read = ReadEventos(value, out);
    } else if (key == "produtos") {
      read = ReadProdutos(value, out);
    } else {
      // Refusing unknown members matters most for the optional one: a misspelt "produtos" would
      // otherwise be ignored and the endpoint would receive every product.
      return Fail(Where(index) + ": unknown member \"" + key +
                  "\" (known: url, segredo, eventos, produtos)");
    }
    if (!read) return Fail(read.error().Wrap(Where(index, key)));
  }
  // Tested in this order, so an entry lacking both url and eventos is reported for url alone.
  // "produtos" is not in the list because it may be absent.
  for (auto [present, name] : {std::pair{has_url, "url"}, std::pair{has_segredo, "segredo"},
                               std::pair{has_eventos, "eventos"}}) {
    if (!present) return Fail(Where(index) + ": \"" + name + "\" is missing");
  }
  return out;
}

}  // namespace

bool Endpoint::Recebe(std::string_view evento, std::string_view produto) const {
  if (std::find(Eventos.begin(), Eventos.end(), evento) == Eventos.end()) return false;
  // Without a product list the second half is not evaluated, so Produtos is dereferenced only when
  // it holds a value.
  return !Produtos || std::find(Produtos->begin(), Produtos->end(), produto) != Produtos->end();
}

// The pointer refers into Endpoints, so it holds only while this config lives and the vector is
// not changed.
const Endpoint* config::Find(std::string_view url) const {
  for (const auto& endpoint : Endpoints) {
    if (endpoint.URL == url) return &endpoint;
  }
  return nullptr;
}

std::vector<std::string> config::Destinos(std::string_view evento, std::string_view produto) const {
  std::vector<std::string> out;
  for (const auto& endpoint : Endpoints) {
    if (endpoint.Recebe(evento, produto)) out.push_back(endpoint.URL);
  }
  return out;
}

Result<config> ParseConfig(std::string_view text) {
  auto doc = platform::json::ParseValue(text);
  if (!doc) return Fail(doc.error().Wrap("not valid JSON"));
  if (doc->kind != Value::Kind::kArray) {
    return Fail(std::string("must be a list of endpoints, not a ") +
                platform::json::KindName(doc->kind));
  }
  config out;
  for (size_t i = 0; i < doc->items.size(); ++i) {
    auto endpoint = ReadEndpoint(doc->items[i], i);
    // Passed on unchanged, since ReadEndpoint has already named the entry.
    if (!endpoint) return std::unexpected(endpoint.error());
    // Checked before the entry is added, so it is not compared with itself. If entries 1 and 3
    // share a URL, the message names endpoint 3. Unique URLs are what lets Find return a single
    // answer.
    if (out.Find(endpoint->URL) != nullptr) {
      return Fail(Where(i, "url") + ": the same URL as an earlier endpoint");
    }
    out.Endpoints.push_back(std::move(*endpoint));
  }
  return out;
}

Result<config> LoadConfig(const std::string& path) {
  if (path.empty()) return config{};
  auto text = platform::os::ReadFile(path);
  if (!text) return Fail(text.error().Wrap("cannot read " + path));
  auto parsed = ParseConfig(*text);
  if (!parsed) return Fail(parsed.error().Wrap(path));
  return parsed;
}

}  // namespace webhooks
