// veva::SimCard: the software card behind a SimBoard's BAR 0 and indirect
// register window, for running the AXI connection with no card present.
//
// Per stream s it plays the hardware queue control block at BAR 0 offset
// 0x2000 + 0x100 x s: the eight IDESC words and IDESC_CTRL (hand over an
// input descriptor; reading it gives the bufid of the last completed one),
// OBUFF address, size and PUSH (post an output buffer), the ODESC words and
// BUFID of the oldest output descriptor and POP, FLUSH, STATUS, CAPACITY
// (capacities and the ready bit, set once the stream is enabled) and
// ENGINE_ID. Work happens on the write that hands something over (CTRL,
// PUSH, POP), on the writing thread, so a test sees every effect when the
// write returns.
//
// Engines, one per stream:
//  - loopback (default): copies the input buffer, found by its card address,
//    into the next posted output buffer and reports an output descriptor
//    whose status word carries the input's job id and end bits (bits 16-30,
//    31 and 61 of its control word);
//  - memory: reads the card's own memory at the descriptor's `mem` address
//    into the input buffer (control bit 60 set) or writes the buffer there
//    (clear), and answers in the same buffer (output descriptor with the
//    input's address and bufid);
//  - status only: answers each input with a descriptor of size 0 that
//    points at the input buffer.
// An input waits while its engine lacks an output buffer or room for its
// output descriptor.
//
// Card addresses are turned into process addresses by the resolver the test
// installs (SetHostMemory); an address it does not know is counted
// (BadAddresses) and nothing is copied.
//
// Indirect window (engine registers at 0x10000000 + cluster x 0x1000000 +
// engine x 0x100000 + register): a register file that logs every write in
// order; the graph engine's dump registers (0x78 entry count, 0x60 word
// index, 0x7C word) answer from SetGraphDump.
//
// Faults a test can inject per stream: a status register that never reads
// the same twice, a flush that never brings the queue back to idle, a bogus
// completion id, a bogus address in the next output descriptor, and any
// capacity (0 included).
//
// Threads: every member takes the card's mutex; the poller thread and test
// threads may use it at once.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace veva {

class SimCard {
 public:
  static constexpr unsigned kStreams = 16;
  static constexpr unsigned kQcbBase = 0x2000;
  static constexpr unsigned kQcbStride = 0x100;
  static constexpr unsigned kQcbEnd = kQcbBase + kStreams * kQcbStride;
  static constexpr unsigned kDefaultCapacity = 8;
  // Queue control block registers (offsets in a stream's window).
  static constexpr unsigned kIdesc = 0x00;
  static constexpr unsigned kIdescWords = 8;
  static constexpr unsigned kObuffAddrLo = 0x40;
  static constexpr unsigned kObuffAddrHi = 0x44;
  static constexpr unsigned kObuffSize = 0x48;
  static constexpr unsigned kOdesc = 0x80;
  static constexpr unsigned kOdescWords = 5;
  static constexpr unsigned kOdescBufid = 0x9C;
  static constexpr unsigned kIdescCtrl = 0xC0;
  static constexpr unsigned kObuffPush = 0xC4;
  static constexpr unsigned kOdescPop = 0xC8;
  static constexpr unsigned kFlush = 0xCC;
  static constexpr unsigned kStatus = 0xD0;
  static constexpr unsigned kCapacity = 0xD4;
  static constexpr unsigned kEngineId = 0xD8;
  // Bits of the status and capacity registers.
  static constexpr uint32_t kStatusCompleted = 1u << 29;
  static constexpr uint32_t kCapacityReady = 1u << 24;
  // Indirect window.
  static constexpr unsigned kIndirectBase = 0x10000000;
  static constexpr unsigned kEngineWindowMask = 0xFFF00000;
  static constexpr unsigned kGraphDumpCount = 0x78;
  static constexpr unsigned kGraphDumpIndex = 0x60;
  static constexpr unsigned kGraphDumpWord = 0x7C;
  // Words of one graph dump entry.
  static constexpr unsigned kGraphDumpEntryWords = 8;
  // Bytes of the memory engine's card memory.
  static constexpr size_t kCardMemoryBytes = 1 << 20;

  enum class Engine { kLoopback, kMemory, kStatusOnly };
  using HostMemory = std::function<uint8_t*(uint64_t cardAddress, uint32_t size)>;

