// veva::SimIpDriver: the image driver of a board with no image behind it.
// It reports a fixed number of streams, no clusters, no HMM configuration
// and knows no records: every record codec operation answers "nothing here"
// (size 0, false, no next record). It touches no board, so one object may
// serve any number of boards; the counts are plain members a test may set
// before the boards read them.
#pragma once

#include <cstdint>
#include <string>

#include "veva/public/veva_board.h"

namespace veva {

class SimIpDriver : public IpDriver {
 public:
  explicit SimIpDriver(unsigned streams = 0) : IpDriver("sim", nullptr, false), numStreams(streams) {}

  void Detect() override {}
  [[nodiscard]] int GetNumClusters() const override { return static_cast<int>(numClusters); }
  [[nodiscard]] int GetNumStreams() const override { return static_cast<int>(numStreams); }
  [[nodiscard]] bool IsHmmRecord(uint32_t) override { return false; }
  [[nodiscard]] bool IsSmwRecord(uint32_t) override { return false; }
  void GetHmmConfig(hmm_config_t& config, int) override { config = hmm_config_t{}; }
  [[nodiscard]] uint32_t GetSmwJobSize(const uint8_t*, uint32_t) const override { return 0; }
  [[nodiscard]] uint32_t ReadSmwJob(const uint8_t*, uint32_t, uint32_t&, const uint8_t*&, std::string&,
                                    std::string&) const override {
    return 0;
  }
  [[nodiscard]] bool WriteSmwJob(uint8_t*, uint32_t, uint32_t) const override { return false; }
  [[nodiscard]] uint32_t GetSmwResultSize(const uint8_t*, uint32_t) const override { return 0; }
  [[nodiscard]] bool ReadSmwResultHeader(const uint8_t*, uint32_t, uint32_t&, uint32_t&, uint32_t&, uint32_t&,
                                         uint16_t&, uint16_t&, uint16_t&, uint16_t&) const override {
    return false;
  }
  [[nodiscard]] const uint8_t* ReadSmwResultData(const uint8_t*, uint32_t& length, int&, uint32_t& numOpcodes,
                                                 uint32_t*& opcodes) const override {
    length = 0;
    numOpcodes = 0;
    opcodes = nullptr;
    return nullptr;
  }
  [[nodiscard]] bool WriteSmwResult(uint8_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) const override {
    return false;
  }
  [[nodiscard]] bool AppendSmwResult(uint32_t, int, const uint32_t*, uint32_t, std::string&) const override {
    return false;
  }

  unsigned numStreams;
  unsigned numClusters = 0;
};

}  // namespace veva
