// veva::FakeDmaModule: stands in for the "dmadriver" kernel module of NWL
// cards, so the call library runs unchanged with no card. Installing it
// replaces the library's open/ioctl/close and lays the module's files under
// the platform root: a "dmadriver" line in /proc/modules and one node
// /proc/DMAD<n>/dmadriver per card added. The root must already be a
// test's folder (ScopedPlatformRootForTesting).
//
// What it answers, request by request (codes 0x800-0x858):
//  - board configuration and the capability word of each of 64 engines;
//  - DoMem (BAR memory requests) and PCI configuration requests: answered
//    by the card's register-address decoder (a SimCard of the module's own
//    unless the test supplies one), so BAR regions a test registers there
//    see the library's accesses; the module's own decoder carries the
//    card's partial-reconfiguration block (PR control and the ICAP port,
//    PrBlock), so image loads over it are logged word by word;
//  - packet modes per receive engine; sends queued per send engine (the
//    data are copied); receives and token returns over per-receive-engine
//    queues of packets the test (or a loopback route) puts there: a receive
//    waits for a packet, and ends with ECANCELED when the engine leaves
//    packet mode or the module goes;
//  - addressed reads and writes of a card memory; perf counters; resets.
// Any request, and the open of a node, can be made to fail with a chosen
// errno; a receive can be made to return the bad token.
//
// One module at a time per process. Thread-safe: one mutex guards the
// module, so a send thread and a receive thread may use it at once.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "infra/public/mutex.h"
#include "veva/nwl/dma_driver.h"
#include "veva/sim_board/sim_card.h"
#include "veva/sim_board/sim_pr.h"

namespace veva {

class FakeDmaModule {
 public:
  struct SentPacket {
    int32_t engine = 0;
    uint64_t cardOffset = 0;
    uint64_t userControl = 0;
    std::vector<uint8_t> data;
  };

  FakeDmaModule();
  ~FakeDmaModule();
  FakeDmaModule(const FakeDmaModule&) = delete;
  FakeDmaModule& operator=(const FakeDmaModule&) = delete;

  // Adds card `card` with these engine capability words (engines past the
  // list report 0) and creates its node.
  void AddCard(unsigned card, const std::vector<uint64_t>& capabilities);
  // The decoder that answers the card's DoMem and PCI configuration
  // requests; UseDecoder replaces it (not owned; null: the module's own).
  [[nodiscard]] SimCard& Decoder(unsigned card);
  void UseDecoder(unsigned card, SimCard* decoder);
  // The PR block of the module's own decoder of the card.
  [[nodiscard]] SimPrBlock& PrBlock(unsigned card);

  // Failure injection: the next `times` opens, or requests of the code.
  void FailOpen(int err, int times = 1);
  void FailRequest(unsigned long code, int err, int times = 1);
  void ReturnBadTokenOnce(unsigned card);

  // Receive side: queues a packet on a receive engine. Sends on `sendEngine`
  // go straight to `receiveEngine` with a status word made from the control
  // word (job id, last job, end of job, stream).
  void QueueReceive(unsigned card, int32_t engine, const std::vector<uint8_t>& data, uint64_t userStatus);
  void Route(unsigned card, int32_t sendEngine, int32_t receiveEngine);

  void SetPerfCounters(unsigned card, int32_t engine, uint64_t a, uint64_t b, uint64_t c);
  void SetCardMemorySize(unsigned card, uint64_t bytes);

  // What the library did.
  [[nodiscard]] std::vector<SentPacket> Sent(unsigned card);
  [[nodiscard]] std::vector<uint32_t> ReturnedTokens(unsigned card);
  [[nodiscard]] std::vector<uint8_t> ResetEngines(unsigned card);
  [[nodiscard]] int PacketMode(unsigned card, int32_t engine);
  [[nodiscard]] std::vector<uint8_t> CardMemory(unsigned card, uint64_t offset, uint64_t length);
  [[nodiscard]] unsigned OpenDescriptors();
  [[nodiscard]] std::vector<unsigned long> Requests(unsigned card);
  // The last record of a code as the module received it (before it answered).
  [[nodiscard]] std::vector<uint8_t> LastRecord(unsigned card, unsigned long code);

 private:
  struct Pending {
    std::vector<uint8_t> data;
    uint64_t userStatus = 0;
  };
  struct Card {
    std::vector<uint64_t> caps = std::vector<uint64_t>(kDmaMaxEngines, 0);
    std::map<int32_t, int32_t> packetMode;
    std::map<int32_t, std::deque<Pending>> ready;
    // Buffers handed out by token, until returned.
    std::map<uint32_t, std::unique_ptr<std::vector<uint8_t>>> outstanding;
    uint32_t nextToken = 0;
    std::vector<uint32_t> returned;
    std::vector<SentPacket> sent;
    std::map<int32_t, int32_t> routes;
    std::map<int32_t, std::vector<uint64_t>> perf;
    std::vector<uint8_t> resets;
    std::vector<uint8_t> memory = std::vector<uint8_t>(1 << 20, 0);
    std::vector<unsigned long> requests;
    std::map<unsigned long, std::vector<uint8_t>> lastRecord;
    bool badTokenOnce = false;
    std::unique_ptr<SimCard> ownDecoder = std::make_unique<SimCard>();
    std::shared_ptr<SimPrBlock> pr = std::make_shared<SimPrBlock>();
    SimCard* decoder = nullptr;
  };

  static int Open(const char* path, int flags);
  static int Ioctl(int fd, unsigned long request, void* arg);
  static int Close(int fd);
  int DoOpen(const char* path, int flags);
  int DoIoctl(int fd, unsigned long request, void* arg);
  int DoClose(int fd);
  // 0 or the errno of the answer; runs under the mutex.
  int Answer(Card& card, unsigned long request, void* arg) REQUIRES(m_mutex);
  std::string NodePath(unsigned card) const;

  infra::Mutex m_mutex;
  infra::CondVar m_changed;
  std::map<unsigned, Card> m_cards GUARDED_BY(m_mutex);
  std::map<int, unsigned> m_fds GUARDED_BY(m_mutex);
  std::deque<int> m_openFailures GUARDED_BY(m_mutex);
  std::map<unsigned long, std::deque<int>> m_requestFailures GUARDED_BY(m_mutex);
  bool m_closing GUARDED_BY(m_mutex) = false;
  // Receives waiting inside the module.
  int m_waiting GUARDED_BY(m_mutex) = 0;
  const DmaDriverSyscalls* m_previous = nullptr;
};

}  // namespace veva
