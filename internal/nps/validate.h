// Validation of the request records: each operation rewrites the record into its normalised
// form, then checks it; the first failing check decides the message. Lengths are in bytes.
//
// Thread safety: the functions keep no state; the e-mail pattern is built before main and only
// read.
#pragma once

#include <string>
#include <string_view>

#include "internal/nps/records.h"
#include "platform/base/error.h"

namespace nps {

// The longest justification stored, in bytes of UTF-8 after trimming. The form page is rendered
// with this figure, so the page's counter and the check below never disagree.
inline constexpr size_t kMaxJustificativaBytes = 2000;

// Trims the six other texts and normalises UsuarioEmail (trimmed of Unicode white space, then
// mapped to simple lower case), all before checking, so the record
// stays rewritten whatever the outcome. Then, in this order: ProdutoNome 1..64, InquilinoCodigo
// 1..64, InquilinoNome 1..128, UsuarioCodigo 1..64, UsuarioNome 1..128, UsuarioEmail empty or
// at most 254 and matching "^[^\s@]+@[^\s@]+\.[^\s@]+$" over code points (where \s is TAB, LF,
// FF, CR and space only: VT and non-ASCII white space are not; ^ and $ anchor at the ends of the
// text only), UsuarioTelefone at most 64; a text holding U+0000 (which
// the database cannot store) fails its field's check too. Fails with "<json key> invalido" of
// the first failing check.
platform::Status ValidatePedidoInput(PedidoInput& in);

// Fails with "nota invalida" when Nota is present and outside 1..10, then with
// "justificativa muito longa" when the trimmed Justificativa has more than
// kMaxJustificativaBytes bytes, then
// with "justificativa invalida" when it holds U+0000 (the field is left as it was in both
// cases). On success a present Justificativa holds its trimmed text.
// Finalizar is not examined.
platform::Status ValidatePatchInput(PatchInput& in);

}  // namespace nps
