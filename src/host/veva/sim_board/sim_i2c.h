// veva::SimI2cCore: the card's I2C master core as the software card answers
// it, with the devices on its bus. Registers are 64 bits wide, one word pair
// per register (offset 0 low half, offset 4 high half): control 0x00, status
// 0x08, transmit FIFO 0x10, receive FIFO 0x18.
//
// A transaction runs when the control register is written with the start
// bit (0x10) while the transmit FIFO holds bytes. The FIFO is read as: a
// start byte (0x100 set) naming the device and direction, then for a write
// the register offset and the data bytes, for a read the register offset
// and a repeated start naming the device with the read bit; the read count
// of the control register (bits 16-24) gives the bytes put in the receive
// FIFO. Register offsets wrap at 8 bits. The control word keeps what was
// written.
//
// Devices: identity EEPROM 0x57 (256 bytes), CPLD 0x5F (256 registers;
// 0x44 written to register 0x10 counts a link reset), memory module SPD
// 0x51 (256 bytes), the bus mux 0x74 (one register). Any other device does
// not acknowledge: the transaction ends with the transmit-error bit.
//
// Faults: busy for n status reads after each transaction start (transmit in
// progress), a write to one device register that fails with a transmit
// error, the next transactions failing, the next count clearings failing. Every status read also runs the
// observer the test installs (to look at locks held during a transaction).
//
// Threads: runs under the card's lock; the test thread reads its contents
// between operations.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "veva/sim_board/sim_card.h"

namespace veva {

class SimI2cCore : public SimRegion {
 public:
  static constexpr uint32_t kBase = 0xF0034000;
  static constexpr uint32_t kSize = 0x20;
  static constexpr uint8_t kEeprom = 0x57;
  static constexpr uint8_t kCpld = 0x5F;
  static constexpr uint8_t kSpd = 0x51;
  static constexpr uint8_t kMux = 0x74;

  uint32_t Read(uint32_t offset) override;
  void Write(uint32_t offset, uint32_t value) override;

  // The 256 bytes of a device (EEPROM, CPLD, SPD, mux).
  [[nodiscard]] std::array<uint8_t, 256>& Device(uint8_t device);
  // Each transaction shows "transmit in progress" for this many status reads.
  void SetBusyStatusReads(unsigned reads) { m_busyReads = reads; }
  // A write transaction to this device register ends with a transmit error.
  void FailWriteTo(uint8_t device, uint8_t reg) { m_failWrites.emplace_back(device, reg); }
  // The next `count` transactions end with a transmit error.
  void FailNextTransactions(unsigned count) { m_failNext = count; }
  // The next `count` count-clearing writes (interrupt acknowledge) leave the
  // core in a transmit error, so the transaction's second poll fails.
  void FailNextAcknowledges(unsigned count) { m_failAcknowledges = count; }
  // Runs on every status read.
  void OnStatusRead(std::function<void()> observer) { m_onStatus = std::move(observer); }

  [[nodiscard]] uint64_t Control() const { return m_control; }
  [[nodiscard]] unsigned LinkResets() const { return m_linkResets; }
  [[nodiscard]] unsigned Transactions() const { return m_transactions; }
  // Every write transaction: device, register, bytes.
  struct WriteRecord {
    uint8_t device;
    uint8_t reg;
    std::vector<uint8_t> bytes;
  };
  [[nodiscard]] const std::vector<WriteRecord>& Writes() const { return m_writes; }
  // Control words written with the enable bit cleared.
  [[nodiscard]] unsigned EnableToggles() const { return m_enableToggles; }

 private:
  void Run();
  [[nodiscard]] uint64_t Status();

  std::map<uint8_t, std::array<uint8_t, 256>> m_devices;
  uint64_t m_control = 0;
  std::deque<uint32_t> m_tx;
  std::deque<uint8_t> m_rx;
  unsigned m_busyReads = 0;
  unsigned m_busyLeft = 0;
  bool m_txError = false;
  unsigned m_failNext = 0;
  unsigned m_failAcknowledges = 0;
  std::vector<std::pair<uint8_t, uint8_t>> m_failWrites;
  std::function<void()> m_onStatus;
  unsigned m_linkResets = 0;
  unsigned m_transactions = 0;
  unsigned m_enableToggles = 0;
  std::vector<WriteRecord> m_writes;
};

}  // namespace veva
