/*
 * Drives one Osprel board through the NWL DMA IP, as a Board whose register, reset, attach and
 * sender calls all go through a Dma and a RegisterMgr built over it. The constructor builds both
 * and checks the instance and mode, and the destructor tears them down in reverse. Every register
 * path takes m_registerLock, a recursive mutex, so ConfigReset can call PciBarWrite while already
 * inside other locked work. The 64-bit and indirect paths can also hold the per-instance FPGA
 * lock, and they take it before the register mutex. DoAttach builds a connection and then sets up
 * the engine clusters for the AFU it serves.
 */
#include "veva/veva_osprelnwl/veva_osprelnwl_board.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "infra/util/sys_logger.h"
#include "veva/connection/refcounted_token.h"
#include "veva/flash_programmer.h"
#include "veva/public/platform_paths.h"
#include "veva/public/veva_error.h"
#include "veva/veva_fpga_lock.h"
#include "veva/veva_osprelnwl/veva_osprelnwl_connection.h"
#include "veva/veva_state.h"

namespace veva {
namespace {

constexpr int kAfuHmm = 4;
constexpr int kAfuUnzip = 5;
constexpr int kAfuSmw = 7;
constexpr uint32_t kSoftResetRegister = 0x8160;
constexpr uint32_t kIndirectControl = 0xF000;
constexpr uint32_t kSmwAutoFlushInterval = 1000;
constexpr unsigned kSignalSmw = 1u << 1;
constexpr unsigned kResetClearInterrupts = 1u << 2;

// Returns null when no lock is asked for, so the caller's pointer holds nothing; otherwise the
// lock is held until that pointer leaves scope, which is the end of the calling method.
std::unique_ptr<FpgaLock> MaybeLock(bool lock, uint32_t instance) {
  if (!lock) return nullptr;
  return std::make_unique<FpgaLock>(static_cast<int>(instance), infra::SharedRecursiveLock::WAIT);
}

}  // namespace

BoardOsprelNwl::BoardOsprelNwl(int instance, int flags, void* /*id*/)
    : Board(MakeId(kBoardType, static_cast<uint32_t>(instance)), kFeatures, &m_ipDriver, flags),
      m_ipDriver(this, false) {
  // The instance is checked before the Dma is built, so an out-of-range instance never claims a
  // Dma slot.
  if (static_cast<unsigned>(instance) >= kMaxInstances) {
    veva_fail(Site::kNwlBoardInstances, "BoardOsprelNwl only supports 4 instances\n");
  }
  // Owned until the end of the constructor, so a refused mode leaves the
  // Dma's instance slot free for the next board.
  auto dma = std::make_unique<Dma>(instance, flags);
  auto regMgr = std::make_unique<RegisterMgr>(dma.get());
  m_bitstreamDir = PlatformPaths::Instance().BitstreamDir();
  if (m_mode != kModeHardware && m_mode != kModeSoftware) {
    veva_fail(Site::kNwlBoardMode, "BoardOsprelNwl doesn't support mode ", m_mode);
  }
  m_queryMap["board-name"] = "Osprel";
  m_queryMap["ip"] = "NWL";
  m_dma = dma.release();
  m_regMgr = regMgr.release();
}

// Exceptions from stopping the sender or resetting the flash programmer are swallowed, so the
// three deletes below always run; m_regMgr goes before m_dma because it was built over that Dma.
BoardOsprelNwl::~BoardOsprelNwl() {
  try {
    // A sender thread still running would use the Dma freed below.
    if (m_sender != nullptr) StopSender(true);
    if (m_flashProgrammer != nullptr) m_flashProgrammer->Reset();
  } catch (const std::exception&) {
    // Printed where it was raised; the board goes all the same.
  }
  delete m_flashProgrammer;
  delete m_regMgr;
  delete m_dma;
}

// ---- Register access ---------------------------------------------------------

int BoardOsprelNwl::ConfigRead(unsigned /*reg*/, uint32_t& value, void* /*context*/) {
  // Config space is not read on this board: every read reports 0 with success, and both writes are
  // accepted and dropped.
  value = 0;
  return 0;
}

int BoardOsprelNwl::ConfigRead64(unsigned /*reg*/, uint64_t& value, void* /*context*/) {
  value = 0;
  return 0;
}

int BoardOsprelNwl::ConfigWrite(unsigned /*reg*/, uint32_t /*value*/, void* /*context*/) { return 0; }

int BoardOsprelNwl::ConfigWrite64(unsigned /*reg*/, uint64_t /*value*/, void* /*context*/) { return 0; }

int BoardOsprelNwl::StatusRead(unsigned reg, uint32_t& value, void* /*context*/) {
  return ConfigRead(reg, value, nullptr);
}

// Reads the high word at reg + 4 first, then the low word at reg, and stops at the first failure
// without touching value; e.g. high 0x1 and low 0x2 give 0x100000002.
int BoardOsprelNwl::StatusRead64(unsigned reg, uint64_t& value, void* /*context*/) {
  uint32_t high = 0, low = 0;
  int result = ConfigRead(reg + 4, high, nullptr);
  if (result != 0) return result;
  result = ConfigRead(reg, low, nullptr);
  if (result != 0) return result;
  value = static_cast<uint64_t>(high) << 32 | low;
  return 0;
}

uint32_t BoardOsprelNwl::StatusReadClusterReg(unsigned reg) {
  return static_cast<uint32_t>(m_regMgr->ReadIndirectRegister(reg, false));
}

void BoardOsprelNwl::RequirePci(Site site) const {
  if (!HasFeaturePci()) veva_fail(site, "Board doesn't support feature 'Pci'");
}

// The lock is taken before the feature check here, while the 64-bit variants check first; the
// recursive mutex lets PciBarWrite be called from code that already holds it.
uint32_t BoardOsprelNwl::PciBarRead(unsigned offset, unsigned bar) {
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  RequirePci(Site::kNwlBoardPciBarRead);
  return m_dma->ReadBarRegister(offset, bar);
}

void BoardOsprelNwl::PciBarWrite(unsigned offset, unsigned value, unsigned bar) {
  std::lock_guard<std::recursive_mutex> lock(m_registerLock);
  RequirePci(Site::kNwlBoardPciBarWrite);
  m_dma->WriteBarRegister(offset, value, bar);
}

uint64_t BoardOsprelNwl::PciBarRead64(unsigned offset, bool lock, unsigned bar) {
  RequirePci(Site::kNwlBoardPciBarRead64);
  auto fpga = MaybeLock(lock, GetInstance());
  // Both halves are read under one hold of the register mutex, so no other register access can run
  // between the high and the low read.
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  const uint64_t high = m_dma->ReadBarRegister(offset + 4, bar);
  const uint64_t low = m_dma->ReadBarRegister(offset, bar);
  return high << 32 | low;
}

void BoardOsprelNwl::PciBarWrite64(unsigned offset, uint64_t value, bool lock, unsigned bar) {
  RequirePci(Site::kNwlBoardPciBarWrite64);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  m_dma->WriteBarRegister(offset + 4, static_cast<uint32_t>(value >> 32), bar);
  m_dma->WriteBarRegister(offset, static_cast<uint32_t>(value), bar);
}

uint32_t BoardOsprelNwl::PciIndirectRead(unsigned address, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectRead);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  return static_cast<uint32_t>(m_regMgr->ReadIndirectRegisterNoLock(address, false));
}

