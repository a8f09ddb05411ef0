/*
 * Compresses a block's read names, held as NUL-ended strings in names, into packed and rebuilds
 * them from it. pack splits every name into alternating digit and non-digit tokens and stores each
 * token position as a column; numeric columns become a first value plus deltas at the narrowest
 * width, and each column is zstd-compressed behind a header of types and sizes. When tokenizing
 * fails, the whole buffer goes into one zstd frame instead. unpack picks the plain, safemode or
 * tokenized decoder from safemode, tokenized and version, and the two zstd contexts last as long
 * as the object.
 */
#include "read_compression/src/HeaderCompression.h"

#include <sys/time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "read_compression/src/globalContext.h"
#include "read_compression/src/ozx_format.h"

namespace read_compression {

namespace {

uint64_t nowMicros() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

template <typename T>
bool putValue(buffer_t& b, T v) {
  return b.write(&v, sizeof v);
}

// Reads a little-endian value of `width` bytes, sign-extended.
bool readSigned(buffer_t& b, int width, int64_t& out) {
  // Fails without consuming when fewer than width bytes remain; any width other than 1, 2 or 4
  // reads eight bytes.
  if (b.len_filled - b.len_read < static_cast<uint64_t>(width)) return false;
  const uint8_t* p = b.buffer + b.len_read;
  b.len_read += width;
  switch (width) {
    case 1: out = static_cast<int8_t>(p[0]); return true;
    case 2: { int16_t v; std::memcpy(&v, p, 2); out = v; return true; }
    case 4: { int32_t v; std::memcpy(&v, p, 4); out = v; return true; }
    default: { int64_t v; std::memcpy(&v, p, 8); out = v; return true; }
  }
}

int deltaWidth(token_typ t) {
  switch (t) {
    case TOKEN_INT8: return 1;
    case TOKEN_INT16: return 2;
    case TOKEN_INT32: return 4;
    default: return 8;
  }
}

}  // namespace

HeaderCompression::HeaderCompression(globalContext* ctx)
    : version(kFormatVersion), ctx_(ctx), cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()) {
  for (int i = 0; i < kInitialTokenColumns; ++i) growColumns();
}

HeaderCompression::~HeaderCompression() {
  ZSTD_freeCCtx(cctx_);
  ZSTD_freeDCtx(dctx_);
}

void HeaderCompression::growColumns() {
  tokenText_.emplace_back(kNamesBufferCapacity);
  tokenValues_.emplace_back(kNamesBufferCapacity);
  tokenPacked_.emplace_back(1024);
  // A new column counts as numeric until one of its tokens proves otherwise; the flag never
  // returns to true.
  numericColumn.push_back(true);
}

void HeaderCompression::resetBlock() {
  names.reset();
  packed.reset();
  safemode = 0;
}

bool HeaderCompression::tokenization(const buffer_t& in) {
  // A buffer that does not end with a name's NUL would lose its tail in the
  // tokenized form; the plain form keeps it.
  if (in.len_filled == 0 || in.buffer[in.len_filled - 1] != 0) return false;
  numTokens = 0;
  for (auto& b : tokenText_) b.reset();
  for (auto& b : tokenValues_) b.reset();
  const uint8_t* s = in.buffer;
  uint64_t nameStart = 0;
  uint64_t i = 0;
  uint64_t start = 0;
  int32_t k = 0;
  bool numeric = false;
  bool firstName = true;

  // Appends the token from start to i of the current name, with a NUL, to column k, growing the
  // columns when k runs past them; the column turns to text for good if the token is non-numeric,
  // too long or starts with a zero.
  auto endToken = [&](bool atNul) -> bool {
    const uint64_t len = i - start;
    if (static_cast<size_t>(k) >= numericColumn.size()) {
      for (int c = 0; c < kTokenColumnStep; ++c) growColumns();
    }
    // A digit run with leading zeros would lose them as a number.
    const bool leadingZero = numeric && len > 1 && s[nameStart + start] == '0';
    if (!numeric || len >= kMaxNumericTokenDigits || leadingZero) numericColumn[k] = false;
    if (!tokenText_[k].write(s + nameStart + start, len)) return false;
    const uint8_t nul = 0;
    if (!tokenText_[k].write(&nul, 1)) return false;
    ++k;
    if (!atNul) numTokens = std::max(numTokens, k);
    return true;
  };

  // Tokens split where digits meet non-digits, except that a zero after text stays in the text
  // token: "r01:5" gives "r0", "1", ":", "5".
  for (uint64_t at = 0; at < in.len_filled; ++at) {
    const uint8_t c = s[at];
    if (c != 0) {
      if (i == 0) {
        numeric = isDigit(c);
      } else if (!numeric && c == '0') {
        // joins the text token
      } else if (isDigit(c) != numeric) {
        if (!endToken(false)) return false;
        start = i;
        numeric = isDigit(c);
      }
      ++i;
      continue;
    }
    // An empty name, from a leading NUL or two NULs in a row, refuses the tokenized form.
    if (i == 0) return false;
    if (!endToken(true)) return false;
    // The first name fixes the token count; every later name must give exactly as many tokens.
    if (firstName) {
      numTokens = std::max(numTokens, k);
      firstName = false;
    } else if (k != numTokens) {
      return false;
    }
    nameStart = at + 1;
    i = 0;
    start = 0;
    k = 0;
  }
  return true;
}

