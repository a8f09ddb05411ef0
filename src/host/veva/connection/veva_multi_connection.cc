/*
 * Spreads one sender's packets over several member connections and merges their receive sides back
 * into one stream. Add gives each member a receive queue that shares m_rxMutex and m_rxCond, and
 * maps the member's receive pool id back to it. SendBuffer copies each packet from the object's
 * own TX pool into a buffer of the member bound to the packet's job id, and appends that member's
 * index to m_rxOrder. ReceiveBuffer reads the member queues in that order, one whole job at a
 * time. At end of stream, Flush sends a flush job to every member, and end of RX is flagged once
 * every member's flush reply has come back.
 */
#include "veva/connection/veva_multi_connection.h"

#include <cstring>

#include "veva/public/veva_error.h"

namespace veva {

namespace {

// A process-wide hook used by DetachAll; null means that members are deleted.
std::atomic<ConnectionDetacher> g_detacher{nullptr};

// Flush uses this id only for a member whose last recorded job id is 0, so the flush id always
// differs from that member's previous job.
constexpr uint32_t kFlushJobIdWhenNone = 0x7FFF;

}  // namespace

// Returns the previous hook, so a caller can restore it.
ConnectionDetacher SetConnectionDetacher(ConnectionDetacher detacher) { return g_detacher.exchange(detacher); }

MultiConnection::MultiConnection(int afuid, const rxtx_config_t& config, unsigned options)
    : Connection(afuid, options), m_txPool(std::make_unique<::BufferPool>(config.txNumBuffers, config.txBufferSize)) {
  (void)m_txPool->SetPreallocation(true);
}

MultiConnection::~MultiConnection() = default;

void MultiConnection::Add(Connection* conn) {
  VEVA_CHECK(Site::kMcAddNull, conn);
  // This object must not itself be attached to a board, and each member must own one.
  if (m_board != nullptr || conn->OwnBoard() == nullptr) veva_fail(Site::kMcAddInvalid, "Invalid call to Add");
  // Members can only be added before any traffic has been counted.
  if (m_txPackets.load() != 0 || m_txBytes.load() != 0) {
    veva_fail(Site::kMcAddInUse, "MultiConnection addition not allowed while in use");
  }
  for (Connection* member : m_conns) {
    if (member == conn) {
      veva_fail(Site::kMcAddTwice, "Connection for stream ", conn->GetVstreamId(), " already added");
    }
  }
  const unsigned poolId = conn->GetRxBufferPoolId();
  // Returned receive buffers are routed by the pool id in their handle, so two members may not
  // share a pool id.
  if (m_poolConns.count(poolId) != 0) veva_fail(Site::kMcAddPoolTwice, "Pool ID ", poolId, " already exists");
  m_poolConns[poolId] = conn;
  // All member queues share one mutex and condition, so ReceiveBuffer can wait on all members at
  // once.
  auto queue = std::make_unique<McReceiveQueue>(this, gen_string_("mcRxQueue:vstream", conn->GetVstreamId()),
                                                m_rxMutex, m_rxCond);
  queue->Configure(static_cast<int>(conn->GetNumReceiveBuffers()), conn->GetReceiveBufferSize());
  m_rxqueues.push_back(std::move(queue));
  conn->UseRxQueue(m_rxqueues.back().get());
  m_conns.push_back(conn);
  infra::MutexLock lock(m_mutex);
  // Index i in m_conns, m_rxqueues and m_txJobIdLast always refers to the same member, as the two
  // checks below enforce.
  m_txJobIdLast.push_back(0);
  VEVA_CHECK(Site::kMcAddQueues, m_conns.size() == m_rxqueues.size());
  VEVA_CHECK(Site::kMcAddLastIds, m_conns.size() == m_txJobIdLast.size());
}

void MultiConnection::DetachAll() {
  if (m_board != nullptr) veva_fail(Site::kMcDetachAll, "Invalid connection detach");
  const ConnectionDetacher detacher = g_detacher.load();
  // Each member is handed to the detacher, or deleted when none is set.
  for (Connection* conn : m_conns) {
    if (detacher != nullptr) {
      detacher(conn);
    } else {
      delete conn;
    }
  }
  m_conns.clear();
}

void MultiConnection::GetStreamsList(std::vector<int>& list) const {
  list.clear();
  for (Connection* conn : m_conns) list.push_back(conn->GetVstreamId());
}

int MultiConnection::ConnectionForVstreamId(int vstream) const {
  for (std::size_t i = 0; i < m_conns.size(); ++i) {
    if (m_conns[i]->GetVstreamId() == vstream) return static_cast<int>(i);
  }
  return -1;
}

unsigned MultiConnection::SelectTxConnection() {
  infra::MutexLock lock(m_mutex);
  VEVA_CHECK(Site::kMcSelectNoMember, !m_conns.empty());
  // Round robin: with 3 members, index 2 advances to 0.
  m_txConnIndex = static_cast<uint32_t>((m_txConnIndex + 1) % m_conns.size());
  return m_txConnIndex;
}

// TakePendingJob calls this with m_mutex held.
int MultiConnection::GetNextRxConnIndex() {
  if (m_rxOrder.empty()) return -1;
  const int index = static_cast<int>(m_rxOrder.front());
  m_rxOrder.pop_front();
  return index;
}

Board* MultiConnection::GetBoard(unsigned i) const {
  VEVA_CHECK(Site::kMcGetBoard, i < m_conns.size());
  return m_conns[i]->GetBoard(0);
}

IpDriver* MultiConnection::GetDriver() const {
  if (m_conns.empty()) veva_fail(Site::kMcGetDriver, "Invalid configuration");
  return m_conns.front()->GetDriver();
}

void MultiConnection::AfuWaitMicrosec(unsigned us) const {
  if (m_conns.empty()) veva_fail(Site::kMcAfuWait, "Invalid configuration");
  m_conns.front()->AfuWaitMicrosec(us);
}

namespace {

// Every field is summed, including bufferSize, so the aggregate's bufferSize is the sum of the
// members' sizes.
void AddStatus(Connection::status_t& sum, const Connection::status_t& s) {
  sum.queueSize += s.queueSize;
  sum.queueFree += s.queueFree;
  sum.hwQueueSize += s.hwQueueSize;
  sum.hwQueueFree += s.hwQueueFree;
  sum.buffersUsed += s.buffersUsed;
  sum.buffersTotal += s.buffersTotal;
  sum.bufferSize += s.bufferSize;
  sum.packets += s.packets;
  sum.bytes += s.bytes;
}

}  // namespace

void MultiConnection::GetSendStatus(status_t& status) const {
  status = status_t();
  for (Connection* conn : m_conns) {
    status_t s;
    conn->GetSendStatus(s);
    AddStatus(status, s);
  }
}

void MultiConnection::GetReceiveStatus(status_t& status) const {
  status = status_t();
  for (Connection* conn : m_conns) {
    status_t s;
    conn->GetReceiveStatus(s);
    AddStatus(status, s);
  }
}

bool MultiConnection::GetSendBuffer(packet_t& pkt) {
  const bool wait = (pkt.flags & kPacketWait) != 0;
  // The buffer comes from this object's own pool, not from a member. SendBuffer copies it into a
  // member buffer and gives it back.
  uint8_t* buffer = m_txPool->borrow(wait, true);
  if (buffer != nullptr) {
    pkt.ptr = buffer;
    pkt.size = static_cast<uint32_t>(m_txPool->getBufferSize());
    return true;
  }
  if (wait) veva_fail(Site::kMcTxAllocation, "TX buffer allocation failed");
  return false;
}

// Called with m_mutex held. A job id stays bound to one member while it is in flight; a new job
// takes the next member in round robin. When as many jobs are bound as there are members, the
// oldest job (m_txJobIdFirst) is retired first. Example: with 2 members holding jobs 5 and 6, job
// 7 retires job 5.
Connection* MultiConnection::MemberFor(uint32_t jobId) {
  auto bound = m_jobConns.find(jobId);
  if (bound != m_jobConns.end()) return bound->second;
  if (m_jobConns.size() >= m_conns.size()) {
    // Every member is busy: the oldest job is retired.
    auto oldest = m_jobConns.find(m_txJobIdFirst);
    if (oldest == m_jobConns.end()) veva_fail(Site::kMcJobNotFound, "Job ID ", m_txJobIdFirst, " not found");
    m_jobConns.erase(oldest);
    // The mask wraps the oldest id within the job id range.
    m_txJobIdFirst = (m_txJobIdFirst + 1) & kJobIdMask;
  }
  m_txConnIndex = static_cast<uint32_t>((m_txConnIndex + 1) % m_conns.size());
  Connection* conn = m_conns[m_txConnIndex];
  m_jobConns[jobId] = conn;
  m_txJobIdLast[m_txConnIndex] = jobId;
  if (m_rxOrder.size() >= MAX_JOBS_INFLIGHT) {
    veva_fail(Site::kMcTooManyJobs, "Too many jobs in flight, max is ", MAX_JOBS_INFLIGHT);
  }
  // Receive order follows bind order, so replies are read in the order their jobs were first sent.
  m_rxOrder.push_back(m_txConnIndex);
  return conn;
}

bool MultiConnection::SendBuffer(packet_t& pkt) {
  // The job id travels in the flag bits above kJobIdShift.
  const uint32_t jobId = pkt.flags >> kJobIdShift;
  const bool endOfStream = (pkt.flags & kPacketEndMarkB) != 0;
  Connection* conn = nullptr;
  packet_t out;
  try {
    if (m_endOfTx.load()) veva_fail(Site::kMcSendAfterEof, "send after TX EOF signalled");
    {
      infra::MutexLock lock(m_mutex);
      conn = MemberFor(jobId);
    }
    VEVA_CHECK(Site::kMcSendMemberNull, conn);
    // The first attempt uses out as default-constructed; if no buffer is free, it retries with
    // kPacketWait.
    if (!conn->GetSendBuffer(out)) {
      out = packet_t();
      out.flags = kPacketWait;
      (void)conn->GetSendBuffer(out);
    }
    VEVA_CHECK(Site::kMcSendNullData, pkt.ptr, "NULL data pointer");
    // A board attaches its members with the pool's buffer size; a longer
    // packet would overrun the member's DMA buffer.
    if (pkt.size > out.size) {
      conn->ReturnSendBuffer(out.buf);
      veva_fail(Site::kMcSendTooLong, "Packet of ", pkt.size, " bytes exceeds the member's buffer of ", out.size,
                " bytes");
    }
  } catch (...) {
    // The caller cannot hand this pool's buffer back (ReturnSendBuffer is
    // refused): a refused packet's buffer returns to the pool here.
    if (pkt.ptr != nullptr) m_txPool->replace(pkt.ptr);
    throw;
  }
  // The caller's payload is copied into the member buffer, and the pool buffer is returned at
  // once.
  if (pkt.size > 0) std::memcpy(out.ptr, pkt.ptr, pkt.size);
  m_txPool->replace(pkt.ptr);
  out.size = pkt.size;
  // The caller's flags, including the job id and end mark, pass through to the member.
  out.flags = pkt.flags;
  out.status = pkt.status;
  out.memaddr = pkt.memaddr;
  if (endOfStream) out.flags |= kPacketEndMarkA;
  if (!conn->SendBuffer(out)) {
    conn->ReturnSendBuffer(out.buf);
    veva_fail(Site::kMcSendFailed, "Buffer send failed");
  }
  CountSent(pkt.size);
  if (endOfStream) {
    // m_endOfTx is set before Flush sends anything, so every flush reply is checked in
    // ReceiveBuffer.
    m_endOfTx.store(true);
    Flush();
  }
  return true;
}

// With an empty flush job nothing is sent, so end of RX is never flagged by this path. Otherwise
// the job bindings are dropped, m_flushPending starts at the member count, and every member
// receives a copy of m_flushJob marked end of stream, with its index queued in m_rxOrder so its
// reply is read.
void MultiConnection::Flush() {
  if (m_flushJob.empty()) return;
  {
    infra::MutexLock lock(m_mutex);
    m_jobConns.clear();
  }
  m_flushPending.store(static_cast<int>(m_conns.size()));
  for (std::size_t i = 0; i < m_conns.size(); ++i) {
    Connection* conn = m_conns[i];
    packet_t out;
    out.flags = kPacketWait;
    if (!conn->GetSendBuffer(out)) veva_fail(Site::kMcFlushNoBuffer, "No TX buffer");
    if (m_flushJob.size() > out.size) {
      conn->ReturnSendBuffer(out.buf);
      veva_fail(Site::kMcSendTooLong, "Packet of ", m_flushJob.size(), " bytes exceeds the member's buffer of ",
                out.size, " bytes");
    }
    std::memcpy(out.ptr, m_flushJob.data(), m_flushJob.size());
    out.size = static_cast<uint32_t>(m_flushJob.size());
    uint32_t flushId = 0;
    {
      infra::MutexLock lock(m_mutex);
      flushId = m_txJobIdLast[i] == 0 ? kFlushJobIdWhenNone : 0;
      // The member's recorded last job becomes the flush id, which ReceiveBuffer matches its flush
      // reply against.
      m_txJobIdLast[i] = flushId;
      m_rxOrder.push_back(static_cast<uint32_t>(i));
    }
    out.flags = kPacketWait | kPacketEndOfStream | JobIdFlags(flushId);
    if (!conn->SendBuffer(out)) {
      conn->ReturnSendBuffer(out.buf);
      veva_fail(Site::kMcSendFailed, "Buffer send failed");
    }
  }
}

bool MultiConnection::TakePendingJob() {
  // The current member stays selected until a packet with kPacketEndMarkB ends its job.
  if (m_rxdescIndex != -1) return true;
  // Called with m_rxMutex held, so m_rxMutex is always taken before m_mutex.
  infra::MutexLock lock(m_mutex);
  m_rxdescIndex = GetNextRxConnIndex();
  return m_rxdescIndex != -1;
}

bool MultiConnection::ReceiveBuffer(packet_t& pkt) {
  const bool wait = (pkt.flags & kPacketWait) != 0;
  {
    // The pending-job test and the wait share m_rxMutex, which every member
    // queue holds when it adds a descriptor and signals: no wake-up is lost.
    infra::MutexLock lock(m_rxMutex);
    if (!TakePendingJob()) {
      if (!wait) return false;
      m_rxCond.Wait(m_rxMutex, [&]() REQUIRES(m_rxMutex) { return TakePendingJob(); });
    }
  }
  VEVA_CHECK(Site::kMcRxIndex, static_cast<std::size_t>(m_rxdescIndex) < m_rxqueues.size());
  bool eos = false;
  // A failed read keeps the current member selected for the next call.
  if (!m_rxqueues[static_cast<std::size_t>(m_rxdescIndex)]->Receive(0, pkt, eos)) return false;
  const uint32_t flags = pkt.flags;
  if (m_endOfTx.load()) {
    const int connidx = ConnectionForVstreamId(pkt.vstream);
    VEVA_CHECK(Site::kMcRxNoMember, connidx >= 0, "No connection found for vstreamid ", pkt.vstream);
    uint32_t lastJob = 0;
    {
      infra::MutexLock lock(m_mutex);
      lastJob = m_txJobIdLast[static_cast<std::size_t>(connidx)];
    }
    // After TX end, a packet carrying the member's recorded last job id together with end of
    // stream is that member's flush reply.
    if (PacketJobId(flags) == lastJob && (flags & kPacketEndOfStream) == kPacketEndOfStream) {
      // Example with 3 members: the count runs 3, 2, 1, 0. Only the third reply stores true; the
      // earlier ones store false.
      m_endOfRx.store(m_flushPending.fetch_sub(1) - 1 == 0);
    }
  }
  // kPacketEndMarkA reports only the merged end of RX and is cleared on every other packet.
  if (m_endOfRx.load()) {
    pkt.flags |= kPacketEndMarkA;
  } else {
    pkt.flags &= ~kPacketEndMarkA;
  }
  // kPacketEndMarkB ends the current job, so the next call takes the next member from m_rxOrder.
  if ((flags & kPacketEndMarkB) != 0) m_rxdescIndex = -1;
  // The byte count uses the packet's size after the member's receive.
  CountReceived(pkt.size);
  return true;
}

void MultiConnection::ReturnReceiveBuffer(buffer_t b) {
  const uint32_t poolId = BUFFER2MID(b);
  auto it = m_poolConns.find(poolId);
  if (it == m_poolConns.end()) {
    veva_fail(Site::kMcRxPoolNotFound, "Pool ", std::hex, poolId, " for buffer ID ", static_cast<uint32_t>(b),
              " not found");
  }
  Connection* conn = it->second;
  VEVA_CHECK(Site::kMcRxPoolMemberNull, conn);
  conn->ReturnReceiveBuffer(b);
}

// Send buffers here come from this object's own pool and are given back inside SendBuffer.
void MultiConnection::ReturnSendBuffer(buffer_t /*b*/) {
  veva_fail(Site::kMcReturnSendBuffer, "ReturnSendBuffer() not supported for MultiConnection");
}

void MultiConnection::WaitForSendBuffer() {
  infra::MutexLock lock(m_txPool->mutex());
  // Wakes when the pool has a free buffer or its exit mark is set, under the pool's own mutex.
  m_txPool->cond().Wait(m_txPool->mutex(), [&]() REQUIRES(m_txPool->mutex()) {
    return m_txPool->HasFreeBufferLocked() || m_txPool->ExitMarkLocked();
  });
}

void MultiConnection::StopSender() {
  for (Connection* conn : m_conns) conn->StopSender();
}

void MultiConnection::StopAfterNextSend() {
  veva_fail(Site::kMcStopAfterNextSend, "MultiConnection::StopAfterNextSend not implemented");
}

unsigned MultiConnection::GetNumReceiveBuffers() const {
  unsigned sum = 0;
  for (Connection* conn : m_conns) sum += conn->GetNumReceiveBuffers();
  return sum;
}

unsigned MultiConnection::GetNumReceiveDescriptors() const {
  VEVA_CHECK(Site::kMcNoQueues, m_rxqueues.size() > 0);
  // Reports the first member queue's count only.
  return m_rxqueues.front()->NumDescriptors();
}

unsigned MultiConnection::GetReceiveBufferSize() const {
  VEVA_CHECK(Site::kMcNoQueues, m_rxqueues.size() > 0);
  return m_rxqueues.front()->GetBufferSize();
}

void MultiConnection::StopReceiver() {
  for (Connection* conn : m_conns) conn->StopReceiver();
}

// These operations are refused on the merged connection and fail on every call.
void MultiConnection::Signal(unsigned /*signal*/) { veva_fail(Site::kMcSignal, "Invalid call to Signal"); }
void MultiConnection::ConfigTestMode(bool /*on*/) { veva_fail(Site::kMcConfigTestMode, "Invalid call to ConfigTestMode"); }
void MultiConnection::ConfigLoopback(unsigned /*m*/) {
  veva_fail(Site::kMcConfigLoopback, "Invalid call to ConfigLoopback");
}
Connection* MultiConnection::DoAttach(const rxtx_config_t& /*config*/) {
  veva_fail(Site::kMcDoAttach, "Invalid call to DoAttach");
}
void MultiConnection::DoDetach() { veva_fail(Site::kMcDoDetach, "Invalid call to DoDetach"); }

}  // namespace veva
