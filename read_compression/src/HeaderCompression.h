// HeaderCompression: the read-name codec of one block writer or reader.
//
// `names` holds the block's names, each followed by a NUL. pack() writes
// `packed` in one of three forms: tokenized (names cut into digit and
// non-digit runs; digit columns as an i64 first value and the narrowest
// deltas, text columns as NUL-ended texts; each column one zstd frame),
// plain (mark byte and one zstd frame of the whole buffer, used when the
// names cannot be tokenized) or nothing when the job drops names.
// pack_safemode() writes the plain form at a fixed level and sets
// `safemode`; the block writer falls back to it when its verification
// finds a difference.
//
// A digit token with leading zeros (a name starting "007") makes its column
// a text column: numbers are printed without leading zeros, so the block
// still decodes to its input.
//
// unpack() decodes `packed` by `tokenized`, `safemode` and `version` (blocks
// older than 20300 carry 32-bit numbers). It trusts nothing: a column count
// or type outside the table, column sizes beyond the stream, a damaged frame
// or a column that runs out before the names do make it return false.
// Decoded names are bounded by `maxNamesBytes` (the block reader passes the
// header's raw length).
//
// One codec per worker; not thread-safe. Buffers keep their memory between
// blocks; a column that held text once stays text for the codec's lifetime.
#pragma once

#include <cstdint>
#include <vector>

#include <zstd.h>

#include "read_compression/src/common_types.h"

namespace read_compression {

class globalContext;

enum token_typ : int32_t {
  TOKEN_STR = 0,
  TOKEN_INT64 = 2,
  TOKEN_INT16 = 3,
  TOKEN_INT8 = 4,
  TOKEN_INT32 = 5,
};

// Zstd level of safemode names.
constexpr int kNamesSafemodeLevel = 6;
constexpr uint64_t kNamesBufferCapacity = 10240;
// Columns are added ten at a time.
constexpr int kTokenColumnStep = 10;
constexpr int kInitialTokenColumns = 30;
// A digit run this long may not fit an i64: its column becomes text.
constexpr int kMaxNumericTokenDigits = 19;
// Upper bound of a decoded column count (a name of a block is far shorter
// than this many tokens).
constexpr int32_t kMaxTokenColumns = 1 << 16;
// Versions below this store numbers as 32-bit values.
constexpr uint16_t kFirst64BitNamesVersion = 20300;

class HeaderCompression {
 public:
  explicit HeaderCompression(globalContext* ctx);
  ~HeaderCompression();
  HeaderCompression(const HeaderCompression&) = delete;
  HeaderCompression& operator=(const HeaderCompression&) = delete;

  [[nodiscard]] bool pack();
  [[nodiscard]] bool pack_safemode();
  [[nodiscard]] bool unpack();
  [[nodiscard]] bool unpack_safemode();
  [[nodiscard]] bool unpack_before230();
  // Empties `names` and `packed` and clears safemode (between blocks).
  void resetBlock();

  [[nodiscard]] bool tokenization(const buffer_t& in);
  [[nodiscard]] bool transformHeaderToken();

  uint8_t tokenized = 0;
  uint8_t safemode = 0;
  buffer_t names{kNamesBufferCapacity};
  buffer_t packed{kNamesBufferCapacity};
  uint16_t version;
  uint64_t maxNamesBytes = kMaxDecodedBlockBytes;
  std::vector<bool> numericColumn;
  std::vector<token_typ> tokenTypes;
  int32_t numTokens = 0;

 private:
  void growColumns();
  [[nodiscard]] bool decodeTokenized(bool wide);
  [[nodiscard]] bool unwrapPlain();

  globalContext* ctx_;
  ZSTD_CCtx* cctx_;
  ZSTD_DCtx* dctx_;
  std::vector<buffer_t> tokenText_;
  std::vector<buffer_t> tokenValues_;
  std::vector<buffer_t> tokenPacked_;
  std::vector<uint64_t> packedSizes_;
  std::vector<buffer_t> decodedColumns_;
  std::vector<int64_t> previousValue_;
};

}  // namespace read_compression
