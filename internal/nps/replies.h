// Every fixed text of the survey endpoints' replies, in one place: the handlers write them and
// validation fails with them, and tests/docs/api_examples.sh reads this file to check that
// docs/api.md documents each one as clients see it. A text here is part of the contract with
// the hosts: changing one changes what they receive.
#pragma once

#include <string_view>

namespace nps::replies {

// JSON error codes: {"error":TEXT}, with 400 for bad input and 500 for a failed statement.
inline constexpr std::string_view kErrorJSONInvalido = "json_invalido";
inline constexpr std::string_view kErrorProdutoInvalido = "produto_invalido";
inline constexpr std::string_view kErrorNadaParaAtualizar = "nada_para_atualizar";
inline constexpr std::string_view kErrorDB = "db";
// 403: the product verifies its users and the request's usuario_hash is missing or wrong.
inline constexpr std::string_view kErrorUsuarioHashInvalido = "usuario_hash invalido";

// Validation messages, sent as {"error":TEXT} with 400: "<json key> invalido" of the first
// field that fails, or what is wrong with an answer.
inline constexpr std::string_view kInvalidProdutoNome = "produto_nome invalido";
inline constexpr std::string_view kInvalidInquilinoCodigo = "inquilino_codigo invalido";
inline constexpr std::string_view kInvalidInquilinoNome = "inquilino_nome invalido";
inline constexpr std::string_view kInvalidUsuarioCodigo = "usuario_codigo invalido";
inline constexpr std::string_view kInvalidUsuarioNome = "usuario_nome invalido";
inline constexpr std::string_view kInvalidUsuarioEmail = "usuario_email invalido";
inline constexpr std::string_view kInvalidUsuarioTelefone = "usuario_telefone invalido";
inline constexpr std::string_view kInvalidNota = "nota invalida";
inline constexpr std::string_view kInvalidJustificativaMuitoLonga = "justificativa muito longa";
inline constexpr std::string_view kInvalidJustificativa = "justificativa invalida";

// Reasons of an open request that is refused: {"pode_abrir":false,"motivo":TEXT} with 200.
inline constexpr std::string_view kMotivoRespostaRecente = "resposta_recente";
inline constexpr std::string_view kMotivoPedidoEmAberto = "pedido_em_aberto";
inline constexpr std::string_view kMotivoErro = "erro";

// Plain-text errors of the form page and fragment: the body alone.
inline constexpr std::string_view kPlainProdutoInvalido = "produto invalido";
inline constexpr std::string_view kPlainNaoEncontrado = "nao encontrado";
inline constexpr std::string_view kPlainDB = "db";

}  // namespace nps::replies
