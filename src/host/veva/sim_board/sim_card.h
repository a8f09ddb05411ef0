// veva::SimCard: the software card behind a SimBoard, for running the
// board families and their connections with no card present.
//
// The card is a register-address decoder. Every BAR 0 access (32- or 64-bit;
// a 64-bit one is two 32-bit ones, low word first) is routed by its offset to
// the region registered over it with a base and a size (AddRegion); the rest
// of the BAR is plain words: what software writes reads back, except the
// bits a read-only mask keeps (SetReadOnlyBits), which only the card's own
// side changes (SetWord). Offsets at or past the BAR size read all ones and
// ignore writes. Models of card blocks (flash controllers, I2C, sensors,
// memory controllers, mailboxes, dispatcher rings) are regions of this card.
//
// Image layout (SetLayout, before anything attaches): the BAR size, the base
// of the AXI register block (0, or 0x100000 on images that put a shell in
// front of it), the QCB base inside that block and the number of streams
// (up to 32; kNoQcb: the image has no classic queue blocks and their words
// are plain words). Within the AXI register block the card answers:
//  - 0x8110, the stream-enable word: bit s enables stream s. The engine of
//    a stream takes input descriptors only while its bit is set, and the
//    queue reports ready (capacity bit 24) only then;
//  - per stream s, the queue control block at QCB base + 0x100 x s: the
//    eight IDESC words and IDESC_CTRL (hand over an input descriptor;
//    reading it gives the bufid of the last completed one), OBUFF address,
//    size and PUSH (post an output buffer), the ODESC words and BUFID of the
//    oldest output descriptor and POP, FLUSH, STATUS, CAPACITY and ENGINE_ID;
//  - the indirect window: 0xF000 control (write address | 2: read command;
//    address with bits 0-1 clear: write command of the data in 0xF004;
//    read: bit 0 busy, bit 1 error), 0xF004 / 0xF008 write data low / high,
//    0xF00C / 0xF010 read data low / high. A test can make every command
//    read busy for N polls (the read data appear once it is no longer busy)
//    and make the next command end with the error bit (nothing is done).
//
// Engines, one per stream:
//  - loopback (default): copies the input buffer, found by its card address,
//    into the next posted output buffer and reports an output descriptor
//    whose status word carries the input's job id and end bits (bits 16-30,
//    31 and 61 of its control word);
//  - memory: reads the card's own memory at the descriptor's `mem` address
//    into the input buffer (control bit 60 set) or writes the buffer there
//    (clear), and answers in the same buffer (output descriptor with the
//    input's address and bufid). A transfer that does not lie wholly inside
//    the card memory moves nothing and is counted as a bad address. A read
//    piece that carries the end-of-job bit (61, the host's last-piece flag)
//    ends its job (job id: bits 16-30): a read piece of the same job right
//    after it is not part of any read, moves nothing and is counted
//    (ReadJobFaults); it is answered all the same;
//
// Chip information (SetChipInfo): the block at 0x8000-0x804C of the AXI
// register block reports a SimChipInfo (version and its IP digits, clusters,
// memory controllers, capabilities, clocks, streams, DNA). It is read-only
// to software; SetWord on one of its words changes that field, the card's
// side. A card without it keeps plain words there (other images use those
// offsets otherwise).
//
// Card memory: its size is the "DRAM Address Mask" the card shows at 0x8108
// (64-bit, low word first, in the AXI block) plus one, 1 MiB until a test or
// the host sets it (SetCardMemorySize writes the mask). It is sparse: pages
// are made on their first write and read as zeros before, so a card of
// several GiB costs only what is written.
//  - status only: answers each input with a descriptor of size 0 that
//    points at the input buffer.
// An input waits while its stream is disabled, or its engine lacks an output
// buffer or room for its output descriptor. Work happens on the write that
// hands something over (CTRL, PUSH, POP, the enable word), on the writing
// thread, so a test sees every effect when the write returns; in step mode
// (SetStepMode) the engines run only in Step, so a test decides how much
// work is done between two passes of a connection.
//
// Mapped QCB (MapQcb): the queue control blocks become a memory block that
// a connection reads and writes directly; Step applies what was written
// there (commands are 1 in IDESC_CTRL, OBUFF_PUSH, ODESC_POP; FLUSH 1/0),
// runs the engines and writes the registers back. One memory word holds
// one command between two steps, so a mapped queue is one slot deep and
// reports the completion of its input only while it has no free input slot.
// Unlike a card's register, the block's STATUS word does not count a command
// when it is written: until the next step it still offers the slot just
// filled, and a second pass of the connection writes over the first command
// (it is lost). So a test runs at most one pass per step, and keeps the
// stream from the poller, whose passes run back to back.
//
// Card addresses are turned into process addresses by the resolver the test
// installs (SetHostMemory); an address it does not know is counted
// (BadAddresses) and nothing is copied.
//
// Indirect space (engine registers at 0x10000000 + cluster x 0x1000000 +
// engine x 0x100000 + register): a register file that logs every write in
// order; the graph engine's dump registers (0x78 entry count, 0x60 word
// index, 0x7C word) answer from SetGraphDump. The board may reach it
// directly (IndirectRead / IndirectWrite) or through the window.
//
// Memory and PCI configuration requests (what a card's DMA driver is asked
// for): MemoryRead / MemoryWrite move bytes through the decoder, a word at a
// time; PciConfigRead / PciConfigWrite reach a 4 KiB configuration space of
// plain words with read-only masks of its own.
//
// Faults a test can inject per stream: a status register that never reads
// the same twice, a flush that never brings the queue back to idle, a bogus
// completion id, a bogus address in the next output descriptor, and any
// capacity (0 included).
//
// Threads: every member takes the card's (recursive) lock; regions run
// under it, one access at a time, and may call the card's own members. The
// poller thread and test threads may use the card at once. Regions are
// shared with whoever registered them and live as long as the card keeps
// them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <optional>
#include <vector>

