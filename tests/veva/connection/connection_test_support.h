// Shared pieces of the connection tests: boards found by index, host memory
// standing in for DMA memory, and a stream connection over two POC queues
// whose card side the test plays (it moves ring indices and writes
// descriptors and status words).
#pragma once

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "veva/connection/veva_connection_inmemory.h"
#include "veva/connection/veva_multi_connection.h"
#include "veva/connection/veva_queue_poc.h"
#include "veva/veva_test_support.h"

namespace veva_conn_test {

using veva_test::ExpectVevaError;
using veva_test::FakeBoard;

inline const std::string kMemoryFile = "src/host/veva/veva_memory";
inline const std::string kMemoryPublicFile = "src/host/veva/public/veva_memory";
inline const std::string kNamedListFile = "src/host/veva/public/veva_namedlist";
inline const std::string kConnectionFile = "src/host/veva/veva_connection";
inline const std::string kInMemoryFile = "src/host/veva/veva_connection_inmemory";
inline const std::string kQueueFile = "src/host/veva/veva_queue";
inline const std::string kQueuePocFile = "src/host/veva/veva_queue_poc";
inline const std::string kTokenFile = "src/host/veva/public/refcounted_token";
inline const std::string kPollerFile = "src/host/veva/veva_poller";

// Page-aligned, zero-filled host memory standing in for a DMA block.
class HostBlock {
 public:
  explicit HostBlock(std::size_t size, std::size_t align = 4096) : m_size(size) {
    void* p = nullptr;
    if (::posix_memalign(&p, align, size) != 0) std::abort();
    std::memset(p, 0, size);
    m_mem = static_cast<uint8_t*>(p);
  }
  ~HostBlock() { std::free(m_mem); }
  HostBlock(const HostBlock&) = delete;
  HostBlock& operator=(const HostBlock&) = delete;
  uint8_t* data() const { return m_mem; }
  // The block as a region the card sees at `pa`.
  veva::Memory Region(uint64_t pa, std::size_t offset = 0, std::size_t size = 0) const {
    return veva::Memory(m_mem + offset, pa, static_cast<uint32_t>(size == 0 ? m_size - offset : size));
  }

 private:
  uint8_t* m_mem;
  std::size_t m_size;
};

// Boards 0..7 the connections find by board index while the fixture lives.
class BoardSet {
 public:
  BoardSet() { m_previous = veva::SetBoardLookup(&Lookup); }
  ~BoardSet() {
    (void)veva::SetBoardLookup(m_previous);
    for (int i = 0; i < 8; ++i) Boards()[i].reset();
  }
  FakeBoard* Add(uint32_t instance, uint32_t type = 3) {
    Boards()[instance] = std::make_unique<FakeBoard>(type, instance);
    return Boards()[instance].get();
  }

 private:
  static std::unique_ptr<FakeBoard>* Boards() {
    static std::unique_ptr<FakeBoard> boards[8];
    return boards;
  }
  static veva::Board* Lookup(int index) {
    return index >= 0 && index < 8 ? Boards()[index].get() : nullptr;
  }
  veva::BoardLookup m_previous;
};

// Card-side helpers on a POC ring.
inline void CardSetReadIndex(veva::Queue& q, uint32_t r) { veva::StoreShared32(q.Qcb() + veva::PocQcb::kReadIndex, r); }
inline uint32_t CardReadIndex(const veva::Queue& q) { return veva::PocRing::R(q.Qcb()); }
inline uint32_t CardWriteIndex(const veva::Queue& q) { return veva::PocRing::W(q.Qcb()); }
inline uint64_t DescriptorWord(const veva::Queue& q, unsigned slot) {
  uint64_t v;
  std::memcpy(&v, q.Ring() + slot * veva::PocDescriptor::kSize + veva::PocDescriptor::kWord, sizeof v);
  return v;
}
// The card writes one received descriptor into a POC receive ring and moves
// the write index.
inline void CardDeliver(veva::Queue& q, uint64_t pa, uint32_t length, uint64_t status) {
  const uint32_t w = CardWriteIndex(q);
  uint8_t* d = q.Ring() + w * veva::PocDescriptor::kSize;
  std::memcpy(d + veva::PocDescriptor::kAddress, &pa, sizeof pa);
  std::memcpy(d + veva::PocDescriptor::kLength, &length, sizeof length);
  std::memcpy(d + veva::PocDescriptor::kWord, &status, sizeof status);
  veva::StoreShared32(q.Qcb() + veva::PocQcb::kWriteIndex, (w + 1) % veva::PocRing::N(q.Qcb()));
}

// A stream connection over a POC send queue and a POC receive queue in host
// memory. Its "card" is the test: Loopback() plays one card step, moving
// every sent packet into a receive buffer (to the redirect queue when one
// is set) with the job id and both end bits of the send descriptor.
class PocConnection : public veva::InMemoryConnection {
 public:
  static constexpr uint64_t kTxPa = 0x100000;
  static constexpr uint64_t kRxPa = 0x800000;

