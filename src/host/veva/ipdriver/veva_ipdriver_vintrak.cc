/*
 * Implements the driver's card queries, the Smith-Waterman record codec and the statistics sums.
 * Card queries read BAR 0 registers or the indirect space, where an address is built from
 * kIndirect, the cluster bits and, on per-engine images (architecture version above 20), the
 * engine bits; per-cluster images add a unit selector instead. The codec functions are static and
 * work in place on caller buffers, and the member overrides only forward to them. Board-wide
 * statistics hold a Connected guard for the whole walk and visit units through ForEachUnit, whose
 * callback adds each unit into the caller's record. The file statistics reuse the result-header
 * reader page by page.
 */
#include "veva/ipdriver/veva_ipdriver_vintrak.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>

#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_state.h"

namespace veva {

namespace {

// Registers of BAR 0 the driver reads.
constexpr unsigned kBarNumClusters = 0x8008;
constexpr unsigned kBarNumStreams = 0x8044;
// Indexed by stream number 0-3; GetStreamCapabilities checks the range before it indexes.
constexpr unsigned kStreamCapability[VintrakDriver::kCapabilityStreams] = {0x8014, 0x80CC, 0x80D0, 0x80D4};

// Indirect addresses: bit 28 plus the cluster in bits 24-27 (and, on
// per-engine images, the engine in bits 20-23); unit selectors of the
// per-cluster images.
constexpr uint32_t kIndirect = 0x10000000;
// Masks that keep a shifted cluster or engine number inside its field, so a value past 15 drops
// its high bits instead of spilling into a neighbouring field.
constexpr uint32_t kClusterField = 0x0F000000;
constexpr uint32_t kEngineField = 0x00F00000;
constexpr uint32_t kClusterCapability = 0x08;
constexpr uint32_t kHmmConfigRegister = 0x18;
constexpr uint32_t kMapperUnit = 0x00100000;
constexpr uint32_t kHmmUnit = 0x00400000;
constexpr uint32_t kSmwUnit = 0x00500000;
// The engine table of per-engine images.
constexpr uint32_t kEngineCount = 0x000FF040;
constexpr uint32_t kEngineRegisters = 0x000FF000;
constexpr uint32_t kEngineType = 0x000FF000;
constexpr uint32_t kEngineSecondId = 0x000FF004;
constexpr int kLastClassicVersion = 20;

// Capability byte of a cluster.
constexpr uint32_t kCapMapper = 1u << 0;
constexpr uint32_t kCapVbamLoopback = 1u << 1;
constexpr uint32_t kCapHmm = 1u << 3;
constexpr uint32_t kCapDna = 1u << 4;
constexpr uint32_t kCapRna = 1u << 5;
constexpr uint32_t kCapSmw = 1u << 6;

// Record marks of a first word.
constexpr uint32_t kRecordBit = 1u << 31;
constexpr uint32_t kSmwBit = 1u << 29;
// Compared with a job header shifted right by 29, so only bits 31-29 take part.
constexpr uint32_t kJobFirstMark = 0x5;    // bits 31-29 = 101
constexpr uint32_t kJobSecondMark = 0x7;   // bits 31-29 = 111
constexpr uint32_t kSeqLengthMask = 0x3FF;
constexpr uint32_t kResultMark = 0xA;
// The result mark 0xA already placed in bits 28-31; DoAppendSmwResult ORs the record size into the
// low bits.
constexpr uint32_t kResultHeader = 0xA0000000u;
constexpr uint32_t kSubcodeShift = 16;
constexpr uint32_t kSubcodeMask = 0x7;
// The count word keeps the value in bits 0-19 and the opcode count from bit 21 up; bit 20 is read
// into neither.
constexpr uint32_t kValue20Mask = 0xFFFFF;
constexpr uint32_t kOpcodeCountShift = 21;
constexpr uint32_t kMaxOpcode = 0xFFFF;
// Byte offsets of a result record.
constexpr uint32_t kResultLevel0 = 4;
constexpr uint32_t kResultLevel1 = 5;
constexpr uint32_t kResultAux = 8;
constexpr uint32_t kResultJobId = 16;
constexpr uint32_t kResultCount = 20;
constexpr uint32_t kResultOpcodes = 24;
// The count word ends at byte 24; a record shorter than one more word is refused by the writer.
constexpr uint32_t kResultMinBytes = 28;
// A job needs both headers and ids and the first sequence to be sized.
constexpr uint32_t kJobMinBytes = 24;
constexpr uint32_t kJobFixedBytes = 16;
constexpr uint32_t kJobIdBytes = 12;

// A 4-bit base code indexes this; codes 5 and up fail in SeqBinToAscii before any lookup.
constexpr char kBases[] = "ACGTN";
constexpr uint32_t NUMBASES = 5;
constexpr uint32_t kBasesPerWord = 8;

// HMM result records of a dump file.
constexpr uint32_t kHmmRecordBytes = 16;
constexpr uint32_t kHmmLevelA = 12;
constexpr uint32_t kHmmLevelB = 13;
constexpr uint32_t kHmmCluster = 14;
// Subtracted from the second HMM level during scaling, both in GetHmmStats and in the file form.
constexpr int kHmmBaseline = 190;

uint32_t Load32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
void Store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }
uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes of packed bases, rounded up to whole words: 10 bases take 2 words, so 8 bytes; 0 bases
// take 0.
uint32_t SeqBytes(uint32_t bases) { return 4 * ((bases + kBasesPerWord - 1) / kBasesPerWord); }

uint32_t ClusterBits(int cluster) { return (static_cast<uint32_t>(cluster) << 24) & kClusterField; }
uint32_t EngineBits(uint32_t engine) { return (engine << 20) & kEngineField; }

// Keeps the board's connection count balanced, also when a read throws.
class Connected {
 public:
  // Connects on construction and disconnects in the destructor, so a read that raises still leaves
  // the count balanced.
  explicit Connected(Board* board) : m_board(board) { m_board->Connect(); }
  ~Connected() { m_board->Disconnect(); }
  Connected(const Connected&) = delete;
  Connected& operator=(const Connected&) = delete;

