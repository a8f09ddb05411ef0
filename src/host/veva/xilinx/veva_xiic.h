// Polled transfers over an AXI IIC controller core, on any Xilinx card
// board: the first argument is the board (a BoardXilinx), through whose
// I2C_ReadReg / I2C_WriteReg the core's registers are reached. The callers
// hold the board's FPGA lock; the routines take none.
//
// Options: 0 ends a transfer with a stop condition, 1 keeps the bus for a
// repeated start. A held bus stays busy until a stop, so a send that finds
// the repeated-start bit set and a receive that hands the bus over do not
// wait for it to be free. Every wait is bounded: the bus-free wait sleeps 1 ms
// (layer time) up to 3000 times, the bus-busy and bus-idle waits of a send
// give up after 1,000,000 reads, and every other wait after kPollReads reads
// paced by kPollPauseUs; a wait that gives up prints its "ERROR: Xilinx I2C
// ..." line and the transfer reports fewer bytes than asked (0 for the bus
// waits).
#pragma once

#include <cstdint>

namespace veva {

namespace XIic {
// Core registers.
constexpr uint32_t kGie = 0x01C;
constexpr uint32_t kIsr = 0x020;
constexpr uint32_t kIer = 0x028;
constexpr uint32_t kSoftReset = 0x040;
constexpr uint32_t kCr = 0x100;
constexpr uint32_t kSr = 0x104;
constexpr uint32_t kTxFifo = 0x108;
constexpr uint32_t kRxFifo = 0x10C;
constexpr uint32_t kAdr = 0x110;
constexpr uint32_t kTxFifoOcy = 0x114;
constexpr uint32_t kRxFifoOcy = 0x118;
constexpr uint32_t kTenAdr = 0x11C;
constexpr uint32_t kRxFifoPirq = 0x120;
constexpr uint32_t kGpo = 0x124;
constexpr uint32_t kResetKey = 0x0A;
// Interrupt status bits.
constexpr uint32_t kIntArbLost = 0x01;
constexpr uint32_t kIntTxError = 0x02;
constexpr uint32_t kIntTxEmpty = 0x04;
constexpr uint32_t kIntRxFull = 0x08;
constexpr uint32_t kIntBusNotBusy = 0x10;
constexpr uint32_t kIntAddressedAsSlave = 0x20;
// Control bits.
constexpr uint32_t kCrEnable = 0x01;
constexpr uint32_t kCrTxFifoReset = 0x02;
constexpr uint32_t kCrMaster = 0x04;
constexpr uint32_t kCrTransmit = 0x08;
constexpr uint32_t kCrNoAck = 0x10;
constexpr uint32_t kCrRepeatedStart = 0x20;
// Status bits.
constexpr uint32_t kSrAddressedAsSlave = 0x02;
constexpr uint32_t kSrBusBusy = 0x04;
constexpr uint32_t kSrRxEmpty = 0x40;
// Dynamic-mode transmit FIFO bits.
constexpr uint32_t kDynStart = 0x100;
constexpr uint32_t kDynStop = 0x200;
// Bounds of the waits the transfers add.
constexpr int kBusFreeSleeps = 3000;
constexpr int kBusReads = 1000000;
constexpr int kPollReads = 10000;
constexpr uint32_t kPollPauseUs = 10;
}  // namespace XIic

[[nodiscard]] unsigned XIic_Send(void* board, uint8_t address, const uint8_t* data, unsigned count, uint8_t option);
[[nodiscard]] unsigned XIic_Recv(void* board, uint8_t address, uint8_t* buffer, unsigned count, uint8_t option);
[[nodiscard]] unsigned XIic_DynSend(void* board, uint16_t address, const uint8_t* data, uint8_t count,
                                    uint8_t option);
[[nodiscard]] unsigned XIic_DynRecv(void* board, uint8_t address, uint8_t* buffer, uint8_t count);
// 0 when the core came out of reset with both FIFOs empty, 1 otherwise.
[[nodiscard]] int XIic_DynInit(void* board);
[[nodiscard]] int XIic_CheckIsBusBusy(void* board);
// 0 when the bus is free, 1 on time-out.
[[nodiscard]] int XIic_WaitBusFree(void* board);
// Prints the core's registers with their decoded bits.
void XIic_DumpRegs(void* board);
void XIic_DumpOneReg(void* board, uint32_t reg);

}  // namespace veva