uint64_t BoardOsprelNwl::PciIndirectRead64(unsigned address, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectRead64);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  // Each 32-bit half is masked to its low 32 bits before shifting, so any upper bits returned by
  // the indirect read cannot leak into the other half.
  const uint64_t high = m_regMgr->ReadIndirectRegisterNoLock(address + 4, false) & 0xFFFFFFFFu;
  const uint64_t low = m_regMgr->ReadIndirectRegisterNoLock(address, false) & 0xFFFFFFFFu;
  return high << 32 | low;
}

void BoardOsprelNwl::PciIndirectWrite(unsigned address, unsigned value, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectWrite);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  m_regMgr->WriteIndirectRegisterNoLock(address, value, false);
}

void BoardOsprelNwl::PciIndirectWrite64(unsigned address, uint64_t value, bool lock) {
  RequirePci(Site::kNwlBoardPciIndirectWrite64);
  auto fpga = MaybeLock(lock, GetInstance());
  std::lock_guard<std::recursive_mutex> registers(m_registerLock);
  m_regMgr->WriteIndirectRegisterNoLock(address, value, true);
}

// ---- Connections, reset and the sender ---------------------------------------

int BoardOsprelNwl::DoConnect() {
  // Opens the Dma only while m_numConnects is 0, and DoDisconnect closes it only at 1, so the Dma
  // stays open once however many connections are counted.
  if (m_numConnects == 0) m_dma->Connect();
  return 0;
}

int BoardOsprelNwl::DoDisconnect() {
  if (m_numConnects == 1) m_dma->Disconnect();
  return 0;
}

Connection* BoardOsprelNwl::DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) {
  // The instance takes the high bits and the stream's low four bits the rest; e.g. instance 2 and
  // stream 0x13 give 0x23.
  const int vstream = static_cast<int>(GetInstance() << 4) | (stream & 0xF);
  const unsigned options = option ? 3u : 0u;
  std::unique_ptr<ConnectionOsprelNwl> conn = std::make_unique<ConnectionOsprelNwl>(afu, vstream, options);
  if (afu == kAfuUnzip) {
    // For the decompressor the CRC is armed before the connection attaches.
    m_dma->ArmDecompressorCrc(stream);
    (void)conn->DoAttach(config);
  } else {
    (void)conn->DoAttach(config);
    if (afu == kAfuHmm || afu == kAfuSmw) {
      // HMM and SMW attaches take the SMW clusters out of the enabled engine mask, then program
      // SMW control for those clusters and a 1000 auto-flush interval.
      m_regMgr->EnableEngineClusters(m_regMgr->ReadEnabledClustersMask() & ~m_smwClusterMask);
      m_regMgr->WriteSmwControl(m_smwClusterMask, false);
      m_regMgr->WriteSmwAutoFlushControl(kSmwAutoFlushInterval);
    }
  }
  m_ipDriver.Detect();
  return conn.release();
}

