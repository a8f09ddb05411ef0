/*
 * Implements a board family whose operations are all answered in software. Register, BAR, indirect
 * and flash-window accesses go to the member SimCard. Connect, attach, reset, image loading and
 * the PCI link calls return results that a test scripted beforehand. The scripted values, the open
 * flag, the serial number and the call log share m_scriptMutex; Record takes that mutex itself, so
 * callers copy a script out under the lock and run it after releasing it. A compile-time table
 * holds one factory per board type, and RegisterSimBoardForTesting installs the chosen entry.
 */
#include "veva/sim_board/sim_board.h"

#include <array>
#include <utility>

#include "veva/connection/veva_packet.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_platform.h"

namespace veva {

namespace {

// The stand-in of board type `Type`. As the board of software mode (type 0)
// it drives no device; for any other type it takes the detected device's PCI
// identity, so hardware detection over a fake host tree builds it.
template <uint32_t Type>
Board* MakeSimBoard(int index, int flags, void* id) {
  // For kBoardOsprelNwl a non-null record goes to veva_fail. Otherwise a null record leaves the
  // PCI identity unset, and a non-null one is read as a pci_id_t.
  if (Type == kBoardOsprelNwl && id != nullptr) veva_fail(Site::kBoardNoDriver, "SimBoard drives no device");
  auto* board = new SimBoard(Type, index, flags);
  if (id != nullptr) {
    const auto* record = static_cast<const pci_id_t*>(id);
    board->SetPciIdentity(record->syspath, record->vendor, record->device);
  }
  return board;
}

// Expands the pack into one MakeSimBoard instance per type, so entry i is the factory of type i;
// with kBoardTypes of 3 the array is {MakeSimBoard<0>, MakeSimBoard<1>, MakeSimBoard<2>}.
template <uint32_t... Types>
constexpr std::array<BoardFactory, sizeof...(Types)> SimFactories(std::integer_sequence<uint32_t, Types...>) {
  return {&MakeSimBoard<Types>...};
}
constexpr auto kSimFactories = SimFactories(std::make_integer_sequence<uint32_t, kBoardTypes>());

std::string Hex(unsigned v) { return gen_string_("0x", std::hex, v); }

}  // namespace

SimBoard::SimBoard(uint32_t type, int index, int flags, uint32_t features, unsigned streams)
    : Board(MakeId(type, static_cast<uint32_t>(index)), features, &m_simDriver, flags),
      m_simDriver(streams),
      m_qspi(std::make_shared<SimQspi>()),
      m_serial(kDefaultSerial) {
  // The Quad SPI model occupies SimQspi::kRegionBytes of BAR 0 from kFlashWindowBase; AddRegion
  // throws if that range leaves BAR 0 or meets another region.
  m_card.AddRegion(kFlashWindowBase, SimQspi::kRegionBytes, m_qspi);
  // Each stream starts with AFU mask 0 and there are no clusters, so the loaded AFU mask starts at
  // 0.
  std::vector<uint32_t> streamAfus(streams, 0);
  SetImage(streamAfus, {});
}

SimBoard::~SimBoard() = default;

void SimBoard::SetImage(const std::vector<uint32_t>& streamAfus, const std::vector<uint32_t>& clusterAfus) {
  // Rebuilds from scratch, and stream indices follow vector positions. For streamAfus {1, 2} and
  // clusterAfus {4}, streams 0 and 1 carry masks 1 and 2, one cluster has capabilities 4, and
  // m_afuMask becomes 7.
  m_streamsInfo.clear();
  m_clustersInfo.clear();
  m_afuMask = 0;
  for (size_t i = 0; i < streamAfus.size(); ++i) {
    IpDriver::stream_desc_t d;
    d.afumask = streamAfus[i];
    d.index = static_cast<uint32_t>(i);
    m_streamsInfo.push_back(d);
    m_afuMask |= streamAfus[i];
  }
  for (const uint32_t afus : clusterAfus) {
    IpDriver::cluster_desc_t c;
    c.capabilities = afus;
    m_clustersInfo.push_back(c);
    m_afuMask |= afus;
  }
}

void SimBoard::SetPciIdentity(const std::string& path, uint16_t vendor, uint16_t device) {
  m_pciDevicePath = path;
  m_pciVendor = vendor;
  m_pciDevice = device;
}

void SimBoard::SetClusterEngines(const std::vector<std::vector<uint32_t>>& engineAfus) {
  // Only the clusters are replaced, and m_afuMask is ORed rather than reset, so bits of dropped
  // clusters remain until ConfigDetectAfu or SetImage recomputes it. For {{1, 2}, {4}} the
  // clusters get capabilities 3 and 4, engine counts 2 and 1, and all engine versions 0.
  m_clustersInfo.clear();
  for (const std::vector<uint32_t>& engines : engineAfus) {
    IpDriver::cluster_desc_t c;
    c.numengines = static_cast<uint32_t>(engines.size());
    c.engine_afus = engines;
    c.engine_versions.assign(engines.size(), 0);
    for (const uint32_t afus : engines) c.capabilities |= afus;
    m_clustersInfo.push_back(c);
    m_afuMask |= c.capabilities;
  }
}

void SimBoard::SetAttachFactory(AttachFactory factory) {
  // Each setter only stores under m_scriptMutex. A stored value holds for every later matching
  // call until another is stored; FailAttachOnStream only ever adds streams.
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_attachFactory = std::move(factory);
}

void SimBoard::FailConnectWith(int code) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_connectFailure = code;
}
void SimBoard::FailAttachOnStream(int stream) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_failingStreams.insert(stream);
}
void SimBoard::SetLoadImageResult(int image, int result, const std::string& message) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_loadResults[image] = {result, message};
}
void SimBoard::SetPrologMask(unsigned mask) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_prologMask = mask;
}
void SimBoard::FailPciRemove(const std::string& message) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_removeFailure = message;
}
void SimBoard::FailPciRescan(const std::string& message) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_rescanFailure = message;
}
std::vector<std::string> SimBoard::Calls() const {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  return m_calls;
}
// m_scriptMutex is not recursive, so this must not run while it is held; DoAttach and ConfigReset
// call it after their locked blocks end.
void SimBoard::Record(const std::string& call) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_calls.push_back(call);
}
bool SimBoard::IsOpen() const {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  return m_open;
}

