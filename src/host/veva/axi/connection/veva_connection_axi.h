// veva::ConnectionAxi: the DMA stream connection of the AXI cards. Each stream
// has a hardware queue control block (QCB), a 256-byte register window at
// BAR 0 offset 0x2000 + 0x100 x stream, through which the host hands the
// card input descriptors and output buffers and takes back output
// descriptors. The connection keeps a software ring per direction (the AXI2
// queues), a pool of DMA buffers per direction, and moves descriptors
// between rings and QCB in PollHw, which the stream poller calls.
//
// Registers are reached through the mapped QCB when the board gives one,
// otherwise through the board's PciBarRead / PciBarWrite.
//
// Lifetime: constructed (nothing set up) -> attached (DoAttach: rings,
// pools and queues carved from the board's DMA pool, stream enabled and
// registered with the poller) -> destroyed (deregistered, buffers back,
// DMA buffers back in the board's pool, queue flushed, stream disabled,
// token counts unbound). A failing DoAttach undoes what it set up before it
// raises: the stream is disabled again, every DMA buffer goes back to the
// board's pool and nothing stays registered; the object may then only be
// destroyed. Create builds, attaches and deletes on failure in one step.
// A caller must take every received packet and return every buffer before
// detaching: the destructor cannot report (it prints the layer's error line
// and goes on).
//
// Buffer ownership: a send buffer is the application's from GetSendBuffer
// to SendBuffer, then the connection's until its completion returns it to
// the pool (the memory and HMM AFUs: until the application returns it with
// ReturnSendBuffer). A receive buffer is the hardware's from being posted
// until its output descriptor is read, then in the receive ring, then the
// application's from ReceiveBuffer to ReturnReceiveBuffer.
//
// Threads: any number of sending and receiving application threads and the
// one poller thread in PollHw. The pools are used under their m_lock; the
// handle FIFOs and the scratch array belong to the poller thread while the
// connection is registered. Attach and destruction run on the caller's
// thread. Engine set-up (ConfigHmm, ConfigGraph, ReadGraphDumpBuffer) runs
// on the application's thread, normally once after attach; two connections
// must not program the same engines at once.
//
// Failures are the layer's (veva_error.h); a failure inside PollHw reaches
// the poller, which hands it to the connection's next send or receive call.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "veva/connection/veva_connection_inmemory.h"
#include "veva/connection/veva_memory.h"
#include "veva/axi/connection/veva_engine_config.h"
#include "veva/axi/connection/veva_queue_axi2.h"

namespace veva {

class DmaPool;

// A stream's mapped queue control block: 64 registers of 32 bits.
struct axiqueue_t {
  uint32_t regs[64];
};

// Register offsets of the queue control block and the card registers the
// connection uses.
namespace qcb {
constexpr unsigned kBase = 0x2000;
constexpr unsigned kStride = 0x100;
constexpr unsigned kIdesc = 0x00;
constexpr unsigned kObuffAddrLo = 0x40;
constexpr unsigned kObuffAddrHi = 0x44;
constexpr unsigned kObuffSize = 0x48;
constexpr unsigned kOdesc = 0x80;
constexpr unsigned kOdescBufid = 0x9C;
constexpr unsigned kIdescCtrl = 0xC0;
constexpr unsigned kObuffPush = 0xC4;
constexpr unsigned kOdescPop = 0xC8;
constexpr unsigned kFlush = 0xCC;
constexpr unsigned kStatus = 0xD0;
constexpr unsigned kCapacity = 0xD4;
constexpr unsigned kEngineId = 0xD8;
// BAR 0 register whose bit n enables stream n.
constexpr unsigned kStreamEnable = 0x8110;
}  // namespace qcb

class ConnectionAxi : public InMemoryConnection {
 public:
  // Bits of the option word.
  static constexpr unsigned kTraceReceive = 1u << 0;
  static constexpr unsigned kTraceSend = 1u << 1;
  static constexpr unsigned kMemoryStopReceiver = 1u << 2;

  // Fails the check "m_dmaPool != NULL" when the board has no DMA pool.
  ConnectionAxi(int afuid, int vstream, axiqueue_t* qcb, unsigned options);
  ~ConnectionAxi() override;

  // Constructs and attaches; a connection whose attach fails is deleted
  // before the failure passes on.
  [[nodiscard]] static ConnectionAxi* Create(int afuid, int vstream, axiqueue_t* qcb, unsigned options,
                                             const rxtx_config_t& config);

  [[nodiscard]] Connection* DoAttach(const rxtx_config_t& config) override;
  void DoDetach() override;

