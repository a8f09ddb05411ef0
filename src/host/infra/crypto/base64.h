// Base64 (RFC 4648 alphabet, "=" padding, one line without a line end) over
// OpenSSL's BIO filters. Failures are reported by the result only. All
// functions are thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace infra {

// False when the encoder fails, which includes an empty text.
[[nodiscard]] bool EncodeBase64(const std::string& data, std::string& out);
// The four bytes of value, most significant first.
[[nodiscard]] bool EncodeBase64(uint32_t value, std::string& out);
// Empty when encoding fails.
[[nodiscard]] std::string EncodeBase64(uint32_t value);

// True when at least one byte was decoded; out then holds exactly those bytes.
[[nodiscard]] bool DecodeBase64(const std::string& text, std::string& out);
// True when text decodes to exactly four bytes (value unchanged otherwise).
[[nodiscard]] bool DecodeBase64(const std::string& text, uint32_t& value);
// The four-byte value of text, or 0.
[[nodiscard]] uint32_t DecodeBase64(const std::string& text);

}  // namespace infra