int SimBoard::GetSerialNumber(std::string& serial) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  serial = m_serial;
  return 0;
}
int SimBoard::SetSerialNumber(const std::string& serial) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_serial = serial;
  return 0;
}

// Configuration and status registers are words of the card's BAR, as on
// the real boards: a status word is what the card sets, not an echo of
// what software wrote.
int SimBoard::ConfigRead(unsigned reg, uint32_t& value, void*) {
  // Configuration accesses are words of the card's BAR 0 and always return 0; the context pointer
  // is unused.
  value = m_card.Read(reg);
  return 0;
}
int SimBoard::ConfigRead64(unsigned reg, uint64_t& value, void*) {
  value = m_card.Read64(reg);
  return 0;
}
int SimBoard::ConfigWrite(unsigned reg, uint32_t value, void*) {
  m_card.Write(reg, value);
  return 0;
}
int SimBoard::ConfigWrite64(unsigned reg, uint64_t value, void*) {
  m_card.Write64(reg, value);
  return 0;
}
int SimBoard::StatusRead(unsigned reg, uint32_t& value, void* context) { return ConfigRead(reg, value, context); }
int SimBoard::StatusRead64(unsigned reg, uint64_t& value, void* context) {
  return ConfigRead64(reg, value, context);
}
uint32_t SimBoard::StatusReadClusterReg(unsigned reg) {
  // Offsets at or above SimCard::kIndirectBase address the card's indirect space and are read
  // under the FPGA lock. Lower offsets are BAR words, and StatusRead's status is dropped because
  // it is always 0.
  if (reg >= SimCard::kIndirectBase) return PciIndirectRead(reg, true);
  uint32_t value = 0;
  (void)StatusRead(reg, value, nullptr);
  return value;
}