 private:
  Board* m_board;
};

// The engine count below which the HMM levels are scaled by 5.96 per engine,
// above it by 2.98 (in single precision, as the image computes it).
int HmmDivisor(int numEngines) {
  const float n = static_cast<float>(numEngines);
  // Truncates the single-precision product: 4 engines give 23.84, so 23; 32 give 190.72, so 190;
  // 33 give 98.34, so 98. Any positive count yields at least 5.
  return static_cast<int>(numEngines <= 32 ? n * 5.96f : n * 2.98f);
}

// Called only for a result that its buffer cuts short; it never returns, because it always ends in
// the kSmwCutResult failure.
[[noreturn]] void DumpCutResult(const uint8_t* buffer, uint32_t length) {
  // The job id and count are printed only when the buffer reaches their bytes; otherwise 0 stands
  // in their place.
  const uint32_t jobId = length >= kResultJobId + 4 ? Load32(buffer + kResultJobId) : 0;
  const uint32_t count = length >= kResultCount + 4 ? Load32(buffer + kResultCount) : 0;
  const uint32_t n = count >> kOpcodeCountShift;
  PrintLine(gen_string_("## SMW result found across page, buffer size=", length, ", jobid=0x", std::hex, jobId,
                        std::dec, ", num opcodes=", n, ", result size=", VintrakDriver::SmwResultSize(n), "B"));
  std::string line = ">";
  // Words print eight to a line after a ">" lead; trailing bytes that do not fill a whole word are
  // not shown.
  for (uint32_t i = 0; i + 4 <= length; i += 4) {
    char word[12];
    std::snprintf(word, sizeof word, " %08x", Load32(buffer + i));
    line += word;
    if ((i / 4) % 8 == 7) {
      PrintLine(line);
      line = ">";
    }
  }
  PrintLine(line);
  veva_check_failed_(Site::kSmwCutResult, "false");
}

}  // namespace

// The board-less form leaves m_board null, so only the static codec and forwarding members may be
// called on it.
VintrakDriver::VintrakDriver(bool flag) : IpDriver("vintrak", nullptr, flag) {}

VintrakDriver::VintrakDriver(Board* board, bool flag) : IpDriver("vintrak", board, flag) {
  VEVA_CHECK(Site::kVintrakNoBoard, m_board != NULL);
}

// Versions up to 20 are per-cluster images that address units by a selector; later versions
// address engines by number.
bool VintrakDriver::ClassicImage() const { return m_board->GetArchVersion() <= kLastClassicVersion; }

int VintrakDriver::GetNumClusters() const {
  // Without the hardware mode bit no card is read, and the fixed software count is answered.
  if ((m_board->GetMode() & Board::kModeHardware) == 0) return kSoftwareClusters;
  return static_cast<int>(m_board->PciBarRead(kBarNumClusters, 0));
}

int VintrakDriver::GetNumStreams() const {
  if ((m_board->GetMode() & Board::kModeHardware) == 0) return kSoftwareStreams;
  return static_cast<int>(m_board->PciBarRead(kBarNumStreams, 0));
}

bool VintrakDriver::IsHmmRecord(uint32_t word) { return (word & kRecordBit) != 0 && (word & kSmwBit) == 0; }
bool VintrakDriver::IsSmwRecord(uint32_t word) { return (word & kRecordBit) != 0 && (word & kSmwBit) != 0; }

