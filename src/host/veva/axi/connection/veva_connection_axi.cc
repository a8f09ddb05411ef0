/*
 * Connects the host to one AFU stream through the stream's queue control block registers, reached
 * through a mapped window or through PCI BAR accesses. Attach reads the slot capacities, carves
 * pool DMA memory into a software control block, descriptor areas and TX/RX buffer pools, flushes
 * the hardware queue, builds the send and receive queues, sets the enable bit and registers with
 * the poller. PollHw then feeds descriptors to the card, returns completed send buffers, collects
 * results and refills output buffers. m_idescBufs and m_obuffBufs are FIFO records of what the
 * card holds. Teardown releases queues and memory, then flushes and disables the stream.
 */
#include "veva/axi/connection/veva_connection_axi.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <mutex>

#include "infra/linux/memory_info.h"
#include "veva/connection/refcounted_token.h"
#include "veva/connection/veva_poller.h"
#include "veva/dma/dma_pool.h"
#include "veva/internal/console.h"
#include "veva/public/veva_error.h"
#include "veva/public/veva_pipeline_buffer.h"
#include "veva/core/veva_afu.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

constexpr unsigned kWordBytes = 4;
// An input descriptor reaches the card as consecutive 32-bit register writes, one for each four
// bytes of axi_txdesc_t.
constexpr unsigned kIdescWords = sizeof(axi_txdesc_t) / kWordBytes;
// Five output-descriptor words come from the odesc registers; the last word comes from the
// separate bufid register (see ReadOdesc).
constexpr unsigned kOdescReadWords = 5;
constexpr unsigned kQcbRegisters = 64;
constexpr unsigned kDumpPerLine = 8;
// Field masks of the status and capacity registers.
constexpr uint32_t kSlotField = 0xFF;
// The status and capacity registers each hold three 8-bit counts: input-descriptor slots in bits
// 0-7, output-buffer slots in bits 8-15 and output descriptors in bits 16-23.
constexpr unsigned kObuffShift = 8;
constexpr unsigned kOdescShift = 16;
constexpr uint32_t kStatusCompleted = 1u << 29;
constexpr uint32_t kCapacityReadyBits = 3u << 24;
// The flush compares status bits 0-23 against only the two low capacity counts. Status bits 16-23
// must therefore read zero, meaning no output descriptor is waiting.
constexpr uint32_t kIdleFields = 0xFFFFFF;
constexpr uint32_t kIdleCapacityFields = 0xFFFF;
// Polls of the ready bits at attach and of a stable status register.
constexpr int kMaxExtraReads = 10001;
// The flush allows up to 1000 checks 100 us apart, so at least 100 ms of sleep pass before it is
// called failed.
constexpr int kFlushChecks = 1000;
constexpr int kFlushCheckPauseUs = 100;
// DMA carving granularity.
constexpr uint32_t kCarveAlign = 128;
constexpr uint32_t kKiB = 1024;
// Scratch bytes per descriptor slot and per output-buffer slot.
constexpr uint32_t kScratchPerDescriptor = 128;
constexpr uint32_t kScratchPerObuff = 4;
// Input descriptor of the HMM AFU that its application gives back: bit 62
// with bits 48 and 49 clear.
constexpr uint64_t kHmmSelfReturnBit = 1ull << 62;
constexpr uint64_t kHmmSelfReturnMask = (1ull << 48) | (1ull << 49);
// Connection signals and what they mean on the board.
constexpr unsigned kSignalRestartJob = 0x20;
constexpr unsigned kBoardSignalSmwOff = 8;
constexpr unsigned kBoardSignalHmmFlush = 16;
// Bit 0 of config.flags keeps the requested buffer counts instead of raising them to the minimums
// below.
constexpr uint32_t kFlagUseCountsAsGiven = 1u << 0;
constexpr uint32_t kMinBuffers = 2;
constexpr uint32_t kStreamEnableBit = 1;

uint32_t Hi(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t Lo(uint64_t v) { return static_cast<uint32_t>(v); }
// Zero is rejected. v & (v - 1) clears the lowest set bit, so it leaves zero only when v has a
// single bit set.
bool PowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }
// Rounds up to a multiple of align: PadTo(200, 128) = 327 / 128 * 128 = 256.
uint32_t PadTo(uint32_t v, uint32_t align) { return (v + align - 1) / align * align; }

std::string Hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

std::string RegisterLine(const char* head, uint32_t ena, uint32_t stat, uint32_t depth) {
  char text[96];
  std::snprintf(text, sizeof text, "%s ena=%08x, stat=%08x, depth=%08x", head, ena, stat, depth);
  return text;
}

}  // namespace

ConnectionAxi::ConnectionAxi(int afuid, int vstream, axiqueue_t* qcb, unsigned options)
    : InMemoryConnection(afuid, vstream, options), m_qcb(qcb) {
  m_dmaPool = m_board->GetDmaPool();
  VEVA_CHECK(Site::kAxiNoDmaPool, m_dmaPool != NULL);
}

ConnectionAxi* ConnectionAxi::Create(int afuid, int vstream, axiqueue_t* qcb, unsigned options,
                                     const rxtx_config_t& config) {
  // If DoAttach throws, the unique_ptr deletes the half-built object and runs its destructor;
  // DoAttach has already undone its own steps by then.
  std::unique_ptr<ConnectionAxi> conn(new ConnectionAxi(afuid, vstream, qcb, options));
  (void)conn->DoAttach(config);
  return conn.release();
}

// ---------------------------------------------------------------- registers

uint32_t ConnectionAxi::QcbReadStatic(axiqueue_t* qcb, uint32_t offset, Board* board, int streamid) {
  // A mapped window is indexed in 32-bit words, so the byte offset is divided by 4. Without a
  // window, a board and a nonnegative stream are required, and the register is at kBase + kStride
  // * stream + offset.
  if (qcb != nullptr) return static_cast<volatile uint32_t*>(qcb->regs)[offset / kWordBytes];
  VEVA_CHECK(Site::kAxiRegisterBoard, board);
  VEVA_CHECK(Site::kAxiRegisterStream, streamid >= 0);
  return board->PciBarRead(qcb::kBase + qcb::kStride * static_cast<unsigned>(streamid) + offset, 0);
}

