/*
 * Maps byte offsets within the chip information block to the struct's fields, so that a simulated
 * card can read and write the block one 32-bit word at a time. Word and SetWord deal with the two
 * 64-bit fields themselves, capabilities and DNA, one half per offset. All other offsets go
 * through Field, which finds a 32-bit member or a clock slot. An offset that names no field reads
 * as 0, and a write to it is dropped.
 */
#include "veva/sim_board/sim_chip_info.h"

namespace veva {

namespace {

constexpr uint32_t kIpTensShift = 16;
constexpr uint32_t kIpOnesShift = 12;
constexpr uint32_t kDigit = 0xF;
// Mask of the two 4-bit decimal digits of the IP number: bits 16-19 and 12-15, 0x000FF000.
constexpr uint32_t kIpDigits = kDigit << kIpTensShift | kDigit << kIpOnesShift;
constexpr uint32_t kVersion = 0x00;
constexpr uint32_t kBuildDate = 0x04;
constexpr uint32_t kClusters = 0x08;
constexpr uint32_t kMemoryControllers = 0x0C;
constexpr uint32_t kChangelist = 0x10;
constexpr uint32_t kCapabilitiesLow = 0x14;
constexpr uint32_t kCapabilitiesHigh = 0x18;
constexpr uint32_t kPlatform = 0x1C;
constexpr uint32_t kFirstClock = 0x20;
constexpr uint32_t kStreams = 0x44;
constexpr uint32_t kDnaLow = 0x48;
constexpr uint32_t kDnaHigh = 0x4C;

uint32_t Low(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t High(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
// Each setter replaces one half and keeps the other, so low and high words can be written in
// either order.
void SetLow(uint64_t& v, uint32_t word) { v = (v & ~uint64_t{0xFFFFFFFFu}) | word; }
void SetHigh(uint64_t& v, uint32_t word) { v = (v & 0xFFFFFFFFu) | uint64_t{word} << 32; }

}  // namespace

uint32_t SimChipInfo::VersionWithIp(unsigned ip, uint32_t rest) {
  // Only the last two decimal digits survive: ip 21 gives 0x21000 over the cleared digit bits, and
  // 123 gives the same word as 23.
  return (rest & ~kIpDigits) | (ip / 10 % 10) << kIpTensShift | (ip % 10) << kIpOnesShift;
}

unsigned SimChipInfo::Ip() const {
  // Reverses VersionWithIp: 0x00021000 gives 2 * 10 + 1 = 21.
  return (version >> kIpTensShift & kDigit) * 10 + (version >> kIpOnesShift & kDigit);
}

uint32_t* SimChipInfo::Field(uint32_t offset) {
  // Each clock word is 4 bytes, so offset 0x24 is clocks[1] and 0x3C is clocks[7]. Offset 0x40
  // falls outside both this range and the switch, so it reads 0.
  if (offset >= kFirstClock && offset < kFirstClock + 4 * kClocks) return &clocks[(offset - kFirstClock) / 4];
  switch (offset) {
    case kVersion:
      return &version;
    case kBuildDate:
      return &buildDate;
    case kClusters:
      return &clusters;
    case kMemoryControllers:
      return &memoryControllers;
    case kChangelist:
      return &changelist;
    case kPlatform:
      return &platform;
    case kStreams:
      return &streams;
    default:
      return nullptr;
  }
}

uint32_t SimChipInfo::Word(uint32_t offset) const {
  switch (offset) {
    case kCapabilitiesLow:
      return Low(capabilities);
    case kCapabilitiesHigh:
      return High(capabilities);
    case kDnaLow:
      return Low(dna);
    case kDnaHigh:
      return High(dna);
    default: {
      // Field is non-const only because it returns a writable pointer. This path just reads
      // through it. Capabilities and DNA offsets never reach here, since Field has no case for
      // them.
      const uint32_t* field = const_cast<SimChipInfo*>(this)->Field(offset);
      return field == nullptr ? 0 : *field;
    }
  }
}

void SimChipInfo::SetWord(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kCapabilitiesLow:
      SetLow(capabilities, value);
      return;
    case kCapabilitiesHigh:
      SetHigh(capabilities, value);
      return;
    case kDnaLow:
      SetLow(dna, value);
      return;
    case kDnaHigh:
      SetHigh(dna, value);
      return;
    default:
      if (uint32_t* field = Field(offset)) *field = value;
      return;
  }
}

}  // namespace veva