uint32_t VintrakDriver::GetClusterCapabilities(int cluster, bool lock) {
  // Only the low byte of the register carries capability bits.
  const uint32_t caps = m_board->PciIndirectRead(ClusterBits(cluster) | kIndirect | kClusterCapability, lock) & 0xFF;
  uint32_t mask = 0;
  if ((caps & kCapMapper) != 0) {
    // The mapper bit alone sets no AFU bit: RNA wins over DNA, and a mapper with neither bit
    // contributes nothing.
    if ((caps & kCapRna) != 0) {
      mask |= kAfuRnaMapperBit;
    } else if ((caps & kCapDna) != 0) {
      mask |= kAfuDnaMapperBit;
    }
  }
  if ((caps & kCapVbamLoopback) != 0) mask |= kAfuVbamLoopbackBit;
  if ((caps & kCapHmm) != 0) mask |= kAfuHmmBit;
  if ((caps & kCapSmw) != 0) mask |= kAfuSmwBit;
  return mask;
}

uint32_t VintrakDriver::GetStreamCapabilities(int stream) {
  // Only the first four streams have a capability register; a negative
  // stream is refused like one past them.
  VEVA_CHECK(Site::kVintrakStream, stream >= 0 && stream < kCapabilityStreams, "Invalid stream ", stream);
  const uint32_t caps = m_board->PciBarRead(kStreamCapability[stream], 0);
  uint32_t mask = 0;
  // Either stream bit also sets the zip bit, so a stream with both bits reports loopback, unzip
  // and zip.
  if ((caps & 1u) != 0) mask |= kAfuSimpleLoopbackBit | kAfuZipBit;
  if ((caps & 2u) != 0) mask |= kAfuUnzipBit | kAfuZipBit;
  return mask;
}

void VintrakDriver::GetHmmConfig(hmm_config_t& config, int cluster) {
  // Reset first so that fields the decode below does not touch come back as zero.
  config = hmm_config_t{};
  uint32_t value = 0;
  {
    Connected connected(m_board);
    if (ClassicImage()) {
      // Per-cluster images read through the HMM unit selector with a negative cluster clamped to
      // 0; per-engine images take the cluster as given and read with the FPGA lock.
      value = m_board->StatusReadClusterReg(ClusterBits(std::max(cluster, 0)) | kIndirect | kHmmUnit |
                                            kHmmConfigRegister);
    } else {
      value = m_board->PciIndirectRead(ClusterBits(cluster) | kIndirect | kHmmConfigRegister, true);
    }
  }
  // Fields: bits 0-7 low config, 8-13 width A, 14-19 width B, 20-23 count.
  config.config_low = value & 0xFF;
  config.width_a = (value >> 8) & 0x3F;
  config.width_b = (value >> 14) & 0x3F;
  config.count = (value >> 20) & 0xF;
  if (config.width_a == 0 && config.width_b == 0 && config.count == 0) {
    // An image that leaves the fields at 0 runs the engines' defaults.
    config.width_a = 20;
    config.width_b = 8;
    config.count = 2;
  } else if (config.width_a + config.width_b > 32) {
    config.width_a = 32 - config.width_b;
  }
}

VardexRegister* VintrakDriver::GetRegister(const char* name) const {
  // Linear scan that returns the first entry whose name compares equal.
  for (VardexRegister& r : *VEVA_GetRegistersList()) {
    if (r.m_name == name) return &r;
  }
  VEVA_CHECK(Site::kVintrakRegister, false, "Could not find register ", name);
  return nullptr;
}

// ---- Smith-Waterman records ---------------------------------------------------

uint32_t VintrakDriver::SmwResultSize(uint32_t n) { return (((2 * n + 2) & 0x1FFC) + 55) & ~31u; }

// 24 bytes are needed before the first header can be read, and seq1 + 20 before the second header
// at 8 + seq1. Example: L1 10 and L2 3 give seq1 8, seq2 4 and a size of 16 + 8 + 4 = 28.
uint32_t VintrakDriver::DoGetSmwJobSize(const uint8_t* buffer, uint32_t length) {
  if (length < kJobMinBytes) return 0;
  const uint32_t seq1 = SeqBytes(Load32(buffer) & kSeqLengthMask);
  if (length < seq1 + 20) return 0;
  const uint32_t seq2 = SeqBytes(Load32(buffer + 8 + seq1) & kSeqLengthMask);
  const uint32_t size = kJobFixedBytes + seq1 + seq2;
  return length < size ? 0 : size;
}

uint32_t VintrakDriver::DoReadSmwJob(const uint8_t* buffer, uint32_t length, uint32_t& jobId, const uint8_t*& second,
                                     std::string& seq1, std::string& seq2) {
  // Unlike DoGetSmwJobSize, this also checks both header marks; a wrong mark answers 0 rather than
  // failing.
  if (length < kJobMinBytes) return 0;
  const uint32_t first = Load32(buffer);
  const uint32_t bases1 = first & kSeqLengthMask;
  if (length < SeqBytes(bases1) + 20) return 0;
  // `second` is assigned before the size and mark checks, so it is set even when the call answers
  // 0; jobId and both strings change only on success.
  second = buffer + 8 + SeqBytes(bases1);
  const uint32_t secondHeader = Load32(second);
  const uint32_t bases2 = secondHeader & kSeqLengthMask;
  const uint32_t size = kJobFixedBytes + SeqBytes(bases1) + SeqBytes(bases2);
  if (length < size) return 0;
  if ((first >> 29) != kJobFirstMark || (secondHeader >> 29) != kJobSecondMark) return 0;
  jobId = Load32(buffer + 4);
  // Both sequences pass the job id, so a bad base code is reported against its job.
  SeqBinToAscii(buffer + 8, bases1, seq1, jobId);
  SeqBinToAscii(second + 8, bases2, seq2, jobId);
  return size;
}

