// The survey's records: the two request bodies, the open-request reply, one survey request as
// stored, and what the form templates receive. All texts are UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "platform/json/fields.h"

namespace nps {

// The body of POST /api/nps/pedido. A key missing from the body leaves its field empty.
struct PedidoInput {
  std::string ProdutoNome;
  std::string InquilinoCodigo;
  std::string InquilinoNome;
  std::string UsuarioCodigo;
  std::string UsuarioNome;
  std::string UsuarioTelefone;
  std::string UsuarioEmail;
  // The host's signature of the user (see verificacao.h); checked only for products that verify
  // their users, never stored.
  std::string UsuarioHash = {};
};

// The body of PATCH /api/nps/{produto}/{id}. Absent and null both mean "not given".
struct PatchInput {
  std::optional<int64_t> Nota;
  std::optional<std::string> Justificativa;  // present and empty is a given, empty text
  bool Finalizar = false;
};

// The reply of POST /api/nps/pedido.
struct PedidoResponse {
  bool PodeAbrir = false;
  std::string Motivo;
  std::string ID;
};

// One survey request as read from a product table.
struct Registro {
  std::string ID;
  std::string Status;  // "pedido" while open, "respondido" once finished
  std::optional<int64_t> Nota;
  std::optional<std::string> Justificativa;
  std::chrono::system_clock::time_point PedidoCriadoEm;
  std::optional<std::chrono::system_clock::time_point> RespondidoEm;
};

// What the form templates receive.
struct FormPageData {
  std::string Produto;  // the normalised product name the table name was made from
  std::string ID;       // the {id} path segment as received
  Registro Reg;
  // A preview: the page says so, and saves go to the preview address, which stores nothing.
  bool Previa = false;
  // The language the host asked for (the query's idioma), as sent; empty or one the service
  // does not have: Portuguese.
  std::string Idioma = {};
};

}  // namespace nps

namespace platform::json {

template <>
struct Fields<nps::PedidoInput> {
  static constexpr auto kList = std::tuple{
      Field{"produto_nome", &nps::PedidoInput::ProdutoNome},
      Field{"inquilino_codigo", &nps::PedidoInput::InquilinoCodigo},
      Field{"inquilino_nome", &nps::PedidoInput::InquilinoNome},
      Field{"usuario_codigo", &nps::PedidoInput::UsuarioCodigo},
      Field{"usuario_nome", &nps::PedidoInput::UsuarioNome},
      Field{"usuario_telefone", &nps::PedidoInput::UsuarioTelefone},
      Field{"usuario_email", &nps::PedidoInput::UsuarioEmail},
      Field{"usuario_hash", &nps::PedidoInput::UsuarioHash},
  };
};

template <>
struct Fields<nps::PatchInput> {
  static constexpr auto kList = std::tuple{
      Field{"nota", &nps::PatchInput::Nota, Omit::kWhenEmpty},
      Field{"justificativa", &nps::PatchInput::Justificativa, Omit::kWhenEmpty},
      Field{"finalizar", &nps::PatchInput::Finalizar, Omit::kWhenEmpty},
  };
};

template <>
struct Fields<nps::PedidoResponse> {
  static constexpr auto kList = std::tuple{
      Field{"pode_abrir", &nps::PedidoResponse::PodeAbrir},
      Field{"motivo", &nps::PedidoResponse::Motivo, Omit::kWhenEmpty},
      Field{"id", &nps::PedidoResponse::ID, Omit::kWhenEmpty},
  };
};

}  // namespace platform::json