int SimBoard::DoConnect() {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  // A scripted failure code is returned before the open flag changes. The board opens only while
  // the connect count still reads 0, on the first connection.
  if (m_connectFailure != 0) return m_connectFailure;
  if (GetConnectCount() == 0) m_open = true;
  return 0;
}

int SimBoard::DoDisconnect() {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  // Disconnect fails with the same scripted code as connect. The board closes only while the count
  // still reads 1, on the last connection.
  if (m_connectFailure != 0) return m_connectFailure;
  if (GetConnectCount() == 1) m_open = false;
  return 0;
}

Connection* SimBoard::DoAttach(int afu, int stream, const rxtx_config_t& config, bool option) {
  AttachFactory factory;
  {
    std::lock_guard<std::mutex> lock(m_scriptMutex);
    // A failing stream returns nullptr before anything is logged. The factory is copied under the
    // lock and called after release, so it may call board methods that take m_scriptMutex.
    if (m_failingStreams.count(stream) != 0) return nullptr;
    factory = m_attachFactory;
  }
  Record(gen_string_("Attach ", stream, " rx=", config.rxNumBuffers, " tx=", config.txNumBuffers));
  if (factory) return factory(*this, afu, stream, config, option);
  // Packs 16 streams per instance: instance 2, stream 3 gives 2 * 16 + 3 = 35.
  return new SimConnection(afu, static_cast<int>(GetInstance()) * 16 + stream, config);
}

void SimBoard::ConfigReset(unsigned flags) {
  // Logged before the script runs, so the entry exists even when the script throws. The script is
  // copied and run outside the lock, as in DoAttach.
  Record("ConfigReset " + std::to_string(flags));
  ResetScript script;
  {
    std::lock_guard<std::mutex> lock(m_scriptMutex);
    script = m_resetScript;
  }
  if (script) script(*this, flags);
}

void SimBoard::SetConfigResetScript(ResetScript script) {
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  m_resetScript = std::move(script);
}

int SimBoard::ConfigDetectAfu(int afu) {
  Record("DetectAfu");
  // The afu argument is ignored. The mask is rebuilt only from the descriptors, which drops bits
  // that SetClusterEngines left behind.
  VEVA_CHECK(Site::kBoardAfuInUse, m_afuInUse == 0, "AFU detection requested while AFU in use");
  (void)afu;
  uint32_t mask = 0;
  for (const auto& s : m_streamsInfo) mask |= s.afumask;
  for (const auto& c : m_clustersInfo) mask |= c.capabilities;
  m_afuMask = mask;
  return 0;
}

void SimBoard::PartialReconfigProlog(unsigned& afuMask, unsigned& other) {
  RequireFeature(kFeaturePartialReconfig);
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  afuMask = m_prologMask;
  other = 0;
}

int SimBoard::PartialReconfigLoadImage(int image, unsigned flags, std::string& error) {
  RequireFeature(kFeaturePartialReconfig);
  Record("LoadImage " + std::to_string(image) + " " + Hex(flags));
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  // An unscripted image loads and becomes current. A scripted one sets `error` even when its
  // result is 0, and the current image changes only on 0. After SetLoadImageResult(3, -5, "bad"),
  // loading 3 returns -5, sets error to "bad" and keeps the current image.
  const auto it = m_loadResults.find(image);
  if (it == m_loadResults.end()) {
    m_currentImage = static_cast<uint32_t>(image);
    return 0;
  }
  error = it->second.second;
  if (it->second.first == 0) m_currentImage = static_cast<uint32_t>(image);
  return it->second.first;
}

void SimBoard::PciResetLink() {
  RequireFeature(kFeaturePci);
  Record("PciResetLink");
}