void ConnectionAxi::QcbWriteStatic(axiqueue_t* qcb, uint32_t offset, uint32_t value, Board* board, int streamid) {
  if (qcb != nullptr) {
    static_cast<volatile uint32_t*>(qcb->regs)[offset / kWordBytes] = value;
    return;
  }
  VEVA_CHECK(Site::kAxiRegisterBoard, board);
  VEVA_CHECK(Site::kAxiRegisterStream, streamid >= 0);
  board->PciBarWrite(qcb::kBase + qcb::kStride * static_cast<unsigned>(streamid) + offset, value, 0);
}

uint32_t ConnectionAxi::QcbRead(uint32_t offset) const { return QcbReadStatic(m_qcb, offset, m_board, m_streamid); }
void ConnectionAxi::QcbWrite(uint32_t offset, uint32_t value) const {
  QcbWriteStatic(m_qcb, offset, value, m_board, m_streamid);
}

bool ConnectionAxi::FlushDescriptorQueue(axiqueue_t* qcb, Board* board, int streamid) {
  // The idle state expected after a flush is the capacity's two low counts: every input-descriptor
  // slot and every output-buffer slot free.
  const uint32_t expected = QcbReadStatic(qcb, qcb::kCapacity, board, streamid) & kIdleCapacityFields;
  QcbWriteStatic(qcb, qcb::kFlush, 1, board, streamid);
  uint32_t status = 0;
  for (int i = 0; i < kFlushChecks; ++i) {
    status = QcbReadStatic(qcb, qcb::kStatus, board, streamid) & kIdleFields;
    if (status == expected) {
      // The flush bit is dropped on success and on timeout alike. On success, the IdescCtrl
      // register is also read and its value discarded.
      QcbWriteStatic(qcb, qcb::kFlush, 0, board, streamid);
      (void)QcbReadStatic(qcb, qcb::kIdescCtrl, board, streamid);
      return true;
    }
    LayerSleepUs(kFlushCheckPauseUs);
  }
  QcbWriteStatic(qcb, qcb::kFlush, 0, board, streamid);
  std::cout << "HW queue flush failed: " << "  expected 0x" << Hex8(expected) << ", got 0x" << Hex8(status)
            << std::endl;
  return false;
}

// ---------------------------------------------------------------- DMA memory

void ConnectionAxi::EnsureSpaceForBytes(uint32_t bytes) {
  // If the current carve has enough room, nothing changes. Otherwise a fresh pool buffer replaces
  // it and the rest of the old one stays unused. Every buffer taken is kept in m_dmaMemList so
  // teardown can free it.
  if (m_dmaMem.GetSize() >= bytes) return;
  const uint32_t poolSize = m_dmaPool->GetBufferSize();
  if (poolSize < bytes) {
    // A request too large for one pool buffer is reported in kB when it is a whole number of KiB,
    // and in bytes otherwise.
    if (bytes % kKiB == 0) {
      veva_fail(Site::kAxiAllocateTooLarge, "Unable to allocate ", bytes / kKiB, "kB, huge page max size is ",
                poolSize / kKiB, "kB");
    }
    veva_fail(Site::kAxiAllocateTooLarge, "Unable to allocate ", bytes, "B, huge page max size is ",
              poolSize / kKiB, "kB");
  }
  Memory fresh;
  if (!m_dmaPool->Alloc(fresh)) veva_fail(Site::kAxiPoolDepleted, "DMA buffer pool #", m_dmaPool->GetInstance(),
                                          " depleted");
  m_dmaMem = fresh;
  m_dmaMemList.push_back(fresh);
}

void ConnectionAxi::AllocateSwQcbMem(uint32_t size, Memory& out) {
  // The whole padded piece is zeroed, then m_size is set back to the exact size. For example, 200
  // bytes take 256.
  const uint32_t padded = PadTo(size, kCarveAlign);
  EnsureSpaceForBytes(padded);
  out = m_dmaMem.TakeFront(padded);
  out.FillMemory(0);
  out.m_size = size;
}

void ConnectionAxi::AllocateDescriptorsMem(uint32_t count, uint32_t descriptorSize, Memory& out) {
  // Descriptor areas are neither padded nor zeroed, so the next carve may start off a 128-byte
  // boundary; AllocateBuffersMem realigns before each buffer.
  const uint32_t bytes = count * descriptorSize;
  EnsureSpaceForBytes(bytes);
  out = m_dmaMem.TakeFront(bytes);
}

void ConnectionAxi::AllocateBuffersMem(uint32_t count, uint32_t bufferSize, std::vector<Memory>& out) {
  const uint32_t padded = PadTo(bufferSize, kCarveAlign);
  // The alignment is the padded size capped at the kernel page size. A 64-byte buffer pads to 128
  // and aligns to 128; a 16384-byte buffer aligns to 4096 with 4 KiB pages.
  const uint32_t alignment = std::min<uint32_t>(padded, static_cast<uint32_t>(infra::GetKernelPageSize()));
  for (uint32_t i = 0; i < count; ++i) {
    // A rest too short to reach the next aligned start is given up (the
    // next buffer then comes from a fresh DMA buffer) rather than refused.
    const uint64_t rem = m_dmaMem.m_pa % alignment;
    if (rem != 0 && alignment - rem > m_dmaMem.GetSize()) {
      m_dmaMem.m_size = 0;
    } else {
      m_dmaMem.AlignStart(alignment);
    }
    EnsureSpaceForBytes(padded);
    const Memory piece = m_dmaMem.TakeFront(padded);
    // Each buffer records the requested size, not the padded one; the padding stays unused between
    // buffers.
    out.emplace_back(piece.m_va, piece.m_pa, bufferSize, piece.m_hp, piece.m_bo);
  }
}

// ---------------------------------------------------------------- attach

Connection* ConnectionAxi::DoAttach(const rxtx_config_t& config) {
  try {
    // AttachSteps sets m_enabled, m_tokensBound and m_registered as each step completes, so
    // UndoAttach reverses only what was done. m_attached is set only after every step succeeds.
    AttachSteps(config);
  } catch (...) {
    UndoAttach();
    throw;
  }
  m_attached = true;
  return this;
}

