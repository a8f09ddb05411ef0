// QualCompression: the quality codec of one block writer or block reader.
//
// Qualities of reads without N arrive in `quals`, those of reads with N in
// `qualsN` (no separators; readers cut them by read length). Per block the
// writer calls detectQualType, stores the result in `qualType` and calls
// pack(), which fills `qualStream` and `qualStreamN`:
//   QUAL_BINNED (4): at most three levels in `quals` (four overall); base-3
//     packing five to a byte, range-coded with 16 context models; `qualsN`
//     as 2-bit codes in a zstd frame.
//   QUAL_Q40 (40): frequent trimers become single symbols, range-coded with
//     256 order-1 models; `qualsN` in a zstd frame.
//   QUAL_RAW (70): both inputs as zstd frames (chosen inside pack when the
//     qualities span 64 characters or more).
// Safemode streams (pack_safemode) are the two frames whatever the type.
//
// A block whose reads without N would need level code 3 is never binned:
// detectQualType answers QUAL_Q40 for it, so every block decodes exactly
// without relying on the writer's verification.
//
// The reader sets `qualType`, `levels`, `safemode`, `version` and the two
// expected lengths from the block header, loads both streams and calls
// unpack(). Decoding trusts nothing in the streams: a damaged frame, a
// symbol count that does not fit the expected length, a range coder that
// runs out of bytes or leaves its model, a packed byte above 242 or a trimer
// symbol above 253 makes unpack() return false. The binned decoder writes
// whole packed groups, so `quals` and `qualsN` may come out up to four bytes
// longer than the header says; the caller cuts them.
//
// Model arrays and trimer tables are allocated once and reset per block.
// Not thread-safe: one codec per worker.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <zstd.h>

#include "read_compression/src/RangeCoder.h"
#include "read_compression/src/common_types.h"

namespace read_compression {

class globalContext;

enum QualType : uint8_t {
  QUAL_BINNED = 4,
  QUAL_Q40 = 40,
  QUAL_RAW = 70,
};

// Zstd level of every quality frame.
constexpr int kQualZstdLevel = 11;
// Initial capacity of the codec's buffers.
constexpr uint64_t kQualBufferCapacity = 10240;
// Largest packed base-3 value (five digits 2).
constexpr uint8_t kMaxPacked5 = 242;
// Number of binned context models.
constexpr int kBinnedModels = 16;
// Trimer table: 190 top trimers, symbols 64..253; 64 offsets per quality.
constexpr int kTopTrimers = 190;
constexpr int kQ40Alphabet = 64;
constexpr int kTrimerSpace = kQ40Alphabet * kQ40Alphabet * kQ40Alphabet;
constexpr uint8_t kMaxTrimerSymbol = kQ40Alphabet + kTopTrimers - 1;
// Q40 stream header: 190 x i32 trimers, u8 minQual, i32 symbol count.
constexpr uint64_t kQ40HeaderBytes = kTopTrimers * 4 + 1 + 4;
// Versions below this use the older binned context.
constexpr uint16_t kFirstCurrentContextVersion = 20300;

class QualCompression {
 public:
  explicit QualCompression(globalContext* ctx);
  ~QualCompression();
  QualCompression(const QualCompression&) = delete;
  QualCompression& operator=(const QualCompression&) = delete;

  void init();
  // Chooses the block's type and levels from the two inputs.
  [[nodiscard]] uint8_t detectQualType(const char* q, int qlen, const char* qn, int qnlen);
  // Encodes `quals`/`qualsN` by `qualType`. False on an allocation or zstd
  // failure.
  [[nodiscard]] bool pack();
  [[nodiscard]] bool pack_safemode();
  [[nodiscard]] bool unpack();
  [[nodiscard]] bool unpack_safemode();
  // Empties the inputs and streams and clears safemode (between blocks).
  void resetBlock();

  void computeQ3LUT();
  [[nodiscard]] bool packbin3();
  [[nodiscard]] bool unpackbin3(const buffer_t& packed);
  [[nodiscard]] uint8_t scanQuals();
  [[nodiscard]] bool packQ40trimers();
  [[nodiscard]] bool unpackQ40trimers(const buffer_t& syms);

  buffer_t quals{kQualBufferCapacity};
  buffer_t qualStream{kQualBufferCapacity};
  buffer_t symbols{kQualBufferCapacity};
  buffer_t qualsN{kQualBufferCapacity};
  buffer_t packedN{kQualBufferCapacity};
  buffer_t qualStreamN{kQualBufferCapacity};
  uint8_t levels[4] = {'#', '#', '#', '#'};
  uint8_t levelCode[256] = {};
  uint8_t qualType = QUAL_BINNED;
  uint8_t safemode = 0;
  uint16_t version = 0;
  // Decoder: lengths of `quals` and `qualsN` before encoding (block header).
  uint32_t expectedQualsLength = 0;
  uint32_t expectedQualsNLength = 0;

  // Trimer tables.
  std::vector<std::pair<int, int>> trimerCounts;
  std::vector<uint8_t> isTopTrimer;
  std::vector<uint8_t> trimerCode;
  std::vector<int32_t> topTrimers;
  int trimerSpace = 0;
  uint8_t q40Ready = 0;
  int8_t minQual = 0;
  int8_t maxQual = 0;
  uint8_t alphabet = 0;

  uint8_t bin3Table[kMaxPacked5 + 1][5] = {};
  int8_t zeroLevelCount[256] = {};

 private:
  void initQ40();
  void allocModels();
  [[nodiscard]] bool packBinned();
  [[nodiscard]] bool unpackBinned();
  [[nodiscard]] bool packQ40();
  [[nodiscard]] bool unpackQ40();
  [[nodiscard]] bool modelEncodeQuenta(RangeCoder& rc);
  [[nodiscard]] bool modelDecodeQuenta(RangeCoder& rc, int count, bool olderContext);
  [[nodiscard]] bool modelEncode(RangeCoder& rc);
  [[nodiscard]] bool modelDecode(RangeCoder& rc, int count);
  [[nodiscard]] bool frame(const buffer_t& src, buffer_t& dst);
  [[nodiscard]] bool unframe(buffer_t& src, buffer_t& dst, uint64_t maxSize);

  globalContext* ctx_;
  ZSTD_CCtx* cctx_;
  ZSTD_DCtx* dctx_;
  RangeCoder coder_;
  std::unique_ptr<SymbolModel[]> order1Models_;
  std::unique_ptr<SymbolModel[]> binnedModels_;
};

}  // namespace read_compression
