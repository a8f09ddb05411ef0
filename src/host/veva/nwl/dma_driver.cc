/*
 * Implements the packet-DMA call library over per-card state held in gBoardInfo, one entry for
 * each card number 0 to 3. ConnectToBoard opens the card's node, asks the module about each of the
 * 64 engines and builds the send and receive engine lists. Later calls turn an engine offset into
 * an engine number through those lists. Each call fills one request record and passes it through
 * Request, which reaches the module's ioctl by way of the replaceable system-call table.
 * SetupPacketMode and ShutdownPacketMode keep a per-offset packet mode, which DisconnectFromBoard
 * uses to decide which offsets to shut down before it closes the descriptor.
 */
#include "veva/nwl/dma_driver.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "veva/nwl/internal/printf_line.h"
#include "veva/public/platform_paths.h"

namespace veva {

namespace {

int RealOpen(const char* path, int flags) { return ::open(path, flags); }
int RealIoctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int RealClose(int fd) { return ::close(fd); }

const DmaDriverSyscalls kRealSyscalls = {&RealOpen, &RealIoctl, &RealClose};
// Null means the real calls are in use; only SetDmaDriverSyscallsForTesting stores a value here.
std::atomic<const DmaDriverSyscalls*> g_testSyscalls{nullptr};

const DmaDriverSyscalls& Sys() {
  // The acquire load pairs with the acq_rel exchange in SetDmaDriverSyscallsForTesting, so a test
  // table's function pointers are fully visible before any of them is called.
  const DmaDriverSyscalls* test = g_testSyscalls.load(std::memory_order_acquire);
  return test != nullptr ? *test : kRealSyscalls;
}

// What the library knows of one card.
struct BoardInfo {
  _DMA_INFO_STRUCT info{};
  uint8_t connected = 0;
  int fd = -1;
  // Indexed by receive-engine offset; -1 means no packet mode is set up. Any other value is the
  // mode that the last successful SetupPacketMode passed.
  int32_t packetMode[kDmaMaxEngines];
  BoardInfo() {
    for (int32_t& m : packetMode) m = -1;
  }
};

// Static storage, so each entry starts with fd -1, not connected, zero engine counts and every
// packet mode at -1.
BoardInfo gBoardInfo[kDmaMaxBoards];

using nwl_internal::PrintfLine;

// One request on the card's node: 0, or the errno of the failure.
uint32_t Request(uint32_t board, unsigned long code, void* record, int* ret) {
  // errno is cleared first so that a stale value from an earlier call is never reported as this
  // request's failure.
  errno = 0;
  *ret = Sys().ioctl(gBoardInfo[board].fd, code, record);
  if (*ret == 0) return 0;
  // A failed ioctl that leaves errno at 0 still yields a nonzero status (EIO), so callers never
  // mistake a failure for success. For example, -1 with errno ENOTTY returns ENOTTY.
  return errno == 0 ? static_cast<uint32_t>(EIO) : static_cast<uint32_t>(errno);
}

bool ValidBoard(uint32_t board) { return board < kDmaMaxBoards; }

bool InList(uint32_t board, int32_t offset, bool receive) {
  const _DMA_INFO_STRUCT& i = gBoardInfo[board].info;
  const int count = receive ? i.PacketRecvEngineCount : i.PacketSendEngineCount;
  // Before ConnectToBoard, or after DisconnectFromBoard, both counts are 0, so every offset is
  // rejected. A negative offset is rejected before it can index the list.
  return offset >= 0 && offset < count;
}

int32_t EngineAt(uint32_t board, int32_t offset, bool receive) {
  const _DMA_INFO_STRUCT& i = gBoardInfo[board].info;
  // Callers must check the offset with InList or CheckOffset first, because this indexes the list
  // without checking.
  return receive ? i.PacketRecvEngine[offset] : i.PacketSendEngine[offset];
}

// 0 when both checks pass, else the status; an offset outside the list
// prints `outsideLine` when there is one.
uint32_t CheckOffset(uint32_t board, int32_t offset, bool receive, const char* outsideLine = nullptr) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  if (InList(board, offset, receive)) return 0;
  // Only SetupPacketMode, PacketWriteEx and PacketSendEx pass a message, so the other callers fail
  // silently with status 32.
  if (outsideLine != nullptr) PrintfLine("%s", outsideLine);
  return kDmaStatusInvalidEngine;
}

// The engine ResetDMAEngine and GetDmaPerf name: a listed packet engine, or
// engine 0 in every other case.
uint8_t EngineForTypeDirection(uint32_t board, int32_t offset, uint32_t typeDirection) {
  // Example: typeDirection 0x12 (packet, receive) at offset 1, with receive list [2, 3], names
  // engine 3. A non-packet type such as 0x02 names engine 0.
  if ((typeDirection & dma_cap::kTypeMask) != dma_cap::kPacket) return 0;
  const bool receive = (typeDirection & dma_cap::kDirectionMask) == dma_cap::kDirectionReceive;
  if (!InList(board, offset, receive)) return 0;
  return static_cast<uint8_t>(EngineAt(board, offset, receive));
}

// A card-memory transfer; the word at offset 16 stays unset (the library
// does not pass the mode on).
AddressedPacketRequest Addressed(int32_t engine, uint64_t cardOffset, uint64_t userInfo, uint64_t length,
                                 uint8_t* buffer) {
  AddressedPacketRequest r;
  r.EngineNum = engine;
  r.CardOffset = cardOffset;
  r.UserInfo = userInfo;
  r.Length = static_cast<uint32_t>(length);
  r.Buffer = reinterpret_cast<uint64_t>(buffer);
  return r;
}

// Example: card 2 opens PlatformPaths' DmaDeviceProcDir(2) followed by "/dmadriver".
std::string NodePath(uint32_t board) {
  return PlatformPaths::Instance().DmaDeviceProcDir(board) + "/dmadriver";
}

}  // namespace