void ConnectionAxi::AttachSteps(const rxtx_config_t& config) {
  const int stream = m_streamid;
  const int vstream = GetVstreamId();
  const std::string afuName = VEVA_GetAfuName(m_afuid);
  uint32_t capacity = 0;
  // On Vardex arch 2, the stream is enabled in configuration first. The capacity register is then
  // read up to 10001 times, 1 us apart, until bit 24 or 25 reports ready; the counts are decoded
  // only after that.
  if (m_board->IsVardexArch2()) {
    m_board->ConfigEnableStream(stream);
    m_enabled = true;
    bool ready = false;
    for (int i = 0; i < kMaxExtraReads && !ready; ++i) {
      if (i > 0) LayerSleepUs(1);
      capacity = QcbRead(qcb::kCapacity);
      ready = (capacity & kCapacityReadyBits) != 0;
    }
    if (!ready) veva_fail(Site::kAxiQueueTimeout, "Timed out waiting for HW queue");
  } else {
    capacity = QcbRead(qcb::kCapacity);
  }
  m_idescCapa = capacity & kSlotField;
  m_obuffCapa = (capacity >> kObuffShift) & kSlotField;
  m_odescCapa = (capacity >> kOdescShift) & kSlotField;
  // This second read only feeds the error messages below; the counts come from the earlier read.
  const uint32_t shown = QcbRead(qcb::kCapacity);
  char reg[16];
  std::snprintf(reg, sizeof reg, "%8x", shown);
  VEVA_CHECK(Site::kAxiIdescCapacity, m_idescCapa > 0, "Input descriptor queue has invalid size ", m_idescCapa,
             " [register=", reg, "]");
  VEVA_CHECK(Site::kAxiOdescCapacity, m_odescCapa > 0, "Output descriptor queue has invalid size ", m_odescCapa,
             " [register=", reg, "]");
  VEVA_CHECK(Site::kAxiObuffCapacity, m_obuffCapa > 0, "Output buffer queue has invalid size ", m_obuffCapa,
             " [register=", reg, "]");

  // m_tmpArray is PollHw's scratch space: batches of up to the input or output descriptor capacity
  // at 128 bytes each, or output-buffer handles at 4 bytes each. With capacities 32, 64 and 255 it
  // is max(4096, 8192, 1020) = 8192 bytes.
  const size_t scratch = std::max({m_idescCapa * kScratchPerDescriptor, m_odescCapa * kScratchPerDescriptor,
                                   m_obuffCapa * kScratchPerObuff});
  m_tmpArray.reset(new (std::nothrow) uint8_t[scratch]);
  VEVA_CHECK(Site::kAxiTmpArray, m_tmpArray != NULL);

  uint32_t rxBufferSize = config.rxBufferSize;
  uint32_t rxNumBuffers = config.rxNumBuffers;
  uint32_t txBufferSize = config.txBufferSize;
  uint32_t txNumBuffers = config.txNumBuffers;
  if ((config.flags & kFlagUseCountsAsGiven) == 0) {
    // Memory and config AFUs need only 2 buffers each way. Other AFUs get at least one buffer per
    // hardware descriptor slot.
    if (m_afuid == kAfuMemory || m_afuid == kAfuDnaConfig || m_afuid == kAfuRnaConfig) {
      rxNumBuffers = std::max(rxNumBuffers, kMinBuffers);
      txNumBuffers = std::max(txNumBuffers, kMinBuffers);
    } else {
      rxNumBuffers = std::max(rxNumBuffers, m_odescCapa);
      txNumBuffers = std::max(txNumBuffers, m_idescCapa);
    }
  }
  // All four checks run before failing, so every bad value is printed at once.
  bool invalid = false;
  auto problem = [&](const std::string& line) {
    PrintLine("Invalid buffer configuration: " + line);
    invalid = true;
  };
  if (txNumBuffers < kMinBuffers) problem(gen_string_("number of TX buffers ", txNumBuffers, " must be 2 or more"));
  if (!PowerOfTwo(txBufferSize)) problem(gen_string_("TX buffer size ", txBufferSize, " must be a power of 2"));
  if (rxNumBuffers < kMinBuffers) problem(gen_string_("number of RX buffers ", rxNumBuffers, " must be 2 or more"));
  if (!PowerOfTwo(rxBufferSize)) problem(gen_string_("RX buffer size ", rxBufferSize, " must be a power of 2"));
  if (invalid) veva_fail(Site::kAxiBufferConfig, "Invalid buffer configuration");

  // The RX recycler is bound to the vstream's token counts before any memory is taken.
  // m_tokensBound lets UndoAttach unbind it.
  TokenRefcounts::Instance(static_cast<uint8_t>(vstream))->SetRxRecycler(m_rxRecycler);
  m_tokensBound = true;

  // Carving order is control block, TX descriptors, TX buffers, RX descriptors, RX buffers, all
  // taken from the same run of pool buffers.
  AllocateSwQcbMem(sizeof(axi_swqcb_t), m_swQcbMem);
  AllocateDescriptorsMem(txNumBuffers, sizeof(axi_txdesc_t), m_txDescMem);
  std::vector<Memory> buffers;
  AllocateBuffersMem(txNumBuffers, txBufferSize, buffers);
  m_txPhyPool.Configure(gen_string_("txPhyPool_", afuName, "_", vstream), buffers);
  AllocateDescriptorsMem(rxNumBuffers, sizeof(axi_rxdesc_t), m_rxDescMem);
  buffers.clear();
  AllocateBuffersMem(rxNumBuffers, rxBufferSize, buffers);
  m_rxPhyPool.Configure(gen_string_("rxPhyPool_", afuName, "_", vstream), buffers);

  const unsigned base = qcb::kBase + qcb::kStride * static_cast<unsigned>(stream);
  // The enable, status and capacity registers are saved before the flush, so a failed flush can
  // print both before and after.
  const uint32_t enaBefore = m_board->PciBarRead(qcb::kStreamEnable, 0);
  const uint32_t statBefore = m_board->PciBarRead(base + qcb::kStatus, 0);
  const uint32_t depthBefore = m_board->PciBarRead(base + qcb::kCapacity, 0);
  if (!FlushDescriptorQueue(m_qcb, m_board, stream)) {
    PrintLine(RegisterLine("## before:", enaBefore, statBefore, depthBefore));
    PrintLine(RegisterLine("## after: ", m_board->PciBarRead(qcb::kStreamEnable, 0),
                           m_board->PciBarRead(base + qcb::kStatus, 0), m_board->PciBarRead(base + qcb::kCapacity, 0)));
    veva_fail(Site::kAxiAttachFlush, "HW queue flush failed when attaching to AFU ", afuName, " stream#", stream);
  }

  // Both queues work on the one software control block carved above.
  auto* swqcb = reinterpret_cast<axi_swqcb_t*>(m_swQcbMem.m_va);
  // Each queue stays in a unique_ptr until it is configured and routed, so a throw deletes it.
  // Once released, ReleaseQueuesAndMemory takes ownership back.
  auto send = std::make_unique<SendQueueAxi2>(this, gen_string_(afuName, "_send(", vstream, ")"), swqcb);
  send->Configure(m_txDescMem, &m_txPhyPool);
  RouteSendQueue(*send);
  m_sendQueue = send.release();
  auto recv = std::make_unique<ReceiveQueueAxi2>(this, gen_string_(afuName, " recv(", vstream, ")"), swqcb);
  recv->Configure(m_rxDescMem, &m_rxPhyPool);
  if (m_afuid == kAfuMemory) recv->SetMemMode(true);
  if (m_afuid == kAfuDnaConfig || m_afuid == kAfuRnaConfig) recv->SetCfgMode(true);
  m_recvQueue = recv.release();

  // Enabling and poller registration come last, so PollHw is not registered before both queues
  // exist.
  SetStreamEnableBit(true);
  m_enabled = true;
  Poller::Instance()->RegisterStream(this);
  m_registered = true;
}