#include "veva/sim_board/sim_chip_info.h"

namespace veva {

// One block of the card's BAR answered by a model. Offsets are from the
// region's base and 4-byte aligned.
class SimRegion {
 public:
  virtual ~SimRegion();
  [[nodiscard]] virtual uint32_t Read(uint32_t offset) = 0;
  virtual void Write(uint32_t offset, uint32_t value) = 0;
};

// Where the loaded image puts its blocks; see the contract above.
struct SimImageLayout {
  static constexpr uint32_t kNoQcb = 0xFFFFFFFFu;
  uint32_t barSize = 0x100000;
  uint32_t axiBlockBase = 0;
  uint32_t qcbBase = 0x2000;
  unsigned streams = 16;
};

class SimCard {
 public:
  static constexpr unsigned kMaxStreams = 32;
  static constexpr unsigned kQcbStride = 0x100;
  static constexpr unsigned kDefaultCapacity = 8;
  // Registers of the AXI register block (offsets from its base).
  static constexpr uint32_t kAxiBlockSize = 0x10000;
  static constexpr uint32_t kStreamEnable = 0x8110;
  static constexpr uint32_t kIndirectControl = 0xF000;
  static constexpr uint32_t kIndirectWriteLow = 0xF004;
  static constexpr uint32_t kIndirectWriteHigh = 0xF008;
  static constexpr uint32_t kIndirectReadLow = 0xF00C;
  static constexpr uint32_t kIndirectReadHigh = 0xF010;
  static constexpr uint32_t kIndirectWindowSize = 0x14;
  // Bits of the indirect control register.
  static constexpr uint32_t kIndirectBusy = 1u << 0;
  static constexpr uint32_t kIndirectError = 1u << 1;
  static constexpr uint32_t kIndirectReadCommand = 2;
  static constexpr uint32_t kIndirectCommandBits = 3;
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
  // Indirect space.
  static constexpr unsigned kIndirectBase = 0x10000000;
  static constexpr unsigned kEngineWindowMask = 0xFFF00000;
  static constexpr unsigned kGraphDumpCount = 0x78;
  static constexpr unsigned kGraphDumpIndex = 0x60;
  static constexpr unsigned kGraphDumpWord = 0x7C;
  // Words of one graph dump entry.
  static constexpr unsigned kGraphDumpEntryWords = 8;
  // Card memory: the size before any mask is set, the mask register and
  // the bytes of one sparse page.
  static constexpr size_t kCardMemoryBytes = 1 << 20;
  static constexpr uint32_t kDramAddressMask = 0x8108;
  static constexpr size_t kCardMemoryPage = 1 << 16;
  // Bytes of the PCI configuration space.
  static constexpr uint32_t kPciConfigBytes = 0x1000;