  SimCard();

  [[nodiscard]] static bool IsQcbOffset(unsigned offset) { return offset >= kQcbBase && offset < kQcbEnd; }
  [[nodiscard]] uint32_t QcbRead(unsigned offset);
  void QcbWrite(unsigned offset, uint32_t value);
  [[nodiscard]] uint32_t IndirectRead(unsigned address);
  void IndirectWrite(unsigned address, uint32_t value);

  // Set-up.
  void SetHostMemory(HostMemory resolve);
  void SetEngine(unsigned stream, Engine engine);
  void SetEngineId(unsigned stream, uint32_t engineId);
  void SetCapacity(unsigned stream, uint32_t idesc, uint32_t obuff, uint32_t odesc);
  // The queue reports ready (second-architecture images wait for it) while
  // the stream is enabled.
  void EnableStream(unsigned stream, bool on);
  // Graph dump of the engine window `window`: `entries` entries of eight
  // words; word k of the dump reads as `firstWord` + k.
  void SetGraphDump(unsigned window, uint32_t entries, uint32_t firstWord);

  // Faults.
  void FailUnstableStatus(unsigned stream);
  void FailFlush(unsigned stream);
  void FailCompletionId(unsigned stream, uint32_t bogusId);
  void FailNextOutputAddress(unsigned stream, uint64_t bogusAddress);

  // What happened.
  [[nodiscard]] std::vector<std::pair<unsigned, uint32_t>> IndirectWrites() const;
  void ClearIndirectWrites();
  [[nodiscard]] unsigned BadAddresses() const;
  [[nodiscard]] unsigned Flushes(unsigned stream) const;
  // Input descriptors held, output buffers posted, output descriptors waiting.
  [[nodiscard]] bool QueueIdle(unsigned stream) const;
  [[nodiscard]] std::vector<uint8_t> CardMemory(size_t offset, size_t size) const;

 private:
  struct InputDesc {
    uint64_t addr;
    uint32_t size;
    uint64_t flags;
    uint64_t mem;
    uint32_t bufid;
  };
  struct OutputDesc {
    uint64_t addr;
    uint32_t size;
    uint64_t flags;
    uint32_t bufid;
  };
  struct Queue {
    uint32_t idescCapa = kDefaultCapacity;
    uint32_t obuffCapa = kDefaultCapacity;
    uint32_t odescCapa = kDefaultCapacity;
    bool ready = false;
    Engine engine = Engine::kLoopback;
    uint32_t engineId = 0;
    uint32_t idescWords[kIdescWords] = {};
    uint64_t obuffAddr = 0;
    uint32_t obuffSize = 0;
    std::deque<InputDesc> inputs;
    std::deque<std::pair<uint64_t, uint32_t>> obuffs;
    std::deque<OutputDesc> outputs;
    bool completed = false;
    uint32_t lastCompleted = 0;
    bool flushing = false;
    unsigned flushes = 0;
    // Faults.
    bool unstableStatus = false;
    uint32_t statusReads = 0;
    bool flushStuck = false;
    bool bogusCompletion = false;
    uint32_t bogusCompletionId = 0;
    bool bogusOutput = false;
    uint64_t bogusOutputAddress = 0;
  };

  [[nodiscard]] uint32_t Status(Queue& q);
  void HandOver(Queue& q);
  void Process(Queue& q);
  void Complete(Queue& q, const InputDesc& in);
  void Emit(Queue& q, OutputDesc out);
  [[nodiscard]] uint8_t* Resolve(uint64_t cardAddress, uint32_t size);
  [[nodiscard]] static uint64_t StatusWord(uint64_t control);

  mutable std::mutex m_mutex;
  Queue m_queues[kStreams];
  HostMemory m_hostMemory;
  unsigned m_badAddresses = 0;
  std::vector<uint8_t> m_cardMemory;
  std::map<unsigned, uint32_t> m_indirect;
  std::vector<std::pair<unsigned, uint32_t>> m_indirectWrites;
  std::map<unsigned, std::pair<uint32_t, uint32_t>> m_graphDumps;  // window -> entries, first word
  std::map<unsigned, uint32_t> m_graphDumpIndex;                    // window -> index
};

}  // namespace veva
