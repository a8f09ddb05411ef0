// The flash window of the stand-in board: the Quad SPI core's FIFOs,
// inhibit and slave select, and the SPI-NOR devices behind it (id, write in
// progress, bank register, page program and read, erases, two independent
// devices) with each injected fault. Transactions are driven through
// FlashRegRead / FlashRegWrite the way a flash driver does.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "veva/sim_board/sim_board.h"
#include "veva/core/veva_platform.h"
#include "veva/veva_test_support.h"

namespace {

using veva::SimQspi;
using veva::SimSpiNor;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kBaseControl = 0x1E6;

class QspiTest : public veva_test::HardwareLayerTest {
 protected:
  void SetUp() override {
    HardwareLayerTest::SetUp();
    board = std::make_unique<veva::SimBoard>(veva::kBoardOsprelAxi, 0, veva::kInitSoftwareMode);
    window = board.get();
    window->FlashRegWrite(SimQspi::kControl, kBaseControl);
  }
  uint32_t Status() { return window->FlashRegRead(SimQspi::kStatus); }
  // One transaction with `device`: fills the transmit FIFO while inhibited,
  // selects, shifts, drains; returns every byte received. Empty when the
  // core shows its error bit.
  Bytes Transact(unsigned device, const Bytes& out) {
    Bytes in;
    size_t sent = 0;
    auto fill = [&] {
      while (sent < out.size() && (Status() & SimQspi::kTransmitFull) == 0) {
        window->FlashRegWrite(SimQspi::kTransmit, out[sent++]);
      }
    };
    window->FlashRegWrite(SimQspi::kControl, window->FlashRegRead(SimQspi::kControl) | SimQspi::kInhibit);
    fill();
    window->FlashRegWrite(SimQspi::kSlaveSelect, device == 0 ? 0xFFFFFFFE : 0xFFFFFFFD);
    while (in.size() < out.size()) {
      window->FlashRegWrite(SimQspi::kControl, window->FlashRegRead(SimQspi::kControl) & ~SimQspi::kInhibit);
      for (int i = 0; (Status() & SimQspi::kTransmitEmpty) == 0; ++i) {
        if (i > 100) return {};  // never drains
      }
      window->FlashRegWrite(SimQspi::kControl, window->FlashRegRead(SimQspi::kControl) | SimQspi::kInhibit);
      while ((Status() & SimQspi::kReceiveEmpty) == 0) {
        if ((Status() & SimQspi::kError) != 0) return {};
        in.push_back(static_cast<uint8_t>(window->FlashRegRead(SimQspi::kReceive)));
      }
      fill();
    }
    window->FlashRegWrite(SimQspi::kSlaveSelect, SimQspi::kNoneSelected);
    return in;
  }
  uint8_t StatusRegister(unsigned device) { return Transact(device, {0x05, 0})[1]; }
  void WriteEnable(unsigned device) { (void)Transact(device, {0x06}); }
  void WaitReady(unsigned device) {
    for (int i = 0; i < 10 && (StatusRegister(device) & SimSpiNor::kWriteInProgress) != 0; ++i) {
    }
  }
  static Bytes Command(uint8_t opcode, uint32_t address, const Bytes& tail = {}) {
    Bytes b{opcode, static_cast<uint8_t>(address >> 16), static_cast<uint8_t>(address >> 8),
            static_cast<uint8_t>(address)};
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  }
  void Program(unsigned device, uint32_t address, const Bytes& data) {
    WriteEnable(device);
    (void)Transact(device, Command(0x02, address, data));
    WaitReady(device);
  }
  // A 0x6B read: four dummy bytes, then the data.
  Bytes ReadPage(unsigned device, uint32_t address, size_t n) {
    const Bytes in = Transact(device, Command(0x6B, address, Bytes(4 + n, 0)));
    return Bytes(in.begin() + 8, in.end());
  }
  void SelectBank(unsigned device, uint8_t bank) {
    WriteEnable(device);
    (void)Transact(device, {0xC5, bank});
  }
  static Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
  }

  std::unique_ptr<veva::SimBoard> board;
  veva::FlashWindow* window = nullptr;
};

