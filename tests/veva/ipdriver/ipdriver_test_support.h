// A board whose registers are plain maps, for the image driver and the
// register tables: BAR 0, the indirect window and the cluster status reads
// answer what the test put there (0 otherwise), every access is logged in
// order ("R 8008", "W 8170=1", "I 10000008", "S 10500008"), and the cluster
// count and capabilities, the image version and the mode are the test's.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "veva/public/veva_board.h"
#include "veva/sim_board/sim_ip_driver.h"

namespace veva_test {

class RegisterBoard : public veva::Board {
 public:
  explicit RegisterBoard(int flags = 0x10, int arch = 20)
      : Board(MakeId(3, 0), 0, &m_fake, flags) {
    m_archVersion = arch;
  }

  void SetClusters(const std::vector<uint32_t>& afuMasks) { m_clusterAfus = afuMasks; }
  void SetArch(int arch) { m_archVersion = arch; }

  uint32_t PciBarRead(unsigned offset, unsigned bar = 0) override {
    Log("R", offset, bar);
    return Value(bar_, offset);
  }
  void PciBarWrite(unsigned offset, unsigned value, unsigned bar = 0) override {
    char text[40];
    std::snprintf(text, sizeof text, "W %X=%X", offset, value);
    log.push_back(bar == 0 ? text : std::string(text) + " bar" + std::to_string(bar));
    bar_[offset] = value;
  }
  uint32_t PciIndirectRead(unsigned address, bool lock) override {
    Log(lock ? "IL" : "I", address, 0);
    return Value(indirect, address);
  }
  uint32_t StatusReadClusterReg(unsigned reg) override {
    Log("S", reg, 0);
    return Value(indirect, reg);
  }
  int ConfigGetNumClusters() override { return static_cast<int>(m_clusterAfus.size()); }
  uint32_t ConfigGetClusterCapabilities(int cluster) override {
    return cluster < static_cast<int>(m_clusterAfus.size()) ? m_clusterAfus[static_cast<size_t>(cluster)] : 0;
  }

  int GetSerialNumber(std::string&) override { return 0; }
  int SetSerialNumber(const std::string&) override { return 0; }
  int ConfigRead(unsigned, uint32_t&, void*) override { return 0; }
  int ConfigRead64(unsigned, uint64_t&, void*) override { return 0; }
  int ConfigWrite(unsigned, uint32_t, void*) override { return 0; }
  int ConfigWrite64(unsigned, uint64_t, void*) override { return 0; }
  int StatusRead(unsigned, uint32_t&, void*) override { return 0; }
  int StatusRead64(unsigned, uint64_t&, void*) override { return 0; }
  int DoConnect() override { return 0; }
  int DoDisconnect() override { return 0; }
  veva::Connection* DoAttach(int, int, const veva::rxtx_config_t&, bool) override { return nullptr; }

  // Reads of BAR 0 only (offsets), in order.
  std::vector<unsigned> BarReads() const {
    std::vector<unsigned> out;
    for (const std::string& entry : log) {
      if (entry.rfind("R ", 0) == 0) out.push_back(static_cast<unsigned>(std::stoul(entry.substr(2), nullptr, 16)));
    }
    return out;
  }

  std::map<unsigned, uint32_t> bar_;
  std::map<unsigned, uint32_t> indirect;
  std::vector<std::string> log;

 private:
  void Log(const char* kind, unsigned address, unsigned bar) {
    char text[40];
    std::snprintf(text, sizeof text, "%s %X", kind, address);
    log.push_back(bar == 0 ? text : std::string(text) + " bar" + std::to_string(bar));
  }
  static uint32_t Value(const std::map<unsigned, uint32_t>& regs, unsigned address) {
    const auto it = regs.find(address);
    return it == regs.end() ? 0 : it->second;
  }

  veva::SimIpDriver m_fake;
  std::vector<uint32_t> m_clusterAfus;
};

}  // namespace veva_test