const DmaDriverSyscalls* SetDmaDriverSyscallsForTesting(const DmaDriverSyscalls* calls) {
  return g_testSyscalls.exchange(calls, std::memory_order_acq_rel);
}

void ResetDmaDriverForTesting() {
  for (BoardInfo& b : gBoardInfo) b = BoardInfo();
}

bool DmaDriverModuleLoaded() {
  // A modules file that cannot be opened reads as empty, and the result is false. Any line that
  // merely contains the text counts as a match.
  std::ifstream modules(PlatformPaths::Instance().KernelModules());
  std::string line;
  while (std::getline(modules, line)) {
    if (line.find("dmadriver") != std::string::npos) return true;
  }
  return false;
}

uint32_t ConnectToBoard(uint32_t board, _DMA_INFO_STRUCT* info) {
  if (!ValidBoard(board)) {
    PrintfLine("%d is an invalid board number", static_cast<int>(board));
    return kDmaStatusInvalidBoard;
  }
  BoardInfo& b = gBoardInfo[board];
  // A second connect must not leak the descriptor of the first.
  if (b.fd != -1) (void)Sys().close(b.fd);
  // The card is marked disconnected before the open, so a failed open leaves it disconnected with
  // fd -1 and with the engine lists from before.
  b.connected = 0;
  b.fd = -1;
  const std::string path = NodePath(board);
  errno = 0;
  const int fd = Sys().open(path.c_str(), O_RDWR);
  if (fd < 0) {
    if (errno == EACCES) PrintfLine("Failed to connect to driver, insufficient priviledge");
    PrintfLine("Failed to connect to device driver: %s", path.c_str());
    return kDmaStatusFailed;
  }
  // The descriptor must be stored before the scan below, because GetDMAEngineCap reaches the
  // module through gBoardInfo[board].fd.
  b.fd = fd;
  b.connected = 1;
  _DMA_INFO_STRUCT& i = b.info;
  i.PacketSendEngineCount = 0;
  i.PacketRecvEngineCount = 0;
  i.AddressablePacketMode = 0;
  // A byte of 255 (kDmaNoEngine) fills the unused list entries; the memset writes one byte value
  // per entry.
  std::memset(i.PacketSendEngine, kDmaNoEngine, sizeof i.PacketSendEngine);
  std::memset(i.PacketRecvEngine, kDmaNoEngine, sizeof i.PacketRecvEngine);
  for (int32_t& m : b.packetMode) m = -1;
  for (unsigned engine = 0; engine < kDmaMaxEngines; ++engine) {
    _DMA_CAP_STRUCT cap{};
    // An engine whose query fails is skipped, though GetDMAEngineCap still prints one failure line
    // for it, so the scan can print up to 64 lines.
    if (GetDMAEngineCap(board, engine, &cap) != 0) continue;
    if ((cap.Capabilities & dma_cap::kPresent) == 0 || (cap.Capabilities & dma_cap::kPacket) == 0) continue;
    // One addressable packet engine in either direction is enough to mark the whole card as
    // addressable.
    if ((cap.Capabilities & dma_cap::kAddressable) != 0) i.AddressablePacketMode = 1;
    // Direction values other than send and receive (4 or 6 under the mask) land in neither list.
    const uint64_t direction = cap.Capabilities & dma_cap::kDirectionMask;
    if (direction == dma_cap::kDirectionSend) {
      // Lists fill in ascending engine number, so an offset is a rank among engines of one
      // direction. Example: send engine 0 and receive engines 2 and 3 give send list [0] and
      // receive list [2, 3].
      i.PacketSendEngine[i.PacketSendEngineCount++] = static_cast<uint8_t>(engine);
    } else if (direction == dma_cap::kDirectionReceive) {
      i.PacketRecvEngine[i.PacketRecvEngineCount++] = static_cast<uint8_t>(engine);
    }
  }
  // These four version bytes are fixed by the library and are not read from the module.
  i.DLLMajorVersion = 4;
  i.DLLMinorVersion = 9;
  i.DLLSubMinorVersion = 6;
  i.DLLBuildNumberVersion = 0;
  *info = i;
  return 0;
}

