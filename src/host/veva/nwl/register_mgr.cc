/*
 * Every direct access goes through the Dma's 32-bit BAR 0 calls at offsets inside the card's
 * register space. An indirect read writes the target address with command bit 1 into 0xF000, polls
 * until the busy bit clears, then reads 0xF00C and, for 64 bits, 0xF010. An indirect write fills
 * 0xF004 (and 0xF008 for 64 bits) first, then writes the address with its low two bits cleared to
 * 0xF000. The XADC, memory-controller, mapper-counter and dump helpers all use the locking forms.
 * Most control operations are read-modify-write, so bits they do not name keep their values.
 */
#include "veva/nwl/register_mgr.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "infra/linux/memory_info.h"
#include "infra/util/sys_logger.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"

namespace veva {
namespace {

constexpr uint64_t kClusterCount = 0x8008;
constexpr uint64_t kEnabledClusters = 0x8100;
constexpr uint64_t kStreamEnable = 0x8110;
constexpr uint64_t kSmwControl = 0x8150;
constexpr uint64_t kSmwAutoFlush = 0x8154;
constexpr uint64_t kHardwareEnable = 0x8160;
constexpr uint64_t kStreamCounters = 0x81B0;
constexpr uint64_t kDescriptorCounts = 0x81E0;
constexpr uint64_t kPrControl = 0x9000;
constexpr uint64_t kPrStatus = 0x9004;
constexpr uint64_t kDmaCommonControl = 0x4000;
// Indexed by stream id; CheckStream bounds the index before SetC2SPacketSize uses it.
constexpr uint64_t kPacketSizeRegisters[NWL_MAX_STREAMS] = {0x8104, 0x81C0, 0x81C4, 0x81C8};
// ClearDmaInterrupts sets bit 1 in each of these five registers.
constexpr uint64_t kEngineControls[] = {0x0004, 0x2004, 0x2104, 0x2204, 0x2304};

constexpr uint64_t kWindowControl = 0xF000;
constexpr uint64_t kWindowWriteLow = 0xF004;
constexpr uint64_t kWindowWriteHigh = 0xF008;
constexpr uint64_t kWindowReadLow = 0xF00C;
constexpr uint64_t kWindowReadHigh = 0xF010;
// Status bits of 0xF000: bit 0 busy, bit 1 error. kWindowReadCommand is ORed into the address to
// request a read, while a write clears the low two bits.
constexpr uint32_t kWindowBusy = 1;
constexpr uint32_t kWindowError = 2;
constexpr uint32_t kWindowReadCommand = 2;

// One-shot log flags, shared by every manager of the process.
std::atomic<bool> g_logReadNoLock{true};
// exchange(false) returns true only to the first caller in the process, so each kind of line is
// logged once across all managers until ResetLogFlagsForTesting.
std::atomic<bool> g_logWriteNoLock{true};
std::atomic<bool> g_logReadLock{true};
std::atomic<bool> g_logWriteLock{true};

void LogInfo(const std::string& line) { SysLogger::Instance()->LogInfo(line, false); }

// Upper-case digits without prefix; 24 characters hold the 16 digits of any 64-bit value.
std::string HexUpper(uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIX64, v);
  return text;
}

std::string Hex(uint64_t v) { return gen_string_(std::hex, v); }

// Flushed at once so each trace line is out before the next register access.
void Debug(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// The registers DumpDmaRegisters prints first, before the contiguous range 0x8200..0x825C.
const uint64_t kDumpList[] = {
    0x8000, 0x8004, 0x8008, 0x800C, 0x8010, 0x8014, 0x801C, 0x8020, 0x8024, 0x8028, 0x802C, 0x8030, 0x8034,
    0x8038, 0x803C, 0x8100, 0x8104, 0x8108, 0x8110, 0x8114, 0x8118, 0x811C, 0x8120, 0x8128, 0x8130, 0x8138,
    0x8140, 0x8144, 0x8148, 0x8160, 0x8164, 0x8168, 0x816C, 0x8180, 0x8184, 0x8188, 0x81A0, 0x81A4, 0x81A8,
    0x81B0, 0x81B8, 0x81C0, 0x81C4, 0x81C8, 0x81CC, 0x81D0, 0x81D4, 0x81E0, 0x81E4, 0x81E8, 0x81EC};

}  // namespace

// The Dma is not owned and must outlive the manager.
RegisterMgr::RegisterMgr(Dma* dma) : m_dma(dma) {}

void RegisterMgr::ResetLogFlagsForTesting() {
  g_logReadNoLock = g_logWriteNoLock = g_logReadLock = g_logWriteLock = true;
}

uint32_t RegisterMgr::ReadRegister(uint64_t offset) const { return m_dma->ReadBarRegister(offset, 0); }

void RegisterMgr::WriteRegister(uint64_t offset, uint32_t value) const {
  m_dma->WriteBarRegister(offset, value, 0);
}

void RegisterMgr::EnableHardware() {
  LogInfo("Enabling hardware - writing 0xFFFFFFFF to 0x8160");
  WriteRegister(kHardwareEnable, 0xFFFFFFFF);
}

// Clears the upper 16 enable bits while keeping the lower half, waits 10 ms, then sets the upper
// half again and waits another 10 ms.
void RegisterMgr::ResetEngineClusters() {
  WriteRegister(kHardwareEnable, ReadRegister(kHardwareEnable) & 0xFFFF);
  LayerSleepMs(10);
  WriteRegister(kHardwareEnable, ReadRegister(kHardwareEnable) | 0xFFFF0000);
  LayerSleepMs(10);
}

void RegisterMgr::EnableEngineClusters(uint32_t mask) { WriteRegister(kEnabledClusters, mask); }
uint32_t RegisterMgr::ReadEnabledClustersMask() const { return ReadRegister(kEnabledClusters); }
uint32_t RegisterMgr::GetNumClusters() const { return ReadRegister(kClusterCount); }

// The upper half of the hardware-enable register is cleared before bit 0 of the PR control
// register is set.
void RegisterMgr::EnablePrMode() {
  WriteRegister(kHardwareEnable, ReadRegister(kHardwareEnable) & 0xFFFF);
  WriteRegister(kPrControl, ReadRegister(kPrControl) | 1);
}

void RegisterMgr::DisablePrMode() { WriteRegister(kPrControl, ReadRegister(kPrControl) & ~1U); }
void RegisterMgr::DisablePrClamp() { WriteRegister(kPrControl, ReadRegister(kPrControl) & 0xFFFF); }

bool RegisterMgr::PRConfigError() const {
  const uint32_t value = ReadRegister(kPrStatus);
  // Only a status whose bits 4..7 read 0x9 counts as no error; any other value is logged and
  // reported as an error.
  if ((value & 0xF0) == 0x90) return false;
  LogInfo("PR CFGERR detected, register 0x9004 = 0x" + Hex(value));
  return true;
}

// Returns the stream-enable value held before the write and also turns SmW off for all clusters
// (mask 0, off).
uint32_t RegisterMgr::DisableAllStreams() {
  LogInfo("Disabling all streams - writing 0x0 to 0x8110");
  const uint32_t old = ReadRegister(kStreamEnable);
  WriteRegister(kStreamEnable, 0);
  WriteSmwControl(0, false);
  return old;
}

void RegisterMgr::EnableStreaming(uint32_t value) {
  const std::string line = "Enabling streaming - setting register 0x8110 to 0x" + HexUpper(value);
  LogInfo(line);
  if (m_debug) PrintLine(line);
  const uint32_t streamEnable = value;
  // The check runs after the log line but before the write. For example, 0x11 is written, while
  // 0x01 or 0 is refused with the register unchanged.
  VEVA_CHECK(Site::kRegMgrEnableStreaming, streamEnable != 0 && (streamEnable & 0x10),
             "EnableStreaming has disabled streaming, streamEnable=", streamEnable);
  WriteRegister(kStreamEnable, value);
}

void RegisterMgr::StartStream(int stream) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const uint32_t value = ReadRegister(kStreamEnable) | (1U << stream);
  LogInfo(gen_string_("Enabling stream ", stream, " - writing 0x", HexUpper(value), " to 0x8110"));
  WriteRegister(kStreamEnable, value);
  // Clears the stream's byte of the counters register: stream 2 clears bits 16..23.
  WriteRegister(kStreamCounters, ReadRegister(kStreamCounters) & ~(0xFFU << (8 * stream)));
}

