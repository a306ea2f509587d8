#include "internal/nps/validate.h"

#include <re2/re2.h>

#include "internal/nps/replies.h"
#include "platform/text/unicode.h"

namespace nps {
namespace {

// RE2's \s is [\t\n\f\r ] and, without the m flag, ^ and $ match only at the ends of the text;
// UTF-8 is its default encoding, so classes match whole code points.
const re2::RE2 kEmailRe(R"(^[^\s@]+@[^\s@]+\.[^\s@]+$)");

constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxTelefoneBytes = 64;
constexpr int64_t kMinNota = 1;
constexpr int64_t kMaxNota = 10;

std::unexpected<platform::Error> fail(std::string_view message) {
  return platform::Fail(std::string(message));
}

void trimInPlace(std::string& s) {
  std::string_view trimmed = platform::text::TrimSpace(s);
  size_t begin = static_cast<size_t>(trimmed.data() - s.data());
  size_t size = trimmed.size();
  s.erase(begin + size);
  s.erase(0, begin);
}

bool sizeWithin(const std::string& s, size_t min, size_t max) {
  return s.size() >= min && s.size() <= max;
}

// PostgreSQL's text cannot hold U+0000: a text with it would fail at the database on every
// request, so it is refused here as the field's own error.
bool holdsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Within the byte bounds and storable.
bool acceptable(const std::string& s, size_t min, size_t max) {
  return sizeWithin(s, min, max) && !holdsNul(s);
}

std::string normalizeEmail(std::string_view s) {
  return platform::text::ToLowerSimple(platform::text::TrimSpace(s));
}

}  // namespace

platform::Status ValidatePedidoInput(PedidoInput& in) {
  trimInPlace(in.ProdutoNome);
  trimInPlace(in.InquilinoCodigo);
  trimInPlace(in.InquilinoNome);
  trimInPlace(in.UsuarioCodigo);
  trimInPlace(in.UsuarioNome);
  trimInPlace(in.UsuarioTelefone);
  in.UsuarioEmail = normalizeEmail(in.UsuarioEmail);

  if (!acceptable(in.ProdutoNome, 1, 64)) return fail(replies::kInvalidProdutoNome);
  if (!acceptable(in.InquilinoCodigo, 1, 64)) return fail(replies::kInvalidInquilinoCodigo);
  if (!acceptable(in.InquilinoNome, 1, 128)) return fail(replies::kInvalidInquilinoNome);
  if (!acceptable(in.UsuarioCodigo, 1, 64)) return fail(replies::kInvalidUsuarioCodigo);
  if (!acceptable(in.UsuarioNome, 1, 128)) return fail(replies::kInvalidUsuarioNome);
  if (!in.UsuarioEmail.empty() && (!acceptable(in.UsuarioEmail, 1, kMaxEmailBytes) ||
                                   !re2::RE2::PartialMatch(in.UsuarioEmail, kEmailRe))) {
    return fail(replies::kInvalidUsuarioEmail);
  }
  if (!acceptable(in.UsuarioTelefone, 0, kMaxTelefoneBytes))
    return fail(replies::kInvalidUsuarioTelefone);
  return {};
}

platform::Status ValidatePatchInput(PatchInput& in) {
  if (in.Nota && (*in.Nota < kMinNota || *in.Nota > kMaxNota)) return fail(replies::kInvalidNota);
  if (in.Justificativa) {
    std::string_view trimmed = platform::text::TrimSpace(*in.Justificativa);
    if (trimmed.size() > kMaxJustificativaBytes)
      return fail(replies::kInvalidJustificativaMuitoLonga);
    if (holdsNul(trimmed)) return fail(replies::kInvalidJustificativa);
    trimInPlace(*in.Justificativa);
  }
  return {};
}

}  // namespace nps
