// The Xilinx shell of the software card: the blocks a Xilinx card's FPGA
// shell puts in front of the AXI register block, installed on a SimCard
// whose layout has a 4 MiB BAR with the AXI block at 0x100000.
//
//  - isolation 0x10000 / 0x10008, shell version 0xD0008, ICAP CRC
//    0x18000 / 0x18008, system monitor 0x40400 / 0x41C80 / 0x41C90 and the
//    DDR calibration windows: plain words;
//  - reset switch 0xC0000 with its read-back 0xC0008 (SimResetSwitch);
//  - HWICAP 0x30100-0x30114 (SimHwIcap): a word log, a vacancy of 63 when
//    empty, status 5 after a reset pulse and the done bit after a transfer;
//  - timer 0 at 0x13000-0x13008 (SimAxiTimer), counting down by a step per
//    counter read (the card has no clock);
//  - AXI IIC core at 0x80000 (SimXiic) with the multiplexer 0x74 and a
//    1 KiB EEPROM at 0x54-0x57 behind its channel 4;
//  - QSPI at 0x90000 (SimQspi);
//  - card-management controller 0x220000 / map 0x228000 (SimCmc).
// Faults are injected per model. All models run under the card's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_qspi.h"

namespace veva {

class SimResetSwitch : public SimRegion {
 public:
  uint32_t Read(uint32_t offset) override { return offset == 8 ? m_output : (offset == 0 ? m_output : 0); }
  void Write(uint32_t offset, uint32_t value) override {
    if (offset == 0) {
      m_output = value;
      m_writes.push_back(value);
    }
  }
  void Set(uint32_t value) { m_output = value; }
  [[nodiscard]] uint32_t Output() const { return m_output; }
  [[nodiscard]] const std::vector<uint32_t>& Writes() const { return m_writes; }

 private:
  uint32_t m_output = 0xFFFFFFFFu;
  std::vector<uint32_t> m_writes;
};

class SimHwIcap : public SimRegion {
 public:
  static constexpr uint32_t kFifo = 0x0;
  static constexpr uint32_t kControl = 0xC;
  static constexpr uint32_t kStatus = 0x10;
  static constexpr uint32_t kVacancy = 0x14;
  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;
  // Every word pushed, in order, and the number of start commands.
  [[nodiscard]] const std::vector<uint32_t>& Words() const { return m_words; }
  [[nodiscard]] unsigned Starts() const { return m_starts; }
  // The words each start command moved.
  [[nodiscard]] const std::vector<size_t>& Bursts() const { return m_bursts; }
  void Clear();
  // Faults: a reset that never reads 5; a FIFO that never drains (and does
  // not take words); the done bit never set.
  void FailReset(bool on) { m_failReset = on; }
  void FailDrain(bool on) { m_failDrain = on; }
  void FailDone(bool on) { m_failDone = on; }

 private:
  std::vector<uint32_t> m_words;
  std::vector<size_t> m_bursts;
  size_t m_pending = 0;
  unsigned m_starts = 0;
  uint32_t m_control = 0;
  uint32_t m_status = 5;
  bool m_failReset = false;
  bool m_failDrain = false;
  bool m_failDone = false;
};

class SimAxiTimer : public SimRegion {
 public:
  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;
  void FailStart(bool on) { m_failStart = on; }
  [[nodiscard]] uint32_t Load() const { return m_load; }
  [[nodiscard]] bool Running() const { return m_running; }

 private:
  uint32_t m_control = 0;
  uint32_t m_load = 0;
  uint32_t m_counter = 0;
  bool m_running = false;
  bool m_flag = false;
  bool m_failStart = false;
};

// The AXI IIC core in front of the card's bus. With the repeated-start
// control bit (0x20) set, the next address byte restarts the held bus
// without a stop. Dynamic-mode words (start 0x100, stop 0x200) in the
// transmit FIFO are understood; a dynamic read stops after its count. An
// address word with both flags keeps the bus busy until the status register
// has been read once, as the byte takes its time on the wire.
class SimXiic : public SimRegion {
 public:
  static constexpr uint8_t kMux = 0x74;
  static constexpr unsigned kEepromBytes = 1024;
  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;
  // EEPROM contents at the byte offsets the board uses (device address
  // base | (offset >> 7 & 0x0E) | 1, word address offset & 0xFF).
  [[nodiscard]] static unsigned Index(unsigned offset);
  void LoadEeprom(unsigned at, const std::string& bytes);
  [[nodiscard]] std::string Eeprom(unsigned at, unsigned length) const;
  [[nodiscard]] uint8_t MuxChannel() const { return m_mux; }
  // Write transactions seen by the EEPROM: (device, word address, data bytes).
  struct Transfer {
    uint8_t device;
    uint8_t word;
    size_t bytes;
  };
  [[nodiscard]] const std::vector<Transfer>& Writes() const { return m_writesSeen; }
  [[nodiscard]] unsigned Resets() const { return m_resets; }
  [[nodiscard]] unsigned Transactions() const { return m_transactions; }
  // Faults: the bus held busy by another master; a device that never
  // acknowledges its address; the address polls an EEPROM write cycle lasts.
  void HoldBusBusy(bool on) { m_holdBusy = on; }
  void NeverAcknowledge(uint8_t device) { m_deaf.push_back(device); }
  void SetWriteCyclePolls(unsigned polls) { m_cyclePolls = polls; }