bool HeaderCompression::transformHeaderToken() {
  tokenTypes.assign(numTokens, TOKEN_STR);
  for (int32_t col = 0; col < numTokens; ++col) {
    if (!numericColumn[col]) continue;
    buffer_t& text = tokenText_[col];
    buffer_t& values = tokenValues_[col];
    values.reset();
    uint64_t n = 0;
    for (uint64_t at = 0; at < text.len_filled;) {
      int64_t v = 0;
      while (text.buffer[at] != 0) v = v * 10 + (text.buffer[at++] - '0');
      ++at;
      if (!putValue<int64_t>(values, v)) return false;
      ++n;
    }
    auto* v = reinterpret_cast<int64_t*>(values.buffer);
    int64_t m = 0;
    // Runs backwards so each subtraction still sees the original previous value; m ends as the
    // largest absolute delta.
    for (uint64_t j = n; j-- > 1;) {
      v[j] -= v[j - 1];
      m = std::max(m, v[j] < 0 ? -v[j] : v[j]);
    }
    token_typ type = TOKEN_INT8;
    if (n > 1) {
      if (m <= 126) type = TOKEN_INT8;
      else if (m <= 32766) type = TOKEN_INT16;
      else if (m <= 2147483646) type = TOKEN_INT32;
      else type = TOKEN_INT64;
    }
    tokenTypes[col] = type;
    const int w = deltaWidth(type);
    // The first value stays whole in eight bytes and each delta keeps its low w bytes, compacted
    // in place; 100, 101, 103 give deltas 1 and 2, m = 2, TOKEN_INT8 and ten bytes.
    uint8_t* out = values.buffer + 8;
    for (uint64_t j = 1; j < n; ++j) {
      int64_t d;
      std::memcpy(&d, values.buffer + 8 * j, 8);
      std::memcpy(out, &d, w);  // low bytes, little-endian
      out += w;
    }
    values.len_filled = n == 0 ? 0 : 8 + (n - 1) * w;
  }
  return true;
}

bool HeaderCompression::pack() {
  const uint64_t start = nowMicros();
  packed.reset();
  bool ok = true;
  // With names dropped, packed stays empty and tokenized is 0, so unpacking yields no names.
  if (ctx_ != nullptr && ctx_->dropReadNames) {
    tokenized = 0;
  } else if (tokenization(names)) {
    tokenized = 1;
    // Layout: int32 column count, one int32 type and one uint64 compressed size per column, then
    // the frames in order, matching decodeTokenized's 4 + 12 × columns header.
    ok = transformHeaderToken() && putValue<int32_t>(packed, numTokens);
    for (int32_t col = 0; ok && col < numTokens; ++col) ok = putValue<int32_t>(packed, tokenTypes[col]);
    for (int32_t col = 0; ok && col < numTokens; ++col) {
      const buffer_t& src = numericColumn[col] ? tokenValues_[col] : tokenText_[col];
      tokenPacked_[col].reset();
      // An empty column records size zero and no frame; level 6 is used without a context.
      if (src.len_filled > 0) ok = src.compressZ_noheader(tokenPacked_[col], ctx_ ? ctx_->nameZstdLevel : 6, cctx_);
      ok = ok && putValue<uint64_t>(packed, tokenPacked_[col].len_filled);
    }
    for (int32_t col = 0; ok && col < numTokens; ++col) {
      ok = packed.write(tokenPacked_[col].buffer, tokenPacked_[col].len_filled);
    }
  } else {
    tokenized = 0;
    if (names.len_filled > 0) ok = names.compressZ(packed, ctx_ ? ctx_->nameZstdLevel : 6, cctx_);
  }
  if (ctx_ != nullptr) atomicAdd(ctx_->statistics.namePackingMs, (nowMicros() - start) / 1000);
  return ok;
}

bool HeaderCompression::pack_safemode() {
  packed.reset();
  // Marks the block so unpack takes the plain zstd path whatever tokenized says.
  safemode = 1;
  if (names.len_filled == 0) return true;
  return names.compressZ(packed, kNamesSafemodeLevel, cctx_);
}

bool HeaderCompression::unwrapPlain() {
  names.reset();
  packed.len_read = 0;
  if (packed.len_filled == 0) return true;
  return packed.unCompressZ(names, dctx_, maxNamesBytes);
}

bool HeaderCompression::unpack_safemode() { return unwrapPlain(); }

bool HeaderCompression::unpack() {
  // Files before kFirst64BitNamesVersion use the 32-bit numeric layout; safemode takes precedence
  // over tokenization.
  if (version < kFirst64BitNamesVersion) return unpack_before230();
  if (safemode == 1) return unpack_safemode();
  if (tokenized == 1) return decodeTokenized(true);
  return unwrapPlain();
}