  enum class Engine { kLoopback, kMemory, kStatusOnly };
  using HostMemory = std::function<uint8_t*(uint64_t cardAddress, uint32_t size)>;

  SimCard();
  ~SimCard();
  SimCard(const SimCard&) = delete;
  SimCard& operator=(const SimCard&) = delete;

  // ---- Layout and regions ---------------------------------------------------
  // Replaces the layout; throws std::invalid_argument when a block does not
  // fit the BAR, the streams exceed 32, or a registered region overlaps the
  // new built-in blocks. Queue state is kept.
  void SetLayout(const SimImageLayout& layout);
  [[nodiscard]] SimImageLayout Layout() const;
  // Routes [base, base + size) of BAR 0 to `region`; throws
  // std::invalid_argument on an empty, unaligned, out-of-BAR or overlapping
  // range.
  void AddRegion(uint32_t base, uint32_t size, std::shared_ptr<SimRegion> region);
  // Drops the region registered at `base`; false when there is none.
  [[nodiscard]] bool RemoveRegion(uint32_t base);

  // ---- BAR 0 accesses ---------------------------------------------------------
  [[nodiscard]] uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);
  [[nodiscard]] uint64_t Read64(uint32_t offset);
  void Write64(uint32_t offset, uint64_t value);
  // Memory requests of a DMA driver on `bar`: whole words through the
  // decoder (a partial word is read, merged and written back). False for a
  // BAR other than 0 or a range past the BAR size; nothing is moved then.
  [[nodiscard]] bool MemoryRead(unsigned bar, uint64_t offset, uint8_t* out, size_t length);
  [[nodiscard]] bool MemoryWrite(unsigned bar, uint64_t offset, const uint8_t* data, size_t length);
  // PCI configuration space; false for a range past it.
  [[nodiscard]] bool PciConfigRead(uint32_t offset, uint8_t* out, size_t length);
  [[nodiscard]] bool PciConfigWrite(uint32_t offset, const uint8_t* data, size_t length);
  void SetPciConfigWord(uint32_t offset, uint32_t value, uint32_t readOnlyMask = 0);

  // ---- Plain words (the card's side) -------------------------------------------
  // Sets a word whatever its read-only mask.
  void SetWord(uint32_t offset, uint32_t value);
  // Register bits that ignore software writes.
  void SetReadOnlyBits(uint32_t offset, uint32_t mask);

  // ---- Chip information ---------------------------------------------------------
  // Puts the chip information block on the card, or replaces what it
  // reports; it follows the AXI register block through layout changes.
  void SetChipInfo(const SimChipInfo& info);
  // What the block reports; all zeros on a card without it.
  [[nodiscard]] SimChipInfo ChipInfo() const;

  // ---- Streams and engines ----------------------------------------------------
  void SetHostMemory(HostMemory resolve);
  void SetEngine(unsigned stream, Engine engine);
  void SetEngineId(unsigned stream, uint32_t engineId);
  void SetCapacity(unsigned stream, uint32_t idesc, uint32_t obuff, uint32_t odesc);
  // Sets or clears the stream's bit of the stream-enable word.
  void EnableStream(unsigned stream, bool on);
  [[nodiscard]] bool StreamEnabled(unsigned stream) const;
  // Step mode: the engines run only in Step.
  void SetStepMode(bool on);
  // Applies what was written to the mapped QCB, runs the engines and writes
  // the mapped registers back.
  void Step();
  // The queue control blocks as a memory block of `streams` x 0x100 bytes,
  // owned by the card (null when the image has no QCB). A connection of
  // stream s uses the block + 0x100 x s. Switching to it resets every queue.
  [[nodiscard]] uint32_t* MapQcb();

