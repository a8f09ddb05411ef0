/*
 * Serves every packet-DMA entry point from one process-wide MockState reached through State():
 * four mmap-backed buffers, a register map and packed packet counters under one mutex, and one
 * registry slot per stream with its own mutex and condition variable. Sends read the stream's
 * consumer without locking, hand it the packet and then bump that stream's byte in the counter
 * word. Receives block in GetPacketConsumer until a consumer appears, the slot is closed or its
 * packet mode is shut down. Connect reopens the slots, and disconnect outside model mode empties
 * and closes them and wakes any waiters. Until InitializeMockDriver or
 * SetMockDriverReferenceBufferSizes runs, the buffer pointers are null and their sizes 0.
 */
#include "veva/nwl/mock_dma_driver.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <system_error>

#include "infra/public/mutex.h"
#include "veva/internal/console.h"
#include "veva/nwl/internal/printf_line.h"
#include "veva/nwl/nwl_packet.h"
#include "veva/public/veva_error.h"

namespace veva {

namespace {

// Register offsets that DoMem answers itself; any other offset goes to the register map.
constexpr uint64_t kHardwareVersionReg = 0x8000;
constexpr uint64_t kBufferMemorySizeReg = 0x81A4;
constexpr uint64_t kStreamPacketCountersReg = 0x81B0;
// Returned for any access to kHardwareVersionReg, whether read or write.
constexpr uint32_t kNoHardwareVersion = 0xDEADBEEF;
constexpr uint32_t kBufferMemorySize = 0x20000;
// Present, send direction, packet engine, addressable packet mode.
constexpr uint64_t kMockCapabilities = 0xD41C0031;
// Values of DoMem's rdWrN: 1 returns a register in the buffer, 0 stores the buffer's word. Any
// other value takes the read branch.
constexpr uint32_t kRead = 1;
constexpr uint32_t kWrite = 0;
// Cleared on a repeated read of the same map register; see MOCK_DoMem.
constexpr uint32_t kReadBit31 = 0x80000000u;
// One registry slot per stream, and stream ids index the slots directly.
constexpr int kSlots = NWL_MAX_STREAMS;

// A zero-filled buffer of the driver; mapped, so that a size no host can
// give is refused instead of ending the process.
struct MockBuffer {
  // Null, with capacity 0, when released or allocated with size 0.
  uint8_t* p = nullptr;
  uint64_t capacity = 0;
  // Unmaps the whole mapping and resets both fields, so a second call on an empty buffer does
  // nothing.
  void Release() {
    if (p != nullptr) ::munmap(p, capacity);
    p = nullptr;
    capacity = 0;
  }
  // Drops the old mapping first, so a failed allocation leaves the buffer empty rather than
  // keeping its old contents. Anonymous private mappings come zero-filled.
  [[nodiscard]] bool Allocate(uint64_t size) {
    Release();
    // mmap refuses length 0, so a zero size leaves the buffer empty and still counts as success.
    if (size == 0) return true;
    void* m = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return false;
    p = static_cast<uint8_t*>(m);
    capacity = size;
    return true;
  }
};

// Registry entry for one stream; the condition variable wakes receivers when a consumer registers,
// the slot closes or packet mode shuts down.
struct Slot {
  infra::Mutex mutex;
  infra::CondVar havePacketConsumer;
  // Read by the send path without the lock.
  std::atomic<DmaPacketConsumer*> consumer{nullptr};
  // After a disconnect outside model mode, until the next connect.
  bool closed GUARDED_BY(mutex) = false;
  // The stream's receive engine left packet mode, until it is set up again:
  // receives end with a failure instead of waiting for a packet.
  bool shutDown GUARDED_BY(mutex) = false;
};

// State shared by DoMem and the send path's counter updates; every field is touched only under
// mutex.
struct RegisterState {
  infra::Mutex mutex;
  std::map<uint64_t, uint32_t> regMap GUARDED_BY(mutex);
  // Offset of the last map read. With ~0 meaning none yet, the first read of any offset keeps bit
  // 31.
  uint64_t lastAddr GUARDED_BY(mutex) = ~0ULL;
  // Four 8-bit per-stream counters packed in one word, with stream n in bits 8n to 8n+7.
  uint32_t S2CPacketsConsumed GUARDED_BY(mutex) = 0;
};

// The buffers, curRef and writeMode have no lock; they are set before packet traffic starts.
struct MockState {
  std::atomic<bool> debug{false};
  std::atomic<bool> model{false};
  MockBuffer refBuf;
  MockBuffer hashBuf;
  MockBuffer refindexBuf;
  MockBuffer annSjBuf;
  uint64_t curRef = 0;  // read cursor, an offset into refBuf
  // Set by InitializeMockDriver; the next card-memory read clears it and rewinds curRef to 0.
  bool writeMode = false;
  RegisterState regs;
  Slot slots[kSlots];
};

// Created on first use and never deleted, so calls made while other statics are being destroyed
// still find it.
MockState& State() {
  static MockState* state = new MockState;
  return *state;
}

// Relaxed load: the flag only gates trace output and orders no other memory.
bool Debug() { return State().debug.load(std::memory_order_relaxed); }

using nwl_internal::PrintfLine;

// One argument line: a tab, the label padded to the entry's width, ": ",
// the value.
void TraceArg(int width, const char* label, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The value is cut to 255 characters and the label is left-justified in width columns: width 12
// and "board" give the five letters and then seven spaces before ": ".
void TraceArg(int width, const char* label, const char* format, ...) {
  char value[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(value, sizeof value, format, args);
  va_end(args);
  PrintfLine("\t%-*s: %s", width, label, value);
}

// A pointer as an integer for the 0x%016llX trace format.
unsigned long long Addr(const void* p) {
  return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

// A stream outside 0 to kSlots-1 is refused by the check before the array is indexed.
Slot& SlotOf(int streamID) {
  VEVA_CHECK(Site::kMockStreamRange, streamID >= 0 && streamID < kSlots, "stream ", streamID,
             " has no packet consumer slot");
  return State().slots[streamID];
}

// Thrown when a disconnect has closed the slot; the caller sees EPERM.
void ThrowClosed() { throw std::system_error(EPERM, std::generic_category(), "packet consumer slot"); }

// Receive engine offsets are stream numbers; other offsets have no slot.
bool HasSlot(int32_t engineOffset) { return engineOffset >= 0 && engineOffset < kSlots; }

// Takes the slot's lock so the receive path sees a shutdown set by another thread.
bool IsShutDown(Slot& s) {
  infra::MutexLock lock(s.mutex);
  return s.shutDown;
}

// Opens every slot; registered consumers stay.
void OpenRegistry() {
  // Only closed is cleared. shutDown flags stay too, so a shut-down stream keeps failing receives
  // until its packet mode is set up.
  for (Slot& s : State().slots) {
    infra::MutexLock lock(s.mutex);
    s.closed = false;
  }
}

// Maps a MockBufferType to its buffer. An unknown type ends in veva_fail with the caller's site,
// so the two CopyMockDriverBuffer overloads report different sites.
MockBuffer* BufferOf(int type, Site site) {
  MockState& st = State();
  switch (type) {
    case kMockHashTable:
      return &st.hashBuf;
    case kMockReference:
      return &st.refBuf;
    case kMockRefIndex:
      return &st.refindexBuf;
    case kMockAnnotatedSpliceJunction:
      return &st.annSjBuf;
    default:
      veva_fail(site, "CopyMockDriverBuffer - type ", type, " not recognized");
  }
}

// The message goes to stderr and is flushed before veva_fail unwinds the stack.
void AllocateOrThrow(MockBuffer& buffer, uint64_t size, const char* what) {
  if (buffer.Allocate(size)) return;
  std::fprintf(stderr, "ERROR: Could not allocate %llu bytes for %s\n", static_cast<unsigned long long>(size),
               what);
  std::fflush(stderr);
  veva_fail(Site::kMockAllocation, "Could not allocate ", size, " bytes for ", what);
}

}  // namespace

// The first flag is ignored. Every call reallocates the four buffers at their default sizes, so
// contents loaded before it are lost.
void InitializeMockDriver(bool, bool debug, bool model) {
  MockState& st = State();
  st.debug = debug;
  st.model = model;
  st.writeMode = true;
  SetMockDriverReferenceBufferSizes(10240, 102400, 10240, 10240);
  OpenRegistry();
}

void SetMockDriverReferenceBufferSizes(uint64_t reference, uint64_t hashTable, uint64_t refIndex,
                                       uint64_t annotatedSpliceJunction) {
  MockState& st = State();
  AllocateOrThrow(st.refBuf, reference, "mock reference buffer");
  // The cursor is reset right after the reference buffer changes, so it never points past the new
  // capacity.
  st.curRef = 0;
  AllocateOrThrow(st.refindexBuf, refIndex, "mock reference buffer");
  AllocateOrThrow(st.hashBuf, hashTable, "mock hash table buffer");
  AllocateOrThrow(st.annSjBuf, annotatedSpliceJunction, "mock annotated splice junction buffer");
}

// Each pointer is null and each size 0 before allocation, after a release, or for a requested size
// of 0.
uint8_t* GetMockDriverReferenceBuffer() { return State().refBuf.p; }
uint8_t* GetMockDriverRefIndexBuffer() { return State().refindexBuf.p; }
uint8_t* GetMockDriverHashTableBuffer() { return State().hashBuf.p; }
uint8_t* GetMockDriverAnnotatedSpliceJunctionBuffer() { return State().annSjBuf.p; }
uint64_t GetMockDriverReferenceBufferSize() { return State().refBuf.capacity; }
uint64_t GetMockDriverRefIndexBufferSize() { return State().refindexBuf.capacity; }
uint64_t GetMockDriverHashTableBufferSize() { return State().hashBuf.capacity; }
uint64_t GetMockDriverAnnotatedSpliceJunctionBufferSize() { return State().annSjBuf.capacity; }

void CopyMockDriverBuffer(int type, const std::string& path) {
  // Outside model mode nothing happens, and the file is not even opened.
  if (!State().model) return;
  const int fd = ::open(path.c_str(), O_RDONLY);
  VEVA_CHECK(Site::kMockOpenFile, fd != -1);
  MockBuffer* buffer = nullptr;
  // BufferOf may throw, so the descriptor is closed before rethrowing and an unknown type does not
  // leak it.
  try {
    buffer = BufferOf(type, Site::kMockFileType);
  } catch (...) {
    ::close(fd);
    throw;
  }
  uint64_t done = 0;
  // Reads until the buffer is full, and a short read continues at done. With capacity 10240 and a
  // 4000-byte file, one read returns 4000 and the next returns 0, which ends the loop; the bytes
  // past 4000 keep their previous contents.
  while (done < buffer->capacity) {
    const ssize_t n = ::read(fd, buffer->p + done, buffer->capacity - done);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may change it.
      const int err = errno;
      ::close(fd);
      veva_fail(Site::kMockShortFile, "CopyMockDriverBuffer - reading ", path,
                " failed: ", std::strerror(err));
    }
    // A file shorter than the buffer fills what it has.
    if (n == 0) break;
    done += static_cast<uint64_t>(n);
  }
  ::close(fd);
}

void CopyMockDriverBuffer(int type, const uint8_t* data, uint64_t length) {
  if (!State().model) return;
  MockBuffer* buffer = BufferOf(type, Site::kMockMemoryType);
  VEVA_CHECK(Site::kMockMemoryLength, length <= buffer->capacity, "CopyMockDriverBuffer - ", length,
             " bytes do not fit a buffer of ", buffer->capacity);
  // memcpy is skipped for length 0, so data may be null in that case.
  if (length != 0) std::memcpy(buffer->p, data, length);
}

// Checks closed and duplicates under the slot lock, then publishes with release so the lock-free
// send path sees the consumer's earlier writes. NotifyAll wakes receivers blocked in
// GetPacketConsumer.
void RegisterDmaPacketConsumer(DmaPacketConsumer* consumer, int streamID) {
  Slot& s = SlotOf(streamID);
  infra::MutexLock lock(s.mutex);
  if (s.closed) ThrowClosed();
  if (s.consumer.load(std::memory_order_acquire) != nullptr) {
    veva_check_failed_(Site::kMockConsumerTwice, "0 == packetConsumer[streamID]");
  }
  s.consumer.store(consumer, std::memory_order_release);
  s.havePacketConsumer.NotifyAll();
}

// Receivers already holding the pointer are not told. Later GetPacketConsumer calls wait again
// until another consumer registers.
void DeregisterDmaPacketConsumer(DmaPacketConsumer* consumer, int streamID) {
  Slot& s = SlotOf(streamID);
  infra::MutexLock lock(s.mutex);
  if (s.closed) ThrowClosed();
  if (s.consumer.load(std::memory_order_acquire) != consumer) {
    veva_check_failed_(Site::kMockNoSuchConsumer, "packetConsumer[streamID] == consumer");
  }
  s.consumer.store(nullptr, std::memory_order_release);
}

// Waits under the slot lock until the slot is closed, shut down or has a consumer. Closed takes
// priority and throws. A shutdown with no consumer returns null, and a shutdown with a consumer
// still registered returns it.
DmaPacketConsumer* GetPacketConsumer(int streamID) {
  Slot& s = SlotOf(streamID);
  infra::MutexLock lock(s.mutex);
  s.havePacketConsumer.Wait(s.mutex, [&]() REQUIRES(s.mutex) {
    return s.closed || s.shutDown || s.consumer.load(std::memory_order_acquire) != nullptr;
  });
  if (s.closed) ThrowClosed();
  return s.consumer.load(std::memory_order_acquire);
}

// Adds 1 to the stream's byte in the packed word, wrapping at 256 without touching the other
// bytes. For stream 1 and the word 0x0000FF02, the shift is 8 and the byte becomes (0xFF+1)&0xFF =
// 0, giving 0x00000002.
void IncrementPacketsConsumed(int stream) {
  RegisterState& r = State().regs;
  infra::MutexLock lock(r.mutex);
  const unsigned shift = 8u * static_cast<unsigned>(stream & 3);
  const uint32_t byte = ((r.S2CPacketsConsumed >> shift) + 1u) & 0xFFu;
  r.S2CPacketsConsumed = (r.S2CPacketsConsumed & ~(0xFFu << shift)) | (byte << shift);
}

// Unlike disconnect, this leaves every slot open and not shut down, and it also clears the
// register map and counters.
void ResetMockDriverForTesting() {
  MockState& st = State();
  st.debug = false;
  st.model = false;
  st.refBuf.Release();
  st.hashBuf.Release();
  st.refindexBuf.Release();
  st.annSjBuf.Release();
  st.curRef = 0;
  st.writeMode = false;
  {
    infra::MutexLock lock(st.regs.mutex);
    st.regs.regMap.clear();
    st.regs.lastAddr = ~0ULL;
    st.regs.S2CPacketsConsumed = 0;
  }
  for (Slot& s : st.slots) {
    infra::MutexLock lock(s.mutex);
    s.closed = false;
    s.shutDown = false;
    s.consumer.store(nullptr, std::memory_order_release);
  }
}

// Fills in a fixed description: one send engine at offset 0, one receive engine at 32 and
// addressable packet mode. board is only traced, and the call always returns 0.
uint32_t MOCK_ConnectToBoard(uint32_t board, _DMA_INFO_STRUCT* info) {
  // Zeroes the struct first, so fields not set here read as 0.
  std::memset(info, 0, sizeof *info);
  info->PacketSendEngineCount = 1;
  info->PacketRecvEngineCount = 1;
  info->PacketSendEngine[0] = 0;
  info->PacketRecvEngine[0] = 32;
  info->DLLMajorVersion = 4;
  info->DLLMinorVersion = 9;
  info->DLLSubMinorVersion = 6;
  info->DLLBuildNumberVersion = 0;
  info->AddressablePacketMode = 1;
  // Models still registered stay: their owners deregister them.
  OpenRegistry();
  if (Debug()) {
    TraceArg(21, "board", "%u", board);
    TraceArg(21, "pDMAInfo", "0x%016llX", Addr(info));
    PrintfLine("\t\t%-21s: %d", "PacketSendEngineCount", info->PacketSendEngineCount);
    PrintfLine("\t\t%-21s: %d", "PacketRecvEngineCount", info->PacketRecvEngineCount);
    PrintfLine("\t\t%-21s: %d", "PacketSendEngine[0]", info->PacketSendEngine[0]);
    PrintfLine("\t\t%-21s: %d", "PacketRecvEngine[0]", info->PacketRecvEngine[0]);
    PrintfLine("\t\t%-21s: %d", "DLLMajorVersion", info->DLLMajorVersion);
    PrintfLine("\t\t%-21s: %d", "DLLMinorVersion", info->DLLMinorVersion);
    PrintfLine("\t\t%-21s: %d", "DLLSubMinorVersion", info->DLLSubMinorVersion);
    PrintfLine("\t\t%-21s: %04d", "DLLBuildNumberVersion", info->DLLBuildNumberVersion);
    PrintfLine("\t\t%-21s: %d", "AddressablePacketMode", info->AddressablePacketMode);
  }
  return 0;
}

// In model mode it returns right after the trace and keeps the buffers and consumers. Otherwise it
// drops every consumer, closes each slot and wakes its waiters, so blocked receives throw EPERM;
// slots stay closed until the next connect or InitializeMockDriver.
uint32_t MOCK_DisconnectFromBoard(uint32_t) {
  MockState& st = State();
  if (Debug()) {
    PrintfLine("Cleanup");
    PrintfLine("\tReference had %llu bytes in buffer", 0ULL);
    PrintfLine("\tHash table had %llu bytes in buffer", 0ULL);
  }
  if (st.model) return 0;
  st.refBuf.Release();
  st.hashBuf.Release();
  st.curRef = 0;
  for (Slot& s : st.slots) {
    infra::MutexLock lock(s.mutex);
    s.consumer.store(nullptr, std::memory_order_release);
    s.closed = true;
    s.havePacketConsumer.NotifyAll();
  }
  return 0;
}

// Gives the same capabilities for any engine number; engineNum is truncated to 32 bits in the
// struct.
uint32_t MOCK_GetDMAEngineCap(uint32_t board, uint64_t engineNum, _DMA_CAP_STRUCT* cap) {
  cap->EngineNum = static_cast<uint32_t>(engineNum);
  cap->Capabilities = kMockCapabilities;
  if (Debug()) {
    TraceArg(12, "board", "%u", board);
    TraceArg(12, "EngineNum", "%lu", static_cast<unsigned long>(engineNum));
    TraceArg(12, "DMACap", "0x%016llX", Addr(cap));
    TraceArg(12, "Capabilities", "0x%08lX", static_cast<unsigned long>(cap->Capabilities));
  }
  return 0;
}

// Apart from tracing, its only effect is for offsets 0 to 3: it clears shutDown so receives on
// that stream wait again. Other offsets, such as the receive engine's 32, change nothing.
uint32_t MOCK_SetupPacketMode(uint32_t board, int32_t engineOffset, uint8_t* buffer, uint64_t* bufferSize,
                              uint64_t* maxPacketSize, int32_t packetMode, int32_t numberDescriptors) {
  if (Debug()) {
    constexpr const char* kNull = "NULL (addressable packet mode)";
    TraceArg(17, "board", "%u", board);
    TraceArg(17, "EngineOffset", "%d", engineOffset);
    if (buffer != nullptr) {
      TraceArg(17, "Buffer", "0x%016llX", Addr(buffer));
    } else {
      TraceArg(17, "Buffer", "%s", kNull);
    }
    if (bufferSize != nullptr) {
      TraceArg(17, "BufferSize", "%lu", static_cast<unsigned long>(*bufferSize));
    } else {
      TraceArg(17, "BufferSize", "%s", kNull);
    }
    if (maxPacketSize != nullptr) {
      TraceArg(17, "MaxPacketSize", "%lu", static_cast<unsigned long>(*maxPacketSize));
    } else {
      TraceArg(17, "MaxPacketSize", "%s", kNull);
    }
    TraceArg(17, "PacketMode", "%s", packetMode == kPacketModeAddressable ? "ADDRESSABLE" : "FIFO");
    TraceArg(17, "NumberDescriptors", "%d", numberDescriptors);
  }
  if (HasSlot(engineOffset)) {
    Slot& s = SlotOf(engineOffset);
    infra::MutexLock lock(s.mutex);
    s.shutDown = false;
  }
  return 0;
}

// Sets shutDown and wakes waiters under the lock, then calls the consumer's Shutdown after
// releasing it, so the consumer's code never runs while this slot's mutex is held.
uint32_t MOCK_ShutdownPacketMode(uint32_t board, int32_t engineOffset) {
  if (Debug()) {
    TraceArg(17, "board", "%u", board);
    TraceArg(17, "EngineOffset", "%d", engineOffset);
  }
  if (HasSlot(engineOffset)) {
    Slot& s = SlotOf(engineOffset);
    DmaPacketConsumer* consumer = nullptr;
    {
      infra::MutexLock lock(s.mutex);
      s.shutDown = true;
      s.havePacketConsumer.NotifyAll();
      consumer = s.consumer.load(std::memory_order_acquire);
    }
    // A receive waiting inside the model ends, as on the card.
    if (consumer != nullptr) consumer->Shutdown();
  }
  return 0;
}

// Only traces: the data is stored nowhere, and card-memory reads do not see it.
uint32_t MOCK_PacketWriteEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                            uint64_t mode, uint8_t* buffer, uint64_t length) {
  if (Debug()) {
    PrintfLine("Inside PacketWriteEx");
    TraceArg(12, "board", "%u", board);
    TraceArg(12, "EngineOffset", "%d", engineOffset);
    TraceArg(12, "UserControl", "%llu", static_cast<unsigned long long>(userControl));
    TraceArg(12, "CardOffset", "0x%08llX", static_cast<unsigned long long>(cardOffset));
    TraceArg(12, "Mode", "%lu", static_cast<unsigned long>(mode));
    TraceArg(12, "Buffer", "0x%016llX", Addr(buffer));
    TraceArg(12, "Length", "%lu", static_cast<unsigned long>(length));
  }
  return 0;
}

// Serves reads in order from refBuf whatever cardOffset says: each call copies *length bytes at
// curRef and advances curRef.
uint32_t MOCK_PacketReadEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus, uint64_t cardOffset,
                           uint64_t mode, uint8_t* buffer, uint64_t* length) {
  MockState& st = State();
  if (Debug()) {
    PrintfLine("Inside PacketReadEx");
    TraceArg(12, "board", "%u", board);
    TraceArg(12, "EngineNum", "%d", engineOffset);
    TraceArg(12, "UserStatus", "%llu", static_cast<unsigned long long>(*userStatus));
    TraceArg(12, "CardOffset", "0x%08llX", static_cast<unsigned long long>(cardOffset));
    TraceArg(12, "Mode", "%lu", static_cast<unsigned long>(mode));
    TraceArg(12, "Buffer", "0x%016llX", Addr(buffer));
    TraceArg(12, "Length", "%lu", static_cast<unsigned long>(*length));
    PrintLine("");
    PrintfLine("\tReading a reference packet");
  }
  if (st.writeMode) {
    st.writeMode = false;
    st.curRef = 0;
  }
  // Compares against the remaining space so the sum cannot overflow. With capacity 10240 and
  // curRef 10000, at most 240 bytes are allowed.
  VEVA_CHECK(Site::kMockReadBeyond, *length <= st.refBuf.capacity - st.curRef, "card-memory read of ",
             *length, " bytes at ", st.curRef, " passes the reference buffer's ", st.refBuf.capacity,
             " bytes");
  if (*length != 0) std::memcpy(buffer, st.refBuf.p + st.curRef, *length);
  st.curRef += *length;
  return 0;
}

// The consumer is loaded without the slot lock and its result is ignored. The stream's counter
// rises whether or not a consumer took the packet.
uint32_t MOCK_PacketSendEx(uint32_t board, int32_t engineOffset, uint64_t userControl, uint64_t cardOffset,
                           uint8_t* buffer, uint64_t length) {
  if (Debug()) {
    PrintfLine("Inside PacketSendEx");
    TraceArg(12, "board", "%u", board);
    TraceArg(12, "EngineOffset", "%d", engineOffset);
    TraceArg(12, "UserControl", "%016llX", static_cast<unsigned long long>(userControl));
    TraceArg(12, "CardOffset", "0x%08llX", static_cast<unsigned long long>(cardOffset));
    TraceArg(12, "Buffer", "0x%016llX", Addr(buffer));
    TraceArg(12, "Length", "%lu", static_cast<unsigned long>(length));
    PrintLine("");
    PrintfLine("\tSending VBAM reads packet");
  }
  const int stream = static_cast<int>(nwl_word::StreamOf(userControl));
  // A stream field above 3 fails SlotOf's check.
  DmaPacketConsumer* consumer = SlotOf(stream).consumer.load(std::memory_order_acquire);
  if (consumer != nullptr) (void)consumer->ConsumePacket(buffer, length, userControl);
  IncrementPacketsConsumed(stream);
  return 0;
}

// The stream comes from the status word passed in, or stream 0 when there is none, not from
// engineOffset.
uint32_t MOCK_PacketReceiveEx(uint32_t board, int32_t engineOffset, uint64_t* userStatus,
                              uint64_t* bufferToken, void** buffer, uint64_t* length) {
  if (Debug()) {
    PrintfLine("Inside PacketReceiveEx");
    TraceArg(12, "board", "%u", board);
    TraceArg(12, "EngineOffset", "%d", engineOffset);
    TraceArg(12, "UserStatus", "%llX",
             static_cast<unsigned long long>(userStatus == nullptr ? 0 : *userStatus));
    TraceArg(12, "BufferToken", "%lX", static_cast<unsigned long>(*bufferToken));
    TraceArg(12, "Buffer", "0x%016llX", Addr(buffer));
    TraceArg(12, "Length", "%lu", static_cast<unsigned long>(*length));
    PrintLine("");
    PrintfLine("\tReceiving VBAM reads packet");
  }
  const uint64_t passed = userStatus == nullptr ? 0 : *userStatus;
  Slot& slot = SlotOf(static_cast<int>(nwl_word::StreamOf(passed)));
  // May block until a consumer registers, and throws if the slot is closed.
  DmaPacketConsumer* consumer = GetPacketConsumer(static_cast<int>(nwl_word::StreamOf(passed)));
  if (consumer == nullptr) return kDmaStatusFailed;  // shut down before a model came
  // ~0 marks no token to return; otherwise the previous packet's buffer goes back to the consumer
  // before the next packet is requested.
  if (*bufferToken != ~0ULL) (void)consumer->RecycleToken(*bufferToken);
  const DmaPacketConsumer::Buffer_t packet = consumer->ProvidePacket();
  // A shutdown that arrives while ProvidePacket runs is caught here, and the packet is not handed
  // out.
  if (IsShutDown(slot)) return kDmaStatusFailed;
  *buffer = packet.data;
  *length = packet.length;
  *bufferToken = packet.tokenId;
  // End of job follows lastPacket exactly, while last job is only ever set. The job id is masked
  // to 15 bits and ORed in at bit 16 over any bits already there.
  if (userStatus != nullptr) {
    uint64_t status = packet.statusBits;
    if (packet.lastPacket) {
      status |= nwl_word::kEndOfJob;
    } else {
      status &= ~nwl_word::kEndOfJob;
    }
    if (packet.lastInStream) status |= nwl_word::kLastJob;
    status |= static_cast<uint64_t>(packet.jobId & DmaConstants::MAX_JOB_ID) << nwl_word::kJobIdShift;
    *userStatus = status;
  }
  return 0;
}

// Here the stream is engineOffset itself, so offsets outside 0 to 3 fail SlotOf's check. Like a
// receive, it can block until a consumer registers.
uint32_t MOCK_PacketReturnReceive(uint32_t board, int32_t engineOffset, uint64_t* bufferToken) {
  if (Debug()) {
    PrintfLine("Inside PacketReturnReceive");
    TraceArg(12, "board", "%u", board);
    TraceArg(12, "EngineOffset", "%d", engineOffset);
    TraceArg(12, "BufferToken", "%lX", static_cast<unsigned long>(*bufferToken));
  }
  DmaPacketConsumer* consumer = GetPacketConsumer(engineOffset);
  if (consumer == nullptr) return kDmaStatusFailed;
  if (*bufferToken != ~0ULL) (void)consumer->RecycleToken(*bufferToken);
  return 0;
}

// The order of the branches matters. The two read-only registers and the version register are
// tested first, so a write to 0x81A4 lands in the map, but a write to 0x8000 does not.
uint32_t MOCK_DoMem(uint32_t board, uint32_t rdWrN, uint32_t barNum, uint8_t* buffer, uint64_t offset,
                    uint64_t cardOffset, uint64_t length, _STAT_STRUCT* stat) {
  if (Debug()) {
    PrintfLine("Inside DoMem");
    TraceArg(12, "board", "%u", board);
    TraceArg(12, "Rd_Wr_n", "%d", static_cast<int>(rdWrN));
    TraceArg(12, "BarNum", "%d", static_cast<int>(barNum));
    TraceArg(12, "Buffer", "0x%016llX", Addr(buffer));
    TraceArg(12, "Offset", "%llu", static_cast<unsigned long long>(offset));
    TraceArg(12, "CardOffset", "0x%08llX", static_cast<unsigned long long>(cardOffset));
    TraceArg(12, "Length", "%llu", static_cast<unsigned long long>(length));
    TraceArg(12, "PSTAT_STRUCT", "0x%016llX", Addr(stat));
  }
  if (length != 4) veva_check_failed_(Site::kMockDoMemLength, "Length == 4");
  uint32_t word = 0;
  // Copied with memcpy because buffer need not be aligned; the word is loaded first so a write has
  // its value ready.
  std::memcpy(&word, buffer, sizeof word);
  RegisterState& r = State().regs;
  infra::MutexLock lock(r.mutex);
  if (cardOffset == kBufferMemorySizeReg && rdWrN == kRead) {
    word = kBufferMemorySize;
  } else if (cardOffset == kStreamPacketCountersReg && rdWrN == kRead) {
    word = r.S2CPacketsConsumed;
  } else if (cardOffset == kHardwareVersionReg) {
    word = kNoHardwareVersion;
  } else if (rdWrN == kWrite) {
    // A write to the counter register also replaces the live counters, so writing 0 clears all
    // four.
    if (cardOffset == kStreamPacketCountersReg) r.S2CPacketsConsumed = word;
    r.regMap[cardOffset] = word;
  } else {
    // Only this branch moves lastAddr, so read A, then write A, then read A still clears bit 31 on
    // the second read. A register holding 0x80000001 reads 0x80000001 and then 0x00000001.
    auto it = r.regMap.find(cardOffset);
    uint32_t value = it == r.regMap.end() ? 0 : it->second;
    // A second read in a row sees the busy bit clear.
    if (cardOffset == r.lastAddr) value &= ~kReadBit31;
    word = value;
    r.lastAddr = cardOffset;
  }
  // Copied back in every branch, so a write returns the word it wrote, or the special value.
  std::memcpy(buffer, &word, sizeof word);
  return 0;
}

// Only traces.
uint32_t MOCK_ResetDMAEngine(uint32_t board, int32_t engineOffset, uint32_t typeDirection) {
  if (Debug()) {
    PrintfLine("Inside ResetDmaEngine");
    TraceArg(13, "board", "%u", board);
    TraceArg(13, "EngineOffset", "%d", engineOffset);
    TraceArg(13, "TypeDirection", "%u", typeDirection);
  }
  return 0;
}

// Positional aggregate initialization, so the order here follows the order of DmaDriverTable's
// fields.
const DmaDriverTable mock_driver = {
    &MOCK_ConnectToBoard,     &MOCK_DisconnectFromBoard, &MOCK_GetDMAEngineCap, &MOCK_SetupPacketMode,
    &MOCK_ShutdownPacketMode, &MOCK_PacketWriteEx,       &MOCK_PacketReadEx,    &MOCK_PacketSendEx,
    &MOCK_PacketReceiveEx,    &MOCK_PacketReturnReceive, &MOCK_DoMem,           &MOCK_ResetDMAEngine,
};

}  // namespace veva
