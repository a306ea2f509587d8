// The webhook endpoints an operator configures (NPS_WEBHOOKS names a JSON file):
//
//   [{"url": "https://crm.example.com/nps", "segredo": "whsec_<base64>",
//     "eventos": ["resposta.finalizada", "resposta.alterada"], "produtos": ["loja"]}]
//
// "produtos" is optional (every product when absent); "segredo" may be a list of two secrets
// while one replaces the other, and each attempt is then signed with both. A secret is kept
// decoded, and no error text, log line or metric ever carries one.
//
// Thread safety: a config is immutable once loaded and shared read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace webhooks {

inline constexpr std::string_view kRespostaFinalizada = "resposta.finalizada";
inline constexpr std::string_view kRespostaAlterada = "resposta.alterada";

struct Endpoint {
  std::string URL;
  std::vector<std::string> Segredos;  // decoded key bytes, one or two
  std::vector<std::string> Eventos;
  std::optional<std::vector<std::string>> Produtos;  // normalised names; nullopt: every product

  bool Recebe(std::string_view evento, std::string_view produto) const;
};

struct config {
  std::vector<Endpoint> Endpoints;

  bool empty() const { return Endpoints.empty(); }
  // The endpoint with this URL, or nullptr (the outbox names an event's endpoint by its URL).
  const Endpoint* Find(std::string_view url) const;
  // The URLs of the endpoints that receive `evento` for `produto`.
  std::vector<std::string> Destinos(std::string_view evento, std::string_view produto) const;
};

// Parses the file's text. Fails with a text that names the entry and the member at fault:
// not a list, an entry that is not an object, an unknown or missing member, a URL that is not
// http or https, a secret not of the form whsec_<base64>, an unknown event, a product name that
// is not valid, two entries with the same URL.
platform::Result<config> ParseConfig(std::string_view text);

// Reads and parses the file at `path`; an empty path gives the empty config (nothing sent).
platform::Result<config> LoadConfig(const std::string& path);

}  // namespace webhooks
