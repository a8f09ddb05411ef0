// infra::StringUtils: stateless text functions of the infrastructure layer,
// and the itostr digit writers.
//
// Texts are byte strings; case folding is tolower of each byte and white
// space is isspace, both in the POSIX locale. Every function is thread-safe.
// The number conversions use strtol & co. with base 0 (0x.. hexadecimal,
// 0.. octal) and throw std::runtime_error("Invalid i32 integer") (and the
// u32/i64/u64 variants) when the text does not parse to its end; they do not
// check the range.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/utility/string_ref.hpp>

namespace infra {

class StringUtils {
 public:
  [[nodiscard]] static bool StartsWith(const std::string& text, const std::string& prefix);
  [[nodiscard]] static bool StartsWithIcmp(const std::string& text, const std::string& prefix);
  [[nodiscard]] static bool EndsWith(const std::string& text, const std::string& suffix);
  [[nodiscard]] static bool EndsWithIcmp(const std::string& text, const std::string& suffix);
  [[nodiscard]] static bool Iequals(const std::string& a, const std::string& b);
  [[nodiscard]] static bool ContainsSubstring(const std::string& text, const std::string& part);
  // Not empty and only the digits 0-9.
  [[nodiscard]] static bool IsUnsignedNumber(const std::string& text);

  // In place; a text of white space only is left unchanged.
  static std::string& TrimLeft(std::string& text);
  static std::string& TrimRight(std::string& text);
  static std::string& Trim(std::string& text);
  static std::string& TrimPrefix(std::string& text, const std::string& prefix);
  static std::string& TrimSuffix(std::string& text, const std::string& suffix);

  // Pairs of hexadecimal digits to bytes; false (out untouched) for an odd
  // length or a non-digit.
  [[nodiscard]] static bool Hex2Bin(const std::string& hex, std::string& out);
  // Lenient: optional "0", optional "x"; letters g-z count 16-35, other bytes 0.
  [[nodiscard]] static uint64_t Hex2Int(const std::string& text);
  // Two upper-case hexadecimal digits per byte; always true.
  static bool Bin2Hex(const std::string& bytes, std::string& out);

  // The URL with the percent-escapes of its path decoded and the path encoded
  // again canonically (unreserved characters and "/" as they are, every other
  // byte as %XX); scheme, authority, query and fragment unchanged. A text
  // without "://" is treated as a path.
  [[nodiscard]] static std::string GetDecodedPathURL(const std::string& url);

  // True for the control bytes 0x00-0x1f and 0x7f.
  [[nodiscard]] static bool IsControlCharacter(unsigned char c) { return c < 0x20 || c == 0x7f; }
  // The text with every control byte written as "\xHH" (lower-case hex), so
  // that outside text in a message cannot drive a terminal (ESC, BEL, CR) or
  // split a line. keepLayout leaves line ends and tabs as they are, for
  // whole messages whose own layout uses them.
  [[nodiscard]] static std::string EscapeControlCharacters(const std::string& text, bool keepLayout = false);

  [[nodiscard]] static int32_t ConvertI32(const std::string& text);
  [[nodiscard]] static int32_t ConvertI32(const char* text);
  [[nodiscard]] static uint32_t ConvertU32(const std::string& text);
  [[nodiscard]] static uint32_t ConvertU32(const char* text);
  [[nodiscard]] static int64_t ConvertI64(const std::string& text);
  [[nodiscard]] static int64_t ConvertI64(const char* text);
  [[nodiscard]] static uint64_t ConvertU64(const std::string& text);
  [[nodiscard]] static uint64_t ConvertU64(const char* text);
  [[nodiscard]] static std::string Convert(boost::string_ref view);

  // Pieces between separators; no empty last piece for a trailing separator;
  // an empty text gives no piece.
  [[nodiscard]] static std::vector<std::string> Split(const std::string& text, char separator);

  // "M.m.p..." or "M.m..." (must start with a digit); outputs untouched on false.
  [[nodiscard]] static bool DecodeSwVersion(const std::string& text, int& major, int& minor, int& patch);
  [[nodiscard]] static bool DecodeSwVersion(const std::string& text, int& major, int& minor);
};

}  // namespace infra

// Write the decimal digits and a terminating zero into buf (at least 12
// bytes); return a pointer to that zero.
char* itostr(int32_t value, char* buf);
char* itostr(uint32_t value, char* buf);
