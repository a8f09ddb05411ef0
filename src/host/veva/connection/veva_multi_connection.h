// veva::MultiConnection: several stream connections of one AFU type used as
// one. Jobs are spread over the members in turn (each job stays on the
// member that took its first packet) and results come back through one
// ReceiveBuffer in the order the jobs were started. At the end of the send
// stream a flush job goes to every member; the result of the last member's
// flush job carries the end-of-stream mark (flag bit 2) to the caller.
//
// Ownership: the members are not owned (DetachAll has the board detach and
// destroy them); the member queues and the multi-connection's own send pool
// are owned and go with it.
//
// Threads: one thread sends (GetSendBuffer, SendBuffer, Flush), one
// receives (ReceiveBuffer, ReturnReceiveBuffer); the members' polls add
// descriptors to the member queues. m_mutex guards the job bookkeeping; the
// member queues share m_rxMutex and m_rxCond. Lock order: m_rxMutex, then
// m_mutex. ReceiveBuffer tests for a pending job and waits for a descriptor
// under m_rxMutex, so an arriving descriptor cannot slip between the test
// and the wait. Add, ConfigureFlushJob, DetachAll and destruction run while
// no traffic flows.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "infra/memory/buffer_pool.h"
#include "infra/public/mutex.h"
#include "veva/connection/veva_connection.h"
#include "veva/connection/veva_queue_poc.h"

namespace veva {

// Detaches (and destroys) one stream connection through its board; the
// board manager installs its own. Without one DetachAll deletes the member.
using ConnectionDetacher = void (*)(Connection* conn);
ConnectionDetacher SetConnectionDetacher(ConnectionDetacher detacher);

class MultiConnection : public Connection {
 public:
  using rxdesc_t = veva::rxdesc_t;
  static constexpr unsigned MAX_JOBS_INFLIGHT = 256;

  MultiConnection(int afuid, const rxtx_config_t& config, unsigned options);
  ~MultiConnection() override;

  void Add(Connection* conn);
  void ConfigureFlushJob(const std::string& job) { m_flushJob = job; }
  void Flush();
  void DetachAll();
  void GetStreamsList(std::vector<int>& list) const;
  [[nodiscard]] int ConnectionForVstreamId(int vstream) const;
  unsigned SelectTxConnection() EXCLUDES(m_mutex);
  [[nodiscard]] int GetNextRxConnIndex() REQUIRES(m_mutex);

  [[nodiscard]] Board* GetBoard(unsigned i = 0) const override;
  [[nodiscard]] IpDriver* GetDriver() const override;
  void AfuWaitMicrosec(unsigned us) const override;
  void GetSendStatus(status_t& status) const override;
  void GetReceiveStatus(status_t& status) const override;
  [[nodiscard]] bool HasReceivedData() const override { return m_rxPackets.load() != 0; }
  [[nodiscard]] unsigned GetNumSendBuffers() const override { return m_txPool->getNumBuffers(); }
  [[nodiscard]] unsigned GetNumSendDescriptors() const override { return GetNumSendBuffers(); }
  [[nodiscard]] unsigned GetSendBufferSize() const override {
    return static_cast<unsigned>(m_txPool->getBufferSize());
  }
  [[nodiscard]] bool GetSendBuffer(packet_t& pkt) override;
  [[nodiscard]] bool SendBuffer(packet_t& pkt) override;
  void ReturnSendBuffer(buffer_t b) override;
  void WaitForSendBuffer() override;
  void StopSender() override;
  void StopAfterNextSend() override;
  [[nodiscard]] unsigned GetNumReceiveBuffers() const override;
  [[nodiscard]] unsigned GetNumReceiveDescriptors() const override;
  [[nodiscard]] unsigned GetReceiveBufferSize() const override;
  [[nodiscard]] bool ReceiveBuffer(packet_t& pkt) override;
  void ReturnReceiveBuffer(buffer_t b) override;
  void StopReceiver() override;
  void Signal(unsigned signal) override;
  void ConfigTestMode(bool on) override;
  void ConfigLoopback(unsigned multiplier) override;
  [[nodiscard]] Connection* DoAttach(const rxtx_config_t& config) override;
  void DoDetach() override;

  [[nodiscard]] std::size_t NumMembers() const { return m_conns.size(); }
  [[nodiscard]] McReceiveQueue* MemberQueue(std::size_t i) const { return m_rxqueues.at(i).get(); }

 private:
  // Moves the next pending job's member into m_rxdescIndex; false when no
  // job is pending.
  [[nodiscard]] bool TakePendingJob() EXCLUDES(m_mutex);
  [[nodiscard]] Connection* MemberFor(uint32_t jobId) REQUIRES(m_mutex);

  std::vector<Connection*> m_conns;
  std::unique_ptr<::BufferPool> m_txPool;
  infra::Mutex m_mutex;
  std::map<uint32_t, Connection*> m_jobConns GUARDED_BY(m_mutex);
  uint32_t m_txConnIndex GUARDED_BY(m_mutex) = 0xFFFFFFFFu;
  uint32_t m_txJobIdFirst GUARDED_BY(m_mutex) = 0;
  std::vector<uint32_t> m_txJobIdLast GUARDED_BY(m_mutex);
  std::string m_flushJob;
  std::deque<uint32_t> m_rxOrder GUARDED_BY(m_mutex);
  std::vector<std::unique_ptr<McReceiveQueue>> m_rxqueues;
  std::map<uint32_t, Connection*> m_poolConns;
  std::atomic<int> m_flushPending{0};
  infra::Mutex m_rxMutex;
  infra::CondVar m_rxCond;
  int m_rxdescIndex = -1;  // receiving thread only
};

}  // namespace veva