void RegisterMgr::StopStream(int stream) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  const uint32_t regValue = ReadRegister(kStreamEnable) & ~(1U << (static_cast<unsigned>(stream) % 32));
  // Checked before writing, so a refused stop leaves 0x8110 as it was. From 0x13, stopping stream
  // 0 writes 0x12, while stopping stream 4 would leave 0x03 and is refused.
  VEVA_CHECK(Site::kRegMgrStopStream, regValue != 0 && (regValue & 0x10),
             "StopStream has disabled all streaming, regValue=", regValue);
  LogInfo(gen_string_("Disabling stream ", stream, " - writing 0x", HexUpper(regValue), " to 0x8110"));
  WriteRegister(kStreamEnable, regValue);
}

// The upper bound fails at site `high` and a negative id at site `low`, both before any table
// index or address is formed.
void RegisterMgr::CheckStream(int stream, Site high, Site low) const {
  const int streamID = stream;
  VEVA_CHECK(high, streamID < veva::NWL_MAX_STREAMS);
  if (streamID < 0) veva_fail(low, "Invalid stream ID ", streamID);
}

void RegisterMgr::SetC2SPacketSize(int stream, uint32_t size) {
  CheckStream(stream, Site::kRegMgrPacketSizeHigh, Site::kRegMgrPacketSizeLow);
  WriteRegister(kPacketSizeRegisters[stream], size);
}