void ConnectionAxi::RouteSendQueue(SendQueueAxi2& q) {
  const int s = m_streamid;
  // DNA and RNA mappers, and the two config AFUs, share a route with a flag that tells RNA apart;
  // the config route also gets the board's stream count. Ids in the custom range are routed with
  // their hardware flags, and any other AFU fails.
  switch (m_afuid) {
    case kAfuDnaMapper:
    case kAfuRnaMapper:
      q.RouteToMapper(s, m_afuid == kAfuRnaMapper);
      return;
    case kAfuVbamLoopback:
      q.RouteToVbam(s);
      return;
    case kAfuSimpleLoopback:
      q.RouteToLoopback(s);
      return;
    case kAfuHmm:
      q.RouteToHmm(s);
      return;
    case kAfuUnzip:
      q.RouteToUnzip(s);
      return;
    case kAfuZip:
      q.RouteToZip(s);
      return;
    case kAfuSmw:
      q.RouteToSmw(s);
      return;
    case kAfuMemory:
      q.RouteToMem(s);
      return;
    case kAfuDnaConfig:
    case kAfuRnaConfig:
      q.RouteToMapperConfig(s, m_afuid == kAfuRnaConfig, static_cast<int>(m_board->ConfigGetNumStreams()));
      return;
    case kAfuRans:
      q.RouteToRans(s);
      return;
    case kAfuGraph:
      q.RouteToGraph(s);
      return;
    case kAfuDeepKpz:
      q.RouteToDeepKPZ(s);
      return;
    default:
      if (m_afuid >= kFirstCustomAfu && m_afuid <= kLastCustomAfu) {
        q.RouteToCustom(s, VEVA_GetAfuHwFlags(m_afuid));
        return;
      }
      veva_fail(Site::kAxiAfuNotSupported, "AFU ", VEVA_GetAfuName(m_afuid), " not supported");
  }
}

void ConnectionAxi::SetStreamEnableBit(bool on) {
  // Each stream owns the bit at position m_streamid of the shared enable register. Other bits are
  // written back as they were read; DoDetach holds FpgaLock around this call.
  const uint32_t bit = kStreamEnableBit << m_streamid;
  const uint32_t value = m_board->PciBarRead(qcb::kStreamEnable, 0);
  m_board->PciBarWrite(qcb::kStreamEnable, on ? (value | bit) : (value & ~bit), 0);
}

void ConnectionAxi::UndoAttach() {
  // The failure that brought us here is what the caller must see; a further
  // one while undoing is printed (the layer's way) and passed over.
  ReleaseQueuesAndMemory();
  try {
    // Enabling and token binding are reversed only if AttachSteps got that far, as their flags
    // show.
    if (m_enabled) {
      SetStreamEnableBit(false);
      if (m_board->IsVardexArch2()) m_board->ConfigDisableStream(m_streamid);
      m_enabled = false;
    }
    if (m_tokensBound) {
      TokenRefcounts::Instance(static_cast<uint8_t>(GetVstreamId()))->SetRxRecycler(nullptr);
      m_tokensBound = false;
    }
  } catch (const VevaException&) {
  }
}

// ---------------------------------------------------------------- detach

void ConnectionAxi::ReleaseQueuesAndMemory() {
  // Each step's failure is printed where it is found; the later steps still
  // run, so the DMA buffers always go back to the board's pool.
  auto attempt = [](auto step) {
    try {
      step();
    } catch (const VevaException&) {
    }
  };
  // Deregistration comes first, before the queues the poller reaches through PollHw are deleted.
  if (m_registered) {
    Poller::Instance()->DeregisterStream(this);
    m_registered = false;
  }
  if (m_sendQueue != nullptr) {
    // The member is cleared and ownership moves into the unique_ptr, so the queue is deleted at
    // the end of this block even when a check throws.
    std::unique_ptr<SendQueueAxi2> send(static_cast<SendQueueAxi2*>(m_sendQueue));
    m_sendQueue = nullptr;
    attempt([&] {
      // Buffers still recorded as held by the card go back to the TX pool before the queue is
      // checked for emptiness.
      ReturnAllInputBuffers();
      VEVA_CHECK(Site::kAxiSendQueueNotEmpty, send->QueueIsEmpty(), "AXI send queue not empty");
      VEVA_CHECK(Site::kAxiSendQueueInUse, !send->InUse(), "AXI send queue in use");
    });
  }
  if (m_recvQueue != nullptr) {
    std::unique_ptr<ReceiveQueueAxi2> recv(static_cast<ReceiveQueueAxi2*>(m_recvQueue));
    m_recvQueue = nullptr;
    attempt([&] {
      ReturnAllOutputBuffers();
      VEVA_CHECK(Site::kAxiRecvQueueNotEmpty, recv->QueueIsEmpty(), "AXI receive queue not empty");
      VEVA_CHECK(Site::kAxiRecvQueueInUse, !recv->InUse(), "AXI receive queue in use");
    });
  }
  m_idescBufs.clear();
  m_obuffBufs.clear();
  m_swQcbMem = Memory();
  m_txDescMem = Memory();
  // Each pool is reset under its own lock. A failure is caught here, so later steps still run.
  attempt([&] {
    std::lock_guard<std::mutex> lock(m_txPhyPool.m_lock);
    m_txPhyPool.Reset();
  });
  m_rxDescMem = Memory();
  attempt([&] {
    std::lock_guard<std::mutex> lock(m_rxPhyPool.m_lock);
    m_rxPhyPool.Reset();
  });
  m_tmpArray.reset();
  // Pool buffers are freed in reverse order of allocation; one failed free does not stop the rest.
  while (!m_dmaMemList.empty()) {
    const Memory buffer = m_dmaMemList.back();
    m_dmaMemList.pop_back();
    attempt([&] { m_dmaPool->Free(buffer); });
  }
  m_dmaMem = Memory();
}