uint32_t DisconnectFromBoard(uint32_t board) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  BoardInfo& b = gBoardInfo[board];
  b.connected = 0;
  if (b.fd != -1) {
    // Shutdown has to happen before the counts are zeroed below, because ShutdownPacketMode checks
    // the offset against the receive count. Shutdown failures are ignored here.
    for (int32_t offset = 0; offset < b.info.PacketRecvEngineCount; ++offset) {
      if (b.packetMode[offset] != -1) (void)ShutdownPacketMode(board, offset);
    }
    (void)Sys().close(b.fd);
    b.fd = -1;
  }
  // The counts are cleared even when no descriptor was open, and the call returns 0 for every
  // valid card number.
  b.info.PacketSendEngineCount = 0;
  b.info.PacketRecvEngineCount = 0;
  return 0;
}

uint32_t GetDMAEngineCap(uint32_t board, uint64_t engineNum, _DMA_CAP_STRUCT* cap) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  // The engine number goes into the record for the module to read; the module fills Capabilities
  // in the same record.
  cap->EngineNum = static_cast<uint32_t>(engineNum);
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kGetDmaEngineCap, cap, &ret);
  if (status != 0) PrintfLine("GetDMACap IOCTL call failed.  Status=0x%x, Error = 0x%x", ret, status);
  return status;
}

uint32_t SetupPacketMode(uint32_t board, int32_t engineOffset, uint8_t* buffer, uint64_t* bufferSize,
                         uint64_t* maxPacketSize, int32_t packetMode, int32_t numberDescriptors) {
  if (const uint32_t s = CheckOffset(board, engineOffset, true, "No Packet Mode DMA Engines found"); s != 0) {
    return s;
  }
  PacketModeRequest r;
  r.EngineNum = EngineAt(board, engineOffset, true);
  r.PacketMode = packetMode;
  // Both FIFO modes use the caller's buffer and sizes, and each size is cut to 32 bits. In
  // addressable mode the size pointers are never read, so they may be null.
  const bool fifo = packetMode == kPacketModeFifo || packetMode == kPacketModeFifoAlt;
  if (fifo) {
    r.MaxPacketSize = static_cast<uint32_t>(*maxPacketSize);
    r.BufferSize = static_cast<uint32_t>(*bufferSize);
    r.NumberDescriptors = 0;
    r.Buffer = reinterpret_cast<uint64_t>(buffer);
  } else if (packetMode == kPacketModeAddressable) {
    r.MaxPacketSize = 0;
    r.BufferSize = 0;
    r.NumberDescriptors = static_cast<uint32_t>(numberDescriptors);
    r.Buffer = 0;
  } else {
    // An unknown mode returns 32 without any ioctl, and the offset's recorded mode stays as it
    // was.
    return kDmaStatusInvalidEngine;
  }
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kPacketModeSetup, &r, &ret);
  if (status != 0) {
    PrintfLine(fifo ? "FIFO Packet Mode setup failed. Status=0x%x, Error = 0x%x"
                    : "Addressable Packet Mode setup failed. Status=0x%x, Error = 0x%x",
               ret, status);
    return status;
  }
  // The mode is stored only after the module accepts it, so DisconnectFromBoard shuts down only
  // offsets that the module actually set up.
  gBoardInfo[board].packetMode[engineOffset] = packetMode;
  return 0;
}

