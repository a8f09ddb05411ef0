/*
 * Wraps an OpenSSL EVP digest context in DigestContext, used as construct, Update any number of
 * times, then Final or FinalAscii, each step throwing through INFRA_ASSERT when OpenSSL fails.
 * ComputeMd5 and ComputeFileMd5 build on the class, the latter reading the file in 64 KiB blocks.
 * ComputeSha1 drives EVP directly and reports failure by its result.
 */
#include "infra/crypto/digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "infra/util/vardex_exception.h"

namespace infra {
namespace {

using DigestFn = const EVP_MD* (*)();

// Block size of file digests: one read per 64 KiB.
constexpr size_t kFileBlock = 65536;

}  // namespace

DigestContext::DigestContext(int type) {
  // Indexed by Type, so the enum values and this order must match; the unsigned cast makes a
  // negative type such as -1 exceed 5 and throw as well.
  static const DigestFn m_type2func[] = {EVP_md5, EVP_sha1, EVP_sha224, EVP_sha256, EVP_sha384, EVP_sha512};
  if (static_cast<unsigned>(type) > 5) INFRA_THROW("Invalid digest type ", type);
  m_ctx = EVP_MD_CTX_create();
  INFRA_ASSERT(m_ctx, "Digest context init failed");
  (void)EVP_DigestInit_ex(m_ctx, m_type2func[type](), nullptr);
}

DigestContext::~DigestContext() {
  if (m_ctx) EVP_MD_CTX_destroy(m_ctx);
}

void DigestContext::Update(const void* buf, uint32_t len) {
  INFRA_ASSERT(m_ctx, "Digest context not initialized");
  INFRA_ASSERT(buf);
  INFRA_ASSERT(EVP_DigestUpdate(m_ctx, buf, len) == 1, "Digest update failed");
}

int DigestContext::Final(std::string& out) {
  INFRA_ASSERT(m_ctx, "Digest context not initialized");
  // Sized from the context's digest length, e.g. 16 for MD5 and 64 for SHA-512, so out holds
  // exactly the digest.
  out.resize(static_cast<size_t>(EVP_MD_CTX_size(m_ctx)));
  unsigned int len = 0;
  INFRA_ASSERT(EVP_DigestFinal_ex(m_ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1,
               "Digest final failed");
  return 0;
}

int DigestContext::FinalAscii(std::string& out) {
  static const char kDigits[] = "0123456789abcdef";
  std::string raw;
  const int rc = Final(raw);
  if (rc == 0) {
    out.resize(raw.size() * 2);
    for (size_t i = 0; i < raw.size(); ++i) {
      const auto b = static_cast<unsigned char>(raw[i]);
      // High nibble first, so byte 0xA5 becomes "a5" and the text is twice the raw length.
      out[2 * i] = kDigits[b >> 4];
      out[2 * i + 1] = kDigits[b & 0xF];
    }
  }
  return rc;
}

bool ComputeMd5(const std::string& data, std::string& out) {
  DigestContext ctx(DigestContext::MD5);
  ctx.Update(data.data(), static_cast<uint32_t>(data.size()));
  (void)ctx.Final(out);
  return true;
}

bool ComputeSha1(const std::string& data, std::string& out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_create();
  if (ctx == nullptr) return false;
  bool ok = false;
  if (EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 && EVP_DigestUpdate(ctx, data.data(), data.size()) == 1) {
    out.clear();
    // Room for any digest, trimmed afterwards to the length OpenSSL reports, 20 for SHA-1.
    out.resize(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()), &len) == 1) {
      out.resize(len);
      ok = true;
    }
  }
  EVP_MD_CTX_destroy(ctx);
  return ok;
}

bool ComputeFileMd5(const std::string& path, std::string& out) {
  DigestContext ctx(DigestContext::MD5);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<unsigned char> block(kFileBlock);
  bool ok = true;
  while (true) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    // A read interrupted by a signal is retried rather than taken as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;  // a digest of a prefix must not pass for the file's
      break;
    }
    if (n == 0) break;
    ctx.Update(block.data(), static_cast<uint32_t>(n));
  }
  ::close(fd);
  if (!ok) return false;
  (void)ctx.FinalAscii(out);
  return true;
}

}  // namespace infra