ConnectionAxi::~ConnectionAxi() {
  // Failures are printed where they happen; none can reach a caller from
  // here, and the rest of the teardown still runs.
  ReleaseQueuesAndMemory();
  // DoDetach runs only for a fully attached connection; its failures are caught.
  if (m_attached) {
    try {
      DoDetach();
    } catch (const VevaException&) {
    }
  }
  m_attached = false;
}

void ConnectionAxi::DoDetach() {
  const int instance = static_cast<int>(m_board->GetInstance());
  if (m_board->IsVardexArch2()) {
    // On arch 2, the enable bit is cleared under FpgaLock first. The flush then takes the lock on
    // its own.
    FpgaLock lock(instance, infra::SharedRecursiveLock::WAIT);
    SetStreamEnableBit(false);
  }
  bool flushed = false;
  {
    FpgaLock lock(instance, infra::SharedRecursiveLock::WAIT);
    flushed = FlushDescriptorQueue(m_qcb, m_board, m_streamid);
  }
  // After the flush, SMW and HMM connections send board signals 8 and 16.
  if (m_afuid == kAfuSmw) m_board->Signal(kBoardSignalSmwOff, nullptr);
  if (m_afuid == kAfuHmm) m_board->Signal(kBoardSignalHmmFlush, nullptr);
  // The token counts are unbound and the stream disabled even when the
  // flush failed: the recycler dies with this connection.
  TokenRefcounts::Instance(static_cast<uint8_t>(GetVstreamId()))->SetRxRecycler(nullptr);
  m_tokensBound = false;
  // Other boards clear the stream's bit through a configuration read and write instead; the
  // results of both calls are ignored.
  if (!m_board->IsVardexArch2()) {
    FpgaLock lock(instance, infra::SharedRecursiveLock::WAIT);
    uint32_t value = 0;
    (void)m_board->ConfigRead(qcb::kStreamEnable, value, nullptr);
    (void)m_board->ConfigWrite(qcb::kStreamEnable, value & ~(kStreamEnableBit << m_streamid), nullptr);
  }
  m_enabled = false;
  // A failed flush is reported only after every other detach step has run.
  if (!flushed) {
    veva_fail(Site::kAxiDetachFlush, "HW queue flush failed when detaching from AFU ", VEVA_GetAfuName(m_afuid),
              " vstream ", GetVstreamId());
  }
}

void ConnectionAxi::ReturnAllInputBuffers() {
  while (!m_idescBufs.empty()) {
    const buffer_t h = m_idescBufs.front();
    m_idescBufs.pop_front();
    // The pool lock is taken per buffer, not around the whole loop.
    std::lock_guard<std::mutex> lock(m_txPhyPool.m_lock);
    m_txPhyPool.ReturnBuffer(0, h);
  }
}

void ConnectionAxi::ReturnAllOutputBuffers() {
  while (!m_obuffBufs.empty()) {
    const buffer_t h = m_obuffBufs.front();
    m_obuffBufs.pop_front();
    std::lock_guard<std::mutex> lock(m_rxPhyPool.m_lock);
    m_rxPhyPool.ReturnBuffer(0, h);
  }
}

// ---------------------------------------------------------------- data path

SendQueueAxi2& ConnectionAxi::SendQueue() const {
  VEVA_CHECK(Site::kAxiNoSendQueue, m_sendQueue != NULL, "Send queue not allocated");
  return *static_cast<SendQueueAxi2*>(m_sendQueue);
}

ReceiveQueueAxi2& ConnectionAxi::RecvQueue() const {
  VEVA_CHECK(Site::kAxiNoRecvQueue, m_recvQueue != NULL, "Receive queue not allocated");
  return *static_cast<ReceiveQueueAxi2*>(m_recvQueue);
}

bool ConnectionAxi::Tracing(unsigned bit) const {
  return (Options() & bit) != 0 && ((m_traceAfuMask >> m_afuid) & 1u) != 0;
}

bool ConnectionAxi::GetSendBuffer(packet_t& pkt) {
  ThrowIfPollFailed();
  uint32_t size = pkt.size;
  buffer_t handle;
  {
    std::unique_lock<std::mutex> lock(m_txPhyPool.m_lock);
    handle = m_txPhyPool.GetBuffer(0, size);
    // With kPacketWait the call blocks on m_txCond, which ReturnSendBuffer and PollHw signal, and
    // each retry starts again from pkt.size. Without the flag, no buffer means false with pkt.buf
    // invalid.
    if ((pkt.flags & kPacketWait) != 0) {
      while (!buffer_t::VALID(handle)) {
        m_txCond.wait(lock);
        size = pkt.size;
        handle = m_txPhyPool.GetBuffer(0, size);
      }
    } else if (!buffer_t::VALID(handle)) {
      pkt.buf = buffer_t::INVALID;
      return false;
    }
    pkt.buf = handle;
    pkt.ptr = m_txPhyPool.GetVAFor(handle);
    // On success, pkt.size becomes the pool's full buffer size rather than the requested size.
    pkt.size = m_txPhyPool.GetBufferSize();
  }
  return true;
}

bool ConnectionAxi::SendBuffer(packet_t& pkt) {
  SendQueueAxi2& q = SendQueue();
  ThrowIfPollFailed();
  buffer_t handle = pkt.buf;
  if (!buffer_t::VALID(handle)) {
    std::lock_guard<std::mutex> lock(m_txPhyPool.m_lock);
    // A packet carrying only a pointer is mapped back to its handle by virtual address.
    handle = m_txPhyPool.BufferForVA(pkt.ptr);
  }
  // The buffer is synced to the device before it is queued, and a nonzero result fails the call.
  const int rc = m_board->SyncToDevice(m_txPhyPool.GetMemoryObjectFor(handle));
  if (rc != 0) veva_fail(Site::kAxiSyncToDevice, "SyncToDevice error ", rc);
  // Send both reads and updates the end-of-stream state, which is stored back whether or not it
  // succeeds.
  bool eos = m_endOfTx.load();
  const bool ok = q.Send(0, pkt, eos);
  m_endOfTx.store(eos);
  if (ok) CountSent(pkt.size);
  return ok;
}