bool VintrakDriver::DoWriteSmwJob(uint8_t* buffer, uint32_t length, uint32_t jobId) {
  // The job id is written over bytes 4-7 and nothing else in the buffer changes.
  if (length < kJobIdBytes) return false;
  Store32(buffer + 4, jobId);
  return true;
}

uint32_t VintrakDriver::DoGetSmwResultSize(const uint8_t* buffer, uint32_t length) {
  if (length < kResultMinBytes) return 0;
  // The size comes from the opcode count in bits 21-31 of the count word; the header's own size
  // field is not consulted.
  return SmwResultSize(Load32(buffer + kResultCount) >> kOpcodeCountShift);
}

bool VintrakDriver::DoReadSmwResultHeader(const uint8_t* buffer, uint32_t length, uint32_t& jobId, uint32_t& subcode,
                                          uint32_t& level0Pct, uint32_t& level1Pct, uint16_t& aux0, uint16_t& aux1,
                                          uint16_t& aux2, uint16_t& aux3) {
  // An empty buffer ends the list quietly.
  if (length == 0) return false;
  // A buffer too short to hold a count word ends the list when its header
  // is 0 and is a cut record otherwise; nothing past its end is read.
  if (length < kResultOpcodes) {
    if (length >= 4 && Load32(buffer) == 0) return false;
    DumpCutResult(buffer, length);
  }
  // The full-size check runs before the zero-header test, so a buffer is measured by its count
  // word even at the end of a list.
  if (length < SmwResultSize(Load32(buffer + kResultCount) >> kOpcodeCountShift)) DumpCutResult(buffer, length);
  const uint32_t header = Load32(buffer);
  if (header == 0) return false;
  // Any non-zero header without 0xA in bits 28-31 fails at once and reports the job id it holds.
  if ((header >> 28) != kResultMark) {
    veva_fail(Site::kSmwInvalidResult, "Invalid SMW result, jobid=", std::hex, Load32(buffer + kResultJobId));
  }
  jobId = Load32(buffer + kResultJobId);
  subcode = (header >> kSubcodeShift) & kSubcodeMask;
  // Levels are scaled from 0-255 to 0-100 with truncation: 255 gives 100, 128 gives 50.
  level0Pct = buffer[kResultLevel0] * 100u / 255u;
  level1Pct = buffer[kResultLevel1] * 100u / 255u;
  aux0 = Load16(buffer + kResultAux);
  aux1 = Load16(buffer + kResultAux + 2);
  aux2 = Load16(buffer + kResultAux + 4);
  aux3 = Load16(buffer + kResultAux + 6);
  return true;
}

const uint8_t* VintrakDriver::DoReadSmwResultData(const uint8_t* buffer, uint32_t& length, int& value20,
                                                  uint32_t& numOpcodes, uint32_t*& opcodes) {
  // Reads with no length check, so the caller must first have accepted the record with
  // ReadSmwResultHeader.
  const uint32_t count = Load32(buffer + kResultCount);
  value20 = static_cast<int>(count & kValue20Mask);
  const uint32_t n = count >> kOpcodeCountShift;
  numOpcodes = n;
  // At least one element is allocated, so a count of 0 still returns an array that the caller
  // frees.
  opcodes = static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * std::max<uint32_t>(n, 1)));
  const uint8_t* p = buffer + kResultOpcodes;
  uint32_t i = 0;
  // With an odd count, the first opcode sits in the upper half of the first word and the rest
  // follow in pairs, low half first. For n = 3: word 0's high half, then word 1's low and high
  // halves; the record is 32 bytes.
  if ((n & 1u) != 0) {
    opcodes[i++] = Load32(p) >> 16;
    p += 4;
  }
  for (; i < n; i += 2, p += 4) {
    const uint32_t w = Load32(p);
    opcodes[i] = w & kMaxOpcode;
    opcodes[i + 1] = w >> 16;
  }
  const uint32_t size = SmwResultSize(n);
  // Advances past the whole padded record; a length shorter than the record drops to 0 rather than
  // wrapping.
  length = length > size ? length - size : 0;
  return buffer + size;
}

