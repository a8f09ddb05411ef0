/*
 * Codes a block's quality strings, the reads without N in `quals` and those with N in `qualsN`, in
 * the form pack() chooses. In the binned form, detectQualType() gives at most four levels 2-bit
 * codes. N-free qualities, limited to three codes, go five to a byte in base 3 and are range-coded
 * with a context of recent code-0 digits, while N qualities go four to a byte in a zstd frame.
 * Otherwise frequent three-quality runs become single symbols under an order-1 range model, or,
 * when the quality range is too wide, both buffers are only zstd-framed as in safemode. unpack()
 * dispatches on safemode and qualType and checks decoded sizes against expectedQualsLength and
 * expectedQualsNLength.
 */
#include "read_compression/src/QualCompression.h"

#include <sys/time.h>

#include <algorithm>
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

// Copied in host byte order, so putI32() and getI32() agree only between machines of the same
// endianness.
bool putI32(buffer_t& b, int32_t v) {
  uint8_t bytes[4];
  std::memcpy(bytes, &v, 4);
  return b.write(bytes, 4);
}

int32_t getI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Marks a byte with no level. It equals the fourth 2-bit code, so both "no level" and the fourth
// level mean a quality that base-3 packing cannot hold.
constexpr uint8_t kNoLevel = 3;

}  // namespace

QualCompression::QualCompression(globalContext* ctx)
    : ctx_(ctx), cctx_(ZSTD_createCCtx()), dctx_(ZSTD_createDCtx()) {
  init();
}

QualCompression::~QualCompression() {
  ZSTD_freeCCtx(cctx_);
  ZSTD_freeDCtx(dctx_);
}

// With every code set to kNoLevel, any quality makes pack() leave the binned path until
// detectQualType() has run.
void QualCompression::init() {
  version = kFormatVersion;
  safemode = 0;
  q40Ready = 0;
  qualType = QUAL_BINNED;
  std::memset(levels, '#', sizeof levels);
  std::memset(levelCode, kNoLevel, sizeof levelCode);
}

void QualCompression::resetBlock() {
  for (buffer_t* b : {&quals, &qualStream, &symbols, &qualsN, &packedN, &qualStreamN}) b->reset();
  safemode = 0;
}

// Counts distinct bytes in the N-free qualities alone (d1) and together with the N reads (d2).
// None, more than four, or more than three in the N-free reads choose the trimer model. Otherwise
// the most frequent level takes code 0 and the smallest takes the last code. Example: N-free ','
// ':' 'F', with 'F' most frequent and '#' only in N reads, give levels F , : # with codes 0 to 3;
// the N-free reads avoid code 3, so the block is binned.
uint8_t QualCompression::detectQualType(const char* q, int qlen, const char* qn, int qnlen) {
  std::memset(levels, '#', sizeof levels);
  std::memset(levelCode, kNoLevel, sizeof levelCode);
  uint64_t counts[256] = {};
  for (int i = 0; i < qlen; ++i) counts[static_cast<uint8_t>(q[i])]++;
  int d1 = 0;
  for (uint64_t c : counts) d1 += c != 0;
  for (int i = 0; i < qnlen; ++i) counts[static_cast<uint8_t>(qn[i])]++;
  int d2 = 0;
  for (uint64_t c : counts) d2 += c != 0;
  if (d2 == 0 || d2 > 4 || d1 > 3) return QUAL_Q40;

  int j = 0;
  int mostFrequent = -1;
  int smallest = -1;
  for (int v = 0; v < 256; ++v) {
    if (counts[v] == 0) continue;
    levels[j++] = static_cast<uint8_t>(v);
    if (smallest < 0) smallest = v;
    if (mostFrequent < 0 || counts[v] > counts[mostFrequent]) mostFrequent = v;
  }
  for (int s = 0; s < d2; ++s) {
    if (levels[s] == mostFrequent) {
      std::swap(levels[s], levels[0]);
      break;
    }
  }
  int slot = 0;
  for (int s = 0; s < 4; ++s) {
    if (levels[s] == smallest) {
      slot = s;
      break;
    }
  }
  levels[slot] = levels[d2 - 1];
  levels[d2 - 1] = static_cast<uint8_t>(smallest);
  for (int s = 0; s < 4; ++s) levelCode[levels[s]] = static_cast<uint8_t>(s);

  // A read without N whose quality would need code 3 cannot be packed in
  // base 3; such a block is coded with the trimer model instead.
  for (int i = 0; i < qlen; ++i) {
    if (levelCode[static_cast<uint8_t>(q[i])] == kNoLevel) return QUAL_Q40;
  }
  return QUAL_BINNED;
}

