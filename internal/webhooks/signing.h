// Signing of outgoing webhook messages, as receivers that follow the Standard Webhooks
// convention verify them: the signed content is "<id>.<timestamp>.<body>", its HMAC-SHA256
// under the decoded secret is sent base64-encoded as "v1,<signature>" in webhook-signature,
// beside webhook-id and webhook-timestamp (seconds since the epoch).
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace webhooks {

// The key bytes of a "whsec_<base64>" secret. Fails, without quoting the secret, when the
// prefix is missing or the rest is not padded standard base64 of at least one byte.
platform::Result<std::string> DecodeSegredo(std::string_view segredo);

// "v1,<base64 HMAC-SHA256(key, id + "." + timestamp + "." + body)>".
std::string Assinatura(std::string_view key, std::string_view id, int64_t timestamp,
                       std::string_view body);

// The webhook-signature value: one signature per key, separated by single spaces.
std::string AssinaturaHeader(std::span<const std::string> keys, std::string_view id,
                             int64_t timestamp, std::string_view body);

}  // namespace webhooks