uint32_t ShutdownPacketMode(uint32_t board, int32_t engineOffset) {
  if (const uint32_t s = CheckOffset(board, engineOffset, true); s != 0) return s;
  PacketModeShutdownRequest r;
  r.EngineNum = EngineAt(board, engineOffset, true);
  r.Zero = 0;
  r.Zero64 = 0;
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kPacketModeShutdown, &r, &ret);
  if (status != 0) {
    PrintfLine("Packet Rx buffer DeAllocate failed.  Status=0x%x, Error = 0x%x", ret, status);
    return status;
  }
  // After a failed shutdown the recorded mode is kept, so a later DisconnectFromBoard tries the
  // shutdown again.
  gBoardInfo[board].packetMode[engineOffset] = -1;
  return 0;
}

uint32_t PacketWriteEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                       uint64_t, uint8_t* buffer, uint64_t length) {
  if (const uint32_t s =
          CheckOffset(board, engineOffset, false, "DLL: Packet Write failed. No Packet Write Engine");
      s != 0)
    return s;
  AddressedPacketRequest r =
      Addressed(EngineAt(board, engineOffset, false), cardOffset, userControl, length, buffer);
  int ret = 0;
  // A module failure here returns the errno without printing anything; only a bad offset prints a
  // line.
  return Request(board, dma_request::kPacketWrite, &r, &ret);
}

uint32_t PacketReadEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t cardOffset,
                      uint64_t, uint8_t* buffer, uint64_t* length) {
  if (const uint32_t s = CheckOffset(board, engineOffset, true); s != 0) return s;
  // On input *length is the transfer length; it is cut to 32 bits in the record.
  AddressedPacketRequest r = Addressed(EngineAt(board, engineOffset, true), cardOffset, 0, *length, buffer);
  *length = 0;
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kPacketRead, &r, &ret);
  if (status != 0) {
    PrintfLine("Packet Read failed. Status = 0x%x, Error = 0x%x", ret, status);
    return status;
  }
  *userStatus = r.UserInfo;
  *length = r.Length;
  return 0;
}

uint32_t PacketSendEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                      uint8_t* buffer, uint64_t length) {
  if (const uint32_t s =
          CheckOffset(board, engineOffset, false, "DLL: Packet Send failed. No Packet Send Engine");
      s != 0)
    return s;
  PacketSendRequest r;
  r.EngineNum = EngineAt(board, engineOffset, false);
  r.CardOffset = cardOffset;
  r.UserControl = userControl;
  // Length is cut to 32 bits, so a length of 2^32 goes out as 0.
  r.Length = static_cast<uint32_t>(length);
  r.Buffer = reinterpret_cast<uint64_t>(buffer);
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kPacketSend, &r, &ret);
  if (status != 0) PrintfLine("Packet Send failed. Status=0x%x, Error = 0x%x", ret, status);
  return status;
}

uint32_t PacketReceiveEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t* bufferToken,
                         void** buffer, uint64_t* length) {
  if (const uint32_t s = CheckOffset(board, engineOffset, true); s != 0) return s;
  PacketReceiveRequest r;
  r.EngineNum = EngineAt(board, engineOffset, true);
  // The token being handed back is cut to 32 bits, and a single request both returns it and
  // fetches the next packet.
  r.Token = static_cast<uint32_t>(*bufferToken);
  r.UserStatus = 0;
  r.Address = 0;
  r.Length = 0;
  *bufferToken = ~0ULL;
  *length = 0;
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kPacketReceive, &r, &ret);
  if (status != 0) {
    // The status here is an errno (or EIO), so strerror can describe it.
    PrintfLine("Packet Rx failed.  Status=0x%x, Error = %s", ret, std::strerror(static_cast<int>(status)));
    return status;
  }
  // A reply that carries kDmaNoToken fails with status 1 even though the ioctl itself succeeded.
  if (r.Token == kDmaNoToken) {
    PrintfLine("Received Packet FAILED, Bad Token!");
    return kDmaStatusFailed;
  }
  // userStatus is optional; PacketReceive passes null.
  if (userStatus != nullptr) *userStatus = r.UserStatus;
  *bufferToken = r.Token;
  *buffer = reinterpret_cast<void*>(r.Address);
  *length = r.Length;
  return 0;
}