void ConnectionAxi::ReturnSendBuffer(buffer_t b) {
  const uint32_t value = b;
  // Memory-AFU handles and handles carrying the holder mark go back without the mark and wake one
  // waiter. HMM handles go back unchanged and wake all waiters. Any other AFU may not return send
  // buffers.
  if (m_afuid == kAfuMemory || (value & buffer_t::kHolderMark) != 0) {
    std::lock_guard<std::mutex> lock(m_txPhyPool.m_lock);
    m_txPhyPool.ReturnBuffer(0, buffer_t(value & ~buffer_t::kHolderMark));
    m_txCond.notify_one();
    return;
  }
  if (m_afuid == kAfuHmm) {
    std::lock_guard<std::mutex> lock(m_txPhyPool.m_lock);
    if (Tracing(kTraceSend)) {
      std::printf("return send buffer %08x, vstream=%d, used %u/%u\n", value, GetVstreamId(),
                  m_txPhyPool.NumBuffers() - m_txPhyPool.NumFree(), m_txPhyPool.NumBuffers());
    }
    m_txPhyPool.ReturnBuffer(0, b);
    m_txCond.notify_all();
    return;
  }
  veva_fail(Site::kAxiCallNotAllowed, "Call not allowed");
}

void ConnectionAxi::WaitForSendBuffer() {
  std::unique_lock<std::mutex> lock(m_txPhyPool.m_lock);
  m_txCond.wait(lock, [&] { return m_txPhyPool.NumFree() > 0; });
}

bool ConnectionAxi::ReceiveBuffer(packet_t& pkt) {
  // Once a mapper has seen end of stream, it returns false with size 0 without touching the
  // receive queue.
  if ((m_afuid == kAfuDnaMapper || m_afuid == kAfuRnaMapper) && m_endOfRx.load()) {
    pkt.size = 0;
    return false;
  }
  ReceiveQueueAxi2& q = RecvQueue();
  ThrowIfPollFailed();
  bool eos = m_endOfRx.load();
  const bool ok = q.Receive(0, pkt, eos);
  m_endOfRx.store(eos);
  if (!ok) return false;
  // Results for the memory AFU, and zero-size HMM results, sit in send-pool buffers, so the sync
  // looks them up in the TX pool.
  const bool sendPool = m_afuid == kAfuMemory || (m_afuid == kAfuHmm && pkt.size == 0);
  const PhyMemoryPool& pool = sendPool ? m_txPhyPool : m_rxPhyPool;
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(const_cast<PhyMemoryPool&>(pool).m_lock);
    rc = m_board->SyncFromDevice(pool.GetMemoryObjectFor(pkt.buf));
  }
  if (rc != 0) veva_fail(Site::kAxiSyncFromDevice, "SyncFromDevice error ", rc);
  CountReceived(pkt.size);
  return true;
}

void ConnectionAxi::ReturnReceiveBuffer(buffer_t b) {
  std::lock_guard<std::mutex> lock(m_rxPhyPool.m_lock);
  m_rxPhyPool.ReturnBuffer(0, b);
  m_rxCond.notify_one();
}

bool ConnectionAxi::HasReceivedData() const {
  // RecvQueue runs first, so a missing receive queue fails even when packet counts are nonzero.
  const ReceiveQueueAxi2& q = RecvQueue();
  if (m_rxPackets.load() != 0) return true;
  return !q.QueueIsEmpty();
}

uint32_t ConnectionAxi::ReadStatus() const {
  uint32_t status = QcbRead(qcb::kStatus);
  if (!m_board->IsVardexArch2()) return status;
  // On arch 2, status is read again until two consecutive reads agree, up to 10001 extra reads. A
  // register that never settles fails.
  for (int i = 0; i < kMaxExtraReads; ++i) {
    const uint32_t again = QcbRead(qcb::kStatus);
    if (again == status) return status;
    status = again;
  }
  veva_fail(Site::kAxiBadState, "HW in bad state?");
}