 private:
  void Start(uint8_t addressByte);
  void Stop();
  void Deliver(uint8_t byte);
  [[nodiscard]] bool IsEeprom(uint8_t device) const { return device >= 0x54 && device <= 0x57 && m_mux == 4; }

  std::map<uint32_t, uint32_t> m_regs;
  uint32_t m_cr = 0;
  bool m_busy = false;
  bool m_txError = false;
  bool m_stopAfterNext = false;
  bool m_stopOnStatusRead = false;
  bool m_read = false;
  bool m_acked = false;
  uint8_t m_device = 0;
  bool m_haveAddress = false;
  uint8_t m_pendingAddress = 0;
  bool m_wordSet = false;
  uint8_t m_pointer[4] = {};
  std::vector<uint8_t> m_page;
  uint8_t m_pageWord = 0;
  std::vector<uint8_t> m_eeprom = std::vector<uint8_t>(kEepromBytes, 0xFF);
  uint8_t m_mux = 0;
  unsigned m_cyclePolls = 2;
  unsigned m_cycleLeft = 0;
  bool m_holdBusy = false;
  unsigned m_dynLeft = 0;
  std::vector<uint8_t> m_deaf;
  std::vector<Transfer> m_writesSeen;
  unsigned m_resets = 0;
  unsigned m_transactions = 0;
};

// Card-management controller: reset register at 0 and the register map at
// 0x8000 of the region.
class SimCmc : public SimRegion {
 public:
  static constexpr uint32_t kMap = 0x8000;
  static constexpr uint32_t kMailbox = 0x1000;
  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;
  // The firmware answers after `polls` reads of its identifier once released.
  void SetStartPolls(unsigned polls) { m_startPolls = polls; }
  void NeverStart(bool on) { m_neverStart = on; }
  void SetCardInfo(const std::string& payload) { m_cardInfo = payload; }
  void SetHostMessageError(uint32_t code) { m_error = code; }
  void NeverReady(bool on) { m_neverReady = on; }
  void NeverTakeMessage(bool on) { m_neverTake = on; }
  void NeverAnswer(bool on) { m_neverAnswer = on; }
  // A map word (sensor readings).
  void SetMapWord(uint32_t offset, uint32_t value) { m_words[kMap + offset] = value; }
  [[nodiscard]] unsigned Releases() const { return m_releases; }
  [[nodiscard]] unsigned Messages() const { return m_messages; }

 private:
  std::map<uint32_t, uint32_t> m_words;
  unsigned m_startPolls = 2;
  unsigned m_idReads = 0;
  bool m_released = false;
  bool m_neverStart = false;
  bool m_neverReady = false;
  bool m_neverTake = false;
  bool m_neverAnswer = false;
  std::string m_cardInfo;
  uint32_t m_error = 0;
  unsigned m_releases = 0;
  unsigned m_messages = 0;
};

struct SimXilinxShell {
  static constexpr uint32_t kShellVersion = 0xD0008;
  // AXI-block registers: memory-controller count and calibration status.
  static constexpr uint32_t kMemcCountRegister = 0x800C;
  static constexpr uint32_t kMemcCalibrationRegister = 0x8120;
  // Lays the card out as a Xilinx image (4 MiB BAR, AXI block at 0x100000)
  // and installs every block with the given shell version; the image has
  // one calibrated memory controller.
  explicit SimXilinxShell(SimCard& card, uint32_t shellVersion = 0x21062215);
  SimCard& card;
  std::shared_ptr<SimResetSwitch> reset = std::make_shared<SimResetSwitch>();
  std::shared_ptr<SimHwIcap> icap = std::make_shared<SimHwIcap>();
  std::shared_ptr<SimAxiTimer> timer = std::make_shared<SimAxiTimer>();
  std::shared_ptr<SimXiic> iic = std::make_shared<SimXiic>();
  std::shared_ptr<SimQspi> qspi = std::make_shared<SimQspi>();
  std::shared_ptr<SimCmc> cmc = std::make_shared<SimCmc>();
};

}  // namespace veva
