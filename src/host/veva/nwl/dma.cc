/*
 * Drives one board through a DMA driver, either the real one or the mock one chosen by constructor
 * flags, and records the object in a per-board table that Instance reads. Connect checks the
 * driver's reported version and engine counts; C2S engines are then shut down or set up per
 * stream. Send pushes packets on send engine 0 and, for decompressor packets on streams 1 and 2,
 * folds the first kCrcBytes into a CRC-32C that is logged once. Receive pulls one packet from a
 * C2S engine, decodes its status word into C2SPacketInfo and keeps the engine's recent packets for
 * DumpHangInfo; the caller hands each buffer back through ReturnToken. Write and Read move card
 * memory in chunks, and BAR registers are accessed four bytes at a time through DoMem.
 */
#include "veva/nwl/dma.h"

#include <cstdarg>
#include <cstdio>
#include <iomanip>

#include "infra/crypto/crc32c.h"
#include "infra/linux/memory_info.h"
#include "infra/util/sys_logger.h"
#include "infra/util/vardex_run_log.h"
#include "veva/internal/console.h"
#include "veva/nwl/internal/packet_dump.h"
#include "veva/nwl/mock_dma_driver.h"
#include "veva/public/veva_error.h"

namespace veva {
namespace {

using namespace nwl_word;

// One Dma per board index: the constructor refuses an occupied slot, and the destructor clears
// only a slot that still points to that object.
Dma* g_theOneAndOnlyDma[Dma::MAX_BOARDS] = {nullptr, nullptr, nullptr, nullptr};
// Counts Receive calls over all Dma objects and engines; a count of 1 marks the very first packet
// for the bad-state message.
std::atomic<uint32_t> numRecvs{0};

// Writes to this register are read back and must match.
constexpr uint64_t kStreamEnableRegister = 0x8110;
// Read by SendMapperConfig as the largest packet it may send.
constexpr uint64_t kMapperPacketSizeRegister = 0x81A0;
// Type-direction codes passed to ResetDMAEngine for the send engine and the receive engines.
constexpr uint32_t kSendEngineType = 16;
constexpr uint32_t kReceiveEngineType = 18;

// Trace output: printf formats as given, flushed after each.
void Tracef(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Tracef(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
}

// Pointer as an integer for the %llX trace formats.
unsigned long long Addr(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

void LogInfo(const std::string& line) { SysLogger::Instance()->LogInfo(line, false); }

// Chunk size for Write and Read: 512 kernel pages, for example 2 MiB with 4096-byte pages.
uint32_t TransferPacketSize() { return static_cast<uint32_t>(infra::GetKernelPageSize() * 512); }

}  // namespace

// The driver is chosen before the board checks; a failed check leaves the table untouched.
Dma::Dma(int32_t board, int32_t flags) {
  m_verbose = (flags & kFlagVerbose) != 0;
  m_mockDriver = (flags & kFlagSoftwareMode) != 0;
  m_driver = m_mockDriver ? &mock_driver : &real_driver;
  // CRC capture is armed for both decompressor streams from the start.
  m_crcCheck[0] = true;
  m_crcCheck[1] = true;
  const int instance = board;
  VEVA_CHECK(Site::kNwlDmaInstanceRange, instance >= 0 && instance < MAX_BOARDS);
  VEVA_CHECK(Site::kNwlDmaInstanceTaken, !g_theOneAndOnlyDma[instance], " instance=", instance);
  m_board = static_cast<uint32_t>(board);
  g_theOneAndOnlyDma[instance] = this;
  if (m_mockDriver) {
    if (flags & kFlagAnnounceMock) PrintLine("Using Mock Dma driver");
    InitializeMockDriver((flags & kFlagAnnounceMock) != 0, m_verbose, (flags & kFlagModel) != 0);
  }
  registerAsDumpableObject();
}

// Only VevaException is swallowed; any other exception leaves the destructor.
Dma::~Dma() {
  if (m_dmaConnected) {
    // A failed disconnect cannot leave a destructor; its line is printed.
    try {
      Disconnect();
    } catch (const VevaException&) {
    }
  }
  deregisterAsDumpableObject();
  // The compare keeps a destroyed old object from unregistering a newer Dma on the same board
  // after ResetGlobals.
  if (g_theOneAndOnlyDma[m_board] == this) g_theOneAndOnlyDma[m_board] = nullptr;
}

// Empties the table without destroying any object, so a later constructor can take the slots
// again.
void Dma::ResetGlobals() {
  for (Dma*& entry : g_theOneAndOnlyDma) entry = nullptr;
}

// An out-of-range board gives nullptr rather than a failure.
Dma* Dma::Instance(int board) {
  return board >= 0 && board < MAX_BOARDS ? g_theOneAndOnlyDma[board] : nullptr;
}

void Dma::ResetReceiveCountForTesting() { numRecvs = 0; }

void Dma::VerifyDriver() {
  if (!DmaDriverModuleLoaded()) veva_fail(Site::kNwlDmaNotLoaded, "dmadriver is not loaded");
}

void Dma::Connect() {
  if (!m_mockDriver) VerifyDriver();
  if (m_verbose) Tracef("Connecting to VARDEX Zyrtan processor\n");
  LogInfo(m_mockDriver ? "Connecting to board (Mock DMA driver" : "Connecting to board");
  if (m_driver->ConnectToBoard(m_board, &m_dmaInfo) != 0)
    veva_fail(Site::kNwlDmaConnect, "Could not connect to board ", m_board);
  // Set as soon as the board connects, so if a later check fails, the object still counts as
  // connected and the destructor disconnects.
  m_dmaConnected = true;
  // Major version in the low byte, minor in the high byte, compared with the single value this
  // client accepts.
  const uint16_t version =
      static_cast<uint16_t>(m_dmaInfo.DLLMajorVersion | (m_dmaInfo.DLLMinorVersion << 8));
  if (version != 0x0904)
    veva_fail(Site::kNwlDmaVersion, "The installed DMA driver DLL version does not match this client");
  if (m_dmaInfo.AddressablePacketMode == 0)
    veva_fail(Site::kNwlDmaNoAddrMode, "No addressable packet mode DMA engines found");
  if (m_dmaInfo.PacketRecvEngineCount == 0)
    veva_fail(Site::kNwlDmaNoC2S, "No C2S (PacketReceive) engines found");
  if (m_dmaInfo.PacketSendEngineCount == 0)
    veva_fail(Site::kNwlDmaNoS2C, "No S2C (PacketSend) engines found");
  if (m_verbose) Tracef("Getting DMA engine capabilities for board %u\n", m_board);
  (void)m_driver->GetDMAEngineCap(m_board, 0, &m_dmaCap);
}

// The flag is cleared only when the disconnect succeeds, so a failed disconnect leaves the object
// connected.
void Dma::Disconnect() {
  if (!m_dmaConnected) return;
  if (m_verbose) Tracef("Disconnecting from VARDEX Zyrtan processor\n");
  LogInfo("Disconnecting from board");
  if (m_driver->DisconnectFromBoard(m_board) != 0)
    veva_fail(Site::kNwlDmaDisconnect, "A problem occurred while diconnecting from board ", m_board);
  m_dmaConnected = false;
}

// Engine offset equals stream number: streams 0 to numStreams-1 are shut down in order, and the
// first failure stops the loop.
void Dma::Reset(int32_t numStreams) {
  if (numStreams < 1 || numStreams > NWL_MAX_STREAMS)
    veva_fail(Site::kNwlDmaResetStreams, "Invalid number of streams ", numStreams);
  for (int32_t s = 0; s < numStreams; ++s) {
    LogInfo(gen_string_("Shutting down C2S Packet mode for stream ", s));
    ShutdownC2SPacketMode(static_cast<uint32_t>(s));
  }
}

void Dma::ShutdownC2SPacketMode(uint32_t engineOffset) {
  if (m_verbose) Tracef("Shutting down C2S packet mode for engine %u\n", engineOffset);
  if (m_driver->ShutdownPacketMode(m_board, static_cast<int32_t>(engineOffset)) != 0)
    veva_fail(Site::kNwlDmaShutdown, "DMA driver call to ShutdownPacketMode failed");
}

void Dma::SetupC2SAddrPacketMode(uint32_t engineOffset) {
  if (m_verbose) Tracef("Setting up C2S addressable packet mode -  initializing descriptors\n");
  if (m_driver->SetupPacketMode(m_board, static_cast<int32_t>(engineOffset), nullptr, nullptr, nullptr, 2,
                                8192) != 0)
    veva_fail(Site::kNwlDmaSetupAddr, "DMA driver call to SetupPacketMode failed");
}

void Dma::SetupC2SStreamingPacketMode(uint32_t engineOffset, uint8_t* buffer, uint64_t bufferPoolSize,
                                      uint64_t bufferSize) {
  LogInfo(gen_string_("Setup C2SPacketMode for engine ", engineOffset));
  VEVA_CHECK(Site::kNwlDmaNullBuffer, buffer, "Cannot call SetupC2SStreamingPacketMode with a NULL buffer");
  // A pool equal to bufferSize is rejected; it must be strictly larger.
  VEVA_CHECK(Site::kNwlDmaPoolSize, bufferPoolSize > bufferSize,
             "bufferPoolSize must be as large as one buffer");
  if (m_verbose) {
    Tracef("\tCalling SetupPacketMode\n");
    Tracef("\t\tBoard            : %u\n", m_board);
    Tracef("\t\tEngineOffset     : %d\n", static_cast<int>(engineOffset));
    Tracef("\t\tBuffer           : 0x%016llX\n", Addr(buffer));
    Tracef("\t\tBufferPoolSize   : %lu\n", static_cast<unsigned long>(bufferPoolSize));
    Tracef("\t\tMaxPacketSize    : %lu\n", static_cast<unsigned long>(bufferSize));
    Tracef("\t\tPacketMode       : %d\n", 0);
    Tracef("\t\tNumberDescriptors: %d\n", 0);
    Tracef("Setting up C2S FIFO packet mode -  initializing buffer/descriptors\n");
  }
  // The driver takes these by pointer; the copies keep the arguments themselves unchanged.
  uint64_t poolSize = bufferPoolSize;
  uint64_t maxPacket = bufferSize;
  if (m_driver->SetupPacketMode(m_board, static_cast<int32_t>(engineOffset), buffer, &poolSize, &maxPacket, 0,
                                0) != 0)
    veva_fail(Site::kNwlDmaSetupFifo, "DMA driver call to SetupPacketMode failed");
}

void Dma::Send(S2CPacketInfo& packet) {
  if (m_verbose) {
    Tracef("\tCalling PacketSendEx\n");
    Tracef("\t\tboard       : %u\n", m_board);
    Tracef("\t\tEngineOffset: %d\n", 0);
    Tracef("\t\tUserControl : %016llX\n", static_cast<unsigned long long>(packet.userControl));
    Tracef("\t\tCardOffset  : 0x%08llX\n", 0ULL);
    Tracef("\t\tBuffer      : 0x%016llX\n", Addr(packet.packet));
    Tracef("\t\tLength      : %lu\n", static_cast<unsigned long>(packet.bytes));
  }
  // The send happens before its status is checked, so a failed send's bytes still enter the CRC
  // before the failure is raised.
  const uint32_t status =
      m_driver->PacketSendEx(m_board, 0, packet.userControl, 0, packet.packet, packet.bytes);
  const unsigned stream = StreamOf(packet.userControl);
  // Only decompressor packets on streams 1 and 2 take part; stream 1 uses slot 0 and stream 2 uses
  // slot 1.
  if ((stream == 1 || stream == 2) && (packet.userControl & kEngineTypeMask) == DmaConstants::DECOMPRESSOR) {
    const unsigned e = stream - 1;
    if (m_crcCheck[e]) {
      // Each packet is hashed whole while the total is below the limit. With a limit of 1000, 900
      // bytes counted and a 500-byte packet, all 500 are hashed and the total becomes 1400.
      if (m_crcTotalBytes[e] < kCrcBytes) {
        m_crc[e] = crc32c_hw(m_crc[e], packet.packet, packet.bytes);
        m_crcTotalBytes[e] += static_cast<int32_t>(packet.bytes);
      }
      // Logged once, then disarmed until ArmDecompressorCrc.
      if (m_crcTotalBytes[e] >= kCrcBytes) {
        m_crcCheck[e] = false;
        const std::string line = gen_string_("CRC Decomp ", stream, ": 0x", std::hex, m_crc[e]);
        VardexRunLog::Instance()->log(line.c_str(), false, false);
      }
    }
  }
  if (status != 0) veva_fail(Site::kNwlDmaSend, "PacketSendEx failed with status ", status);
}

// A ring of the last kHistoryLength packets per engine: next is the slot to overwrite, and count
// stops at kHistoryLength.
void Dma::Record(uint32_t engineOffset, const C2SPacketInfo& info, uint64_t status) {
  History& h = m_history[engineOffset];
  h.packets[h.next] = info;
  h.status[h.next] = status;
  h.next = (h.next + 1) % kHistoryLength;
  if (h.count < kHistoryLength) ++h.count;
}

bool Dma::Receive(uint32_t engineOffset, uint64_t token, C2SPacketInfo& info) {
  VEVA_CHECK(Site::kNwlDmaReceiveOffset, engineOffset < static_cast<uint32_t>(NWL_MAX_STREAMS),
             "engineOffset=", engineOffset);
  // The real driver starts from a sentinel, so a status it never wrote is caught below; the mock
  // starts from 0.
  uint64_t status = m_mockDriver ? 0 : kUnwrittenStatus;
  void* buffer = nullptr;
  uint64_t bytes = 0;
  uint64_t newToken = token;
  if (m_verbose) {
    Tracef("\tCalling PacketReceiveEx\n");
    Tracef("\t\tBoard       : %u\n", m_board);
    Tracef("\t\tEngineOffset: %d\n", static_cast<int>(engineOffset));
    Tracef("\t\tUserStatus  : %016llX\n", static_cast<unsigned long long>(status));
    Tracef("\t\tBufferToken : %08lX\n", static_cast<unsigned long>(newToken));
    Tracef("\t\tLength      : %lu\n", static_cast<unsigned long>(bytes));
  }
  // The mock driver receives a status that already carries the engine's stream number.
  if (m_mockDriver) status |= static_cast<uint64_t>(engineOffset & 0xF) << kStreamShift;
  const uint32_t rc = m_driver->PacketReceiveEx(m_board, static_cast<int32_t>(engineOffset), &status,
                                                &newToken, &buffer, &bytes);
  if (rc != 0) veva_fail(Site::kNwlDmaReceive, "PacketReceiveEx failed with status ", rc);
  // The counter is incremented before the zero-byte check, so the first packet ever received sees
  // 1.
  const uint32_t received = ++numRecvs;
  const bool endOfJob = IsEndOfJob(status);
  const bool lastJob = IsLastJob(status);
  // A zero-byte packet from hardware is always fatal; only the message differs for the first
  // packet.
  if (bytes == 0 && !m_mockDriver) {
    if (received == 1)
      veva_fail(Site::kNwlDmaBadStateFirst,
                "The VARDEX system appears to be in a bad state - only one packet received from hardware");
    veva_fail(Site::kNwlDmaZeroBytes, "Number of bytes returned is 0 from PacketReceiveEx");
  }
  // A packet flagged as a zero-byte job is reported with numBytes 0 even when the driver returned
  // bytes.
  if (bytes != 0 && (status & kZeroByteJob)) {
    const std::string line =
        gen_string_("Zero byte job returned for engine ", engineOffset, " userStatus=", std::hex, status);
    VardexRunLog::Instance()->log(line.c_str(), false, false);
    bytes = 0;
  }
  // An empty packet from the software driver still carries its own token:
  // it is handed over as such, so the caller returns that token and never
  // sees the previous packet twice.
  info.jobID = JobIdOf(status);
  info.buffer = static_cast<uint8_t*>(buffer);
  info.numBytes = bytes;
  info.token = newToken;
  info.lastPacketInJob = endOfJob;
  info.lastJobInStream = lastJob;
  info.engineStatus = EngineStatusOf(status);
  // Recorded before the status check, so a bad status still shows in the hang dump.
  Record(engineOffset, info, status);
  if (status == 0 || status == kUnwrittenStatus)
    veva_fail(Site::kNwlDmaBadStatus, "PacketReceiveEx received a userstatus of ", status, " -- ",
              "m_board=", m_board, " engineOffset=", engineOffset, " userStatus=", status,
              " token=", newToken, " bytesRead=", bytes, " status=", 0);
  if (m_verbose) {
    Tracef("\tDMA Receive Thread: PacketReceiveEx returned\n");
    Tracef("\t\tEngineOffset: %d\n", static_cast<int>(engineOffset));
    Tracef("\t\tUserStatus  : %016llX\n", static_cast<unsigned long long>(status));
    Tracef("\t\tBufferToken : %08lX\n", static_cast<unsigned long>(newToken));
    Tracef("\t\tBuffer      : 0x%016llX\n", Addr(buffer));
    Tracef("\t\tLength      : %lu\n", static_cast<unsigned long>(bytes));
  }
  // End of job together with last job means the stream has ended: the method returns false,
  // otherwise true; info is filled in either case.
  if (endOfJob && lastJob) {
    info.lastJobInStream = true;
    if (m_verbose) Tracef("DMA::Receive: Detected end of stream\n");
    return false;
  }
  return true;
}

void Dma::ReturnToken(uint32_t engineOffset, uint64_t token) {
  if (m_verbose) {
    Tracef("\tCalling PacketReturnReceive\n");
    Tracef("\t\tboard       : %u\n", m_board);
    Tracef("\t\tEngineOffset: %d\n", static_cast<int>(engineOffset));
    Tracef("\t\tBufferToken : %08lX\n", static_cast<unsigned long>(token));
  }
  // Passed by address; the copy keeps the caller's token unchanged.
  uint64_t t = token;
  const uint32_t rc = m_driver->PacketReturnReceive(m_board, static_cast<int32_t>(engineOffset), &t);
  if (rc != 0) veva_fail(Site::kNwlDmaReturnToken, "PacketReturnReceive failed with status ", rc);
}

void Dma::Write(uint8_t* buffer, uint64_t cardOffset, uint64_t length) {
  const uint64_t buffer_p = reinterpret_cast<uintptr_t>(buffer);
  // All address bits below DMA_VARDEX_4KB must be zero.
  VEVA_CHECK(Site::kNwlDmaWriteAlign, ((buffer_p & ~(DMA_VARDEX_4KB - 1)) == buffer_p),
             "Buffer address not divisible by 4K");
  const uint32_t packetSize = TransferPacketSize();
  if (m_verbose) {
    Tracef("\tBufferSize %lu\n", static_cast<unsigned long>(length));
    Tracef("\tPacket size: %u\n", packetSize);
  }
  int64_t bytesLeft = static_cast<int64_t>(length);
  uint8_t* position = buffer;
  uint64_t card = cardOffset;
  // bytesLeft is signed because it drops by a whole chunk and goes negative after the last one.
  // Example: 5 MiB in 2 MiB chunks sends 2, 2 and 1 MiB, and the card offset advances with the
  // buffer.
  while (bytesLeft > 0) {
    const uint64_t n = std::min<uint64_t>(packetSize, static_cast<uint64_t>(bytesLeft));
    if (m_verbose) {
      Tracef("Sending %lu bytes (bytesLeft: %ld)\n", static_cast<unsigned long>(n),
             static_cast<long>(bytesLeft));
      Tracef("\tCalling PacketWriteEx\n");
      Tracef("\t\tUserControl : %016llX\n", 0ULL);
      Tracef("\t\tCardOffset  : 0x%016llX\n", static_cast<unsigned long long>(card));
      Tracef("\t\tBuffer      : 0x%016llX\n", Addr(position));
      Tracef("\t\tLength      : %lu\n", static_cast<unsigned long>(n));
    }
    const uint32_t rc = m_driver->PacketWriteEx(m_board, 0, 0, card, 0, position, n);
    if (rc != 0) veva_fail(Site::kNwlDmaWrite, "PacketWriteEx failed with status ", rc);
    ++m_numPacketWrites;
    bytesLeft -= packetSize;
    position += n;
    card += n;
  }
  if (m_verbose) Tracef("LAST PACKET ADDR: 0x%016llX\n", Addr(position));
}

bool Dma::Read(uint8_t* buffer, uint64_t cardOffset, uint64_t length) {
  const uint64_t buffer_p = reinterpret_cast<uintptr_t>(buffer);
  VEVA_CHECK(Site::kNwlDmaReadAlign, ((buffer_p & ~(DMA_VARDEX_4KB - 1)) == buffer_p),
             "Buffer address not divisible by 4K");
  const uint32_t packetSize = TransferPacketSize();
  if (m_verbose) {
    Tracef("Reading %lu bytes from address 0x%lx\n", static_cast<unsigned long>(length),
           static_cast<unsigned long>(cardOffset));
    Tracef("\tStarting address: 0x%016llX\n", static_cast<unsigned long long>(cardOffset));
    Tracef("\tBufferSize %lu\n", static_cast<unsigned long>(length));
    Tracef("\tPacket size: %u\n", packetSize);
  }
  int64_t bytesLeft = static_cast<int64_t>(length);
  uint64_t status = 0;
  uint8_t* position = buffer;
  uint64_t card = cardOffset;
  while (bytesLeft > 0) {
    uint64_t n = std::min<uint64_t>(packetSize, static_cast<uint64_t>(bytesLeft));
    if (m_verbose) {
      Tracef("Reading %lu bytes (bytesLeft: %ld)\n", static_cast<unsigned long>(n),
             static_cast<long>(bytesLeft));
      Tracef("\tCalling PacketReadEx\n");
      Tracef("\t\tCardOffset  : 0x%016llX\n", static_cast<unsigned long long>(card));
      Tracef("\t\tBuffer      : 0x%016llX\n", Addr(position));
      Tracef("\t\tLength      : %lu\n", static_cast<unsigned long>(n));
    }
    // n is passed in and out; position and card move by the count the driver reports, while
    // bytesLeft drops by a full chunk on each pass.
    const uint32_t rc = m_driver->PacketReadEx(m_board, 0, &status, card, 0, position, &n);
    if (rc != 0) veva_fail(Site::kNwlDmaRead, "PacketReadEx failed with status ", rc);
    bytesLeft -= packetSize;
    position += n;
    card += n;
  }
  if (m_verbose) {
    Tracef("LAST PACKET ADDR: 0x%016llX\n", Addr(position));
    Tracef("LAST DMA ADDR   : 0x%016llX\n", static_cast<unsigned long long>(card));
  }
  // Whenever the method returns, it returns true; failures go through veva_fail instead.
  return true;
}

uint32_t Dma::ReadBarRegister(uint64_t address, uint32_t barNum) {
  uint32_t word = 0;
  _STAT_STRUCT stat{};
  if (m_verbose) {
    Tracef("Reading register from BAR %d at address 0x%016llX\n", static_cast<int>(barNum),
           static_cast<unsigned long long>(address));
    Tracef("\tCalling DoMem\n");
    Tracef("\t\tBoard       : %u\n", m_board);
    Tracef("\t\tRd_Wr_n     : %u\n", 1U);
    Tracef("\t\tBarNum      : %u\n", barNum);
    Tracef("\t\tValue       : 0x%016llX\n", Addr(&word));
    Tracef("\t\tDataOffset  : %llu\n", 0ULL);
    Tracef("\t\tCardOffset  : 0x%016llX\n", static_cast<unsigned long long>(address));
    Tracef("\t\tLength:     : %llu\n", 4ULL);
  }
  // Read flag 1, four bytes into word, from offset address in BAR barNum.
  const uint32_t rc =
      m_driver->DoMem(m_board, 1, barNum, reinterpret_cast<uint8_t*>(&word), 0, address, 4, &stat);
  if (rc != 0) veva_fail(Site::kNwlDmaReadBar, "DoMem failed with status ", rc);
  if (m_verbose) {
    Tracef("\t\tStatusInfo: : 0x%016llX\n", Addr(&stat));
    Tracef("Register 0x%016llX has value %u (0x%08lX)\n", static_cast<unsigned long long>(address), word,
           static_cast<unsigned long>(word));
  }
  return word;
}

void Dma::WriteBarRegister(uint64_t address, uint32_t value, uint32_t barNum) {
  uint32_t word = value;
  _STAT_STRUCT stat{};
  if (m_verbose) {
    Tracef("Writing value %u (0x%08lX) to BAR %u register at address 0x%016llX\n", value,
           static_cast<unsigned long>(value), barNum, static_cast<unsigned long long>(address));
    Tracef("\tCalling DoMem\n");
    Tracef("\t\tBoard       : %u\n", m_board);
    Tracef("\t\tRd_Wr_n     : %u\n", 0U);
    Tracef("\t\tBarNum      : %u\n", barNum);
    Tracef("\t\tValue       : %u\n", value);
    Tracef("\t\tDataOffset  : %llu\n", 0ULL);
    Tracef("\t\tCardOffset  : 0x%016llX\n", static_cast<unsigned long long>(address));
    Tracef("\t\tLength:     : %llu\n", 4ULL);
    Tracef("\t\tStatusInfo: : 0x%016llX\n", Addr(&stat));
  }
  const uint32_t rc =
      m_driver->DoMem(m_board, 0, barNum, reinterpret_cast<uint8_t*>(&word), 0, address, 4, &stat);
  if (rc != 0) veva_fail(Site::kNwlDmaWriteBar, "DoMem failed with status ", rc);
  // Every write is read back, but only the stream-enable register is compared with the written
  // value.
  const uint32_t newvalue = ReadBarRegister(address, barNum);
  if (address == kStreamEnableRegister)
    VEVA_CHECK(Site::kNwlDmaStreamEnableWrite, value == newvalue,
               "Failed register write for 0x8110: value=", value, " newvalue=", newvalue);
}

void Dma::ResetEngine(int32_t engineOffset, uint32_t typeDirection) const {
  const uint32_t rc = m_driver->ResetDMAEngine(m_board, engineOffset, typeDirection);
  if (rc != 0) veva_fail(Site::kNwlDmaResetEngine, "ResetDMAEngine failed with status ", rc);
}

// The send engine is reset first, then every C2S engine up to NWL_MAX_STREAMS; the first failure
// stops the sequence.
void Dma::ResetAllEngines() const {
  LogInfo("Resetting S2C engine 0");
  ResetEngine(0, kSendEngineType);
  for (int i = 0; i < NWL_MAX_STREAMS; ++i) {
    LogInfo(gen_string_("Resetting C2S engine ", i));
    ResetEngine(i, kReceiveEngineType);
  }
}

void Dma::SendMapperConfig(uint8_t* image, uint64_t length, uint32_t streamFieldFlag, bool rnaMapper) {
  const uint32_t maxPacketSize = ReadBarRegister(kMapperPacketSizeRegister, 0);
  VEVA_CHECK(Site::kNwlDmaMapperPacketSize, maxPacketSize > 0);
  // Base control word for every packet, with further bits set by streamFieldFlag and rnaMapper.
  uint64_t later = 0x8000000000000002ULL;
  if (streamFieldFlag != 0) later |= 0x00F0000000000000ULL;
  if (rnaMapper) later |= 0x0000800000000000ULL;
  const uint64_t first = later | kStartOfJob;
  uint64_t sent = 0;
  // Example: length 10 with a maximum of 4 sends 4, 4 and 2 bytes; the first carries start-of-job,
  // and the last, with 2 left (at most 4), carries end-of-job. A single packet carries both, and
  // length 0 sends nothing.
  while (sent < length) {
    const uint64_t left = length - sent;
    const uint64_t n = std::min<uint64_t>(maxPacketSize, left);
    uint64_t word = sent == 0 ? first : later;
    if (left <= maxPacketSize) word |= kEndOfJob;
    const uint32_t rc = m_driver->PacketSendEx(m_board, 0, word, 0, image + sent, n);
    if (rc != 0) veva_fail(Site::kNwlDmaMapperSend, "PacketSendEx failed with status ", rc);
    sent += n;
  }
}

// Other stream numbers are ignored; the running CRC and byte total are not cleared on re-arm.
void Dma::ArmDecompressorCrc(int stream) {
  if (stream == 1 || stream == 2) m_crcCheck[stream - 1] = true;
}

void Dma::DumpHangInfo(std::ostream& os) {
  os << "Dma object:\n";
  os << "  m_board: " << m_board << "\n";
  os << "  m_dmaConnected: " << (m_dmaConnected ? 1 : 0) << "\n";
  os << "  m_numPacketWrites: " << m_numPacketWrites << "\n\n";
  for (int s = 0; s < NWL_MAX_STREAMS; ++s) {
    const History& h = m_history[s];
    os << "  Stream " << s << ": last 25 packets received\n";
    // Until the ring wraps, the oldest entry is slot 0, and after that it is next. For example,
    // with next 3 the dump runs through slots 3, 4, and so on around to 2, in arrival order.
    const int oldest = h.count < kHistoryLength ? 0 : h.next;
    for (int i = 0; i < h.count; ++i) {
      const int slot = (oldest + i) % kHistoryLength;
      const C2SPacketInfo& p = h.packets[slot];
      os << "    C2SPacketInfo " << i << "\n";
      os << "      jobID: " << std::dec << p.jobID << "\n";
      os << "      buffer: " << std::hex << reinterpret_cast<uintptr_t>(p.buffer) << std::dec << "\n";
      nwl_internal::DumpPacketStatusLines(os, p, "      ");
      os << "      UserStatus: 0x" << std::hex << std::setw(16) << std::setfill('0') << h.status[slot]
         << std::dec << std::setfill(' ') << "\n";
    }
    os << "\n";
  }
  os << "  Extra DECOMP CRC checking for first " << kCrcBytes << " bytes:\n";
  // Slot i holds the CRC state for decompressor stream i+1.
  for (int i = 0; i < 2; ++i) {
    os << "     m_crcCheck[" << i << "]: " << (m_crcCheck[i] ? 1 : 0) << "\n";
    os << "     m_crcTotalBytes[" << i << "]: " << m_crcTotalBytes[i] << "\n";
    os << "     m_crc[" << i << "]: 0x" << std::hex << m_crc[i] << std::dec << "\n";
  }
}

}  // namespace veva
