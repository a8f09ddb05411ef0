/*
 * Drives one thread that sends host-to-card packets for every registered stream, gated by
 * per-stream credits read from the card. Three byte-wide masks carry the state: m_haveData (work
 * mutex) marks streams with queued jobs, m_streamsRunning (running mutex) marks streams that have
 * not yet sent their final packet, and m_abandon marks streams to drop. The thread sleeps on
 * m_workCond while no stream has data; it then walks the running streams, pops as many packets for
 * each as the card has room for, and hands them to the driver. Whoever clears a running bit
 * notifies m_streamFinished. Nested locks go work then registry, work then running, work then a
 * stream's mutex, and registry then running.
 */
#include "veva/nwl/dma_sender.h"

#include <algorithm>
#include <cstdio>
#include <iomanip>

#include "infra/debug/process_utils.h"
#include "veva/public/veva_error.h"
#include "veva/core/veva_time.h"

namespace veva {
namespace {

// BAR register for credits: byte 8*s is compared with the same byte of m_swPacketsSent as stream
// s's consumed count.
constexpr uint64_t kCreditRegister = 0x81B0;

// Previous register values of the last credit computation, shared by every
// sender of the process (shown by the in-flight report).
std::atomic<uint32_t> g_previousHw{0};
std::atomic<uint32_t> g_previousSw{0};

void Out(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// Eight zero-padded lower-case hex digits, for the in-flight report.
std::string Hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", v);
  return text;
}

}  // namespace

DmaSender::DmaSender(RegisterMgr* regMgr, Dma* dma, int64_t packetSize, bool verbose)
    : m_dma(dma), m_regMgr(regMgr), m_packetSize(packetSize), m_verbose(verbose) {
  registerAsDumpableObject();
  // The sent counts start equal to the register's consumed counts, so every stream begins with
  // zero packets in flight.
  m_swPacketsSent = m_dma->ReadBarRegister(kCreditRegister, 0);
  m_hwPacketsConsumed = 0;
}

DmaSender::~DmaSender() {
  JoinThread();
  // With the thread gone nothing can finish a stream any more, so waiting
  // for one would never end: the streams still registered go as they are.
  std::lock_guard<std::mutex> registry(m_registryMutex);
  for (auto& [id, stream] : m_registry) {
    // Only live streams count as deregistered; entries already cleared by DeregisterStream are
    // skipped.
    if (stream != nullptr) ++m_timesDeregistered[id];
    delete stream;
    stream = nullptr;
  }
  deregisterAsDumpableObject();
}

void DmaSender::ValidateNewStream(int32_t streamID, DmaConstants::EngineType engine) {
  // Engine-to-stream binding: mapper and HMM on stream 0, compressor and decompressor on 1 or 2;
  // other engines are not checked.
  if (engine == DmaConstants::MAPPER && streamID != 0)
    veva_fail(Site::kSenderMapperStream, "Mapper engine must be associated with stream 0");
  if ((engine == DmaConstants::DECOMPRESSOR || engine == DmaConstants::COMPRESSOR) && streamID != 1 &&
      streamID != 2)
    veva_fail(Site::kSenderDecompStream, "Decomp engine must be associated with stream 1 or 2");
  if (engine == DmaConstants::HMM && streamID != 0)
    veva_fail(Site::kSenderHmmStream, "HMM engine must be associated with stream 0");
}

DmaSendStream* DmaSender::RegisterStream(int32_t streamID, DmaConstants::EngineType engine,
                                         uint64_t bufferSize, int32_t numBuffers, int32_t maxHwBuffers) {
  if (m_verbose) Out(gen_string_("DmaSender: Registering stream ", streamID));
  ValidateNewStream(streamID, engine);
  // The stream is built before any lock is taken; its constructor calls back into this sender for
  // the packet size.
  auto* stream = new DmaSendStream(streamID, engine, bufferSize, numBuffers, this, maxHwBuffers, m_verbose);
  {
    std::lock_guard<std::mutex> registry(m_registryMutex);
    m_registry[streamID] = stream;
    m_maxHwBuffers[streamID] = stream->MaxHwBuffers();
    std::lock_guard<std::mutex> running(m_runningMutex);
    // The running bit keeps the send thread alive and makes DeregisterStream wait for this
    // stream's final packet.
    m_streamsRunning |= static_cast<uint8_t>(1U << streamID);
    if (m_verbose)
      Out(gen_string_("m_streamsRunning is ", std::hex, static_cast<unsigned>(m_streamsRunning), std::dec,
                      "(after starting steam ", streamID, ")\n"));
  }
  ++m_timesRegistered[streamID];
  return stream;
}

void DmaSender::DeregisterStream(DmaSendStream* stream) {
  if (stream == nullptr) return;
  const int32_t id = stream->StreamID();
  {
    // A failed sender has cleared every bit: nothing waits for ever.
    std::unique_lock<std::mutex> running(m_runningMutex);
    m_streamFinished.wait(running, [&] { return (m_streamsRunning & (1U << id)) == 0; });
  }
  std::lock_guard<std::mutex> registry(m_registryMutex);
  ++m_timesDeregistered[id];
  auto it = m_registry.find(id);
  if (it != m_registry.end()) {
    // The entry stays with a null pointer, so PopFromStream and Send find nothing to pop and the
    // dump reports the stream as NULL.
    delete it->second;
    it->second = nullptr;
  }
}

void DmaSender::NotifyHaveData(int32_t streamID) {
  std::lock_guard<std::mutex> work(m_workMutex);
  // Wakes the send thread when it sleeps with no data on any stream.
  m_haveData |= static_cast<uint8_t>(1U << streamID);
  m_workCond.notify_one();
}

bool DmaSender::IsStreamRunning(int32_t streamID) {
  std::lock_guard<std::mutex> running(m_runningMutex);
  return (m_streamsRunning & (1U << streamID)) != 0;
}

void DmaSender::WaitStreamEndFor(int32_t streamID, std::chrono::milliseconds slice) {
  std::unique_lock<std::mutex> running(m_runningMutex);
  m_streamFinished.wait_for(running, slice, [&] { return (m_streamsRunning & (1U << streamID)) == 0; });
}

void DmaSender::AbandonStream(int32_t streamID) {
  std::lock_guard<std::mutex> work(m_workMutex);
  // Only marked here; the thread drops the stream at its next DropAbandoned, after any Send in
  // progress has returned.
  m_abandon |= static_cast<uint8_t>(1U << streamID);
  // Without the thread nothing is inside a Send: drop it here.
  if (!m_threadRunning) DropAbandoned();
  m_workCond.notify_all();
}

void DmaSender::DropAbandoned() {
  // The caller holds the work mutex. Abandoned streams lose both their data and running bits, and
  // finish waiters are woken as for a stream's end.
  if (m_abandon == 0) return;
  m_haveData &= static_cast<uint8_t>(~m_abandon);
  {
    std::lock_guard<std::mutex> running(m_runningMutex);
    m_streamsRunning &= static_cast<uint8_t>(~m_abandon);
    m_streamFinished.notify_all();
  }
  m_abandon = 0;
}

void DmaSender::ThrowIfFailed() {
  std::unique_lock<std::mutex> running(m_runningMutex);
  if (!m_failed) return;
  // The text is copied under the lock and thrown after the lock is released.
  const std::string failure = m_failure;
  running.unlock();
  veva_throw(failure);
}

uint8_t DmaSender::StreamsRunning() {
  std::lock_guard<std::mutex> running(m_runningMutex);
  return m_streamsRunning;
}

void DmaSender::SetKeepAlive(bool on) {
  bool idle = false;
  {
    std::lock_guard<std::mutex> running(m_runningMutex);
    if (on) {
      // kKeepAlive keeps the mask nonzero, so the send thread stays alive while no stream is
      // registered.
      m_streamsRunning |= kKeepAlive;
    } else {
      m_streamsRunning &= static_cast<uint8_t>(~kKeepAlive);
      m_streamFinished.notify_one();
    }
    if (m_verbose)
      Out(gen_string_("m_streamsRunning is ", std::hex, static_cast<unsigned>(m_streamsRunning),
                      on ? "(after starting steam " : "(after stopping stream ", "7", ")\n"));
    idle = m_streamsRunning == 0;
  }
  // When the last bit is dropped, the thread is woken under the work mutex, where it rechecks the
  // mask before it waits.
  if (!on && idle) {
    std::lock_guard<std::mutex> work(m_workMutex);
    m_workCond.notify_one();
  }
}

void DmaSender::StopAll() {
  {
    std::lock_guard<std::mutex> running(m_runningMutex);
    // Clearing every bit ends all waits on stream ends and lets the thread leave at its next
    // check.
    m_streamsRunning = 0;
    m_streamFinished.notify_all();
  }
  std::lock_guard<std::mutex> work(m_workMutex);
  m_workCond.notify_all();
}

void DmaSender::ResetStreamCounters(int32_t streamID) {
  std::lock_guard<std::mutex> work(m_workMutex);
  m_gotEndOfStream[streamID] = false;
  m_sends[streamID] = 0;
  // Clears only this stream's byte of the sent counts: for stream 2 that is the 0x00FF0000 byte.
  m_swPacketsSent &= ~(0xFFU << (8 * streamID));
}

bool DmaSender::PopFromStream(int32_t streamID, S2CPacketInfo& packet) {
  // The work mutex is held across the pop, so a Push that races with an empty pop can only set its
  // data bit after the bit is cleared below, and no new data is missed.
  std::lock_guard<std::mutex> work(m_workMutex);
  DmaSendStream* stream = nullptr;
  {
    std::lock_guard<std::mutex> registry(m_registryMutex);
    auto it = m_registry.find(streamID);
    if (it != m_registry.end()) stream = it->second;
  }
  const bool popped = stream != nullptr && stream->Pop(packet);
  if (!popped) {
    // No packet: the data bit is cleared, so the thread sleeps until the next Push.
    m_haveData &= static_cast<uint8_t>(~(1U << streamID));
    if (m_verbose) Out(gen_string_("DmaSender - Could not get packet for stream ", streamID, "\n"));
  }
  return popped;
}

uint8_t DmaSender::GetNumAvailHwPackets(int32_t streamID) {
  ++m_registerAccesses;
  if (m_verbose && m_registerAccesses % 100000 == 0)
    Out(gen_string_("# register accesses: ", m_registerAccesses, "\n"));
  // The register is read on every call, and its value is kept for the hang dump.
  const uint32_t hw = m_dma->ReadBarRegister(kCreditRegister, 0);
  m_hwPacketsConsumed = hw;
  const uint32_t sw = m_swPacketsSent;
  const unsigned shift = 8 * static_cast<unsigned>(streamID);
  const uint8_t hwCount = static_cast<uint8_t>(hw >> shift);
  const uint8_t swCount = static_cast<uint8_t>(sw >> shift);
  // Counts wrap at 256 and the byte difference still holds: sent 0x05 against consumed 0xFE gives
  // 7 in flight.
  const uint8_t inFlight = static_cast<uint8_t>(swCount - hwCount);
  const uint8_t max = m_maxHwBuffers[streamID];
  // More packets in flight than the stream allows means the two counts disagree; the register is
  // read again for the report, and the call fails.
  if (max < inFlight) {
    const uint32_t again = m_dma->ReadBarRegister(kCreditRegister, 0);
    veva_fail(Site::kSenderInflight, "There are more packets inflight than max hw buffers available\n",
              "\tstreamID            = ", streamID, "\n", "\tm_hwPacketsConsumed = 0x", Hex8(hw), "\n",
              "\tm_swPacketsSent     = 0x", Hex8(sw), "\n",
              "\thwConsumedCount     = ", static_cast<unsigned>(hwCount), "\n",
              "\tswSentCount         = ", static_cast<unsigned>(swCount), "\n",
              "\tinflightPackets     = ", static_cast<unsigned>(inFlight), "\n",
              "\tMax hw buffers      = ", static_cast<unsigned>(max), "\n",
              "\tprevious m_hwPacketsConsumed = 0x", Hex8(g_previousHw), "\n",
              "\tprevious m_swPacketsSent = 0x", Hex8(g_previousSw), "\n",
              "Second call to get Hw packets consumed register:\n", "\tnew m_hwPacketsConsumed = 0x",
              Hex8(again), "\n");
  }
  g_previousHw = hw;
  g_previousSw = sw;
  // Credits left: with 8 hardware buffers and 7 in flight, 1.
  return static_cast<uint8_t>(max - inFlight);
}

int DmaSender::Send(int32_t s) {
  // Kept only for the hang dump.
  m_streamID = s;
  {
    std::lock_guard<std::mutex> work(m_workMutex);
    // No data is counted as a busy wait, without a register read.
    if (!(m_haveData & (1U << s))) {
      ++m_busyWaits;
      return 0;
    }
  }
  const uint8_t credits = GetNumAvailHwPackets(s);
  // No credit raises m_hwPacketsFull, which SendThread reads as a reason to back off.
  if (credits == 0) {
    ++m_hwPacketsFull;
    return 0;
  }
  ++m_hwPacketsAvail;
  int sent = 0;
  // At most one packet per credit; an empty stream ends the batch early.
  for (unsigned i = 0; i < credits; ++i) {
    S2CPacketInfo packet;
    if (!PopFromStream(s, packet)) return sent;
    if (m_verbose) Out(gen_string_("DmaSender - sending packet for stream ", s, "\n"));
    m_dma->Send(packet);
    ++sent;
    ++m_sends[s];
    m_lastPacketSent[s] = packet;
    const unsigned shift = 8 * static_cast<unsigned>(s);
    // Bumps this stream's byte of the sent counts, wrapping 0xFF to 0x00 without touching the
    // other streams' bytes.
    const uint32_t count = ((m_swPacketsSent >> shift) + 1) & 0xFF;
    m_swPacketsSent = (m_swPacketsSent & ~(0xFFU << shift)) | (count << shift);
    // After the buffer's last packet is handed to the driver, the buffer goes back to the stream's
    // pool under the stream's mutex.
    if (packet.lastPacketInBuffer) {
      DmaSendStream* stream = nullptr;
      {
        std::lock_guard<std::mutex> registry(m_registryMutex);
        auto it = m_registry.find(s);
        if (it != m_registry.end()) stream = it->second;
      }
      if (stream != nullptr) {
        std::lock_guard<std::mutex> lock(stream->Mutex());
        if (stream->Pool() != nullptr) stream->Pool()->replace(packet.buffer);
      }
    }
    if (m_verbose && nwl_word::IsEndOfJob(packet.userControl))
      Out(gen_string_("DmaSender - detected end of job for stream ", s, "\n"));
    // Final packet of the stream: the stream stops being served, and anyone waiting for its end is
    // woken.
    if (nwl_word::IsFinalPacketOfStream(packet.userControl)) {
      if (m_verbose) Out(gen_string_("DmaSender: Stream ", s, " has completed\n"));
      {
        // Jobs left behind the final packet are never sent: the stream's
        // data bit must not keep the thread awake.
        std::lock_guard<std::mutex> work(m_workMutex);
        m_haveData &= static_cast<uint8_t>(~(1U << s));
      }
      uint8_t mask = 0;
      {
        std::lock_guard<std::mutex> running(m_runningMutex);
        m_streamsRunning &= static_cast<uint8_t>(~(1U << s));
        mask = m_streamsRunning;
        m_streamFinished.notify_all();
      }
      if (m_verbose)
        Out(gen_string_("m_streamsRunning is ", std::hex, static_cast<unsigned>(mask), std::dec,
                        "(after stopping stream ", s, ")\n"));
      // No stream left running: the thread is woken so it sees the empty mask and exits.
      if (mask == 0) {
        std::lock_guard<std::mutex> work(m_workMutex);
        m_workCond.notify_one();
      }
      m_gotEndOfStream[s] = true;
      // Nothing after the final packet is sent, even with credits left.
      return sent;
    }
  }
  return sent;
}

void DmaSender::Fail(const std::string& message) {
  {
    std::lock_guard<std::mutex> running(m_runningMutex);
    m_failed = true;
    m_failure = message;
    // Clearing every running bit releases DeregisterStream and every wait for a stream's end;
    // those waits then find the failure through ThrowIfFailed.
    m_streamsRunning = 0;
    m_streamFinished.notify_all();
  }
  std::lock_guard<std::mutex> work(m_workMutex);
  m_workCond.notify_all();
}

void DmaSender::SendThread() {
  setThreadName("_dma sender");
  try {
    uint64_t waitedUs = 0;
    uint64_t pollUs = kCreditPollUs;
    for (;;) {
      {
        std::lock_guard<std::mutex> running(m_runningMutex);
        // The thread leaves once neither a stream bit nor the keep-alive bit is set.
        if (m_streamsRunning == 0) break;
      }
      {
        std::unique_lock<std::mutex> work(m_workMutex);
        bool leave = false;
        // Abandoned streams are dropped here under the work mutex, between Sends.
        DropAbandoned();
        // The running mask is looked at under the work lock before every
        // wait: whoever clears it notifies under that lock afterwards, so a
        // clear that came between the check at the top of the loop and this
        // wait is seen here instead of being slept through.
        while (m_haveData == 0) {
          {
            std::lock_guard<std::mutex> running(m_runningMutex);
            if (m_streamsRunning == 0) {
              leave = true;
              break;
            }
          }
          ++m_streamInputStalls;
          m_workCond.wait(work);
          DropAbandoned();
        }
        if (leave) break;
      }
      int sent = 0;
      const uint64_t fullBefore = m_hwPacketsFull;
      // Each pass gives every running stream one Send, in id order.
      for (int32_t s = 0; s < NWL_MAX_STREAMS; ++s) {
        bool run = false;
        {
          std::lock_guard<std::mutex> running(m_runningMutex);
          run = (m_streamsRunning & (1U << s)) != 0;
        }
        if (run) sent += Send(s);
      }
      // Streams with data but no credit: wait for the card instead of
      // spinning, and give up when it takes nothing for the whole budget.
      if (sent == 0 && m_hwPacketsFull != fullBefore) {
        // Budget spent with no packet taken: fail, which clears every running bit.
        if (waitedUs >= kCreditBudgetUs)
          veva_fail(Site::kSenderNoCredits, "The card has consumed no packet for ", kCreditBudgetUs / 1000000,
                    " seconds -- streams running 0x", std::hex, static_cast<unsigned>(StreamsRunning()));
        LayerSleepUs(pollUs);
        waitedUs += pollUs;
        // Each back-off sleep doubles the last, up to kCreditPollMaxUs; waitedUs sums the time
        // slept.
        pollUs = std::min(pollUs * 2, kCreditPollMaxUs);
      } else {
        // Any packet sent, or no stream short of credit, restarts both the budget and the poll
        // interval.
        waitedUs = 0;
        pollUs = kCreditPollUs;
      }
    }
  } catch (const std::exception& e) {
    // Any failure is stored and every waiter released before the thread leaves.
    Fail(e.what());
  }
  {
    std::lock_guard<std::mutex> work(m_workMutex);
    // From here on, AbandonStream drops streams itself; streams marked before this point are
    // dropped here.
    m_threadRunning = false;
    DropAbandoned();
  }
  if (m_verbose) {
    std::string text = "DMA Send Thread: exiting thread\n";
    for (int s = 0; s < NWL_MAX_STREAMS; ++s)
      text += gen_string_("\tSends for stream ", s, "   : ", m_sends[s], "\n");
    text += gen_string_("\t# of stream input stalls   : ", m_streamInputStalls, "\n",
                        "\t# of hw stalls             : ", m_hwStalls, "\n",
                        "\t# of busy waits            : ", m_busyWaits, "\n",
                        "\t# of register accesses     : ", m_registerAccesses, "\n",
                        "\t# times hw packets full    : ", m_hwPacketsFull, "\n",
                        "\t# times hw packets avail   : ", m_hwPacketsAvail, "\n");
    Out(text);
  }
}

void DmaSender::Start() {
  std::lock_guard<std::mutex> work(m_workMutex);
  // Set under the work mutex before the thread exists, so every later AbandonStream leaves the
  // dropping to the thread. The thread exits at once when no running bit is set, so a stream must
  // be registered or keep-alive set first.
  m_threadRunning = true;
  m_thread = std::make_unique<std::thread>([this] { SendThread(); });
}

void DmaSender::JoinThread() {
  // Nothing to join when Start was never called or the thread was already joined.
  if (!m_thread) return;
  if (m_verbose) Out("Waiting for DmaSender to finish\n");
  m_thread->join();
  m_thread.reset();
}

void DmaSender::DumpHangInfo(std::ostream& os) {
  os << "DmaSender object:" << std::endl;
  os << "  Packet Size: " << m_packetSize << std::endl;
  {
    std::lock_guard<std::mutex> registry(m_registryMutex);
    os << "  Number of streams: " << m_registry.size() << std::endl;
  }
  // std::hex stays set on the stream from here to the software count, so the masks and register
  // values print in hex.
  os << "  Streams Running: 0x" << std::hex << static_cast<unsigned>(StreamsRunning()) << std::endl;
  unsigned haveData = 0;
  {
    std::lock_guard<std::mutex> work(m_workMutex);
    haveData = m_haveData;
  }
  os << "  Streams Have Data: 0x" << haveData << std::endl;
  os << "  Hardware Packets Consumed: 0x" << m_hwPacketsConsumed << std::endl;
  os << "  Software Packets Sent: 0x" << m_swPacketsSent << std::dec << std::endl;
  for (int n = 0; n < NWL_MAX_STREAMS; ++n) {
    os << "    stream " << n << ": " << std::endl;
    os << "      # sends: " << m_sends[n] << std::endl;
    os << "      Got end of stream: " << (m_gotEndOfStream[n] ? 1 : 0) << std::endl;
    bool present = false;
    {
      std::lock_guard<std::mutex> registry(m_registryMutex);
      auto it = m_registry.find(n);
      present = it != m_registry.end() && it->second != nullptr;
    }
    if (!present) os << "      DmaSendStream object is NULL" << std::endl;
    os << "      # times registered: " << m_timesRegistered[n] << std::endl;
    os << "      # times deregistered: " << m_timesDeregistered[n] << std::endl;
    os << "      Last packet sent to card: " << std::endl;
    const S2CPacketInfo& p = m_lastPacketSent[n];
    os << "        packet: " << static_cast<const void*>(p.packet) << "\n";
    os << "        bytes: " << p.bytes << "\n";
    os << "        userControl: 0x" << std::hex << std::setw(16) << std::setfill('0') << p.userControl
       << std::dec << std::setfill(' ') << "\n";
    os << "        buffer: " << static_cast<const void*>(p.buffer) << "\n";
    os << "        lastPacketInBuffer: " << (p.lastPacketInBuffer ? 1 : 0) << "\n";
  }
  os << "  m_streamID: " << m_streamID << std::endl;
  os << "  # stream input stalls: " << m_streamInputStalls << std::endl;
  os << "  # hw stalls: " << m_hwStalls << std::endl;
  os << "  # busy waits: " << m_busyWaits << std::endl;
  os << "  # register accesses: " << m_registerAccesses << std::endl;
  os << "  # times hw packets full: " << m_hwPacketsFull << std::endl;
  os << "  # times hw packets available: " << m_hwPacketsAvail << std::endl;
  os << std::endl;
}

}  // namespace veva