void RegisterMgr::SetC2SNumDescriptors(int stream, uint32_t count) {
  CheckStream(stream, Site::kRegMgrDescriptorsHigh, Site::kRegMgrDescriptorsLow);
  // Descriptor-count registers sit 4 bytes apart from 0x81E0, so stream 2 writes 0x81E8.
  WriteRegister(kDescriptorCounts + 4 * static_cast<uint64_t>(stream), count);
}

// Only streams 1..3 are accepted; stream n reads BAR_STREAM_CAP_ADDRS[n - 1] and keeps its lowest
// byte.
uint8_t RegisterMgr::ReadStreamCapabilities(int stream) {
  VEVA_CHECK(Site::kRegMgrStreamCaps, stream > 0 && stream <= 3,
             "ReadStreamCapabilities does not support stream ", stream);
  return static_cast<uint8_t>(ReadRegister(BAR_STREAM_CAP_ADDRS[stream - 1]) & 0xFF);
}

void RegisterMgr::WriteSmwControl(uint32_t clusterMask, bool on) {
  // The cluster mask goes in the low bits and bit 16 switches SmW on.
  WriteRegister(kSmwControl, clusterMask | (on ? 0x10000U : 0U));
}

void RegisterMgr::WriteSmwAutoFlushControl(uint32_t interval) {
  // Integer arithmetic: interval 10 gives (1500 + 1050) / 1000 = 2 and interval 1 gives 1, while 0
  // writes 0.
  WriteRegister(kSmwAutoFlush, interval == 0 ? 0U : (interval * 150U + 1050U) / 1000U);
}

void RegisterMgr::ClearDmaInterrupts() {
  const uint32_t common = ReadRegister(kDmaCommonControl);
  LogInfo("Clearing DMA interrupts: Register 0x4000=0x" + Hex(common));
  WriteRegister(kDmaCommonControl, 0);
  for (uint64_t reg : kEngineControls) {
    const uint32_t old = ReadRegister(reg);
    const uint32_t value = old | 2U;
    WriteRegister(reg, value);
    LogInfo("Engine register 0x" + Hex(reg) + " was 0x" + Hex(old) + ", new value is 0x" + Hex(value));
  }
}

// Reads the status at most kIndirectPolls times, sleeping between reads but not after the last. A
// window still busy at the end falls through silently; only the error bit is logged and reported.
void RegisterMgr::WaitNotBusy() {
  uint32_t status = 0;
  for (int read = 1; read <= kIndirectPolls; ++read) {
    if (m_debug) Debug("    reg_read f000\n");
    status = ReadRegister(kWindowControl);
    if (!(status & kWindowBusy) || read == kIndirectPolls) break;
    LayerSleepUs(kIndirectPollUs);
  }
  if (status & kWindowError) {
    const std::string text = "Indirect control register has an error -- register 0xf000 = 0x" + Hex(status);
    LogInfo(text);
    veva_report_(LocationPrefix(Site::kRegMgrIndirectError) + text);
  }
}