  PocConnection(int afu, int vstream, int buffers = 4, unsigned bufsize = 256)
      : InMemoryConnection(afu, vstream, 0),
        m_txBlock(BlockSize(buffers, bufsize)),
        m_rxBlock(BlockSize(buffers, bufsize)),
        m_tx("tx" + std::to_string(Serial()), this),
        m_rx("rx" + std::to_string(Serial()), this) {
    m_tx.Configure(m_txBlock.Region(kTxPa), buffers, bufsize, buffers);
    m_rx.Configure(m_rxBlock.Region(kRxPa), buffers, bufsize, buffers);
    m_sendQueue = &m_tx;
    m_recvQueue = &m_rx;
  }
  ~PocConnection() override {
    m_sendQueue = nullptr;
    m_recvQueue = nullptr;
  }

  veva::SendQueuePoc& Tx() { return m_tx; }
  veva::ReceiveQueuePoc& Rx() { return m_rx; }

  // One card step: takes every queued send descriptor and "returns" it as a
  // result in a free receive buffer. Returns how many moved.
  int Loopback() {
    int moved = 0;
    while (!m_tx.QueueIsEmpty()) {
      const uint32_t r = CardReadIndex(m_tx);
      const uint8_t* d = m_tx.Ring() + r * veva::PocDescriptor::kSize;
      uint64_t pa;
      uint32_t length;
      uint64_t word;
      std::memcpy(&pa, d, sizeof pa);
      std::memcpy(&length, d + veva::PocDescriptor::kLength, sizeof length);
      std::memcpy(&word, d + veva::PocDescriptor::kWord, sizeof word);
      const uint8_t* src = m_tx.Pool().GetVAFor(m_tx.Pool().BufferForPA(pa));
      // A send buffer goes back once the card has read it.
      m_tx.ReturnBuffer(0, m_tx.Pool().BufferForPA(pa));
      CardSetReadIndex(m_tx, (r + 1) % veva::PocRing::N(m_tx.Qcb()));
      veva::packet_t rx;
      rx.flags = 0;
      if (!m_rx.GetBuffer(0, rx)) break;
      std::memcpy(rx.ptr, src, length);
      // Status: job id, bit 61 for the end of job, bit 31 for the last job.
      uint64_t status = word & (0x7FFFull << 16);
      if ((word & veva::ctrl::kEndOfJob) != 0) status |= veva::status::kBit61;
      if ((word & veva::ctrl::kBit31) != 0) status |= veva::status::kBit31;
      if (RedirectQueue() != nullptr) {
        veva::rxdesc_t desc{reinterpret_cast<uint64_t>(rx.ptr), status, length, rx.buf,
                            static_cast<uint32_t>(GetVstreamId())};
        RedirectQueue()->Add(desc);
      } else {
        // The buffer stays lent (to the card, then to the receiver) until
        // the receiver returns it.
        const uint64_t rxPa = m_rx.Pool().GetPAFor(rx.buf);
        CardDeliver(m_rx, rxPa, length, status);
      }
      ++moved;
    }
    return moved;
  }

  // The card reads every queued send descriptor and gives the buffers back,
  // producing no result.
  void Drain() {
    while (!m_tx.QueueIsEmpty()) {
      const uint32_t r = CardReadIndex(m_tx);
      uint64_t pa;
      std::memcpy(&pa, m_tx.Ring() + r * veva::PocDescriptor::kSize, sizeof pa);
      m_tx.ReturnBuffer(0, m_tx.Pool().BufferForPA(pa));
      CardSetReadIndex(m_tx, (r + 1) % veva::PocRing::N(m_tx.Qcb()));
    }
  }

  [[nodiscard]] bool HasReceivedData() const override { return m_rxPackets.load() != 0; }
  void StopSender() override {}
  void StopAfterNextSend() override {}
  void StopReceiver() override {}
  void Signal(unsigned) override {}
  void ConfigTestMode(bool) override {}
  void ConfigLoopback(unsigned) override {}
  [[nodiscard]] unsigned GetRxBufferPoolId() const override { return m_rx.Pool().GetId(); }
  [[nodiscard]] veva::Connection* DoAttach(const veva::rxtx_config_t&) override { return this; }
  void DoDetach() override {}

  void SetTxPacketsForTesting(uint32_t n) { m_txPackets.store(n); }
  void SetRxPacketsForTesting(uint32_t n) { m_rxPackets.store(n); }

 private:
  template <typename Q>
  struct Named : Q {
    Named(const std::string& name, veva::Connection* c) : Q(c, name, nullptr) {}
  };
  static std::size_t BlockSize(int buffers, unsigned bufsize) {
    return 64 + 64 * static_cast<std::size_t>(buffers) + bufsize + static_cast<std::size_t>(buffers) * bufsize + 4096;
  }
  static int Serial() {
    static int n = 0;
    return ++n;
  }
  HostBlock m_txBlock;
  HostBlock m_rxBlock;
  Named<veva::SendQueuePoc> m_tx;
  Named<veva::ReceiveQueuePoc> m_rx;
};

}  // namespace veva_conn_test
