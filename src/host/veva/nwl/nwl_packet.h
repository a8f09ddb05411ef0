// The records and 64-bit words that carry jobs over the NWL card's packet
// DMA.
//
// Send side: the application's send buffer becomes a JobInfo; the packet
// iterator cuts it into S2CPacketInfo records, each with the user-control
// word that tells the card's engines the stream, engine, job and where a job
// begins and ends. Receive side: every card-to-host packet comes with a
// receive status word, decoded into a C2SPacketInfo.
//
// Bit layout of the user-control word (bit 0 least significant):
//   0-3   constant 5             12-13 loopback multiplier code
//   16-30 job id                 31    last job of the stream
//   44-47 engine sub-field (9 decompressor, 8 RNA mapper)
//   48-51 engine type            52-55 stream number
//   61    end of job             62    start of job      63 always 1
// Receive status word: 16-30 job id, 31 last job, 32-47 engine status,
// 52-55 stream (software driver only), 60 zero-byte job, 61 end of job.
//
// Plain values; no threads, no ownership (the byte pointers borrow).
#pragma once

#include <cstdint>

namespace veva {

constexpr int NWL_MAX_STREAMS = 4;

struct DmaConstants {
  // Job ids occupy 15 bits of the control word.
  static constexpr uint16_t MAX_JOB_ID = 32767;

  // Each value already stands at its bit position of the control word.
  enum EngineType : uint64_t {
    MAPPER = 0x0000000000000000ULL,
    RNA_MAPPER = 0x0000800000000000ULL,
    VBAM_LOOPBACK = 0x0001000000000000ULL,
    SORTER = 0x0002000000000000ULL,
    HMM = 0x0003000000000000ULL,
    SIMPLE_LOOPBACK = 0x0008000000000000ULL,
    DECOMPRESSOR = 0x0009000000000000ULL,
    COMPRESSOR = 0x000A000000000000ULL,
    SMW = 0x000C000000000000ULL,
  };
};

struct JobInfo {
  uint16_t jobID = 0;
  uint8_t* buffer = nullptr;
  uint32_t numBytes = 0;
  bool endOfJob = false;
  bool lastJob = false;
};

struct S2CPacketInfo {
  uint8_t* packet = nullptr;
  uint64_t bytes = 0;
  uint64_t userControl = 0;
  uint8_t* buffer = nullptr;
  bool lastPacketInBuffer = false;
};

struct C2SPacketInfo {
  uint16_t jobID = 0;
  uint8_t* buffer = nullptr;
  uint64_t numBytes = 0;
  uint64_t token = ~0ULL;
  bool lastPacketInJob = false;
  bool lastJobInStream = false;
  uint16_t engineStatus = 0;
};

namespace nwl_word {

// User-control word.
constexpr uint64_t kControlConstant = 0x8000000000000005ULL;  // bits 0-3 and 63
constexpr uint64_t kDecompressorSubField = 0x0000900000000000ULL;
constexpr uint64_t kStartOfJob = 1ULL << 62;
constexpr uint64_t kEndOfJob = 1ULL << 61;
constexpr uint64_t kLastJob = 1ULL << 31;
constexpr unsigned kJobIdShift = 16;
constexpr uint64_t kJobIdMask = 0x7FFFULL << kJobIdShift;
constexpr uint64_t kJobFieldMask = 0xFFFFULL << kJobIdShift;  // job id and last job
constexpr unsigned kMultiplierShift = 12;
constexpr uint64_t kMultiplierMask = 3ULL << kMultiplierShift;
constexpr unsigned kEngineTypeShift = 48;
constexpr uint64_t kEngineTypeMask = 0xFULL << kEngineTypeShift;
constexpr unsigned kStreamShift = 52;
constexpr uint64_t kStreamMask = 0xFULL << kStreamShift;

// Receive status word (shares job id, last job, end of job and stream).
constexpr unsigned kEngineStatusShift = 32;
constexpr uint64_t kZeroByteJob = 1ULL << 60;
// The word the card's driver is handed; left unchanged it means no packet.
constexpr uint64_t kUnwrittenStatus = 0x8585858585858585ULL;

// The part of a stream's control word fixed when its send stream is made.
[[nodiscard]] constexpr uint64_t StreamControlWord(DmaConstants::EngineType engine, unsigned stream) {
  uint64_t word = static_cast<uint64_t>(engine) | kControlConstant |
                  (static_cast<uint64_t>(stream & 0xF) << kStreamShift);
  if (engine == DmaConstants::DECOMPRESSOR) word |= kDecompressorSubField;
  return word;
}

[[nodiscard]] constexpr uint16_t JobIdOf(uint64_t word) {
  return static_cast<uint16_t>((word & kJobIdMask) >> kJobIdShift);
}
[[nodiscard]] constexpr unsigned StreamOf(uint64_t word) {
  return static_cast<unsigned>((word & kStreamMask) >> kStreamShift);
}
[[nodiscard]] constexpr unsigned EngineFieldOf(uint64_t word) {
  return static_cast<unsigned>((word & kEngineTypeMask) >> kEngineTypeShift);
}
[[nodiscard]] constexpr bool IsLastJob(uint64_t word) { return (word & kLastJob) != 0; }
[[nodiscard]] constexpr bool IsEndOfJob(uint64_t word) { return (word & kEndOfJob) != 0; }
[[nodiscard]] constexpr bool IsStartOfJob(uint64_t word) { return (word & kStartOfJob) != 0; }
[[nodiscard]] constexpr uint16_t EngineStatusOf(uint64_t status) {
  return static_cast<uint16_t>(status >> kEngineStatusShift);
}
[[nodiscard]] constexpr bool IsZeroByteJob(uint64_t status) { return (status & kZeroByteJob) != 0; }
// Both end of job and last job: the stream's final packet.
[[nodiscard]] constexpr bool IsFinalPacketOfStream(uint64_t status) {
  return IsEndOfJob(status) && IsLastJob(status);
}

}  // namespace nwl_word

// The card-to-host record of one received packet.
[[nodiscard]] C2SPacketInfo DecodeReceiveStatus(uint64_t status, uint8_t* buffer, uint64_t numBytes,
                                                uint64_t token);

}  // namespace veva