// An empty source gives an empty destination with no zstd frame, which unframe() turns back into
// an empty buffer.
bool QualCompression::frame(const buffer_t& src, buffer_t& dst) {
  dst.reset();
  if (src.len_filled == 0) return true;
  return src.compressZ(dst, kQualZstdLevel, cctx_);
}

bool QualCompression::unframe(buffer_t& src, buffer_t& dst, uint64_t maxSize) {
  dst.reset();
  src.len_read = 0;
  if (src.len_filled == 0) return true;
  return src.unCompressZ(dst, dctx_, maxSize);
}

// Allocated on first use and kept across blocks; each coder resets its models before use.
void QualCompression::allocModels() {
  if (!binnedModels_) binnedModels_ = std::make_unique<SymbolModel[]>(kBinnedModels);
  if (!order1Models_) order1Models_ = std::make_unique<SymbolModel[]>(kModelSymbols);
}

// Statistics count coded symbols (none for the raw form) and elapsed milliseconds, and only when a
// context is present.
bool QualCompression::pack() {
  const uint64_t start = nowMicros();
  bool ok;
  uint64_t symbolCount = 0;
  if (qualType == QUAL_BINNED) {
    // A caller that sets the type itself still gets an exact stream.
    for (uint64_t i = 0; i < quals.len_filled; ++i) {
      if (levelCode[quals.buffer[i]] == kNoLevel) {
        qualType = QUAL_Q40;
        break;
      }
    }
  }
  if (qualType == QUAL_BINNED) {
    ok = packBinned();
    symbolCount = symbols.len_filled + packedN.len_filled;
  } else {
    initQ40();
    allocModels();
    // A quality range too wide for the alphabet makes the block raw: both buffers are only
    // zstd-framed.
    if (scanQuals() == QUAL_RAW) {
      qualType = QUAL_RAW;
      ok = frame(quals, qualStream) && frame(qualsN, qualStreamN);
    } else {
      ok = packQ40();
      symbolCount = symbols.len_filled;
    }
  }
  if (ctx_ != nullptr) {
    atomicAdd(ctx_->statistics.qualitySymbols, symbolCount);
    atomicAdd(ctx_->statistics.qualityPackingMs, (nowMicros() - start) / 1000);
  }
  return ok;
}

bool QualCompression::pack_safemode() {
  safemode = 1;
  return frame(quals, qualStream) && frame(qualsN, qualStreamN);
}

bool QualCompression::unpack_safemode() {
  return unframe(qualStream, quals, expectedQualsLength) && quals.len_filled == expectedQualsLength &&
         unframe(qualStreamN, qualsN, expectedQualsNLength) && qualsN.len_filled == expectedQualsNLength;
}

// Output buffers are emptied first. The raw form shares the safemode path, since both are plain
// frames.
bool QualCompression::unpack() {
  if (safemode == 1) return unpack_safemode();
  qualsN.reset();
  packedN.reset();
  quals.reset();
  symbols.reset();
  if (qualType == QUAL_BINNED) return unpackBinned();
  if (qualType == QUAL_RAW) return unpack_safemode();
  return unpackQ40();
}

// ---- binned qualities ----

void QualCompression::computeQ3LUT() {
  // Digits are taken least significant first into positions 4 down to 0, so position 0 holds the
  // first quality packed. For example, 171 gives codes 2,0,1,0,0 and a zero count of 3.
  for (int s = 0; s <= kMaxPacked5; ++s) {
    int v = s;
    int zeros = 0;
    for (int d = 4; d >= 0; --d) {
      const int digit = v % 3;
      v /= 3;
      bin3Table[s][d] = levels[digit];
      zeros += digit == 0;
    }
    zeroLevelCount[s] = static_cast<int8_t>(zeros);
  }
}

// Five codes make one base-3 byte, first code most significant: 2,0,1,0,0 gives 2·81+1·9 = 171,
// and no group exceeds 242. A short last group is padded with zero digits (1,2 becomes 5·27 =
// 135), so decoding yields a multiple of five qualities.
bool QualCompression::packbin3() {
  symbols.reset();
  if (!symbols.request_raw_data_space(quals.len_filled / 5 + 10)) return false;
  int value = 0;
  int inGroup = 0;
  for (uint64_t i = 0; i < quals.len_filled; ++i) {
    value = value * 3 + levelCode[quals.buffer[i]];
    if (++inGroup == 5) {
      symbols.buffer[symbols.len_filled++] = static_cast<uint8_t>(value);
      value = 0;
      inGroup = 0;
    }
  }
  if (inGroup > 0) {
    for (; inGroup < 5; ++inGroup) value *= 3;
    symbols.buffer[symbols.len_filled++] = static_cast<uint8_t>(value);
  }
  return true;
}