bool VintrakDriver::DoWriteSmwResult(uint8_t* buffer, uint32_t length, uint32_t jobId, uint32_t subcode,
                                     uint32_t level0, uint32_t level1) {
  if (length < kResultMinBytes) return false;
  Store32(buffer + kResultJobId, jobId);
  // Only bits 16-18 of the header are replaced; the mark and size bits stay as they were.
  const uint32_t header = Load32(buffer) & ~(kSubcodeMask << kSubcodeShift);
  Store32(buffer, header | ((subcode & kSubcodeMask) << kSubcodeShift));
  // The levels are stored as raw bytes, truncated to 8 bits, and not converted from percentages.
  buffer[kResultLevel0] = static_cast<uint8_t>(level0);
  buffer[kResultLevel1] = static_cast<uint8_t>(level1);
  return true;
}

bool VintrakDriver::DoAppendSmwResult(uint32_t jobId, int value20, const uint32_t* opcodes, uint32_t numOpcodes,
                                      std::string& out) {
  const uint32_t size = SmwResultSize(numOpcodes);
  // Refuses before changing anything, so the string's storage is never reallocated and pointers
  // into it remain valid.
  if (out.size() + size > out.capacity()) return false;
  const size_t start = out.size();
  // The resize zero-fills the new bytes, which gives the padding and the unused halves their
  // zeros.
  out.resize(start + size, '\0');
  auto* record = reinterpret_cast<uint8_t*>(out.data() + start);
  Store32(record, size | kResultHeader);
  Store32(record + kResultJobId, jobId);
  Store32(record + kResultCount, static_cast<uint32_t>(value20) | (numOpcodes << kOpcodeCountShift));
  uint8_t* p = record + kResultOpcodes;
  uint32_t i = 0;
  if ((numOpcodes & 1u) != 0) {
    // The odd opcode goes into the upper half, mirroring DoReadSmwResultData.
    const uint32_t w = opcodes[i++];
    VEVA_CHECK(Site::kSmwOpcodeSingle, w <= 0xffffUL, "Invalid parasail opcode (1) ", w);
    Store32(p, w << 16);
    p += 4;
  }
  for (; i < numOpcodes; i += 2, p += 4) {
    const uint32_t a = opcodes[i];
    const uint32_t b = opcodes[i + 1];
    VEVA_CHECK(Site::kSmwOpcodeFirst, a <= 0xffffUL, "Invalid parasail opcode (2) ", a);
    VEVA_CHECK(Site::kSmwOpcodeSecond, b <= 0xffffUL, "Invalid parasail opcode (3) ", b);
    Store32(p, a | (b << 16));
  }
  return true;
}

void VintrakDriver::SeqBinToAscii(const uint8_t* packed, uint32_t count, std::string& out, uint32_t refid) {
  out.resize(count);
  const uint32_t whole = count / kBasesPerWord;
  uint32_t at = 0;
  for (uint32_t w = 0; w < whole; ++w) {
    const uint32_t word = Load32(packed + 4 * w);
    for (uint32_t i = 0; i < kBasesPerWord; ++i) {
      // Bases are unpacked from the low nibble up: word 0x21 gives 'C' and then 'G'.
      const uint32_t basei = (word >> (4 * i)) & 0xF;
      VEVA_CHECK(Site::kSmwBase, basei < NUMBASES, "Invalid base#", i, " ", basei, " for refid=", refid);
      out[at++] = kBases[basei];
    }
  }
  // A partial last word is read whole, but only its first `rest` nibbles are decoded.
  const uint32_t rest = count % kBasesPerWord;
  if (rest == 0) return;
  const uint32_t word = Load32(packed + 4 * whole);
  for (uint32_t i = 0; i < rest; ++i) {
    const uint32_t basei = (word >> (4 * i)) & 0xF;
    VEVA_CHECK(Site::kSmwBaseTail, basei < NUMBASES, "Invalid base#i ", basei, " for refid=", std::hex, refid);
    out[at++] = kBases[basei];
  }
}

