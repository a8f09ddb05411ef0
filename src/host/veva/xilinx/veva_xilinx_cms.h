// veva::CmsSubsystem: the host's client of a Xilinx card's card-management
// controller. It posts mailbox messages through the controller's register
// map (device offset 0x228000) and reads the card-information record (a
// sequence of tag, length, value records), decodes it and prints it.
//
// Result codes: 0 success, 1 the register map never became ready, 2 the
// mailbox stayed busy, 3 no response arrived, 4 the controller reported a
// host message error, 5 a payload shorter than 2 bytes. Every wait is
// bounded (100,000 reads) and paced by the layer's time.
//
// The mailbox operations access the card without lock requests;
// GetCardInformation holds the board's FpgaLock for its whole exchange.
// A short-lived object bound to one board, which it does not own.
#pragma once

#include <cstdint>
#include <string>

namespace veva {

class BoardXilinxDefault;

class CmsSubsystem {
 public:
  struct MailboxMessageHeader {
    uint32_t word = 0;  // bits 31-24 opcode, 11-0 payload length
  };
  using CardInfoConfigMode = uint32_t;
  using CardInfoTotalPowerAvailable = uint32_t;
  struct CardInformation {
    std::string boardName;
    std::string boardRevision;
    std::string serialNumber;
    std::string macAddress0;
    std::string macAddress1;
    std::string macAddress2;
    std::string macAddress3;
    std::string fanPresence;
    CardInfoConfigMode configMode = 0;
    CardInfoTotalPowerAvailable totalPowerAvailable = 0;
    std::string satVersion;
  };
  // One sensor of the register map: offset (from the map base) of its
  // maximum reading (average at +4, current at +8) and its label.
  struct Sensor {
    uint32_t offset;
    const char* label;
  };
  static const Sensor kSensors[33];
  static constexpr uint32_t kMapBase = 0x228000;
  static constexpr uint32_t kControl = 0x018;
  static constexpr uint32_t kMailboxOffset = 0x300;
  static constexpr uint32_t kHostMessageError = 0x304;
  static constexpr uint32_t kStatus2 = 0x30C;
  static constexpr uint32_t kMessageBusy = 0x20;
  static constexpr uint32_t kCardInfoRequest = 0x04000000;
  static constexpr int kPolls = 100000;
  // Readings used for the board power.
  static constexpr uint32_t k12VPex = 0x020;
  static constexpr uint32_t k12VAux = 0x044;
  static constexpr uint32_t k12VPexCurrent = 0x0C8;
  static constexpr uint32_t k12VAuxCurrent = 0x0D4;

  explicit CmsSubsystem(BoardXilinxDefault* board);

  [[nodiscard]] uint32_t WaitForMailboxReady() const;
  [[nodiscard]] uint32_t WaitForMailboxBuffer() const;
  [[nodiscard]] uint32_t SendMailboxMessage(const MailboxMessageHeader& header) const;
  [[nodiscard]] uint32_t WaitForMessageResponse(uint32_t& length) const;
  [[nodiscard]] uint32_t GetCardInformation(CardInformation& info);
  [[nodiscard]] uint32_t ParseMessageBuffer(CardInformation& info, const uint8_t* buffer, uint32_t length) const;
  // Prints the record (fetched first when null) on standard output.
  void Dump(const CardInformation* info);
  [[nodiscard]] static std::string TotalPowerAvailableToString(CardInfoTotalPowerAvailable value);
  [[nodiscard]] static std::string ConfigModeToString(CardInfoConfigMode value);

 private:
  [[nodiscard]] uint32_t Read(uint32_t offset) const;
  void Write(uint32_t offset, uint32_t value) const;

  BoardXilinxDefault* m_board;
  uint32_t m_mailboxOffset = 0;
};

}  // namespace veva
