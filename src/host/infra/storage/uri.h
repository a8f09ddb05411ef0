// infra::URI: a server address "scheme://[user:password@]host[:port]", as the
// proxy settings give it. Parsing and the setters never throw: the first
// problem found while parsing (or the last one found by a setter) is kept in
// the error message, and the object is valid exactly when that is empty. A
// failed setter leaves its field unchanged; a successful one does not clear an
// earlier error. There is no notion of path or query: whatever follows the
// host belongs to the host or the port text.
//
// GetMaskedString prints the address with the user as 'X's and the password
// as 'Y's, for logs; GetString prints it in clear. Both return an empty text
// for an invalid object and raise the infrastructure error "No scheme
// configured" / "No host configured" for a valid object without them. A value
// type; not synchronised.
#pragma once

#include <cstdint>
#include <string>

namespace infra {

class URI {
 public:
  URI() = default;
  explicit URI(const std::string& text);
  URI(const URI&) = default;
  URI& operator=(const URI&) = default;
  // Moves every field; the source's texts are left empty.
  URI(URI&& other) noexcept;
  // Swaps every field with the source.
  URI& operator=(URI&& other) noexcept;

  // Back to scheme "http", port 80, no user, password, host or error.
  URI& Reset();
  explicit operator bool() const { return m_errorMessage.empty(); }
  const std::string& GetErrorMessage() const { return m_errorMessage; }

  // A letter followed by letters and digits.
  URI& SetScheme(const std::string& scheme);
  // A letter followed by letters, digits and '.'.
  URI& SetHost(const std::string& host);
  // Printable ASCII without ':'; the user is checked (and set) first.
  URI& SetCredentials(const std::string& user, const std::string& password);
  // 0 means: print no port.
  URI& SetPort(uint16_t port);

  std::string GetString() const;
  std::string GetMaskedString() const;

  const std::string& scheme() const { return m_scheme; }
  const std::string& user() const { return m_user; }
  const std::string& password() const { return m_password; }
  const std::string& host() const { return m_host; }
  uint16_t port() const { return m_port; }

 private:
  void Parse(const std::string& text);
  std::string Format(bool masked) const;

  std::string m_scheme = "http";
  std::string m_user;
  std::string m_password;
  std::string m_host;
  uint16_t m_port = 80;
  std::string m_errorMessage;
};

}  // namespace infra