bool QualCompression::unpackbin3(const buffer_t& packed) {
  quals.reset();
  if (!quals.request_raw_data_space(packed.len_filled * 5)) return false;
  for (uint64_t i = 0; i < packed.len_filled; ++i) {
    const uint8_t s = packed.buffer[i];
    if (s > kMaxPacked5) return false;
    std::memcpy(quals.buffer + quals.len_filled, bin3Table[s], 5);
    quals.len_filled += 5;
  }
  return true;
}

// The context is half the number of code-0 digits in the last six symbols, from 0 (none) to 15
// (thirty). The history starts as zeros, which count as symbol 0, and modelDecodeQuenta() must
// start the same way.
bool QualCompression::modelEncodeQuenta(RangeCoder& rc) {
  for (int m = 0; m < kBinnedModels; ++m) binnedModels_[m].reset();
  uint8_t history[6] = {};  // history[0] is the symbol just coded
  int model = 0;
  for (uint64_t i = 0; i < symbols.len_filled; ++i) {
    const uint8_t s = symbols.buffer[i];
    if (!rc.encode(binnedModels_[model], s)) return false;
    std::memmove(history + 1, history, 5);
    history[0] = s;
    int zeros = 0;
    for (uint8_t h : history) zeros += zeroLevelCount[h];
    model = zeros / 2;
  }
  return true;
}

bool QualCompression::modelDecodeQuenta(RangeCoder& rc, int count, bool olderContext) {
  for (int m = 0; m < kBinnedModels; ++m) binnedModels_[m].reset();
  symbols.reset();
  if (!symbols.request_raw_data_space(static_cast<uint64_t>(count))) return false;
  uint8_t history[6] = {};
  int model = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t s = rc.decode(binnedModels_[model]);
    if (rc.damaged() || s > kMaxPacked5) return false;
    symbols.buffer[symbols.len_filled++] = s;
    std::memmove(history + 1, history, 5);
    history[0] = s;
    // Blocks below kFirstCurrentContextVersion are decoded with a 4-bit context marking which of
    // the last four symbols were 0.
    if (olderContext) {
      model = (history[0] == 0) + 2 * (history[1] == 0) + 4 * (history[2] == 0) + 8 * (history[3] == 0);
    } else {
      int zeros = 0;
      for (uint8_t h : history) zeros += zeroLevelCount[h];
      model = zeros / 2;
    }
  }
  return true;
}

// N qualities go four codes to a byte, first code in the top bits. A short last byte is shifted
// up, so codes 1 and 3 give 0x70. The N-free stream is a 4-byte symbol count followed by the
// range-coded symbols.
bool QualCompression::packBinned() {
  packedN.reset();
  if (!packedN.request_raw_data_space(qualsN.len_filled / 4 + 10)) return false;
  uint8_t acc = 0;
  int inByte = 0;
  for (uint64_t i = 0; i < qualsN.len_filled; ++i) {
    acc = static_cast<uint8_t>((acc << 2) | levelCode[qualsN.buffer[i]]);
    if (++inByte == 4) {
      packedN.buffer[packedN.len_filled++] = acc;
      acc = 0;
      inByte = 0;
    }
  }
  if (inByte > 0) packedN.buffer[packedN.len_filled++] = static_cast<uint8_t>(acc << (2 * (4 - inByte)));
  allocModels();
  computeQ3LUT();
  if (!packbin3()) return false;
  qualStream.reset();
  if (!putI32(qualStream, static_cast<int32_t>(symbols.len_filled))) return false;
  coder_.out = &qualStream;
  coder_.startEncode();
  if (!modelEncodeQuenta(coder_) || !coder_.finishEncode()) return false;
  return frame(packedN, qualStreamN);
}