// The FPGA lock is held for the whole reset, and the Dma globals are reset for any mask; only
// masks above 1 go on to the hardware reset.
void BoardOsprelNwl::ConfigReset(unsigned mask) {
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  Dma::ResetGlobals();
  if (mask <= 1) return;
  Connect();
  // The guard pairs the Connect above with a Disconnect when the scope exits, including when a
  // later step throws.
  struct Disconnector {
    Board* board;
    ~Disconnector() { board->Disconnect(); }
  } disconnect{this};
  // The stream count is read before the streams are disabled and then given to the Dma reset.
  const int streams = m_ipDriver.GetNumStreams();
  (void)m_regMgr->DisableAllStreams();
  m_dma->Reset(streams);
  SysLogger::Instance()->LogInfo("Performing a hardware soft reset", false);
  PciBarWrite(kSoftResetRegister, 0);
  m_regMgr->EnableHardware();
  PciBarWrite(kIndirectControl, 1);
  // Interrupts are cleared only when bit 2 is in the mask; e.g. mask 6 clears them, mask 2 does
  // not.
  if ((mask & kResetClearInterrupts) != 0) m_regMgr->ClearDmaInterrupts();
}

// Clears keep-alive before stopping so the thread does not carry on, then joins it before the
// token counts of every slot below NWL_MAX_STREAMS are cleared; the sender object is freed only
// when deleteSender is true.
void BoardOsprelNwl::StopSender(bool deleteSender) {
  if (m_sender != nullptr) {
    m_sender->SetKeepAlive(false);
    m_sender->StopAll();
    m_sender->JoinThread();
    for (uint8_t slot = 0; slot < NWL_MAX_STREAMS; ++slot) TokenRefcounts::Instance(slot)->ClearCounts();
  }
  if (deleteSender) {
    delete m_sender;
    m_sender = nullptr;
  }
}

// Unlike StopSender, this leaves keep-alive and the token counts as they are; it only stops, joins
// and frees.
void BoardOsprelNwl::DeleteSender() {
  if (m_sender == nullptr) return;
  m_sender->StopAll();
  m_sender->JoinThread();
  delete m_sender;
  m_sender = nullptr;
}

void BoardOsprelNwl::SetSender(DmaSender* sender) {
  // Passing the current sender is a no-op, so it is not freed under the caller; any other pointer
  // replaces and frees the old sender, and the board then owns the new one.
  if (sender == m_sender) return;
  DeleteSender();
  m_sender = sender;
}

void BoardOsprelNwl::Signal(unsigned signal, void* /*data*/) {
  // Only bit 1 (value 2) of the signal is acted on; other bits are ignored.
  if ((signal & kSignalSmw) != 0) m_regMgr->WriteSmwControl(m_smwClusterMask, true);
}

void BoardOsprelNwl::SmwControlOff() {
  // Auto-flush is switched off before SMW control is cleared, under the connection lock so this
  // cannot interleave with other work that holds that lock.
  std::lock_guard<std::recursive_mutex> lock(m_connectionLock);
  m_regMgr->WriteSmwAutoFlushControl(0);
  m_regMgr->WriteSmwControl(0, false);
}

// ---- Lookups -------------------------------------------------------------------

VardexRegister* BoardOsprelNwl::ConfigGetRegister(const std::string& name) const {
  return m_ipDriver.GetRegister(name.c_str());
}

std::vector<VardexRegister>* BoardOsprelNwl::ConfigGetRegistersList() const { return VEVA_GetRegistersList(); }

int BoardOsprelNwl::GetSerialNumber(std::string& serial) {
  // No serial number is read on this board: the string is emptied and -1 returned.
  serial.clear();
  return -1;
}

int BoardOsprelNwl::SetSerialNumber(const std::string& serial) {
  constexpr unsigned kSerialOffset = 15;
  constexpr std::size_t kSerialLength = 13;
  // Only a serial of exactly 13 characters is written, at EEPROM offset 15; any other length
  // returns 0 without writing, and 1 is returned when EEPromWrite reports nonzero.
  if (serial.size() != kSerialLength) return 0;
  return EEPromWrite(kSerialOffset, reinterpret_cast<const uint8_t*>(serial.data()),
                     static_cast<unsigned>(kSerialLength)) != 0
             ? 1
             : 0;
}

Board* MakeOsprelNwlBoard(int boardIndex, int flags, void* id) { return new BoardOsprelNwl(boardIndex, flags, id); }

// Registers MakeOsprelNwlBoard as the factory for kBoardType, so boards of that type are made as
// BoardOsprelNwl.
BoardFactory RegisterNwlBoardFamily() { return RegisterBoardFamily(BoardOsprelNwl::kBoardType, &MakeOsprelNwlBoard); }

}  // namespace veva