bool SimBoard::PciRemove(std::string& message) {
  RequireFeature(kFeaturePci);
  Record("PciRemove");
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  // An empty scripted message means success; a non-empty one fails and is handed back.
  if (m_removeFailure.empty()) return true;
  message = m_removeFailure;
  return false;
}

bool SimBoard::PciRescan(std::string& message) {
  Record("PciRescan");
  std::lock_guard<std::mutex> lock(m_scriptMutex);
  if (m_rescanFailure.empty()) return true;
  message = m_rescanFailure;
  return false;
}

uint32_t SimBoard::PciBarRead(unsigned offset, unsigned bar) {
  RequireFeature(kFeaturePci);
  // Only BAR 0 is modelled: other BARs read 0 and drop writes. The 64-bit forms ignore their lock
  // flag.
  if (bar != 0) return 0;
  return m_card.Read(offset);
}

void SimBoard::PciBarWrite(unsigned offset, unsigned value, unsigned bar) {
  RequireFeature(kFeaturePci);
  if (bar != 0) return;
  m_card.Write(offset, value);
}

uint64_t SimBoard::PciBarRead64(unsigned offset, bool, unsigned bar) {
  RequireFeature(kFeaturePci);
  if (bar != 0) return 0;
  return m_card.Read64(offset);
}

void SimBoard::PciBarWrite64(unsigned offset, uint64_t value, bool, unsigned bar) {
  RequireFeature(kFeaturePci);
  if (bar != 0) return;
  m_card.Write64(offset, value);
}

uint32_t SimBoard::PciIndirectRead(unsigned address, bool lock) {
  RequireFeature(kFeaturePci);
  // Without `lock` only the card's own mutex serializes the access. With it, this instance's
  // FpgaLock is also held, waiting if needed.
  if (!lock) return m_card.IndirectRead(address);
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  return m_card.IndirectRead(address);
}

void SimBoard::PciIndirectWrite(unsigned address, unsigned value, bool lock) {
  RequireFeature(kFeaturePci);
  if (!lock) {
    m_card.IndirectWrite(address, value);
    return;
  }
  FpgaLock fpga(static_cast<int>(GetInstance()), infra::SharedRecursiveLock::WAIT);
  m_card.IndirectWrite(address, value);
}

void SimBoard::ConfigEnableStream(int stream) {
  Record(gen_string_("EnableStream ", stream));
  // The card reduces the stream modulo kMaxStreams, and a newly set bit starts inputs already
  // waiting on that stream.
  m_card.EnableStream(static_cast<unsigned>(stream), true);
}

void SimBoard::ConfigDisableStream(int stream) {
  Record(gen_string_("DisableStream ", stream));
  m_card.EnableStream(static_cast<unsigned>(stream), false);
}

void SimBoard::ConfigSimpleLoopback(unsigned stream, unsigned factor) {
  // Only logged; the card receives no loopback setting.
  Record(gen_string_("SimpleLoopback ", stream, " ", factor));
}

void SimBoard::Signal(unsigned signal, void*) { Record(gen_string_("Signal ", signal)); }

// Offsets are relative to the flash window: offset 0 reaches BAR word kFlashWindowBase, which the
// constructor's region routes to the SimQspi model.
uint32_t SimBoard::FlashRegRead(uint32_t offset) { return m_card.Read(kFlashWindowBase + offset); }

void SimBoard::FlashRegWrite(uint32_t offset, uint32_t value) { m_card.Write(kFlashWindowBase + offset, value); }

SimConnection::SimConnection(int afu, int vstream, const rxtx_config_t& config)
    : Connection(afu, vstream, 0), m_config(config) {}

BoardFactory RegisterSimBoardForTesting(uint32_t type) {
  // The table index is the board type, so at() throws std::out_of_range for any type of
  // kBoardTypes or more.
  return RegisterBoardFamily(type, kSimFactories.at(type));
}

}  // namespace veva