  // Data path.
  [[nodiscard]] bool GetSendBuffer(packet_t& pkt) override;
  [[nodiscard]] bool SendBuffer(packet_t& pkt) override;
  void ReturnSendBuffer(buffer_t b) override;
  void WaitForSendBuffer() override;
  [[nodiscard]] bool ReceiveBuffer(packet_t& pkt) override;
  void ReturnReceiveBuffer(buffer_t b) override;
  [[nodiscard]] bool HasReceivedData() const override;
  void PollHw() override;
  void Signal(unsigned signal) override;
  void StopSender() override {}
  void StopReceiver() override;
  void StopAfterNextSend() override;
  void ConfigTestMode(bool on) override;
  void ConfigLoopback(unsigned multiplier) override;
  void GetSendStatus(status_t& status) const override;
  void GetReceiveStatus(status_t& status) const override;
  [[nodiscard]] unsigned GetNumSendBuffers() const override;
  [[nodiscard]] unsigned GetSendBufferSize() const override;
  [[nodiscard]] unsigned GetNumReceiveBuffers() const override;
  [[nodiscard]] unsigned GetReceiveBufferSize() const override;
  [[nodiscard]] unsigned GetRxBufferPoolId() const override;
  [[nodiscard]] unsigned GetNumSendDescriptors() const override;
  [[nodiscard]] unsigned GetNumReceiveDescriptors() const override;
  void Dump(std::ostream& os, const std::string& prefix) override;

  // Engine set-up.
  void ConfigHmm(const hmm_config_t& config) override;
  void ConfigGraph(const hwgraph_config_t& config) override;
  [[nodiscard]] unsigned ReadGraphDumpBuffer(uint32_t*& buffer) override;

  // Register access of one stream; the boards use the static forms too.
  [[nodiscard]] uint32_t QcbRead(uint32_t offset) const;
  void QcbWrite(uint32_t offset, uint32_t value) const;
  [[nodiscard]] static uint32_t QcbReadStatic(axiqueue_t* qcb, uint32_t offset, Board* board, int streamid);
  static void QcbWriteStatic(axiqueue_t* qcb, uint32_t offset, uint32_t value, Board* board, int streamid);
  // Flushes one hardware queue: true once it is idle; after 1000 checks 100
  // us apart prints "HW queue flush failed:   expected 0x..., got 0x..." and
  // answers false.
  [[nodiscard]] static bool FlushDescriptorQueue(axiqueue_t* qcb, Board* board, int streamid);
  static void DumpRegisters(axiqueue_t* qcb, std::ostream& os, const std::string& prefix, Board* board,
                            int streamid);
  void DumpQueue(axiqueue_t* qcb);

  // DMA memory carving.
  void EnsureSpaceForBytes(uint32_t bytes);
  void AllocateSwQcbMem(uint32_t size, Memory& out);
  void AllocateDescriptorsMem(uint32_t count, uint32_t descriptorSize, Memory& out);
  void AllocateBuffersMem(uint32_t count, uint32_t bufferSize, std::vector<Memory>& out);

  void ReturnAllInputBuffers();
  void ReturnAllOutputBuffers();

  // Capacities read at attach.
  [[nodiscard]] uint32_t IdescCapacity() const { return m_idescCapa; }
  [[nodiscard]] uint32_t OdescCapacity() const { return m_odescCapa; }
  [[nodiscard]] uint32_t ObuffCapacity() const { return m_obuffCapa; }
  // DMA buffers taken from the board's pool and not yet given back.
  [[nodiscard]] size_t DmaBuffersHeld() const { return m_dmaMemList.size(); }

 private:
  void AttachSteps(const rxtx_config_t& config);
  // Undoes a failed attach: everything but the flush of the destructor.
  void UndoAttach();
  // Destructor steps 1 to 6; safe on a connection that is partly set up.
  void ReleaseQueuesAndMemory();
  void SetStreamEnableBit(bool on);
  void RouteSendQueue(SendQueueAxi2& queue);
  SendQueueAxi2& SendQueue() const;
  ReceiveQueueAxi2& RecvQueue() const;
  void WriteIdesc(const axi_txdesc_t& desc);
  void WriteObuff(buffer_t handle, uint32_t size);
  void ReadOdesc(axi_rxdesc_t& desc);
  [[nodiscard]] uint32_t ReadStatus() const;
  [[nodiscard]] bool Tracing(unsigned bit) const;
  [[nodiscard]] unsigned EngineWindow(const char* caller) const;

  axiqueue_t* m_qcb;
  uint32_t m_idescCapa = 0;
  uint32_t m_odescCapa = 0;
  uint32_t m_obuffCapa = 0;
  std::unique_ptr<uint8_t[]> m_tmpArray;
  DmaPool* m_dmaPool = nullptr;
  std::vector<Memory> m_dmaMemList;
  Memory m_dmaMem;
  Memory m_swQcbMem;
  Memory m_txDescMem;
  PhyMemoryPool m_txPhyPool;
  std::condition_variable m_txCond;
  Memory m_rxDescMem;
  PhyMemoryPool m_rxPhyPool;
  std::condition_variable m_rxCond;
  std::deque<buffer_t> m_idescBufs;
  std::deque<buffer_t> m_obuffBufs;
  // What the attach has done so far (for undoing a failed one).
  bool m_attached = false;
  bool m_enabled = false;
  bool m_tokensBound = false;
  bool m_registered = false;
};

}  // namespace veva