  // ---- Indirect space ------------------------------------------------------------
  [[nodiscard]] uint32_t IndirectRead(unsigned address);
  void IndirectWrite(unsigned address, uint32_t value);
  // Graph dump of the engine window `window`: `entries` entries of eight
  // words; word k of the dump reads as `firstWord` + k.
  void SetGraphDump(unsigned window, uint32_t entries, uint32_t firstWord);
  // Every later window command reads busy for `polls` reads of the control
  // register.
  void SetIndirectBusyPolls(unsigned polls);
  // The next window command ends with the error bit and does nothing.
  void FailNextIndirectCommand();
  // Indirect addresses [base, base + size) answered by a model (offsets from
  // base). A window read of such an address fetches the high word only when
  // it is read, so a model sees each word it is asked for exactly once.
  void AddIndirectRegion(uint32_t base, uint32_t size, std::shared_ptr<SimRegion> region);

  // ---- Faults ------------------------------------------------------------------------
  void FailUnstableStatus(unsigned stream);
  void FailFlush(unsigned stream);
  void FailCompletionId(unsigned stream, uint32_t bogusId);
  void FailNextOutputAddress(unsigned stream, uint64_t bogusAddress);

  // ---- What happened ---------------------------------------------------------------
  // Indirect writes, (address, value) in order, whichever way they came.
  [[nodiscard]] std::vector<std::pair<unsigned, uint32_t>> IndirectWrites() const;
  void ClearIndirectWrites();
  [[nodiscard]] unsigned BadAddresses() const;
  // Read pieces out of their job's order (see the memory engine above).
  [[nodiscard]] unsigned ReadJobFaults() const;
  [[nodiscard]] unsigned Flushes(unsigned stream) const;
  // No input descriptor held, output buffer posted or output descriptor
  // waiting.
  [[nodiscard]] bool QueueIdle(unsigned stream) const;
  // Input descriptors waiting for their engine and output descriptors ready.
  [[nodiscard]] size_t InputsWaiting(unsigned stream) const;
  [[nodiscard]] size_t OutputsReady(unsigned stream) const;
  // Output buffers posted and not yet used.
  [[nodiscard]] size_t BuffersPosted(unsigned stream) const;
  // Card memory bytes (zeros where nothing was written); throws
  // std::out_of_range past the card memory's size.
  [[nodiscard]] std::vector<uint8_t> CardMemory(uint64_t offset, size_t size) const;
  // Every command the memory engines took, in order.
  struct MemoryCommand {
    unsigned stream;
    uint32_t size;
    uint64_t flags;
    uint64_t mem;
  };
  [[nodiscard]] std::vector<MemoryCommand> MemoryCommands() const;
  void SetCardMemory(uint64_t offset, const std::vector<uint8_t>& bytes);
  // Writes the address mask (size - 1); the size must be above 0.
  void SetCardMemorySize(uint64_t bytes);
  [[nodiscard]] uint64_t CardMemorySize() const;
  // Pages of card memory made so far.
  [[nodiscard]] size_t CardMemoryPages() const;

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
    // The job whose read a memory engine saw end last; -1: none, or a piece
    // of another job came since.
    int64_t endedReadJob = -1;
    // Faults.
    bool unstableStatus = false;
    uint32_t statusReads = 0;
    bool flushStuck = false;
    bool bogusCompletion = false;
    uint32_t bogusCompletionId = 0;
    bool bogusOutput = false;
    uint64_t bogusOutputAddress = 0;
    std::map<unsigned, uint32_t> otherWords;  // words without a behaviour
  };
  struct Route {
    uint32_t size;
    std::shared_ptr<SimRegion> region;
    bool builtIn;
  };
  class QcbRegion;
  class EnableRegion;
  class WindowRegion;
  class ChipInfoRegion;

  void CheckFree(uint32_t base, uint32_t size, bool builtIn) const;
  void InstallBuiltIns();
  [[nodiscard]] std::pair<uint32_t, SimRegion*> Find(uint32_t offset) const;
  [[nodiscard]] uint32_t QcbRead(unsigned stream, unsigned reg);
  void QcbWrite(unsigned stream, unsigned reg, uint32_t value);
  void WriteEnable(uint32_t value);
  [[nodiscard]] uint32_t WindowRead(uint32_t reg);
  void WindowWrite(uint32_t reg, uint32_t value);
  [[nodiscard]] uint32_t Status(Queue& q);
  [[nodiscard]] uint32_t Capacity(unsigned stream) const;
  void HandOver(unsigned stream);
  void Process(unsigned stream);
  void Complete(Queue& q, const InputDesc& in);
  void Emit(Queue& q, OutputDesc out);
  [[nodiscard]] uint8_t* Resolve(uint64_t cardAddress, uint32_t size);
  [[nodiscard]] static uint64_t StatusWord(uint64_t control);
  [[nodiscard]] uint32_t IndirectReadLocked(unsigned address);
  void IndirectWriteLocked(unsigned address, uint32_t value);
  void StepMapped(unsigned stream);
  void PublishMapped(unsigned stream);
  [[nodiscard]] bool Working() const { return !m_stepMode || m_stepping; }

  mutable std::recursive_mutex m_mutex;
  SimImageLayout m_layout;
  std::map<uint32_t, Route> m_routes;  // base -> region
  std::map<uint32_t, uint32_t> m_words;
  std::map<uint32_t, uint32_t> m_readOnly;
  std::vector<uint32_t> m_pciConfig;
  std::vector<uint32_t> m_pciConfigReadOnly;
  uint32_t m_enable = 0;
  std::optional<SimChipInfo> m_chipInfo;
  std::array<Queue, kMaxStreams> m_queues;
  HostMemory m_hostMemory;
  std::vector<MemoryCommand> m_memoryCommands;
  unsigned m_badAddresses = 0;
  unsigned m_readJobFaults = 0;
  std::map<uint64_t, std::unique_ptr<uint8_t[]>> m_cardPages;  // page index -> bytes
  [[nodiscard]] bool CardMemoryFits(uint64_t offset, uint64_t size) const;
  void CopyToCard(uint64_t offset, const uint8_t* data, size_t size);
  void CopyFromCard(uint64_t offset, uint8_t* out, size_t size) const;
  bool m_stepMode = false;
  bool m_stepping = false;
  // Mapped QCB: the block, and per stream the command words as the card
  // last left them.
  std::vector<uint32_t> m_mapped;
  std::array<uint32_t, kMaxStreams> m_mappedCtrl{};
  std::array<uint32_t, kMaxStreams> m_mappedFlush{};
  // Indirect space and its window.
  std::map<unsigned, uint32_t> m_indirect;
  std::map<uint32_t, std::pair<uint32_t, std::shared_ptr<SimRegion>>> m_indirectRegions;  // base -> size, model
  [[nodiscard]] SimRegion* FindIndirect(unsigned address, uint32_t& offset) const;
  bool m_windowHighPending = false;
  unsigned m_windowHighAddress = 0;
  std::vector<std::pair<unsigned, uint32_t>> m_indirectWrites;
  std::map<unsigned, std::pair<uint32_t, uint32_t>> m_graphDumps;  // window -> entries, first word
  std::map<unsigned, uint32_t> m_graphDumpIndex;                    // window -> index
  uint32_t m_windowWriteLow = 0;
  uint32_t m_windowWriteHigh = 0;
  uint32_t m_windowReadLow = 0;
  uint32_t m_windowReadHigh = 0;
  unsigned m_windowBusyPolls = 0;
  unsigned m_windowBusyLeft = 0;
  bool m_windowError = false;
  bool m_windowFailNext = false;
};

}  // namespace veva
