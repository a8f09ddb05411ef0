// Message digests over OpenSSL's EVP interface: MD5, SHA-1 and the SHA-2
// family, with ready-made functions for a text and for a local file.
//
// A DigestContext belongs to one thread at a time. Misuse (an unknown type,
// a null context or data pointer, a failing OpenSSL step) is an
// infrastructure error: "INFRA error: " on standard output, then
// infra::InfraException. The free functions report failure by their result.
#pragma once

#include <cstdint>
#include <string>

struct evp_md_ctx_st;

namespace infra {

class DigestContext {
 public:
  enum Type { MD5 = 0, SHA1 = 1, SHA224 = 2, SHA256 = 3, SHA384 = 4, SHA512 = 5 };

  explicit DigestContext(int type);
  ~DigestContext();
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;

  void Update(const void* buf, uint32_t len);
  // Raw digest into out (resized to the digest length); returns 0.
  int Final(std::string& out);
  // Lower-case hexadecimal digest into out; returns Final's result.
  int FinalAscii(std::string& out);

 private:
  evp_md_ctx_st* m_ctx = nullptr;
};

// Raw 16-byte MD5 of data; true.
[[nodiscard]] bool ComputeMd5(const std::string& data, std::string& out);
// Raw 20-byte SHA-1 of data; false when an OpenSSL step fails.
[[nodiscard]] bool ComputeSha1(const std::string& data, std::string& out);
// MD5 of a local file as 32 lower-case hexadecimal characters; false (out
// unchanged) when the file cannot be opened or a read fails.
[[nodiscard]] bool ComputeFileMd5(const std::string& path, std::string& out);

}  // namespace infra