TEST_F(QspiTest, IdentificationGivesVendorAndCapacity) {
  EXPECT_EQ(Transact(0, {0x9F, 0, 0, 0, 0}), (Bytes{0xFF, 0x20, 0xBA, 0x21, 0x10}));
  board->Qspi().Device(1).SetId(0xC2, 0x20, 0x22);
  EXPECT_EQ(Transact(1, {0x9F, 0, 0, 0, 0}), (Bytes{0xFF, 0xC2, 0x20, 0x22, 0x10}));
  EXPECT_EQ(Transact(0, {0x9F, 0, 0, 0, 0})[1], 0x20) << "each device has its own id";
}

TEST_F(QspiTest, FifosInhibitAndSelectBehaveLikeTheCore) {
  EXPECT_EQ(Status(), SimQspi::kReceiveEmpty | SimQspi::kTransmitEmpty);
  window->FlashRegWrite(SimQspi::kControl, kBaseControl);
  for (int i = 0; i < 16; ++i) window->FlashRegWrite(SimQspi::kTransmit, 0x05);
  EXPECT_EQ(Status(), SimQspi::kReceiveEmpty | SimQspi::kTransmitFull) << "inhibited: nothing shifts";
  EXPECT_EQ(window->FlashRegRead(SimQspi::kTransmitOccupancy), 15u);
  window->FlashRegWrite(SimQspi::kTransmit, 0x06);  // dropped: full
  window->FlashRegWrite(SimQspi::kControl, window->FlashRegRead(SimQspi::kControl) & ~SimQspi::kInhibit);
  EXPECT_EQ(Status(), SimQspi::kReceiveFull | SimQspi::kTransmitEmpty);
  EXPECT_EQ(window->FlashRegRead(SimQspi::kReceive), 0xFFu) << "no device selected";
  // 0x1E6 resets both FIFOs and reads back without the reset bits.
  window->FlashRegWrite(SimQspi::kControl, kBaseControl);
  EXPECT_EQ(window->FlashRegRead(SimQspi::kControl), kBaseControl & ~0x60u);
  EXPECT_EQ(Status(), SimQspi::kReceiveEmpty | SimQspi::kTransmitEmpty);
  EXPECT_TRUE(board->Qspi().Device(0).Opcodes().empty());
}