// The members from here to AppendSmwResult only forward to the static codec and need no board.
uint32_t VintrakDriver::GetSmwJobSize(const uint8_t* buffer, uint32_t length) const {
  return DoGetSmwJobSize(buffer, length);
}
uint32_t VintrakDriver::ReadSmwJob(const uint8_t* buffer, uint32_t length, uint32_t& jobId, const uint8_t*& second,
                                   std::string& seq1, std::string& seq2) const {
  return DoReadSmwJob(buffer, length, jobId, second, seq1, seq2);
}
bool VintrakDriver::WriteSmwJob(uint8_t* buffer, uint32_t length, uint32_t jobId) const {
  return DoWriteSmwJob(buffer, length, jobId);
}
uint32_t VintrakDriver::GetSmwResultSize(const uint8_t* buffer, uint32_t length) const {
  return DoGetSmwResultSize(buffer, length);
}
bool VintrakDriver::ReadSmwResultHeader(const uint8_t* buffer, uint32_t length, uint32_t& jobId, uint32_t& subcode,
                                        uint32_t& level0Pct, uint32_t& level1Pct, uint16_t& aux0, uint16_t& aux1,
                                        uint16_t& aux2, uint16_t& aux3) const {
  return DoReadSmwResultHeader(buffer, length, jobId, subcode, level0Pct, level1Pct, aux0, aux1, aux2, aux3);
}
const uint8_t* VintrakDriver::ReadSmwResultData(const uint8_t* buffer, uint32_t& length, int& value20,
                                                uint32_t& numOpcodes, uint32_t*& opcodes) const {
  return DoReadSmwResultData(buffer, length, value20, numOpcodes, opcodes);
}
bool VintrakDriver::WriteSmwResult(uint8_t* buffer, uint32_t length, uint32_t jobId, uint32_t subcode,
                                   uint32_t level0, uint32_t level1) const {
  return DoWriteSmwResult(buffer, length, jobId, subcode, level0, level1);
}
bool VintrakDriver::AppendSmwResult(uint32_t jobId, int value20, const uint32_t* opcodes, uint32_t numOpcodes,
                                    std::string& out) const {
  return DoAppendSmwResult(jobId, value20, opcodes, numOpcodes, out);
}

void VintrakDriver::DumpSmwDebugState(std::ostream& os, const std::string& prefix) {
  // Holds the connection across every cluster's reads.
  Connected connected(m_board);
  const int clusters = m_board->ConfigGetNumClusters();
  for (int c = 0; c < clusters; ++c) {
    if ((m_board->ConfigGetClusterCapabilities(c) & kAfuSmwBit) == 0) continue;
    // Per-cluster images add the SmW unit selector; per-engine images dump from the cluster base
    // itself.
    const uint32_t base = ClusterBits(c) | kIndirect | (ClassicImage() ? kSmwUnit : 0);
    os << prefix;
    for (uint32_t j = 0; j < 16; ++j) {
      // Sixteen consecutive 32-bit registers per cluster, one line each; the stream is left in hex
      // and zero-fill mode afterwards.
      os << " 0x" << std::hex << std::setfill('0') << std::setw(8) << m_board->StatusReadClusterReg(base + 4 * j);
    }
    os << "\n";
  }
}

// ---- Statistics --------------------------------------------------------------

uint32_t VintrakDriver::NumEngines(int cluster) const {
  // Read with the FPGA lock held; used only on per-engine images.
  return m_board->PciIndirectRead(ClusterBits(cluster) | kIndirect | kEngineCount, true);
}

uint32_t VintrakDriver::EngineAfu(int cluster, uint32_t engine) const {
  const uint32_t base = EngineBits(engine) | ClusterBits(cluster) | kIndirect;
  const uint32_t type = m_board->PciIndirectRead(base | kEngineType, true);
  const uint32_t second = m_board->PciIndirectRead(base | kEngineSecondId, true);
  // Engine type 0 is a mapper; its second id word tells RNA (3, 4) from DNA.
  if (type == 0) return static_cast<uint32_t>(second == 3 || second == 4 ? kAfuRnaMapper : kAfuDnaMapper);
  return static_cast<uint32_t>(ENGINE2AFUID(type, m_board->GetType()));
}

void VintrakDriver::DoGetMapperStats(Board* board, mapper_stats_t& stats, uint32_t base) {
  // Each counter is a 64-bit value assembled from low and high 32-bit registers and added to the
  // running total, so a record accumulates across units.
  const uint64_t readsLo = board->StatusReadClusterReg(base + 0x18);
  const uint64_t readsHi = board->StatusReadClusterReg(base + 0x1C);
  stats.reads += readsLo | readsHi << 32;
  const uint64_t auxLo = board->StatusReadClusterReg(base + 0x20);
  const uint64_t auxHi = board->StatusReadClusterReg(base + 0x24);
  stats.aux_count += auxLo | auxHi << 32;
}

void VintrakDriver::DoGetSmwStats(Board* board, smw_stats_t& stats, uint32_t base, uint32_t& sum0, uint32_t& sum1) {
  // Byte 0 feeds sum0 and byte 1 feeds sum1; the caller turns these into percentages once every
  // unit has been visited.
  const uint32_t levels = board->StatusReadClusterReg(base + 0x08);
  sum0 += levels & 0xFF;
  sum1 += (levels >> 8) & 0xFF;
  stats.count0 += board->StatusReadClusterReg(base + 0x10);
  stats.count1 += board->StatusReadClusterReg(base + 0x14);
}