bool QualCompression::unpackBinned() {
  // Packed 2-bit codes of reads with N, four to a byte.
  if (!unframe(qualStreamN, packedN, (static_cast<uint64_t>(expectedQualsNLength) + 3) / 4)) return false;
  // Ten N qualities need 3 bytes and decode to 12, two beyond the expected length.
  if (packedN.len_filled != (static_cast<uint64_t>(expectedQualsNLength) + 3) / 4) return false;
  if (!qualsN.request_raw_data_space(packedN.len_filled * 4)) return false;
  for (uint64_t i = 0; i < packedN.len_filled; ++i) {
    const uint8_t b = packedN.buffer[i];
    uint8_t* o = qualsN.buffer + qualsN.len_filled;
    o[0] = levels[b >> 6];
    o[1] = levels[(b >> 4) & 3];
    o[2] = levels[(b >> 2) & 3];
    o[3] = levels[b & 3];
    qualsN.len_filled += 4;
  }
  allocModels();
  // A stream shorter than the count plus the coder's flush bytes cannot be one packBinned() wrote.
  if (qualStream.len_filled < 4 + kRangeFlushBytes) return false;
  const int32_t count = getI32(qualStream.buffer);
  // The count must be the expected length divided by five, rounded up (12 qualities need 3
  // symbols), so a damaged count cannot make the decoder run past the expected output.
  if (count < 0 || static_cast<uint64_t>(count) != (static_cast<uint64_t>(expectedQualsLength) + 4) / 5) return false;
  qualStream.len_read = 4;
  coder_.in = &qualStream;
  coder_.startDecode();
  if (coder_.damaged()) return false;
  if (!modelDecodeQuenta(coder_, count, version < kFirstCurrentContextVersion)) return false;
  return unpackbin3(symbols);
}

// ---- trimer model ----

void QualCompression::initQ40() {
  if (q40Ready) return;
  alphabet = kQ40Alphabet;
  trimerSpace = kTrimerSpace;
  trimerCounts.resize(kTrimerSpace);
  for (int i = 0; i < kTrimerSpace; ++i) trimerCounts[i] = {i, 0};
  isTopTrimer.assign(kTrimerSpace, 0);
  trimerCode.assign(kTrimerSpace, 0);
  topTrimers.assign(kTopTrimers, 0);
  q40Ready = 1;
}

// Offsets from the smallest quality index each trimer as a + A·b + A²·c, with A = kQ40Alphabet. A
// range of kQ40Alphabet or more does not fit the offsets and makes the block raw. The kTopTrimers
// most frequent trimers get the symbols just above the alphabet. Ties sort in no fixed order,
// which does not matter because the chosen ids are written to the stream.
uint8_t QualCompression::scanQuals() {
  std::fill(isTopTrimer.begin(), isTopTrimer.end(), 0);
  std::fill(trimerCode.begin(), trimerCode.end(), 0);
  int lo = 127;
  int hi = 0;
  for (uint64_t i = 0; i < quals.len_filled; ++i) {
    const int c = static_cast<int8_t>(quals.buffer[i]);
    lo = std::min(lo, c);
    hi = std::max(hi, c);
  }
  minQual = static_cast<int8_t>(lo);
  maxQual = static_cast<int8_t>(hi);
  for (int i = 0; i < kTrimerSpace; ++i) trimerCounts[i] = {i, 0};
  if (hi - lo >= kQ40Alphabet) return QUAL_RAW;
  const uint8_t* q = quals.buffer;
  for (uint64_t p = 2; p < quals.len_filled; ++p) {
    const int t = (static_cast<int8_t>(q[p - 2]) - lo) + kQ40Alphabet * (static_cast<int8_t>(q[p - 1]) - lo) +
                  kQ40Alphabet * kQ40Alphabet * (static_cast<int8_t>(q[p]) - lo);
    trimerCounts[t].second++;
  }
  std::sort(trimerCounts.begin(), trimerCounts.end(),
            [](const std::pair<int, int>& a, const std::pair<int, int>& b) { return a.second > b.second; });
  for (int i = 0; i < kTopTrimers; ++i) {
    const int t = trimerCounts[i].first;
    isTopTrimer[t] = 1;
    trimerCode[t] = static_cast<uint8_t>(kQ40Alphabet + i);
    topTrimers[i] = t;
  }
  return qualType;
}

// Works greedily from the left: a top trimer becomes one symbol and skips three qualities, and any
// other quality is written as its own offset. The last one or two qualities are always written as
// offsets.
bool QualCompression::packQ40trimers() {
  symbols.reset();
  const uint64_t n = quals.len_filled;
  if (!symbols.request_raw_data_space(n)) return false;
  const uint8_t* q = quals.buffer;
  const int lo = minQual;
  uint64_t i = 0;
  while (i + 2 < n) {
    const int t = (static_cast<int8_t>(q[i]) - lo) + kQ40Alphabet * (static_cast<int8_t>(q[i + 1]) - lo) +
                  kQ40Alphabet * kQ40Alphabet * (static_cast<int8_t>(q[i + 2]) - lo);
    if (isTopTrimer[t]) {
      symbols.buffer[symbols.len_filled++] = trimerCode[t];
      i += 3;
    } else {
      symbols.buffer[symbols.len_filled++] = static_cast<uint8_t>(static_cast<int8_t>(q[i]) - lo);
      i += 1;
    }
  }
  for (; i < n; ++i) symbols.buffer[symbols.len_filled++] = static_cast<uint8_t>(static_cast<int8_t>(q[i]) - lo);
  return true;
}

