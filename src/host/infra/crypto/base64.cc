/*
 * Converts between bytes and single-line base64 text using OpenSSL BIO chains, plus helpers that
 * carry a 32-bit value as 4 big-endian bytes. Encoding pushes a base64 filter onto a memory sink
 * and copies the sink's buffer out; decoding reads through the filter from a memory source.
 */
#include "infra/crypto/base64.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <climits>

namespace infra {
namespace {

// Most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04; DecodeBase64 rebuilds
// the value in the same order.
std::string BytesOf(uint32_t value) {
  return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
                     static_cast<char>(value)};
}

}  // namespace

bool EncodeBase64(const std::string& data, std::string& out) {
  // BIO_write takes an int length, so larger inputs are refused rather than truncated.
  if (data.size() > static_cast<size_t>(INT_MAX)) return false;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new(BIO_s_mem());
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return false;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO_set_close(mem, BIO_CLOSE);
  BIO* chain = BIO_push(b64, mem);
  bool ok = false;
  if (BIO_write(chain, data.data(), static_cast<int>(data.size())) <= 0) {
    ERR_print_errors(chain);
  } else if (BIO_flush(chain) == 1) {
    BUF_MEM* buf = nullptr;
    BIO_get_mem_ptr(chain, &buf);
    out.assign(buf->data, buf->length);
    ok = true;
  }
  BIO_free_all(chain);
  return ok;
}

bool EncodeBase64(uint32_t value, std::string& out) { return EncodeBase64(BytesOf(value), out); }

std::string EncodeBase64(uint32_t value) {
  std::string out;
  if (!EncodeBase64(value, out)) out.clear();
  return out;
}

bool DecodeBase64(const std::string& text, std::string& out) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return false;
  BIO* b64 = BIO_new(BIO_f_base64());
  BIO* mem = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (b64 == nullptr || mem == nullptr) {
    BIO_free(b64);
    BIO_free(mem);
    return false;
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO* chain = BIO_push(b64, mem);
  // Decoded data is never longer than the text, so the text's size is enough room; empty text
  // gives n = 0 and thus failure.
  out.resize(text.size());
  const int n = out.empty() ? 0 : BIO_read(chain, out.data(), static_cast<int>(out.size()));
  BIO_free_all(chain);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return true;
}

bool DecodeBase64(const std::string& text, uint32_t& value) {
  std::string bytes;
  // Exactly 4 decoded bytes are required, matching what BytesOf produces.
  if (!DecodeBase64(text, bytes) || bytes.size() != 4) return false;
  value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return true;
}

uint32_t DecodeBase64(const std::string& text) {
  uint32_t value = 0;
  // Returns 0 both on failure and when the decoded value is 0.
  return DecodeBase64(text, value) ? value : 0;
}

}  // namespace infra