uint32_t PacketReturnReceive(uint32_t board, int32_t engineOffset, uint64_t* bufferToken) {
  if (const uint32_t s = CheckOffset(board, engineOffset, true); s != 0) return s;
  PacketReceiveRequest r;
  r.EngineNum = EngineAt(board, engineOffset, true);
  r.Token = static_cast<uint32_t>(*bufferToken);
  r.UserStatus = 0;
  r.Address = 0;
  // This uses the same request code as a receive; a Length of kReturnTokenOnly tells the module to
  // take the token back without delivering a packet. *bufferToken is not changed.
  r.Length = kReturnTokenOnly;
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kPacketReceive, &r, &ret);
  if (status != 0) {
    PrintfLine("Packet Return Rx failed for Token %d. Status=0x%x, Error = 0x%x",
               static_cast<int>(*bufferToken), ret, status);
  }
  return status;
}

uint32_t DoMem(uint32_t board, uint32_t rdWrN, uint32_t barNum, uint8_t* buffer, uint64_t offset,
               uint64_t cardOffset, uint64_t length, _STAT_STRUCT* stat) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  MemAccessRequest r;
  r.BarNum = barNum;
  r.Offset = offset;
  r.CardOffset = cardOffset;
  r.Length = length;
  r.Buffer = reinterpret_cast<uint64_t>(buffer);
  int ret = 0;
  const uint32_t status =
      Request(board, rdWrN == 1 ? dma_request::kMemRead : dma_request::kMemWrite, &r, &ret);
  if (status != 0) {
    PrintfLine("DoMem IOCTL call failed.  Status=0x%x, Error = 0x%x", ret, status);
    stat->CompletedByteCount = 0;
    return status;
  }
  // On success the byte count is the Length the module left in the record; on failure it is 0.
  stat->CompletedByteCount = r.Length;
  return 0;
}

uint32_t ResetDMAEngine(uint32_t board, int32_t engineOffset, uint32_t typeDirection) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  // The argument record is this single engine-number byte, chosen as in EngineForTypeDirection.
  uint8_t engine = EngineForTypeDirection(board, engineOffset, typeDirection);
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kResetDmaEngine, &engine, &ret);
  if (status != 0) PrintfLine("ResetDMAEngine IOCTL call failed.  Status=0x%x, Error = 0x%x", ret, status);
  return status;
}

uint32_t GetBoardCfg(uint32_t board, _BOARD_CONFIG_STRUCT* config) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kGetBoardCfg, config, &ret);
  if (status != 0) PrintfLine("GetBoardCfg IOCTL call failed.  Status=0x%x, Error = 0x%x", ret, status);
  return status;
}

namespace {

uint32_t PciConfig(uint32_t board, unsigned long code, const char* name, uint8_t* buffer, uint64_t first,
                   uint64_t second, _STAT_STRUCT* stat) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  PciConfigRequest r;
  r.First = first;
  r.Second = second;
  r.Buffer = reinterpret_cast<uint64_t>(buffer);
  int ret = 0;
  const uint32_t status = Request(board, code, &r, &ret);
  if (status != 0) PrintfLine("%s IOCTL call failed.  Status=0x%x, Error = 0x%x", name, ret, status);
  // The byte count is set to 0 on success as well as on failure.
  stat->CompletedByteCount = 0;
  return status;
}

}  // namespace

uint32_t WritePCIConfig(uint32_t board, uint8_t* buffer, uint64_t first, uint64_t second,
                        _STAT_STRUCT* stat) {
  return PciConfig(board, dma_request::kWritePciConfig, "WritePCIConfig", buffer, first, second, stat);
}

uint32_t ReadPCIConfig(uint32_t board, uint8_t* buffer, uint64_t first, uint64_t second, _STAT_STRUCT* stat) {
  return PciConfig(board, dma_request::kReadPciConfig, "ReadPCIConfig", buffer, first, second, stat);
}