uint64_t RegisterMgr::ReadIndirectRegisterNoLock(uint64_t address, bool is64) {
  if (m_verboseSysLog && g_logReadNoLock.exchange(false))
    LogInfo("Reading indirect register (no lock) address=0x" + Hex(address) +
            " (logging of future reads will be suppressed)\n");
  if (m_debug) {
    Debug(
        gen_string_("  indirect_reg_read ", std::hex, address, " (is64Bit= ", std::dec, is64 ? 1 : 0, ")\n"));
    Debug("    reg_write f000 " + Hex(address | kWindowReadCommand) + "\n");
  }
  // The address is truncated to 32 bits; the command write starts the transaction.
  WriteRegister(kWindowControl, static_cast<uint32_t>(address | kWindowReadCommand));
  WaitNotBusy();
  const uint64_t low = ReadRegister(kWindowReadLow);
  if (m_debug) Debug("    reg_read f00c (result = " + Hex(low) + ")\n");
  if (!is64) return low;
  const uint64_t high = ReadRegister(kWindowReadHigh);
  if (m_debug) Debug("    reg_read f010 (result = " + Hex(high) + ")\n");
  // High 0x1 and low 0x2 combine to 0x100000002.
  return (high << 32) | low;
}

void RegisterMgr::WriteIndirectRegisterNoLock(uint64_t address, uint64_t value, bool is64) {
  const uint32_t low = static_cast<uint32_t>(value);
  const uint32_t high = static_cast<uint32_t>(value >> 32);
  if (m_debug) {
    Debug(gen_string_("  indirect_reg_write ", std::hex, address, " ", value, " (is64Bit=", std::dec,
                      is64 ? 1 : 0, ")\n"));
    Debug("    reg_write f004 " + Hex(low) + "\n");
  }
  if (m_verboseSysLog && g_logWriteNoLock.exchange(false))
    LogInfo("Writing indirect register (no lock) value=0x" + Hex(value) + " address=0x" + Hex(address) +
            " (logging of future writes will be suppressed)\n");
  // Data registers are loaded before the command write, since writing 0xF000 starts the transfer.
  WriteRegister(kWindowWriteLow, low);
  if (is64) {
    if (m_debug) Debug("    reg_write f008 " + Hex(high) + "\n");
    WriteRegister(kWindowWriteHigh, high);
  }
  // Clearing the low two bits keeps the read command bit out of a write command.
  const uint32_t command = static_cast<uint32_t>(address & ~3ULL);
  if (m_debug) Debug("    reg_write f000 " + Hex(command) + "\n");
  WriteRegister(kWindowControl, command);
  WaitNotBusy();
}

uint64_t RegisterMgr::ReadIndirectRegister(uint64_t address, bool is64) {
  if (m_verboseSysLog && g_logReadLock.exchange(false))
    LogInfo("Reading indirect register (with lock) address=0x" + Hex(address) +
            " (logging of future reads will be suppressed)\n");
  // The lock spans the whole command, poll and result sequence, so no other user of this card's
  // window can interleave with it.
  FpgaLock lock(WindowLockInstance(), infra::SharedRecursiveLock::WAIT);
  return ReadIndirectRegisterNoLock(address, is64);
}

void RegisterMgr::WriteIndirectRegister(uint64_t address, uint64_t value, bool is64) {
  if (m_verboseSysLog && g_logWriteLock.exchange(false))
    LogInfo("Writing indirect register (with lock) value=0x" + Hex(value) + " address=0x" + Hex(address) +
            " (logging of future writes will be suppressed)\n");
  FpgaLock lock(WindowLockInstance(), infra::SharedRecursiveLock::WAIT);
  WriteIndirectRegisterNoLock(address, value, is64);
}

uint64_t RegisterMgr::Read_XADC_CSR(uint64_t offset) {
  if (m_debug) Debug("xadc_csr_read " + Hex(offset) + "\n");
  LogInfo(gen_string_("XADC_CSR: Reading offset ", offset));
  return ReadIndirectRegister(0xF0000000ULL | offset, false);
}

void RegisterMgr::Write_XADC_CSR(uint64_t offset, uint64_t value) {
  if (m_debug) Debug("xadc_csr_write " + Hex(offset) + " " + Hex(value) + "\n");
  LogInfo(gen_string_("XADC CSR: Writing ", value, " to offset ", offset));
  WriteIndirectRegister(0xF0000000ULL | offset, value, false);
}

uint64_t RegisterMgr::Read_XADC(uint64_t offset) {
  if (m_debug) Debug("xadc_read " + Hex(offset) + "\n");
  LogInfo(gen_string_("XADC: Reading register offset ", offset));
  // XADC register offsets are scaled by 8 into the window at 0xF0000400: offset 3 becomes
  // 0xF0000418.
  return ReadIndirectRegister((offset << 3) | 0xF0000400ULL, false);
}

