/*
 * Byte-string helpers: prefix, suffix and case-blind tests, in-place trimming, hex and decimal
 * conversion, URL path re-encoding, control-byte escaping, splitting and version parsing, plus the
 * free itostr digit writers. Every function works only on its arguments; the file-local helpers
 * (byte folding, hex digit values, whole-text parsing, the unreserved URL set) are shared by
 * several of the public functions.
 */
#include "infra/util/string_utils.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace infra {
namespace {

// Casting to unsigned char first keeps bytes of 0x80 and above out of the negative range that
// tolower and isspace do not accept.
char Fold(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Value of one hexadecimal digit, or -1 for any other byte, so that callers can validate and
// decode with the same call.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses with base 0 and throws when strtol & co. stop before the terminating zero. Leading white
// space is accepted and trailing text is not, so " 12" gives 12 and "12 " throws. An empty text
// leaves end at its start, which is the terminating zero, so it gives 0 without throwing.
template <typename T, typename Parse>
T ParseWhole(const char* text, Parse parse, const char* error) {
  char* end = nullptr;
  const T value = static_cast<T>(parse(text, &end, 0));
  if (end != nullptr && *end != '\0') throw std::runtime_error(error);
  return value;
}

// The RFC 3986 unreserved set; GetDecodedPathURL leaves these bytes and "/" as they are and
// percent-encodes every other byte.
bool IsUnreservedUrlByte(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

}  // namespace

bool StringUtils::StartsWith(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// The size test comes first so that the loop never reads past the end of text.
bool StringUtils::StartsWithIcmp(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Fold(text[i]) != Fold(prefix[i])) return false;
  }
  return true;
}

bool StringUtils::EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StringUtils::EndsWithIcmp(const std::string& text, const std::string& suffix) {
  if (text.size() < suffix.size()) return false;
  const size_t off = text.size() - suffix.size();
  for (size_t i = 0; i < suffix.size(); ++i) {
    if (Fold(text[off + i]) != Fold(suffix[i])) return false;
  }
  return true;
}

// Equal sizes make the case-blind prefix test a whole-text comparison.
bool StringUtils::Iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && StartsWithIcmp(a, b);
}

bool StringUtils::ContainsSubstring(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

bool StringUtils::IsUnsignedNumber(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string& StringUtils::TrimLeft(std::string& text) {
  const auto it = std::find_if(text.begin(), text.end(), [](char c) { return !IsSpace(c); });
  if (it != text.end()) text.erase(text.begin(), it);
  return text;
}

std::string& StringUtils::TrimRight(std::string& text) {
  const auto it = std::find_if(text.rbegin(), text.rend(), [](char c) { return !IsSpace(c); });
  // base() of the reverse iterator points just past the last non-space byte, so the erase removes
  // only the trailing run.
  if (it != text.rend()) text.erase(it.base(), text.end());
  return text;
}

std::string& StringUtils::Trim(std::string& text) { return TrimRight(TrimLeft(text)); }

std::string& StringUtils::TrimPrefix(std::string& text, const std::string& prefix) {
  if (!prefix.empty() && StartsWith(text, prefix)) text.erase(0, prefix.size());
  return text;
}

std::string& StringUtils::TrimSuffix(std::string& text, const std::string& suffix) {
  if (EndsWith(text, suffix)) text.erase(text.size() - suffix.size());
  return text;
}

// Every digit is checked before out is resized, so on false out keeps its earlier content. For
// example, "0aFF" gives the two bytes 0x0a and 0xff.
bool StringUtils::Hex2Bin(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  if (!std::all_of(hex.begin(), hex.end(), [](char c) { return HexDigitValue(c) >= 0; })) return false;
  out.resize(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<char>((HexDigitValue(hex[2 * i]) << 4) | HexDigitValue(hex[2 * i + 1]));
  }
  return true;
}

// Each byte adds one base-16 place, so "0x1F" gives 1*16+15 = 31; a text of only "0x" or "x" gives
// 0.
uint64_t StringUtils::Hex2Int(const std::string& text) {
  size_t i = 0;
  if (i < text.size() && text[i] == '0') ++i;
  if (i < text.size() && (text[i] == 'x' || text[i] == 'X')) ++i;
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    uint64_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint64_t>(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = static_cast<uint64_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'Z') {
      digit = static_cast<uint64_t>(c - 'A' + 10);
    }
    value = value * 16 + digit;
  }
  return value;
}

// 0xA5 becomes "A5": the high nibble indexes the digit table first, then the low nibble.
bool StringUtils::Bin2Hex(const std::string& bytes, std::string& out) {
  static const char kDigits[] = "0123456789ABCDEF";
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0xF];
  }
  return true;
}

std::string StringUtils::EscapeControlCharacters(const std::string& text, bool keepLayout) {
  const auto escaped = [keepLayout](unsigned char c) {
    return IsControlCharacter(c) && !(keepLayout && (c == '\n' || c == '\t'));
  };
  // When nothing needs escaping, the input is returned as it stands and no output string is built.
  if (std::none_of(text.begin(), text.end(), [&](char c) { return escaped(static_cast<unsigned char>(c)); }))
    return text;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 16);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!escaped(c)) {
      out += ch;
      continue;
    }
    // ESC (0x1b) becomes the four characters "\x1b": 0x1b >> 4 is 1 and 0x1b & 0xf is 0xb.
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  }
  return out;
}