uint32_t GetDmaPerf(uint32_t board, int32_t engineOffset, uint32_t typeDirection, _DMA_STAT_STRUCT* stat) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  stat->EngineNum = EngineForTypeDirection(board, engineOffset, typeDirection);
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kGetDmaPerf, stat, &ret);
  if (status != 0) {
    PrintfLine("GetDmaPerf IOCTL call failed.  Status=0x%x, Error = 0x%x", ret, status);
    return status;
  }
  if ((typeDirection & dma_cap::kTypeMask) == dma_cap::kPacket) {
    // For packet engines the low four bits of every counter are cleared after the module fills
    // them, so 0x1234F reads as 0x12340.
    for (uint64_t& c : stat->Counters) c &= ~0xFULL;
  }
  return 0;
}

uint32_t PacketReceive(uint32_t board, int32_t engineOffset, uint64_t* bufferToken, void** buffer,
                       uint64_t* length) {
  return PacketReceiveEx(board, engineOffset, nullptr, bufferToken, buffer, length);
}

uint32_t PacketReceives(uint32_t board, int32_t engineOffset, _PACKET_RECVS_STRUCT* recvs) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  if (!InList(board, engineOffset, true)) {
    PrintfLine("Packet Recvs failed, Incorrect DMA Engine (%d)", engineOffset);
    return kDmaStatusInvalidEngine;
  }
  // NumEntries comes from the caller; the module reports how many entries it filled in
  // FilledEntries.
  recvs->EngineNum = EngineAt(board, engineOffset, true);
  int ret = 0;
  const uint32_t status = Request(board, dma_request::kPacketReceives, recvs, &ret);
  if (status != 0) PrintfLine("Packet Recvs failed, Status=0x%x, Error = 0x%x", ret, status);
  return status;
}

uint32_t PacketSend(uint32_t board, int32_t engineOffset, uint64_t cardOffset, uint8_t* buffer,
                    uint64_t length) {
  return PacketSendEx(board, engineOffset, 0, cardOffset, buffer, length);
}

uint32_t PacketRead(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t cardOffset,
                    uint8_t* buffer, uint64_t* length) {
  return PacketReadEx(board, engineOffset, userStatus, cardOffset, 0, buffer, length);
}

uint32_t PacketWrite(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                     uint8_t* buffer, uint64_t length) {
  return PacketWriteEx(board, engineOffset, userControl, cardOffset, 0, buffer, length);
}

uint32_t setupUserInterruptSignal(uint32_t board) {
  if (!ValidBoard(board)) return kDmaStatusInvalidBoard;
  const int fd = gBoardInfo[board].fd;
  // fcntl is called directly here, not through the replaceable system-call table, and the stored
  // descriptor is used as it stands. F_SETOWN makes this process the receiver of the descriptor's
  // asynchronous notifications.
  if (::fcntl(fd, F_SETOWN, ::getpid()) != 0) {
    PrintfLine("fcntl-F_SETOWN failed. Error = 0x%x", errno);
    // -1 reaches callers as 0xFFFFFFFF.
    return static_cast<uint32_t>(-1);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    PrintfLine("fcntl-F_GETFL failed. oflags=0x%x, Error = 0x%x", flags, errno);
    return static_cast<uint32_t>(-1);
  }
  // Setting O_ASYNC on top of the existing flags turns on signal-driven notification for the node.
  if (::fcntl(fd, F_SETFL, flags | O_ASYNC) != 0) {
    PrintfLine("fcntl-F_SETFL failed. Error = 0x%x", errno);
    return static_cast<uint32_t>(-1);
  }
  (void)::fcntl(fd, F_GETFL);
  return 0;
}

// Aggregate initialisation is positional, so this order must match the field order of
// DmaDriverTable; a swap would send calls to the wrong function whenever the two have the same
// signature.
const DmaDriverTable real_driver = {
    &ConnectToBoard,     &DisconnectFromBoard, &GetDMAEngineCap, &SetupPacketMode,
    &ShutdownPacketMode, &PacketWriteEx,       &PacketReadEx,    &PacketSendEx,
    &PacketReceiveEx,    &PacketReturnReceive, &DoMem,           &ResetDMAEngine,
};

}  // namespace veva
