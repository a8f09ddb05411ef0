/*
 * Resets and updates the adaptive models and runs the range coder's encode and decode steps. Both
 * sides find a symbol's cumulative frequency by walking the table from index 1, narrow low and
 * range with it, renormalise one byte at a time and then apply the same model update. The decoder
 * also tracks low, so it repeats each of the encoder's range cuts.
 */
#include "read_compression/src/RangeCoder.h"

#include "read_compression/src/common_types.h"

namespace read_compression {

// Every symbol starts at frequency 1, so a fresh model has totFreq 256.
void SymbolModel::reset() {
  table[0] = {0, static_cast<uint16_t>(kModelFreqLimit)};
  for (int i = 0; i < kModelSymbols; ++i) table[i + 1] = {static_cast<uint16_t>(i), 1};
  table[kModelSymbols + 1] = {0, 0};
  totFreq = kModelSymbols;
  bubbleCount = 0;
}

namespace {

// Frequency update and reordering of the entry at table index `at`, the same
// on both sides.
inline void updateModel(SymbolModel& m, int at) {
  m.table[at].freq = static_cast<uint16_t>(m.table[at].freq + kModelStep);
  m.totFreq += kModelStep;
  if (m.totFreq > kModelFreqLimit) {
    uint32_t sum = 0;
    // Halving keeps f - f/2, rounded up, so 1 stays 1 and 9 becomes 5; no entry drops to 0, which
    // would end this walk and the coders' walks early.
    for (int i = 1; m.table[i].freq != 0; ++i) {
      uint16_t f = m.table[i].freq;
      f = static_cast<uint16_t>(f - (f >> 1));
      m.table[i].freq = f;
      sum += f;
    }
    m.totFreq = sum;
  }
  m.bubbleCount += 1;
  // Every 16th update moves a symbol one place forward if it has become more frequent than its
  // predecessor, which shortens later walks.
  if (m.bubbleCount % kModelReorderPeriod == 0 && m.table[at].freq > m.table[at - 1].freq) {
    SymbolModel::Entry t = m.table[at];
    m.table[at] = m.table[at - 1];
    m.table[at - 1] = t;
  }
}

inline bool carryPending(uint64_t low, uint32_t range) { return ((low + range) ^ low) >> 56 != 0; }

}  // namespace

void RangeCoder::startEncode() {
  low = 0;
  range = 0xFFFFFFFFu;
  outFailed_ = false;
}

bool RangeCoder::encode(SymbolModel& m, uint8_t symbol) {
  uint32_t cum = 0;
  int at = 1;
  while (m.table[at].symbol != symbol || m.table[at].freq == 0) {
    cum += m.table[at].freq;
    ++at;
  }
  // On a fresh model range is 0xFFFFFFFF and totFreq is 256, so r is 0xFFFFFF; symbol 65 adds 65·r
  // to low and leaves range r, below kRangeBottom, so one byte is emitted.
  uint32_t r = range / m.totFreq;
  low += static_cast<uint64_t>(cum) * r;
  range = r * m.table[at].freq;
  while (range < kRangeBottom) {
    if (carryPending(low, range)) range = (static_cast<uint32_t>(low) | 0xFFFFFFu) - static_cast<uint32_t>(low);
    uint8_t byte = static_cast<uint8_t>(low >> 56);
    // A failed write is recorded but coding goes on, so this call or a later one returns false.
    if (!out->write(&byte, 1)) outFailed_ = true;
    range <<= 8;
    low <<= 8;
  }
  updateModel(m, at);
  return !outFailed_;
}

bool RangeCoder::finishEncode() {
  for (int i = 0; i < kRangeFlushBytes; ++i) {
    uint8_t byte = static_cast<uint8_t>(low >> 56);
    if (!out->write(&byte, 1)) outFailed_ = true;
    low <<= 8;
  }
  return !outFailed_;
}

uint8_t RangeCoder::nextByte() {
  if (in->len_read >= in->len_filled) {
    damaged_ = true;
    return 0;
  }
  return in->buffer[in->len_read++];
}

void RangeCoder::startDecode() {
  low = 0;
  range = 0xFFFFFFFFu;
  code = 0;
  damaged_ = false;
  for (int i = 0; i < kRangeFlushBytes; ++i) code = (code << 8) | nextByte();
}

uint8_t RangeCoder::decode(SymbolModel& m) {
  if (damaged_) return 0;
  uint32_t r = range / m.totFreq;
  uint32_t f = code / r;
  // A value at or beyond the total cannot come from the encoder.
  if (f >= m.totFreq) {
    damaged_ = true;
    return 0;
  }
  uint32_t cum = 0;
  int at = 1;
  while (cum + m.table[at].freq <= f) {
    cum += m.table[at].freq;
    ++at;
  }
  code -= cum * r;
  low += static_cast<uint64_t>(cum) * r;
  range = r * m.table[at].freq;
  while (range < kRangeBottom) {
    if (carryPending(low, range)) range = (static_cast<uint32_t>(low) | 0xFFFFFFu) - static_cast<uint32_t>(low);
    code = (code << 8) | nextByte();
    range <<= 8;
    low <<= 8;
  }
  uint8_t symbol = static_cast<uint8_t>(m.table[at].symbol);
  updateModel(m, at);
  return symbol;
}

}  // namespace read_compression