void RegisterMgr::Write_XADC(uint64_t offset, uint64_t value) {
  if (m_debug) Debug("xadc_write " + Hex(offset) + " " + Hex(value) + "\n");
  LogInfo(gen_string_("XADC: Writing ", value, " to offset ", offset));
  WriteIndirectRegister((offset << 3) | 0xF0000400ULL, value, false);
}

void RegisterMgr::mcRegWrite(uint32_t reg, uint32_t controller, uint32_t value) {
  // Controller 1, register 0x10 gives address 0x21000010.
  const uint32_t address = 0x20000000U | (controller << 24) | reg;
  WriteIndirectRegister(address, value, false);
}

// Cluster i sits at 0x10000000 | i << 24. Clusters whose register at base + 8 has bit 0 clear are
// skipped. The two 32-bit halves are separate locked reads, and the cluster count is reread on
// each loop pass.
uint64_t RegisterMgr::MapperCounter(uint64_t lowOffset, uint64_t highOffset) {
  uint64_t sum = 0;
  for (uint32_t i = 0; i < GetNumClusters(); ++i) {
    const uint64_t base = 0x10000000ULL | (static_cast<uint64_t>(i) << 24);
    if (!(ReadIndirectRegister(base + 8, false) & 1)) continue;
    const uint64_t low = ReadIndirectRegister(base + lowOffset, false);
    const uint64_t high = ReadIndirectRegister(base + highOffset, false);
    sum += low + (high << 32);
  }
  return sum;
}

uint64_t RegisterMgr::MapperTotalReadsProcessed() { return MapperCounter(0x100018, 0x10001C); }
uint64_t RegisterMgr::MapperTotalReadBases() { return MapperCounter(0x100020, 0x100024); }

void RegisterMgr::DumpDmaRegisters(const std::string& title, uint32_t /*unused*/) {
  const std::string rule(42, '#');
  std::string text = rule + "\n#### " + title + "\n";
  // Each register is read as a 64-bit indirect access under the window lock; the text is printed
  // once it is complete.
  auto line = [&](uint64_t offset) {
    text += "  0x" + Hex(offset) + ": 0x" + Hex(ReadIndirectRegister(offset, true)) + "\n";
  };
  for (uint64_t offset : kDumpList) line(offset);
  for (uint64_t offset = 0x8200; offset <= 0x825C; offset += 4) line(offset);
  text += rule + "\n";
  Debug(text);
}

void RegisterMgr::SendMapConfig(const std::string& path, int streamFieldFlag, bool rnaMapper) {
  const auto page = static_cast<std::size_t>(infra::GetKernelPageSize());
  // Sixteen page-aligned kernel pages, zeroed, so bytes past the file's length are sent as zero.
  const std::size_t allocsize = 16 * page;
  std::unique_ptr<uint8_t, decltype(&std::free)> buffer(static_cast<uint8_t*>(std::aligned_alloc(page, allocsize)),
                                                        &std::free);
  VEVA_CHECK(Site::kRegMgrMapConfigOpen, buffer != nullptr, "Cannot allocate ", allocsize, " bytes");
  std::memset(buffer.get(), 0, allocsize);
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  // Without a file there is no length to check: sending a negative length
  // would read past the buffer.
  long length = -1;
  // ftell returns -1 on failure, which keeps length negative and leads to the failure below.
  if (file && std::fseek(file.get(), 0, SEEK_END) == 0) length = std::ftell(file.get());
  if (!file || length < 0) veva_fail(Site::kRegMgrMapConfigOpen, "Cannot open configuration file ", path);
  // A file longer than the buffer is refused before anything is read into it.
  if (static_cast<std::size_t>(length) > allocsize) veva_check_failed_(Site::kRegMgrMapConfigLength, "length <= allocsize");
  std::rewind(file.get());
  if (std::fread(buffer.get(), 1, static_cast<std::size_t>(length), file.get()) != static_cast<std::size_t>(length))
    veva_fail(Site::kRegMgrMapConfigOpen, "Cannot read configuration file ", path);
  // On the mock driver the file is still opened, sized and read, so a bad file fails there too.
  if (m_dma->IsMockDriver()) return;
  if (m_debug) PrintLine("Loading configuration from file /tmp/map_config.bin");
  m_dma->SendMapperConfig(buffer.get(), static_cast<uint64_t>(length), static_cast<uint32_t>(streamFieldFlag),
                          rnaMapper);
}

}  // namespace veva