std::string StringUtils::GetDecodedPathURL(const std::string& url) {
  size_t pathBegin = 0;
  const size_t scheme = url.find("://");
  if (scheme != std::string::npos) {
    // The path starts at the first "/", "?" or "#" after the authority. With none of these, the
    // URL has no path and is returned unchanged.
    pathBegin = url.find_first_of("/?#", scheme + 3);
    if (pathBegin == std::string::npos) return url;
  }
  size_t pathEnd = url.find_first_of("?#", pathBegin);
  if (pathEnd == std::string::npos) pathEnd = url.size();

  // Decode: a "%" followed by two hexadecimal digits is one byte; anything
  // else stays as written.
  std::string decoded;
  decoded.reserve(pathEnd - pathBegin);
  for (size_t i = pathBegin; i < pathEnd; ++i) {
    // i + 2 < pathEnd keeps both digits inside the path, so a "%" near the path's end, or one
    // followed by a non-digit, is copied literally.
    if (url[i] == '%' && i + 2 < pathEnd && HexDigitValue(url[i + 1]) >= 0 && HexDigitValue(url[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>((HexDigitValue(url[i + 1]) << 4) | HexDigitValue(url[i + 2])));
      i += 2;
    } else {
      decoded.push_back(url[i]);
    }
  }

  static const char kDigits[] = "0123456789ABCDEF";
  // Scheme and authority are copied verbatim; afterwards the query and fragment are appended from
  // pathEnd on.
  std::string out = url.substr(0, pathBegin);
  out.reserve(url.size() + decoded.size() * 2);
  for (char ch : decoded) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || IsUnreservedUrlByte(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xF]);
    }
  }
  out.append(url, pathEnd, std::string::npos);
  return out;
}

// The long result is narrowed to 32 bits with no range check; the 64-bit and unsigned variants
// follow the same pattern.
int32_t StringUtils::ConvertI32(const char* text) {
  return static_cast<int32_t>(ParseWhole<long>(text, std::strtol, "Invalid i32 integer"));
}
int32_t StringUtils::ConvertI32(const std::string& text) { return ConvertI32(text.c_str()); }

uint32_t StringUtils::ConvertU32(const char* text) {
  return static_cast<uint32_t>(ParseWhole<unsigned long>(text, std::strtoul, "Invalid u32 integer"));
}
uint32_t StringUtils::ConvertU32(const std::string& text) { return ConvertU32(text.c_str()); }

int64_t StringUtils::ConvertI64(const char* text) {
  return static_cast<int64_t>(ParseWhole<long long>(text, std::strtoll, "Invalid i64 integer"));
}
int64_t StringUtils::ConvertI64(const std::string& text) { return ConvertI64(text.c_str()); }

uint64_t StringUtils::ConvertU64(const char* text) {
  return static_cast<uint64_t>(ParseWhole<unsigned long long>(text, std::strtoull, "Invalid u64 integer"));
}
uint64_t StringUtils::ConvertU64(const std::string& text) { return ConvertU64(text.c_str()); }

std::string StringUtils::Convert(boost::string_ref view) { return std::string(view.data(), view.size()); }

// getline yields an empty piece between two adjacent separators but none after a final one, so
// "a,,b," gives "a", "", "b".
std::vector<std::string> StringUtils::Split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string piece;
  while (std::getline(in, piece, separator)) out.push_back(piece);
  return out;
}

bool StringUtils::DecodeSwVersion(const std::string& text, int& major, int& minor, int& patch) {
  // Digits "." digits, optionally "." digits, then anything but a line end
  // or carriage return: the text must begin with the version.
  auto digitsEnd = [&text](size_t from) {
    size_t i = from;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i;
  };
  const size_t end1 = digitsEnd(0);
  // The major number needs at least one digit followed by ".". "1" and ".2" both fail here.
  if (end1 == 0 || end1 >= text.size() || text[end1] != '.') return false;
  const size_t end2 = digitsEnd(end1 + 1);
  if (end2 == end1 + 1) return false;
  // A line end or carriage return anywhere after the minor number rejects the text, so trailing
  // text must stay on one line.
  if (text.find_first_of("\r\n", end2) != std::string::npos) return false;
  size_t end3 = end2;
  // The patch is optional: "10.2.7 beta" gives 10, 2, 7, while "10.2" and "10.2." give patch 0
  // because end3 does not move past end2 + 1.
  if (end2 < text.size() && text[end2] == '.') end3 = digitsEnd(end2 + 1);
  const int a = std::stoi(text.substr(0, end1));
  const int b = std::stoi(text.substr(end1 + 1, end2 - end1 - 1));
  const int c = end3 > end2 + 1 ? std::stoi(text.substr(end2 + 1, end3 - end2 - 1)) : 0;
  // The outputs are assigned only after every stoi has run, so on false they are untouched.
  major = a;
  minor = b;
  patch = c;
  return true;
}

bool StringUtils::DecodeSwVersion(const std::string& text, int& major, int& minor) {
  int patch = 0;
  return DecodeSwVersion(text, major, minor, patch);
}

}  // namespace infra

namespace {

// Digits come out least significant first and are reversed in place: 120 is written as "021" and
// becomes "120". The do-while still writes "0" for a value of zero.
char* WriteDigits(uint64_t value, char* p) {
  char* start = p;
  do {
    *p++ = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  *p = '\0';
  std::reverse(start, p);
  return p;
}

}  // namespace

char* itostr(int32_t value, char* buf) {
  // Widening to 64 bits lets -2147483648 be negated without leaving the type's range. Its "-" plus
  // ten digits plus the zero is why buf needs 12 bytes.
  int64_t v = value;
  if (v < 0) {
    *buf++ = '-';
    v = -v;
  }
  return WriteDigits(static_cast<uint64_t>(v), buf);
}

char* itostr(uint32_t value, char* buf) { return WriteDigits(value, buf); }
