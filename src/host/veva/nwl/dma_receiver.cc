/*
 * Runs the card-to-host receive loop of one stream. The constructor allocates a page-aligned ring
 * and puts the engine into streaming packet mode. Run starts a thread that calls the driver's
 * Receive in a loop, and TakePacket hands the packets it queues to the reader. Tokens come back
 * through RecycleToken into a freelist, which NextToken drains before each receive once a fixed
 * number of tokenless calls is spent. The thread's end is published twice: m_done under the list
 * mutex for readers, and m_finished under the finish mutex for WaitFinishedWithin.
 */
#include "veva/nwl/dma_receiver.h"

#include <cstdio>
#include <cstdlib>

#include "infra/debug/process_utils.h"
#include "infra/debug/watchdog.h"
#include "infra/linux/memory_info.h"
#include "veva/nwl/internal/budgeted_wait.h"
#include "veva/nwl/internal/packet_dump.h"
#include "veva/public/veva_error.h"

namespace veva {
namespace {

// Flushes after each write, so every verbose trace line shows up at once.
void Out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

DmaReceiver::DmaReceiver(RegisterMgr* regMgr, Dma* dma, int32_t stream, uint64_t packetSize,
                         int32_t numPackets, bool verbose)
    : m_dma(dma),
      m_regMgr(regMgr),
      m_stream(stream),
      m_verbose(verbose),
      m_packetSize(static_cast<uint32_t>(packetSize)) {
  if (m_verbose) Out(gen_string_("Initializing DmaReceiver object with engine offset ", stream, "\n"));
  // Byte size of the ring, computed in 32 bits: for example 16 packets of 4096 bytes give 65536.
  const uint32_t size = static_cast<uint32_t>(numPackets) * static_cast<uint32_t>(packetSize);
  void* ring = nullptr;
  // The alignment is the kernel page size; a zero size or a failed allocation is reported through
  // veva_fail instead of handing the driver an empty ring.
  if (size == 0 || ::posix_memalign(&ring, static_cast<size_t>(infra::GetKernelPageSize()), size) != 0)
    veva_fail(Site::kReceiverAllocate, "Could not allocate ", size, " bytes for Dma receive buffer");
  m_ring = static_cast<uint8_t*>(ring);
  // A throw after the allocation skips the destructor, so the ring is freed here before the
  // exception goes on.
  try {
    m_dma->SetupC2SStreamingPacketMode(static_cast<uint32_t>(stream), m_ring, size, packetSize);
    // Half the ring's packets: a 16-packet ring gives 8. The check below needs at least 4, so the
    // ring needs at least 8 packets.
    m_numMaxTokens = static_cast<uint32_t>((size / packetSize) / 2);
    if (m_verbose) Out(gen_string_("m_numMaxTokens is being set to ", m_numMaxTokens, "\n"));
    VEVA_CHECK(Site::kReceiverMaxTokens, m_numMaxTokens > 3, "Number of maxiumum receive tokens is ",
               m_numMaxTokens, " -- needs to be greater than 3");
  } catch (...) {
    std::free(m_ring);
    throw;
  }
  // Registration comes last, so the hang dump only sees a fully built receiver.
  registerAsDumpableObject();
}

DmaReceiver::~DmaReceiver() {
  // Stop is requested before the join, so a thread waiting for a token or for AllowExit can
  // return; the ring is freed only once the thread is gone.
  RequestStop();
  JoinThread();
  std::free(m_ring);
  deregisterAsDumpableObject();
}

void DmaReceiver::Run() {
  // m_finished is set under m_finishMutex after ReceiveThread returns, however it ended, and wakes
  // WaitFinishedWithin.
  m_thread = std::make_unique<std::thread>([this] {
    ReceiveThread();
    std::lock_guard<std::mutex> lock(m_finishMutex);
    m_finished = true;
    m_finishCond.notify_all();
  });
  // The watchdog entry uses the thread's native handle. The flag set afterwards lets the thread
  // check in only once registration is done.
  m_watchdogId = WatchDog::Instance().Register(gen_string_("_dma_receiver_", m_stream),
                                               static_cast<uint64_t>(m_thread->native_handle()), true);
  m_watchdogRegistered = true;
}

void DmaReceiver::RecycleToken(uint64_t token) {
  // Wakes one NextToken stalled on an empty freelist; the token is queued even when the thread has
  // already left.
  std::lock_guard<std::mutex> lock(m_tokenMutex);
  m_freelist.push_back(token);
  m_tokenCond.notify_one();
}

void DmaReceiver::GetState(uint32_t& total, uint32_t& packetSize, uint32_t& freeCount) {
  std::lock_guard<std::mutex> lock(m_listMutex);
  const uint32_t queued = static_cast<uint32_t>(m_packets.size());
  // total never drops below the queued count, so freeCount cannot wrap: with 8 max tokens and 3
  // queued it reports 8 and 5, with 10 queued 10 and 0.
  total = std::max(m_numMaxTokens, queued);
  packetSize = m_packetSize;
  freeCount = total - queued;
}

void DmaReceiver::StopStreaming() {
  // The register stop comes first; a throw from it skips the packet-mode shutdown, unlike in
  // Abandon.
  m_regMgr->StopStream(m_stream);
  m_dma->ShutdownC2SPacketMode(static_cast<uint32_t>(m_stream));
}

void DmaReceiver::JoinThread() {
  if (m_thread) {
    m_thread->join();
    // exchange makes the deregistration happen once, even when JoinThread runs again.
    if (m_watchdogRegistered.exchange(false)) WatchDog::Instance().Deregister(m_watchdogId);
    m_thread.reset();
  }
  m_running = false;
}

bool DmaReceiver::TakePacket(C2SPacketInfo& packet, bool wait) {
  std::unique_lock<std::mutex> lock(m_listMutex);
  // Returns once a packet is queued or the thread has ended; queued packets are always handed out
  // before a stored failure is thrown.
  if (wait) m_listCond.wait(lock, [&] { return !m_packets.empty() || m_done; });
  if (!m_packets.empty()) {
    packet = m_packets.front();
    m_packets.pop_front();
    return true;
  }
  // Only reached with an empty list: a failed thread turns the end of data into an exception,
  // whose text is copied out under the lock.
  if (m_failed) {
    const std::string failure = m_failure;
    lock.unlock();
    veva_throw(failure);
  }
  // With wait false this is also the answer while the thread is still running and nothing is
  // queued.
  return false;
}

void DmaReceiver::AllowExit() {
  std::lock_guard<std::mutex> lock(m_exitMutex);
  m_threadCanExit = true;
  m_exitCond.notify_one();
}

void DmaReceiver::RequestStop() {
  {
    // m_stop is set under the token mutex, so a NextToken between its check and its wait cannot
    // miss the wake-up.
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    m_stop = true;
    m_tokenCond.notify_all();
  }
  // Also releases a thread that has already queued its final packet and waits for the exit.
  AllowExit();
}

void DmaReceiver::Abandon() {
  RequestStop();
  // Each step on its own: a stream whose register cannot be cleared must
  // still leave packet mode. Failures were printed where they were raised.
  try {
    m_regMgr->StopStream(m_stream);
  } catch (const std::exception&) {
  }
  try {
    m_dma->ShutdownC2SPacketMode(static_cast<uint32_t>(m_stream));
  } catch (const std::exception&) {
  }
}

bool DmaReceiver::WaitFinishedWithin(uint64_t budgetUs) {
  // With no thread started there is nothing to wait for.
  if (!m_thread) return true;
  const auto finished = [&] {
    std::lock_guard<std::mutex> lock(m_finishMutex);
    return m_finished;
  };
  const auto waitSlice = [&] {
    std::unique_lock<std::mutex> lock(m_finishMutex);
    m_finishCond.wait_for(lock, nwl_internal::kWaitSlice, [&] { return m_finished; });
  };
  // Waits in kWaitSlice steps on m_finishCond and uses the count of driver receive calls as the
  // measure of progress.
  return nwl_internal::WaitWithProgressBudget(finished, [&] { return m_receiveCalls.load(); }, waitSlice,
                                              budgetUs);
}

bool DmaReceiver::NextToken(uint64_t& token) {
  std::unique_lock<std::mutex> lock(m_tokenMutex);
  if (m_freelist.empty()) {
    // m_tokensHeld starts at 1, so with 8 max tokens the thread makes 7 calls with the all-ones
    // value (no token) before it must wait for a returned one.
    if (m_tokensHeld < m_numMaxTokens) {
      token = ~0ULL;
      ++m_tokensHeld;
      if (m_verbose) Out("DMA Receive Thread: No tokens to return -- returning MAX token (ULONG)-1:\n");
      return true;
    }
    // The stall is counted for the hang dump; the thread then waits until the application returns
    // a token or RequestStop sets m_stop.
    ++m_receiveStalls;
    if (m_verbose)
      Out(gen_string_("DMA Receive Thread: ***STALLED** waiting for token from client\n",
                      "DMA Receive Thread: ", m_receiveStalls.load(), " stalls so far\n"));
    m_tokenCond.wait(lock, [&] { return !m_freelist.empty() || m_stop; });
    // Stopped with nothing returned ends the loop; a token that did arrive is still used, even
    // after a stop.
    if (m_freelist.empty()) return false;
  }
  token = m_freelist.front();
  m_freelist.pop_front();
  if (m_verbose) Out(gen_string_("DMA Receive Thread: Returning token << ", token, "\n"));
  return true;
}

void DmaReceiver::ReceiveThread() {
  setThreadName("_dma receiver");
  m_running = true;
  if (m_verbose) Out(gen_string_("Starting DMA Receive Thread for engine ", m_stream, "\n"));
  std::string failure;
  bool stopped = false;
  try {
    // m_lastJobInStream is set only on this thread, when the driver's Receive returns false.
    while (!m_lastJobInStream) {
      uint64_t token = 0;
      if (!NextToken(token)) {
        stopped = true;
        break;
      }
      // Kept for the hang dump, which shows the all-ones value as MAX TOKEN.
      m_lastTokenReturned = token;
      // Receive takes the token and fills m_lastPacketReceived. A false return marks the last job;
      // that packet is still queued below.
      if (!m_dma->Receive(static_cast<uint32_t>(m_stream), token, m_lastPacketReceived))
        m_lastJobInStream = true;
      ++m_receiveCalls;
      // Checks in after every driver call, so a receive that never returns shows up as a missed
      // check-in.
      if (m_watchdogRegistered) WatchDog::Instance().Checkin(m_watchdogId);
      // An empty packet that ends nothing carries no data for the reader:
      // its token goes straight back.
      if (m_lastPacketReceived.numBytes == 0 && !m_lastPacketReceived.lastPacketInJob && !m_lastJobInStream) {
        RecycleToken(m_lastPacketReceived.token);
        continue;
      }
      std::lock_guard<std::mutex> lock(m_listMutex);
      // The packet record is copied into the list and one waiting reader is woken.
      m_packets.push_back(m_lastPacketReceived);
      m_listCond.notify_one();
    }
  } catch (const std::exception& e) {
    // The failure ends the loop and is published below instead of escaping the thread.
    failure = e.what();
  }
  {
    std::lock_guard<std::mutex> lock(m_listMutex);
    // m_done is set on every exit path, so a reader in TakePacket never waits for ever; notify_all
    // because several readers may wait.
    m_done = true;
    if (!failure.empty()) {
      m_failed = true;
      m_failure = failure;
    }
    m_listCond.notify_all();
  }
  // A failed or stopped thread returns at once: it neither waits for AllowExit nor stops the
  // stream.
  if (!failure.empty() || stopped) return;
  {
    std::unique_lock<std::mutex> lock(m_exitMutex);
    // The loop covers spurious wake-ups; AllowExit sets the flag under this mutex before
    // notifying.
    while (!m_threadCanExit) {
      if (m_verbose) Out("DMA Receive Thread: Waiting for clients to finish before exit\n");
      m_exitCond.wait(lock);
    }
  }
  try {
    // The stream's register is stopped and its packet mode shut down only after the application is
    // done with it.
    StopStreaming();
  } catch (const std::exception&) {
    // Already printed; the stream's data is complete.
  }
  if (m_verbose)
    Out(gen_string_("DMA Receive Thread ", m_stream, ": All packets have been received -- exiting\n",
                    "\tNumber of calls to PacketReceiveEx: ", m_receiveCalls.load(), "\n",
                    "\tNumber of stalls                  : ", m_receiveStalls.load(), "\n"));
}

void DmaReceiver::DumpHangInfo(std::ostream& os) {
  os << "DmaReceiver object:" << std::endl;
  os << "  StreamID: " << m_stream << std::endl;
  os << "  Thread is running: " << (m_running ? 1 : 0) << std::endl;
  os << "  lastJobInStream: " << (m_lastJobInStream ? 1 : 0) << std::endl;
  // The all-ones value is what NextToken hands out when no token comes back.
  if (m_lastTokenReturned == ~0ULL)
    os << "  lastTokenReturned: MAX TOKEN" << std::endl;
  else
    os << "  lastTokenReturned: " << m_lastTokenReturned << std::endl;
  const C2SPacketInfo& p = m_lastPacketReceived;
  os << "  lastPacketReceived: " << std::endl;
  os << "    jobID: " << p.jobID << "\n";
  os << "    buffer: " << static_cast<const void*>(p.buffer) << "\n";
  nwl_internal::DumpPacketStatusLines(os, p, "    ");
  {
    // Each mutex is taken alone and in turn, never two together.
    std::lock_guard<std::mutex> lock(m_tokenMutex);
    os << "  Token freelist has " << m_freelist.size() << " entries: ";
    for (uint64_t t : m_freelist) os << t << ", ";
    os << std::endl;
    os << "  Max num tokens held: " << m_tokensHeld << " out of max " << m_numMaxTokens << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(m_listMutex);
    os << "  Receive packet list length: " << m_packets.size() << std::endl;
    os << "  Is m_done set? " << (m_done ? "yes" : "no") << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(m_exitMutex);
    os << "  Is m_threadCanExit set? " << (m_threadCanExit ? "yes" : "no") << std::endl;
  }
  os << "  # receive stalls: " << m_receiveStalls.load() << std::endl;
  os << "  # calls to DMA receive packet: " << m_receiveCalls.load() << std::endl;
  os << std::endl;
}

}  // namespace veva
