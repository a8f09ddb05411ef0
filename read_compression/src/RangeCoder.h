// Carry-less byte-oriented range coder with a 64-bit low end, and the
// adaptive 256-symbol frequency model the quality codecs code with.
//
// Encoder and decoder must stay in step bit for bit: the constants, the
// order of the model updates and the reordering rule are part of the
// .fastq.ozx quality streams. A coder and its models belong to one codec and
// so to one thread.
//
// The decoder trusts nothing: reading past the end of its input, or a coded
// value that falls outside the model's total, marks the coder `damaged`;
// it then returns symbol 0 until its owner checks the flag and fails the
// block.
#pragma once

#include <cstdint>

namespace read_compression {

struct buffer_t;

// Renormalisation bound: the interval is widened byte by byte below it.
constexpr uint32_t kRangeBottom = 1u << 24;
// Each coding of a symbol raises its frequency by this step.
constexpr uint16_t kModelStep = 8;
// Total above which all frequencies are halved; also the sentinel's
// frequency, which no entry ever exceeds.
constexpr uint32_t kModelFreqLimit = 0xFFE0;
// The table is reordered by one place on every 16th symbol of a model.
constexpr uint32_t kModelReorderPeriod = 16;
// Bytes written by the encoder's finish and read by the decoder's start.
constexpr int kRangeFlushBytes = 8;
constexpr int kModelSymbols = 256;

struct SymbolModel {
  struct Entry {
    uint16_t symbol;
    uint16_t freq;
  };
  uint32_t totFreq = 0;
  uint32_t bubbleCount = 0;
  // table[0] is the sentinel, table[1..256] the symbols, table[257] the end
  // marker of frequency 0.
  Entry table[kModelSymbols + 2];

  void reset();
};

class RangeCoder {
 public:
  uint64_t low = 0;
  uint32_t range = 0;
  uint32_t code = 0;
  buffer_t* out = nullptr;
  buffer_t* in = nullptr;

  void startEncode();
  // False only when the output buffer cannot grow.
  [[nodiscard]] bool encode(SymbolModel& model, uint8_t symbol);
  [[nodiscard]] bool finishEncode();

  void startDecode();
  [[nodiscard]] uint8_t decode(SymbolModel& model);
  [[nodiscard]] bool damaged() const { return damaged_; }

 private:
  uint8_t nextByte();
  bool damaged_ = false;
  bool outFailed_ = false;
};

}  // namespace read_compression