uint32_t VintrakDriver::DoGetHmmStats(Board* board, hmm_stats_t& stats, uint32_t base, uint32_t& sum0,
                                      uint32_t& sum1) {
  // Only the low byte holds the unit's engine count, which is also the return value.
  const uint32_t engines = board->StatusReadClusterReg(base + 0x18) & 0xFF;
  stats.engines = static_cast<uint16_t>(stats.engines + engines);
  const uint64_t mask0Hi = board->StatusReadClusterReg(base + 0x20);
  // Each mask joins a high word from 0x20 or 0x24 with a low word from 0x00 or 0x04, and its set
  // bits are added to the count.
  const uint64_t mask0 = mask0Hi << 32 | board->StatusReadClusterReg(base + 0x00);
  stats.mask0_bits = static_cast<uint16_t>(stats.mask0_bits + __builtin_popcountll(mask0));
  const uint64_t mask1Hi = board->StatusReadClusterReg(base + 0x24);
  const uint64_t mask1 = mask1Hi << 32 | board->StatusReadClusterReg(base + 0x04);
  stats.mask1_bits = static_cast<uint16_t>(stats.mask1_bits + __builtin_popcountll(mask1));
  const uint32_t cells = board->StatusReadClusterReg(base + 0x08);
  stats.sum9 = static_cast<uint16_t>(stats.sum9 + (cells & 0x1FF));
  // Bits 0-8 are summed over units; bits 9-14 keep the largest value seen.
  stats.max6 = std::max<uint16_t>(stats.max6, static_cast<uint16_t>((cells >> 9) & 0x3F));
  const uint32_t levels = board->StatusReadClusterReg(base + 0x0C);
  stats.flags4 = static_cast<uint16_t>(stats.flags4 + __builtin_popcount((levels >> 12) & 0xF));
  int a = static_cast<int>((levels >> 16) & 0xFF);
  int b = static_cast<int>(levels >> 24);
  // Scales this unit's two levels by its own engine count before they are summed; a unit reporting
  // 0 engines fails the positive-count check.
  GetHmmStats(static_cast<int>(engines), a, b);
  sum0 += static_cast<uint32_t>(a);
  sum1 += static_cast<uint32_t>(b);
  const uint32_t started = board->StatusReadClusterReg(base + 0x10);
  // Unsigned subtraction, so it wraps if the second counter is ahead.
  stats.delta += started - board->StatusReadClusterReg(base + 0x14);
  return engines;
}

void VintrakDriver::GetHmmStats(int numengines, int& a, int& b) {
  VEVA_CHECK(Site::kHmmNumEngines, numengines > 0);
  const int d = HmmDivisor(numengines);
  if (d == 0) {
    a = b = 0;
    return;
  }
  // Example with 4 engines (d = 23): a of 46 gives 46 * 4 / 23 = 8, and b of 200 gives (23 + 200 -
  // 190) * 4 / 23 = 5. Negative results are clamped to 0.
  a = std::max(0, (a * numengines) / d);
  b = std::max(0, ((d + b - kHmmBaseline) * numengines) / d);
}

void VintrakDriver::GetSmwStats(uint32_t numUnits, uint32_t& sum0, uint32_t& sum1) {
  // Mean over units, mapped from 0-255 to 0-100: two units with a sum of 255 give 25500 / 510 =
  // 50.
  sum0 = sum0 * 100 / (numUnits * 255);
  sum1 = sum1 * 100 / (numUnits * 255);
}

template <typename UnitFn>
void VintrakDriver::ForEachUnit(uint32_t clusterMask, uint32_t afuMask, uint32_t classicUnit, uint32_t engineOffset,
                                UnitFn unit) {
  const int clusters = m_board->ConfigGetNumClusters();
  // Clusters past 31 are never visited, because the selection mask has only 32 bits.
  for (int c = 0; c < clusters && c < 32; ++c) {
    if ((clusterMask & (1u << c)) == 0) continue;
    // The capability filter uses the board's configured capabilities, not a fresh register read.
    if ((m_board->ConfigGetClusterCapabilities(c) & afuMask) == 0) continue;
    if (ClassicImage()) {
      unit(ClusterBits(c) | kIndirect | classicUnit);
      continue;
    }
    const uint32_t engines = NumEngines(c);
    for (uint32_t e = 0; e < engines; ++e) {
      const uint32_t afu = EngineAfu(c, e);
      // AFU ids of 32 or more cannot be mask bits, so those engines are skipped.
      if (afu >= 32 || (afuMask & (1u << afu)) == 0) continue;
      unit((EngineBits(e) | ClusterBits(c) | kIndirect) + engineOffset);
    }
  }
}

void VintrakDriver::GetMapperStats(mapper_stats_t& stats, uint32_t clusterMask) {
  // Cleared once; every selected unit then adds into the same record.
  stats.clear();
  Connected connected(m_board);
  ForEachUnit(clusterMask, kAfuDnaMapperBit | kAfuRnaMapperBit, kMapperUnit, kEngineRegisters,
              [&](uint32_t base) { DoGetMapperStats(m_board, stats, base); });
}

