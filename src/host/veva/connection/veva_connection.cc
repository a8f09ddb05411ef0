/*
 * Implements the base Connection's shared behaviour: the process-wide board lookup a stream
 * connection uses when it is built, the two recyclers that turn a token back into a buffer_t for
 * the receive or send side, default answers or failures for the optional virtual operations, the
 * job id counter, the hand-off of a poll failure from the poller's thread to the caller, and the
 * saturating traffic counters.
 */
#include "veva/connection/veva_connection.h"

#include <utility>

#include "veva/public/veva_error.h"
#include "veva/core/veva_time.h"

namespace veva {

namespace {

// Written by SetBoardLookup and read at each stream connection's construction; being atomic,
// installing and reading the lookup need no lock.
std::atomic<BoardLookup> g_boardLookup{nullptr};

constexpr uint32_t kCounterMax = 0xFFFFFFFFu;

// Null when no lookup is installed or when the installed one finds no board at the index.
Board* LookUpBoard(int boardIndex) {
  const BoardLookup lookup = g_boardLookup.load();
  return lookup == nullptr ? nullptr : lookup(boardIndex);
}

// Stops at kCounterMax instead of wrapping to zero: at 0xFFFFFFFE one call gives 0xFFFFFFFF, and
// every later call leaves it there.
void AddSaturating(std::atomic<uint32_t>& counter) {
  const uint32_t now = counter.load(std::memory_order_relaxed);
  if (now != kCounterMax) counter.store(now + 1, std::memory_order_relaxed);
}

}  // namespace

TokenRecycler::~TokenRecycler() = default;

void RxTokenRecycler::RecycleToken(uint64_t token) {
  // The cast keeps only the low 32 bits of the token as the buffer handle; higher bits are
  // dropped.
  m_connection->ReturnReceiveBuffer(buffer_t(static_cast<uint32_t>(token)));
}

void TxTokenRecycler::RecycleToken(uint64_t token) {
  m_connection->ReturnSendBuffer(buffer_t(static_cast<uint32_t>(token)));
}

BoardLookup SetBoardLookup(BoardLookup lookup) { return g_boardLookup.exchange(lookup); }

// vstream 0x23 gives board index 2 and stream index 3. A missing board does not fail here, so
// m_board may stay null; kinds that need a board check it themselves.
Connection::Connection(int afuid, int vstream, unsigned options)
    : m_board(LookUpBoard(vstream >> kStreamIndexBits)),
      m_afuid(afuid),
      m_streamid(vstream & (kStreamsPerBoard - 1)),
      m_options(options) {
  // Both recyclers point back at this connection and are deleted in its destructor, so neither
  // outlives it.
  m_rxRecycler = new RxTokenRecycler(this);
  m_txRecycler = new TxTokenRecycler(this);
}

// m_board and both recycler pointers keep their null defaults, so RxRecycler() and TxRecycler()
// return null for this form.
Connection::Connection(int afuid, unsigned options) : m_afuid(afuid), m_streamid(-1), m_options(options) {}

Connection::~Connection() {
  delete m_rxRecycler;
  delete m_txRecycler;
}

Board* Connection::GetBoard(unsigned i) const {
  VEVA_CHECK(Site::kConnGetBoardIndex, i == 0U);
  return m_board;
}

void Connection::Dump(std::ostream& /*os*/, const std::string& /*prefix*/) {}

IpDriver* Connection::GetDriver() const {
  if (m_board == nullptr) veva_fail(Site::kConnGetDriverNoBoard, "Invalid configuration");
  return m_board->GetIpDriver();
}

void Connection::AfuWaitMicrosec(unsigned us) const {
  if (m_board == nullptr) veva_fail(Site::kConnAfuWaitNoBoard, "Invalid configuration");
  // us is widened to 64 bits before it is scaled, so a large wait times the board's scale does not
  // overflow 32 bits.
  LayerSleepUs(static_cast<uint64_t>(us) * m_board->GetAfuWaitScale());
}

void Connection::GetSendStatus(status_t& status) const { status = status_t(); }

void Connection::GetReceiveStatus(status_t& status) const { status = status_t(); }

void Connection::UseRxQueue(McReceiveQueue* /*queue*/) { veva_fail(Site::kConnUseRxQueue, "Invalid call"); }

unsigned Connection::GetRxBufferPoolId() const { veva_fail(Site::kConnRxBufferPoolId, "Invalid call"); }

void Connection::ConfigHmm(const hmm_config_t& /*config*/) { veva_fail(Site::kConnConfigHmm, "ConfigHmm not implemented"); }

void Connection::ConfigGraph(const hwgraph_config_t& /*config*/) {
  veva_fail(Site::kConnConfigGraph, "ConfigGraph not implemented");
}

unsigned Connection::ReadGraphDumpBuffer(uint32_t*& /*buffer*/) {
  veva_fail(Site::kConnReadGraphDump, "ReadGraphDumpBuffer not implemented");
}

void Connection::PollHw() { veva_fail(Site::kConnPollHw, "HW polling not supported for this type of connection"); }

int Connection::GetVstreamId() const {
  if (m_board == nullptr) veva_fail(Site::kConnVstreamNoBoard, "Invalid call");
  return VstreamId(static_cast<int>(m_board->GetInstance()), m_streamid);
}

// The 16-bit counter wraps by itself, and the mask keeps ids in range: a counter value of 0x8001
// gives id 1. Concurrent callers each get their own id, but m_jobId holds whichever id was stored
// last.
uint16_t Connection::NextHwJobId() {
  const uint16_t id = static_cast<uint16_t>(m_jobIdCounter.fetch_add(1) & kJobIdMask);
  m_jobId.store(id, std::memory_order_relaxed);
  return id;
}

// While a failure is pending, later ones are dropped. The flag lets ThrowIfPollFailed skip the
// mutex when nothing failed.
void Connection::ReportPollFailure(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(m_pollFailureMutex);
  if (!m_pollFailure) m_pollFailure = std::move(failure);
  m_pollFailed.store(true);
}

// The failure is taken and the flag cleared under one lock, so it is rethrown once, to one caller;
// after that a new report is kept again.
void Connection::ThrowIfPollFailed() {
  if (!m_pollFailed.load()) return;
  std::exception_ptr failure;
  {
    std::lock_guard<std::mutex> lock(m_pollFailureMutex);
    failure = std::exchange(m_pollFailure, nullptr);
    m_pollFailed.store(false);
  }
  if (failure) std::rethrow_exception(failure);
}

void Connection::CountSent(uint32_t bytes) {
  AddSaturating(m_txPackets);
  m_txBytes.fetch_add(bytes, std::memory_order_relaxed);
}

void Connection::CountReceived(uint32_t bytes) {
  AddSaturating(m_rxPackets);
  m_rxBytes.fetch_add(bytes, std::memory_order_relaxed);
}

}  // namespace veva