bool HeaderCompression::unpack_before230() {
  if (safemode == 1) return unpack_safemode();
  if (tokenized == 1) return decodeTokenized(false);
  return unwrapPlain();
}

bool HeaderCompression::decodeTokenized(bool wide) {
  names.reset();
  const uint64_t len = packed.len_filled;
  if (len < 4) return false;
  int32_t columns;
  std::memcpy(&columns, packed.buffer, 4);
  if (columns <= 0 || columns > kMaxTokenColumns) return false;
  const uint64_t headerBytes = 4 + 12 * static_cast<uint64_t>(columns);
  if (len < headerBytes) return false;
  tokenTypes.resize(columns);
  packedSizes_.resize(columns);
  decodedColumns_.resize(columns);
  previousValue_.assign(columns, 0);
  uint64_t at = headerBytes;
  // A numeric column holds at most eight bytes per name, and a name takes at
  // least one byte of output.
  const uint64_t columnBound = std::min<uint64_t>(kMaxDecodedBlockBytes, 8 * maxNamesBytes + 8);
  for (int32_t col = 0; col < columns; ++col) {
    int32_t type;
    std::memcpy(&type, packed.buffer + 4 + 4 * col, 4);
    tokenTypes[col] = static_cast<token_typ>(type);
    uint64_t size;
    std::memcpy(&size, packed.buffer + 4 + 4 * static_cast<uint64_t>(columns) + 8 * col, 8);
    if (size > len - at) return false;
    packedSizes_[col] = size;
    buffer_t& dst = decodedColumns_[col];
    dst = buffer_t();
    if (size > 0) {
      const uint8_t* frame = packed.buffer + at;
      const unsigned long long content = ZSTD_getFrameContentSize(frame, size);
      // A frame must declare its decoded size, within columnBound, before space is requested for
      // it.
      if (content == ZSTD_CONTENTSIZE_ERROR || content == ZSTD_CONTENTSIZE_UNKNOWN || content > columnBound) {
        std::fputs("buffer_t : unCompressZ error \n", stderr);
        return false;
      }
      if (content > 0) {
        if (!dst.request_raw_data_space(content)) return false;
        const size_t n = ZSTD_decompressDCtx(dctx_, dst.buffer, content, frame, size);
        if (ZSTD_isError(n) || n != content) {
          std::fprintf(stderr, "error decoding  unCompressZ : %s \n", ZSTD_isError(n) ? ZSTD_getErrorName(n) : "size");
          return false;
        }
        dst.len_filled = content;
      }
    }
    at += size;
  }

  char number[24];
  bool first = true;
  // Rows are rebuilt while column 0 has bytes left; each row appends every column's token, then a
  // NUL.
  while (decodedColumns_[0].len_read < decodedColumns_[0].len_filled) {
    for (int32_t col = 0; col < columns; ++col) {
      buffer_t& c = decodedColumns_[col];
      const token_typ type = tokenTypes[col];
      if (type == TOKEN_STR) {
        const uint8_t* p = c.buffer + c.len_read;
        const uint64_t left = c.len_filled - c.len_read;
        const void* nul = left == 0 ? nullptr : std::memchr(p, 0, left);
        if (nul == nullptr) return false;
        const uint64_t textLen = static_cast<const uint8_t*>(nul) - p;
        if (!names.write(p, textLen)) return false;
        c.len_read += textLen + 1;
        continue;
      }
      // In the old layout INT32 columns are skipped like unknown types.
      if (type != TOKEN_INT64 && type != TOKEN_INT16 && type != TOKEN_INT8 && (type != TOKEN_INT32 || !wide)) {
        continue;  // an unknown coding contributes nothing
      }
      int len;
      int64_t v;
      // The first row reads eight-byte values and later rows add deltas of the column's width with
      // unsigned wrap-around: 100, then 1 and 2, prints 100, 101, 103.
      if (wide) {
        if (!readSigned(c, first ? 8 : deltaWidth(type), v)) return false;
        previousValue_[col] = first ? v : static_cast<int64_t>(static_cast<uint64_t>(previousValue_[col]) + static_cast<uint64_t>(v));
        len = std::snprintf(number, sizeof number, "%" PRId64, previousValue_[col]);
      } else {
        // The old layout reads first values and every INT64 value as four bytes and keeps sums in
        // 32 bits.
        const int w = (first || type == TOKEN_INT64) ? 4 : deltaWidth(type);
        if (!readSigned(c, w, v)) return false;
        const int32_t base = first ? 0 : static_cast<int32_t>(previousValue_[col]);
        const int32_t sum = static_cast<int32_t>(static_cast<uint32_t>(base) + static_cast<uint32_t>(v));
        previousValue_[col] = sum;
        len = std::snprintf(number, sizeof number, "%d", sum);
      }
      if (!names.write(number, static_cast<uint64_t>(len))) return false;
    }
    const uint8_t nul = 0;
    // Fails once the rebuilt names exceed maxNamesBytes.
    if (!names.write(&nul, 1) || names.len_filled > maxNamesBytes) return false;
    first = false;
  }
  return true;
}

}  // namespace read_compression
