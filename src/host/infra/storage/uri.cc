/*
 * Parses and builds a server address held as scheme, user, password, host and port, plus an error
 * text. Parse runs from the text constructor: it resets to the defaults, splits off the scheme and
 * any credentials, then reads a port after the host's first colon, recording the first problem and
 * stopping there. The setters check their input with ValidName and ValidCredential. Format, shared
 * by GetString and GetMaskedString, joins the fields back and masks the credentials when asked.
 */
#include "infra/storage/uri.h"

#include <utility>

#include "infra/util/vardex_exception.h"

namespace infra {

namespace {

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Example: "proxy.local" passes only with allowDot; "1proxy" and "proxy-1" fail on the leading
// digit and on the '-'. The empty text fails.
bool ValidName(const std::string& text, bool allowDot) {
  if (text.empty() || !IsAsciiLetter(text[0])) return false;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && !(allowDot && c == '.')) return false;
  }
  return true;
}

// Accepts the printable ASCII range from space to '~' except ':', since Parse and Format split
// user from password at a colon; the empty text passes.
bool ValidCredential(const std::string& text) {
  for (char c : text) {
    if (c == ':' || c < ' ' || c > '~') return false;
  }
  return true;
}

}  // namespace

URI::URI(const std::string& text) { Parse(text); }

URI::URI(URI&& other) noexcept
    : m_scheme(std::move(other.m_scheme)),
      m_user(std::move(other.m_user)),
      m_password(std::move(other.m_password)),
      m_host(std::move(other.m_host)),
      m_port(other.m_port),
      m_errorMessage(std::move(other.m_errorMessage)) {
  other.m_scheme.clear();
  other.m_user.clear();
  other.m_password.clear();
  other.m_host.clear();
  other.m_errorMessage.clear();
}

// Swapping leaves this object's previous fields in the source rather than emptying them.
URI& URI::operator=(URI&& other) noexcept {
  std::swap(m_scheme, other.m_scheme);
  std::swap(m_user, other.m_user);
  std::swap(m_password, other.m_password);
  std::swap(m_host, other.m_host);
  std::swap(m_port, other.m_port);
  std::swap(m_errorMessage, other.m_errorMessage);
  return *this;
}

URI& URI::Reset() {
  m_scheme = "http";
  m_user.clear();
  m_password.clear();
  m_host.clear();
  m_port = 80;
  m_errorMessage.clear();
  return *this;
}

void URI::Parse(const std::string& text) {
  Reset();
  const size_t separator = text.find("://");
  if (separator == std::string::npos) {
    m_errorMessage = "Missing scheme separator";
    return;
  }
  m_scheme = text.substr(0, separator);
  if (m_scheme == "http") m_port = 80;
  if (m_scheme == "https") m_port = 443;

  const size_t afterScheme = separator + 3;
  // The first '@' after the scheme ends the credentials, which must hold a colon.
  const size_t at = text.find('@', afterScheme);
  std::string host;
  if (at == std::string::npos) {
    host = text.substr(afterScheme);
  } else {
    const std::string credentials = text.substr(afterScheme, at - afterScheme);
    const size_t colon = credentials.find(':');
    if (colon == std::string::npos) {
      m_errorMessage = "Missing colon in credentials";
      return;
    }
    m_user = credentials.substr(0, colon);
    m_password = credentials.substr(colon + 1);
    host = text.substr(at + 1);
  }

  const size_t colon = host.find(':');
  // The whole text is stored first, so after a port error the host still carries its ":port"
  // suffix; it is cut back only once the port reads cleanly.
  m_host = host;
  if (colon == std::string::npos) return;
  const std::string portText = host.substr(colon + 1);
  if (portText.empty()) {
    m_errorMessage = "Empty string for port number";
    return;
  }
  uint32_t value = 0;
  // The limit is checked after each digit, so value is at most 65535 before the multiply and
  // cannot overflow 32 bits; "65536" fails at its last digit.
  for (char c : portText) {
    // A number beyond the 16-bit port field is as unusable as a letter.
    if (!IsAsciiDigit(c) || (value = value * 10 + static_cast<uint32_t>(c - '0')) > 65535) {
      m_errorMessage = "Invalid characters found in port number";
      return;
    }
  }
  m_port = static_cast<uint16_t>(value);
  m_host = host.substr(0, colon);
}

URI& URI::SetScheme(const std::string& scheme) {
  if (ValidName(scheme, false)) {
    m_scheme = scheme;
  } else {
    m_errorMessage = "Scheme '" + scheme + "' is invalid or contains invalid characters";
  }
  return *this;
}

URI& URI::SetHost(const std::string& host) {
  if (ValidName(host, true)) {
    m_host = host;
  } else {
    m_errorMessage = "Host '" + host + "' contains invalid characters";
  }
  return *this;
}

URI& URI::SetCredentials(const std::string& user, const std::string& password) {
  if (!ValidCredential(user)) {
    m_errorMessage = "User '" + user + "' contains invalid characters";
    return *this;
  }
  m_user = user;
  if (!ValidCredential(password)) {
    m_errorMessage = "Password '" + password + "' contains invalid characters";
    return *this;
  }
  m_password = password;
  return *this;
}

URI& URI::SetPort(uint16_t port) {
  m_port = port;
  return *this;
}

std::string URI::Format(bool masked) const {
  if (!m_errorMessage.empty()) return std::string();
  if (m_scheme.empty()) INFRA_THROW("No scheme configured");
  if (m_host.empty()) INFRA_THROW("No host configured");
  std::string out = m_scheme + "://";
  if (!m_user.empty() && !m_password.empty()) {
    out += masked ? std::string(m_user.size(), 'X') : m_user;
    out += ':';
    out += masked ? std::string(m_password.size(), 'Y') : m_password;
    out += '@';
  }
  out += m_host;
  if (m_port != 0) out += ":" + std::to_string(m_port);
  return out;
}

std::string URI::GetString() const { return Format(false); }

std::string URI::GetMaskedString() const { return Format(true); }

}  // namespace infra