void VintrakDriver::GetSmwStats(smw_stats_t& stats, uint32_t clusterMask) {
  stats = smw_stats_t{};
  Connected connected(m_board);
  uint32_t sum0 = 0;
  uint32_t sum1 = 0;
  uint32_t units = 0;
  ForEachUnit(clusterMask, kAfuSmwBit, kSmwUnit, 0, [&](uint32_t base) {
    DoGetSmwStats(m_board, stats, base, sum0, sum1);
    ++units;
  });
  // With no matching unit the record stays zero and no division by zero occurs.
  if (units == 0) return;
  GetSmwStats(units, sum0, sum1);
  stats.level0_pct = static_cast<uint16_t>(sum0);
  stats.level1_pct = static_cast<uint16_t>(sum1);
}

void VintrakDriver::GetHmmStats(hmm_stats_t& stats, uint32_t clusterMask) {
  stats = hmm_stats_t{};
  Connected connected(m_board);
  uint32_t sum0 = 0;
  uint32_t sum1 = 0;
  uint32_t engineTotal = 0;
  ForEachUnit(clusterMask, kAfuHmmBit, kHmmUnit, 0,
              [&](uint32_t base) { engineTotal += DoGetHmmStats(m_board, stats, base, sum0, sum1); });
  if (engineTotal == 0) return;
  // The sums are of per-unit scaled levels, divided by the total engine count across all visited
  // units.
  stats.level0_pct = static_cast<uint16_t>(sum0 * 100 / engineTotal);
  stats.level1_pct = static_cast<uint16_t>(sum1 * 100 / engineTotal);
}

namespace {

// Reads the file a page at a time into one buffer; `page` returns false to
// stop early. A file that cannot be opened fails.
template <typename PageFn>
void ForEachPage(const std::string& file, PageFn page) {
  // Each page is parsed independently, so a record that straddles a page end arrives short, and
  // the header reader fails on it.
  std::ifstream in(file, std::ios::binary);
  VEVA_CHECK(Site::kStatsFileOpen, in.is_open(), "Could not open ", file, " for reading");
  uint8_t buffer[VintrakDriver::kDumpPageBytes];
  while (in) {
    in.read(reinterpret_cast<char*>(buffer), sizeof buffer);
    const auto got = static_cast<uint32_t>(in.gcount());
    // The last, partial page is passed with only the bytes actually read; an empty read ends the
    // loop.
    if (got == 0) break;
    page(buffer, got);
  }
}

}  // namespace

// The cluster list is not used by this SmW form.
void VintrakDriver::GetSmwStats(const std::string& file, const std::vector<cluster_desc_t>&, uint32_t& level0,
                                uint32_t& level1) {
  uint32_t sum0 = 0;
  uint32_t sum1 = 0;
  uint32_t records = 0;
  ForEachPage(file, [&](const uint8_t* page, uint32_t got) {
    uint32_t at = 0;
    uint32_t jobId, subcode, l0, l1;
    uint16_t aux0, aux1, aux2, aux3;
    // Stops at a zero header or at the end of the page; the levels added are already percentages.
    while (at < got && DoReadSmwResultHeader(page + at, got - at, jobId, subcode, l0, l1, aux0, aux1, aux2, aux3)) {
      sum0 += l0;
      sum1 += l1;
      ++records;
      at += DoGetSmwResultSize(page + at, got - at);
    }
  });
  // Integer mean over records, so fractions are truncated.
  level0 = records == 0 ? 0 : sum0 / records;
  level1 = records == 0 ? 0 : sum1 / records;
}

void VintrakDriver::GetHmmStats(const std::string& file, const std::vector<cluster_desc_t>& clusters,
                                uint32_t& levelA, uint32_t& levelB) {
  uint32_t sumA = 0;
  uint32_t sumB = 0;
  uint32_t records = 0;
  ForEachPage(file, [&](const uint8_t* page, uint32_t got) {
    for (uint32_t at = 0; at + kHmmRecordBytes <= got; at += kHmmRecordBytes) {
      const uint32_t first = Load32(page + at);
      // The first word without the record bit ends this page's scan.
      if ((first & kRecordBit) == 0) break;
      VEVA_CHECK(Site::kHmmFileNotHmm, (first & kSmwBit) == 0, "File ", file, " doesn't contain HMM results");
      ++records;
      // A cluster the list does not have counts as one without engines.
      const uint32_t index = page[at + kHmmCluster] >> 6;
      const int n = index < clusters.size() ? static_cast<int>(clusters[index].numengines) : 0;
      // Such records were already counted, so they pull the averages toward 0.
      if (n <= 0) continue;
      const int d = HmmDivisor(n);
      if (d == 0) continue;
      const int a = page[at + kHmmLevelA];
      const int b = page[at + kHmmLevelB];
      // Same scaling as GetHmmStats(int, int&, int&), applied here with the record's cluster
      // engine count.
      sumA += static_cast<uint32_t>(std::max(0, (a * n) / d));
      sumB += static_cast<uint32_t>(std::max(0, ((d + b - kHmmBaseline) * n) / d));
    }
  });
  levelA = records == 0 ? 0 : sumA / records;
  levelB = records == 0 ? 0 : sumB / records;
}

}  // namespace veva