TEST_F(QspiTest, ProgramShowsWriteInProgressThenReadsBack) {
  board->Qspi().Device(0).SetBusyPolls(3);
  EXPECT_EQ(StatusRegister(0), 0);
  WriteEnable(0);
  EXPECT_EQ(StatusRegister(0), SimSpiNor::kWriteEnabled);
  const Bytes page = Pattern(128, 7);
  (void)Transact(0, Command(0x32, 0x000180, page));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(StatusRegister(0), SimSpiNor::kWriteInProgress) << "poll " << i;
  EXPECT_EQ(StatusRegister(0), 0) << "write enable is cleared by the program";
  EXPECT_EQ(ReadPage(0, 0x180, 128), page);
  EXPECT_EQ(ReadPage(0, 0x100, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << "the page before stays erased";
  // Without write enable a program does nothing; programming only clears bits.
  (void)Transact(0, Command(0x02, 0x180, Bytes(128, 0x00)));
  EXPECT_EQ(ReadPage(0, 0x180, 128), page);
  Program(0, 0x180, Bytes(128, 0xF0));
  Bytes anded = page;
  for (uint8_t& b : anded) b &= 0xF0;
  EXPECT_EQ(ReadPage(0, 0x180, 128), anded);
}

TEST_F(QspiTest, BankRegisterFormsTheHighAddressBits) {
  Program(0, 0x10, {0xAB});
  SelectBank(0, 5);
  EXPECT_EQ(Transact(0, {0xC8, 0})[1], 5);
  EXPECT_EQ(ReadPage(0, 0x10, 1), Bytes{0xFF}) << "bank 5 is another 16 MiB";
  Program(0, 0x10, {0xCD});
  SimSpiNor& dev = board->Qspi().Device(0);
  EXPECT_EQ(dev.Contents(0x10, 1), Bytes{0xAB});
  EXPECT_EQ(dev.Contents(0x05000010, 1), Bytes{0xCD});
  // Without write enable the register keeps its bank.
  (void)Transact(0, {0xC5, 7});
  EXPECT_EQ(dev.ExtendedAddress(), 5);
  EXPECT_EQ(dev.BlocksStored(), 2u) << "storage is sparse";
}

TEST_F(QspiTest, ErasesSetBytesBackToFF) {
  SimSpiNor& dev = board->Qspi().Device(0);
  Program(0, 0x0FFF, {1});
  Program(0, 0x1000, {2});
  Program(0, 0x1FFF, {3});
  Program(0, 0x2000, {4});
  WriteEnable(0);
  (void)Transact(0, Command(0x20, 0x1800));
  WaitReady(0);
  EXPECT_EQ(dev.Contents(0x0FFF, 1), Bytes{1});
  EXPECT_EQ(dev.Contents(0x1000, 0x1000), Bytes(0x1000, 0xFF));
  EXPECT_EQ(dev.Contents(0x2000, 1), Bytes{4});
  WriteEnable(0);
  (void)Transact(0, {0xC7});
  WaitReady(0);
  EXPECT_EQ(dev.Contents(0x0FFF, 1), Bytes{0xFF});
  EXPECT_EQ(dev.Contents(0x2000, 1), Bytes{0xFF});
  EXPECT_EQ(dev.BlocksStored(), 0u);
}

TEST_F(QspiTest, TheTwoDevicesAreIndependent) {
  Program(1, 0x40, Pattern(16, 1));
  SelectBank(1, 2);
  EXPECT_EQ(ReadPage(0, 0x40, 16), Bytes(16, 0xFF));
  EXPECT_EQ(board->Qspi().Device(0).ExtendedAddress(), 0);
  EXPECT_EQ(board->Qspi().Device(1).ExtendedAddress(), 2);
  WriteEnable(0);
  EXPECT_EQ(StatusRegister(1), 0) << "write enable of device 0 only";
  (void)Transact(0, {0xC7});
  EXPECT_EQ(board->Qspi().Device(1).Contents(0x40, 16), Pattern(16, 1));
}

TEST_F(QspiTest, InjectedFaults) {
  SimSpiNor& dev = board->Qspi().Device(0);
  dev.Load(0x3000, Bytes(16, 0x11));
  // A failed erase leaves the bytes and reports in the flag status, which
  // its read clears.
  dev.FailNextErase();
  WriteEnable(0);
  (void)Transact(0, Command(0x20, 0x3000));
  WaitReady(0);
  EXPECT_EQ(dev.Contents(0x3000, 16), Bytes(16, 0x11));
  EXPECT_EQ(Transact(0, {0x70, 0})[1], SimSpiNor::kFlagReady | SimSpiNor::kFlagEraseFailed);
  EXPECT_EQ(Transact(0, {0x70, 0})[1], SimSpiNor::kFlagReady);
  // A failed program likewise.
  dev.FailNextProgram();
  Program(0, 0x3000, Bytes(16, 0x00));
  EXPECT_EQ(dev.Contents(0x3000, 16), Bytes(16, 0x11));
  EXPECT_EQ(Transact(0, {0x70, 0})[1], SimSpiNor::kFlagReady | SimSpiNor::kFlagProgramFailed);
  // A write in progress that never clears: only status reads answer.
  dev.FailStuckBusy();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(StatusRegister(0) & SimSpiNor::kWriteInProgress, 1) << i;
  EXPECT_EQ(Transact(0, {0x9F, 0, 0, 0, 0}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(Transact(0, {0x70, 0})[1], 0) << "not ready";
  // The error bit appears after the chosen number of status reads and stays
  // until a software reset.
  board->Qspi().FailErrorAfterStatusReads(2);
  EXPECT_EQ(Status() & SimQspi::kError, 0u);
  EXPECT_EQ(Status() & SimQspi::kError, 0u);
  EXPECT_EQ(Status() & SimQspi::kError, SimQspi::kError);
  EXPECT_TRUE(Transact(1, {0x05, 0}).empty());
  window->FlashRegWrite(SimQspi::kSoftwareReset, SimQspi::kResetKey);
  window->FlashRegWrite(SimQspi::kControl, kBaseControl);
  EXPECT_EQ(Status() & SimQspi::kError, 0u);
  EXPECT_EQ(Transact(1, {0x05, 0}).size(), 2u);
  // A transmit FIFO that never drains.
  board->Qspi().FailStuckTransmit();
  EXPECT_TRUE(Transact(1, {0x05, 0}).empty());
}

}  // namespace