void ConnectionAxi::PollHw() {
  // One status snapshot drives all four phases below: send, completions, results and refill.
  const uint32_t hwstat = ReadStatus();
  SendQueueAxi2& sendQueue = SendQueue();
  ReceiveQueueAxi2& recvQueue = RecvQueue();

  // Send: as many descriptors as the card has room for.
  const unsigned used = sendQueue.QueueUsed();
  // Up to the card's free input slots are moved from the software queue; RemoveN may hand back
  // fewer.
  const uint32_t idescFree = hwstat & kSlotField;
  if (used != 0 && idescFree != 0) {
    auto* descs = reinterpret_cast<axi_txdesc_t*>(m_tmpArray.get());
    const unsigned n = sendQueue.RemoveN(idescFree, descs);
    for (unsigned i = 0; i < n; ++i) {
      WriteIdesc(descs[i]);
      if (Tracing(kTraceSend)) {
        std::printf("send addr=%08x_%08x, size=%5u, bufid=%08x, flags=%08x_%08x, vstream=%d ;; swtxused=%u "
                    "hwstat=%08x idescfree=%u/%u numtx=%3u",
                    Hi(descs[i].addr), Lo(descs[i].addr), descs[i].size, descs[i].bufid, Hi(descs[i].flags),
                    Lo(descs[i].flags), GetVstreamId(), used, hwstat, idescFree, m_idescCapa, n);
        if (m_afuid == kAfuMemory) std::printf(" ;; mem %08x_%08x", Hi(descs[i].mem), Lo(descs[i].mem));
        std::printf("\n");
      }
    }
  }

  // Completions: the send buffers of completed input descriptors go back.
  if (m_afuid == kAfuMemory) {
    (void)QcbRead(qcb::kIdescCtrl);
  } else if ((hwstat & kStatusCompleted) != 0) {
    // IdescCtrl holds the handle of the last completed input descriptor. Records are popped oldest
    // first and returned until that handle: with [A, B, C] and last B, A and B go back and C
    // stays.
    const uint32_t last = QcbRead(qcb::kIdescCtrl);
    bool found = false;
    buffer_t h = buffer_t::INVALID;
    while (!m_idescBufs.empty()) {
      h = m_idescBufs.front();
      m_idescBufs.pop_front();
      // Holder-marked handles go to HwSendBufferManager. Other handles go back to the TX pool,
      // waking every waiter.
      if ((static_cast<uint32_t>(h) & buffer_t::kHolderMark) != 0) {
        HwSendBufferManager::ReleaseBuffer(h);
      } else {
        std::lock_guard<std::mutex> lock(m_txPhyPool.m_lock);
        if (Tracing(kTraceSend)) {
          std::printf("return send buffer %08x (up to %08x), vstream=%d, used %u/%u\n", static_cast<uint32_t>(h),
                      last, GetVstreamId(), m_txPhyPool.NumBuffers() - m_txPhyPool.NumFree(),
                      m_txPhyPool.NumBuffers());
        }
        m_txPhyPool.ReturnBuffer(0, h);
        m_txCond.notify_all();
      }
      if (static_cast<uint32_t>(h) == last) {
        found = true;
        break;
      }
    }
    // Nothing recorded (buffers their application gives back) is no fault.
    if (!found && buffer_t::VALID(h)) {
      // If the records run out after popping at least one handle without meeting last, the call
      // fails.
      veva_fail(Site::kAxiFreeIdesc, "Error freeing idesc buffer (bid=0x", std::hex, static_cast<uint32_t>(h),
                ", last=0x", last, ")");
    }
  }

  // Results.
  McReceiveQueue* redirect = RedirectQueue();
  // The number taken is bounded by room in the redirect queue when one is set, else in the receive
  // queue. k = min(ready, free): 5 ready and 3 free takes 3 and leaves 2 for the next poll.
  const unsigned free = redirect != nullptr ? redirect->QueueFree() : recvQueue.QueueFree();
  const uint32_t ready = (hwstat >> kOdescShift) & kSlotField;
  if (free != 0 && ready != 0) {
    const unsigned k = std::min<unsigned>(ready, free);
    auto* descs = reinterpret_cast<axi_rxdesc_t*>(m_tmpArray.get());
    for (unsigned i = 0; i < k; ++i) {
      axi_rxdesc_t& d = descs[i];
      ReadOdesc(d);
      // Except for the memory AFU, the card's address is mapped back to a pool handle; the memory
      // AFU keeps the bufid read from the card.
      if (m_afuid != kAfuMemory) {
        const bool sendPool = m_afuid == kAfuHmm && d.size == 0;
        PhyMemoryPool& pool = sendPool ? m_txPhyPool : m_rxPhyPool;
        {
          std::lock_guard<std::mutex> lock(pool.m_lock);
          d.bufid = pool.BufferForPA(d.addr);
        }
        // With a redirect queue, each result goes there as an rxdesc_t record carrying its VA and
        // vstream, and the receive queue gets nothing.
        if (redirect != nullptr) {
          rxdesc_t record;
          {
            std::lock_guard<std::mutex> lock(pool.m_lock);
            record.va = reinterpret_cast<uint64_t>(pool.GetVAFor(d.bufid));
          }
          record.hwstatus = d.flags;
          record.size = d.size;
          record.buf = d.bufid;
          record.vstream = static_cast<uint32_t>(GetVstreamId());
          redirect->Add(record);
        }
      }
      if (Tracing(kTraceReceive)) {
        std::printf("recv %08x addr=%08x_%08x, size=%u, flags=%08x_%08x, vstream=%d\n", d.bufid, Hi(d.addr),
                    Lo(d.addr), d.size, Hi(d.flags), Lo(d.flags), GetVstreamId());
      }
    }
    if (redirect == nullptr) (void)recvQueue.AddN(k, descs);
  }

  // Refill: empty receive buffers for every free output-buffer slot.
  const uint32_t obuffFree = (hwstat >> kObuffShift) & kSlotField;
  // GetBufferN may return fewer handles than there are free slots. Only n buffers are pushed, each
  // with the pool's buffer size.
  if (obuffFree != 0) {
    auto* handles = reinterpret_cast<buffer_t*>(m_tmpArray.get());
    uint32_t size = 0;
    uint32_t n = 0;
    {
      std::lock_guard<std::mutex> lock(m_rxPhyPool.m_lock);
      n = m_rxPhyPool.GetBufferN(0, obuffFree, handles, size);
    }
    for (uint32_t i = 0; i < n; ++i) WriteObuff(handles[i], size);
  }
}

void ConnectionAxi::WriteIdesc(const axi_txdesc_t& desc) {
  uint32_t words[kIdescWords];
  std::memcpy(words, &desc, sizeof words);
  for (unsigned i = 0; i < kIdescWords; ++i) QcbWrite(qcb::kIdesc + i * kWordBytes, words[i]);
  // The release fence keeps the descriptor words ahead of the control write that hands the
  // descriptor to the card.
  std::atomic_thread_fence(std::memory_order_release);
  QcbWrite(qcb::kIdescCtrl, 1);
  // An HMM descriptor with bit 62 set and bits 48 and 49 clear is given back by its application.
  // It gets no record, so completion handling never returns it.
  const bool appKeepsIt = m_afuid == kAfuHmm && (desc.flags & kHmmSelfReturnBit) != 0 &&
                          (desc.flags & kHmmSelfReturnMask) == 0;
  if (!appKeepsIt) m_idescBufs.push_back(desc.bufid);
}

void ConnectionAxi::WriteObuff(buffer_t handle, uint32_t size) {
  uint64_t pa = 0;
  {
    std::lock_guard<std::mutex> lock(m_rxPhyPool.m_lock);
    pa = m_rxPhyPool.GetPAFor(handle);
  }
  QcbWrite(qcb::kObuffAddrLo, Lo(pa));
  QcbWrite(qcb::kObuffAddrHi, Hi(pa));
  QcbWrite(qcb::kObuffSize, size);
  std::atomic_thread_fence(std::memory_order_release);
  QcbWrite(qcb::kObuffPush, 1);
  // The handle is recorded in push order; ReadOdesc retires records oldest first.
  m_obuffBufs.push_back(handle);
}

void ConnectionAxi::ReadOdesc(axi_rxdesc_t& desc) {
  uint32_t words[sizeof(axi_rxdesc_t) / kWordBytes];
  for (unsigned i = 0; i < kOdescReadWords; ++i) words[i] = QcbRead(qcb::kOdesc + i * kWordBytes);
  // The bufid register fills the sixth word of the descriptor.
  words[kOdescReadWords] = QcbRead(qcb::kOdescBufid);
  std::memcpy(&desc, words, sizeof desc);
  // The full fence keeps all descriptor reads ahead of the pop that tells the card to drop the
  // descriptor.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  QcbWrite(qcb::kOdescPop, 1);
  // For memory and config AFUs, each output descriptor retires the oldest input record. For other
  // AFUs, only a nonzero-size output retires the oldest output-buffer record.
  if (m_afuid == kAfuMemory || m_afuid == kAfuDnaConfig || m_afuid == kAfuRnaConfig) {
    if (!m_idescBufs.empty()) m_idescBufs.pop_front();
  } else if (!m_obuffBufs.empty() && desc.size != 0) {
    m_obuffBufs.pop_front();
  }
}