// In the worst case every symbol is a trimer, hence three bytes of room per symbol. Ids are split
// into 6-bit fields, which matches the encoder's index only while kQ40Alphabet is 64.
bool QualCompression::unpackQ40trimers(const buffer_t& syms) {
  quals.reset();
  if (!quals.request_raw_data_space((syms.len_filled - std::min(syms.len_read, syms.len_filled)) * 3)) return false;
  uint8_t* o = quals.buffer;
  uint64_t k = 0;
  for (uint64_t i = syms.len_read; i < syms.len_filled; ++i) {
    const uint8_t s = syms.buffer[i];
    if (s < kQ40Alphabet) {
      o[k++] = static_cast<uint8_t>(s + minQual);
    } else if (s <= kMaxTrimerSymbol) {
      const int t = topTrimers[s - kQ40Alphabet];
      o[k++] = static_cast<uint8_t>((t & 63) + minQual);
      o[k++] = static_cast<uint8_t>(((t >> 6) & 63) + minQual);
      o[k++] = static_cast<uint8_t>(((t >> 12) & 63) + minQual);
    } else {
      return false;
    }
  }
  quals.len_filled = k;
  return true;
}

// Order-1 model: each symbol is coded with the model chosen by the symbol before it, starting from
// 0.
bool QualCompression::modelEncode(RangeCoder& rc) {
  for (int m = 0; m < kModelSymbols; ++m) order1Models_[m].reset();
  uint8_t previous = 0;
  for (uint64_t i = 0; i < symbols.len_filled; ++i) {
    if (!rc.encode(order1Models_[previous], symbols.buffer[i])) return false;
    previous = symbols.buffer[i];
  }
  return true;
}

bool QualCompression::modelDecode(RangeCoder& rc, int count) {
  for (int m = 0; m < kModelSymbols; ++m) order1Models_[m].reset();
  symbols.reset();
  if (!symbols.request_raw_data_space(static_cast<uint64_t>(count))) return false;
  uint8_t previous = 0;
  for (int i = 0; i < count; ++i) {
    const uint8_t s = rc.decode(order1Models_[previous]);
    if (rc.damaged() || s > kMaxTrimerSymbol) return false;
    symbols.buffer[symbols.len_filled++] = s;
    previous = s;
  }
  return true;
}

// The header holds kTopTrimers 32-bit ids, the minQual byte and a 32-bit symbol count, which
// unpackQ40() reads back at fixed offsets up to kQ40HeaderBytes.
bool QualCompression::packQ40() {
  if (!frame(qualsN, qualStreamN)) return false;
  if (!packQ40trimers()) return false;
  qualStream.reset();
  for (int32_t t : topTrimers) {
    if (!putI32(qualStream, t)) return false;
  }
  const uint8_t mq = static_cast<uint8_t>(minQual);
  if (!qualStream.write(&mq, 1) || !putI32(qualStream, static_cast<int32_t>(symbols.len_filled))) return false;
  coder_.out = &qualStream;
  coder_.startEncode();
  return modelEncode(coder_) && coder_.finishEncode();
}

bool QualCompression::unpackQ40() {
  initQ40();
  allocModels();
  if (qualStream.len_filled < kQ40HeaderBytes + kRangeFlushBytes) return false;
  for (int i = 0; i < kTopTrimers; ++i) {
    const int32_t t = getI32(qualStream.buffer + 4 * i);
    // Ids outside the trimer space are rejected as a damaged header.
    if (t < 0 || t >= kTrimerSpace) return false;
    topTrimers[i] = t;
  }
  minQual = static_cast<int8_t>(qualStream.buffer[kTopTrimers * 4]);
  const int32_t count = getI32(qualStream.buffer + kTopTrimers * 4 + 1);
  // Every symbol stands for at least one quality.
  if (count < 0 || static_cast<uint64_t>(count) > expectedQualsLength) return false;
  qualStream.len_read = kQ40HeaderBytes;
  coder_.in = &qualStream;
  coder_.startDecode();
  if (coder_.damaged() || !modelDecode(coder_, count)) return false;
  // Both outputs must match their expected lengths exactly, or unpack() returns false.
  if (!unpackQ40trimers(symbols) || quals.len_filled != expectedQualsLength) return false;
  return unframe(qualStreamN, qualsN, expectedQualsNLength) && qualsN.len_filled == expectedQualsNLength;
}

}  // namespace read_compression