// ---------------------------------------------------------------- control

void ConnectionAxi::Signal(unsigned signal) {
  if (!m_attached) return;
  // Signals are ignored before attach. The restart bit 0x20 restarts the send queue before the
  // signal reaches the board.
  if ((signal & kSignalRestartJob) != 0) SendQueue().Restart();
  m_board->Signal(signal, nullptr);
}

void ConnectionAxi::StopReceiver() {
  // Only a memory-AFU connection with the kMemoryStopReceiver option that is attached stops its
  // receiver; all other calls do nothing.
  if (m_afuid == kAfuMemory && (Options() & kMemoryStopReceiver) != 0 && m_attached) RecvQueue().StopReceiver();
}

void ConnectionAxi::StopAfterNextSend() { SendQueue().StopAfterNextSend(); }
void ConnectionAxi::ConfigTestMode(bool on) { SendQueue().ConfigTestMode(on); }

void ConnectionAxi::ConfigLoopback(unsigned multiplier) {
  if (m_afuid == kAfuVbamLoopback) {
    SendQueue().ConfigLoopback(multiplier);
    return;
  }
  if (m_afuid == kAfuSimpleLoopback) {
    m_board->ConfigSimpleLoopback(static_cast<unsigned>(m_streamid), multiplier);
    return;
  }
  veva_fail(Site::kAxiLoopbackAfu, "Loopback not supported for AFU ", VEVA_GetAfuName(m_afuid));
}

void ConnectionAxi::GetSendStatus(status_t& status) const {
  SendQueueAxi2& q = SendQueue();
  unsigned used = 0, ignored = 0;
  q.QueueStatus(used, status.queueSize, ignored, ignored, ignored);
  {
    std::lock_guard<std::mutex> lock(const_cast<PhyMemoryPool&>(m_txPhyPool).m_lock);
    status.buffersTotal = m_txPhyPool.NumBuffers();
    status.buffersUsed = status.buffersTotal - m_txPhyPool.NumFree();
    status.bufferSize = m_txPhyPool.GetBufferSize();
  }
  // The hardware free count is a live read of the status register's low byte, not a cached value.
  status.queueFree = status.queueSize - used;
  status.hwQueueSize = m_idescCapa;
  status.hwQueueFree = QcbRead(qcb::kStatus) & kSlotField;
  status.packets = m_txPackets.load();
  status.bytes = m_txBytes.load();
}

void ConnectionAxi::GetReceiveStatus(status_t& status) const {
  ReceiveQueueAxi2& q = RecvQueue();
  unsigned used = 0, ignored = 0;
  q.QueueStatus(used, status.queueSize, ignored, ignored, ignored);
  {
    std::lock_guard<std::mutex> lock(const_cast<PhyMemoryPool&>(m_rxPhyPool).m_lock);
    status.buffersTotal = m_rxPhyPool.NumBuffers();
    status.buffersUsed = status.buffersTotal - m_rxPhyPool.NumFree();
    status.bufferSize = m_rxPhyPool.GetBufferSize();
  }
  status.queueFree = status.queueSize - used;
  status.hwQueueSize = m_odescCapa;
  // Hardware room is capacity minus waiting output descriptors: capacity 64 with 10 waiting gives
  // 54.
  status.hwQueueFree = m_odescCapa - ((QcbRead(qcb::kStatus) >> kOdescShift) & kSlotField);
  status.packets = m_rxPackets.load();
  status.bytes = m_rxBytes.load();
}

unsigned ConnectionAxi::GetNumSendBuffers() const { return m_txPhyPool.NumBuffers(); }
unsigned ConnectionAxi::GetSendBufferSize() const { return m_txPhyPool.GetBufferSize(); }
unsigned ConnectionAxi::GetNumReceiveBuffers() const { return m_rxPhyPool.NumBuffers(); }
unsigned ConnectionAxi::GetReceiveBufferSize() const { return m_rxPhyPool.GetBufferSize(); }
unsigned ConnectionAxi::GetRxBufferPoolId() const { return m_rxPhyPool.GetId(); }
unsigned ConnectionAxi::GetNumSendDescriptors() const { return SendQueue().NumDescriptors(); }
unsigned ConnectionAxi::GetNumReceiveDescriptors() const { return RecvQueue().NumDescriptors(); }

// ---------------------------------------------------------------- dumps

void ConnectionAxi::DumpRegisters(axiqueue_t* qcb, std::ostream& os, const std::string& prefix, Board* board,
                                  int streamid) {
  // Prints 64 registers as 8 lines of 8. Each line is headed by its byte offset in three hex
  // digits: 000, 020, and so on up to 0e0.
  for (unsigned line = 0; line < kQcbRegisters / kDumpPerLine; ++line) {
    const unsigned first = line * kDumpPerLine * kWordBytes;
    char head[8];
    std::snprintf(head, sizeof head, "%03x", first);
    os << prefix << head << " |";
    for (unsigned i = 0; i < kDumpPerLine; ++i) {
      os << " " << Hex8(QcbReadStatic(qcb, first + i * kWordBytes, board, streamid));
    }
    os << "\n";
  }
  os << "\n";
}

// The argument is ignored; the connection's own block is dumped.
void ConnectionAxi::DumpQueue(axiqueue_t*) { DumpRegisters(m_qcb, std::cout, "", m_board, m_streamid); }

void ConnectionAxi::Dump(std::ostream& os, const std::string& prefix) {
  // Nothing is printed for an unattached connection.
  if (!m_attached) return;
  os << prefix << "AFU        " << VEVA_GetAfuName(m_afuid) << "(" << m_afuid << ")\n";
  os << prefix << "Stream ID  " << m_streamid << "\n";
  os << prefix << "Queue Registers\n";
  DumpRegisters(m_qcb, os, prefix, m_board, m_streamid);
  SendQueue().Dump(os, prefix);
  RecvQueue().Dump(os, prefix);
}

}  // namespace veva
