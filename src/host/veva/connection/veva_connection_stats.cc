/*
 * Runs a background thread that samples a connection's send and receive status on each 100 ms
 * pass. It prints a summary every 500 ms of counted time and, every 1000 ms, prints a separator
 * and signals the connection. The loop ends by itself once both directions have reached end of
 * stream. Start launches the loop; Stop or the destructor wakes it through the stop mutex and
 * condition variable and joins it. Stop then takes a last sample, prints it and rethrows any
 * exception the loop caught; PrintReport uses the start and end times the loop recorded.
 */
#include "veva/connection/veva_connection_stats.h"

#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <utility>

#include "veva/public/veva_error.h"

namespace veva {

namespace {

// The loop's clock: it counts passes of 100 ms, not wall time.
constexpr uint32_t kPassMs = 100;
// t only takes multiples of kPassMs, so both periods must be multiples of it to ever match: 0,
// 500, 1000 and so on.
constexpr uint32_t kSummaryEveryMs = 500;
constexpr uint32_t kSeparatorEveryMs = 1000;
// Passes counted at whole seconds after the send side finished before the
// receive side counts as stuck.
constexpr int kMaxRxWaits = 9;
// Signal number passed to the connection at each whole-second separator.
constexpr unsigned kSignalSecondTick = 4;
// Highest index into kUnitNames; values beyond base to the fourth stay in "T" with a larger
// mantissa.
constexpr int kUnits = 4;
const char* const kUnitNames[] = {" ", "k", "M", "G", "T"};

}  // namespace

// The thread reads this connection until it is joined, so the connection must stay alive until
// Stop or destruction.
ConnectionStatsThread::ConnectionStatsThread(Connection* connection) : m_dmaconn(connection) {
  VEVA_CHECK(Site::kStatsConnection, m_dmaconn);
}

// Same wake-and-join as Stop, but with no final sample or print, and a failure the loop caught is
// not rethrown.
ConnectionStatsThread::~ConnectionStatsThread() {
  if (m_thread == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stop = true;
  }
  m_stopCond.notify_all();
  m_thread->join();
}

// Fails when a thread is already running.
void ConnectionStatsThread::Start() {
  VEVA_CHECK(Site::kStatsStarted, m_thread == NULL, "Stat thread already started");
  m_thread = std::make_unique<std::thread>([this] { Loop(); });
}

// m_stop is set under the mutex so WaitPeriod's predicate sees it. The join comes before m_failure
// is read because the loop writes it. The reset makes the destructor do nothing.
void ConnectionStatsThread::Stop() {
  if (m_thread == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(m_stopMutex);
    m_stop = true;
  }
  m_stopCond.notify_all();
  m_thread->join();
  m_thread.reset();
  m_dmaconn->GetSendStatus(m_txStatus);
  m_dmaconn->GetReceiveStatus(m_rxStatus);
  PrintStat();
  if (m_failure) std::rethrow_exception(std::exchange(m_failure, nullptr));
}

void ConnectionStatsThread::InitStat() {
  m_startTime = std::chrono::system_clock::now();
  m_txStatus = Connection::status_t();
  m_rxStatus = Connection::status_t();
}

// The predicate form ignores spurious wakeups; the result is true only when a stop was requested,
// false when the period elapsed.
bool ConnectionStatsThread::WaitPeriod() {
  std::unique_lock<std::mutex> lock(m_stopMutex);
  m_stopCond.wait_for(lock, m_period, [&] { return m_stop; });
  return m_stop;
}

void ConnectionStatsThread::Loop() {
  try {
    InitStat();
    {
      std::lock_guard<std::mutex> lock(m_stopMutex);
      // A Stop that arrives before the first pass ends the loop without sampling.
      if (m_stop) return;
    }
    // t grows by kPassMs per pass whatever the status calls cost, so slow calls stretch the real
    // interval behind each printed time.
    uint32_t t = 0;
    int rxWaits = 0;
    for (;;) {
      m_dmaconn->GetSendStatus(m_txStatus);
      m_dmaconn->GetReceiveStatus(m_rxStatus);
      if (t % kSummaryEveryMs == 0) PrintStat();
      if (t % kSeparatorEveryMs == 0) {
        std::cout << "----------------------------- " << t << "ms -----------------------------" << '\n';
        m_dmaconn->Signal(kSignalSecondTick);
      }
      // Both end stamps are refreshed on each pass after the send side ended, so on the pass that
      // sees the receive side done they mark that moment. With the receive side still open, the
      // tenth whole-second pass fails.
      if (m_dmaconn->EndOfTx()) {
        m_txEndTime = std::chrono::system_clock::now();
        const bool rxDone = m_dmaconn->EndOfRx();
        m_rxEndTime = std::chrono::system_clock::now();
        if (rxDone) return;
        if (t % kSeparatorEveryMs == 0 && ++rxWaits > kMaxRxWaits) {
          veva_fail(Site::kStatsRxTimeout, "Waited too long for RX done after TX complete.");
        }
      }
      // The stop check comes after the pass's work, so the sample taken just before a stop is
      // already printed or recorded.
      if (WaitPeriod()) return;
      t += kPassMs;
    }
  } catch (...) {
    // The owner learns of it in Stop.
    m_failure = std::current_exception();
  }
}

// Divides by base until the value falls below it or the units run out, then rounds up to two
// decimals under 100 and one decimal otherwise. With base 1024, 1536 becomes 1.5 and prints as "
// 1.50k".
std::string ConnectionStatsThread::ToString(unsigned long value, float base) {
  float v = static_cast<float>(value);
  int unit = 0;
  while (unit < kUnits && v >= base) {
    v = v / base;
    ++unit;
  }
  std::ostringstream os;
  os << std::fixed << std::setw(5);
  if (v < 100) {
    os << std::setprecision(2) << static_cast<double>(std::ceil(v * 100.0f)) / 100.0;
  } else {
    os << std::setprecision(1) << static_cast<double>(std::ceil(v * 10.0f)) / 10.0;
  }
  os << kUnitNames[unit];
  return os.str();
}

// Splits the elapsed milliseconds into parts; hours wrap at 24 and show only when non-zero.
// 3723004 ms gives "01h02m03.004s", and 5000 ms gives "00m05.000s".
std::string ConnectionStatsThread::ToString(time_point from, time_point to) {
  const int64_t e = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000000;
  const int64_t h = (e / 3600000) % 24;
  const int64_t m = (e / 60000) % 60;
  const int64_t s = (e / 1000) % 60;
  const int64_t ms = e % 1000;
  std::ostringstream os;
  os << std::setfill('0');
  if (h != 0) os << std::setw(2) << h << "h";
  os << std::setw(2) << m << "m" << std::setw(2) << s << "." << std::setw(3) << ms << "s";
  return os.str();
}

// Each queue shows as used/size, with used derived as size minus free.
std::string ConnectionStatsThread::StatusPiece(const Connection::status_t& s) {
  std::ostringstream os;
  os << ToString(s.packets, 1000) << "pkt" << ", " << ToString(s.bytes, 1024) << "B" << ", q=" << std::setw(3)
     << static_cast<uint32_t>(s.queueSize - s.queueFree) << "/" << std::setw(3) << s.queueSize << ", hwq=" << std::setw(2)
     << static_cast<uint32_t>(s.hwQueueSize - s.hwQueueFree) << "/" << std::setw(2) << s.hwQueueSize;
  return os.str();
}

void ConnectionStatsThread::PrintStat() const {
  std::ostringstream os;
  os << "  TX: " << StatusPiece(m_txStatus) << "  ;  RX: " << StatusPiece(m_rxStatus);
  std::cout << os.str() << std::endl;
}

// Gives bytes per millisecond as 1000-based kB/s, switching to MB/s from 1000 up. 5,000,000 bytes
// over 2000 ms is 2500 kB/s, which prints as "2.5MB/s".
std::string ConnectionStatsThread::Rate(uint64_t bytes, time_point from, time_point to) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count() / 1000000;
  std::ostringstream os;
  os << std::fixed;
  // Before the direction's end was stamped, or within the first
  // millisecond, there is no rate to give.
  if (ms <= 0) {
    os << std::setw(5) << "-" << "kB/s";
    return os.str();
  }
  const float r = static_cast<float>(static_cast<double>(bytes) / (static_cast<double>(ms) / 1000.0) / 1000.0);
  if (r >= 1000) {
    os << std::setprecision(1) << std::setw(5) << static_cast<double>(std::ceil(r / 1000 * 10)) / 10 << "MB/s";
  } else {
    os << std::setprecision(2) << std::setw(5) << static_cast<double>(std::ceil(r * 100)) / 100 << "kB/s";
  }
  return os.str();
}

// The total time runs to now, while each direction's rate runs to the end time the loop stamped
// for it.
void ConnectionStatsThread::PrintReport() const {
  const auto now = std::chrono::system_clock::now();
  {
    std::ostringstream os;
    os << "  Loopback in " << ToString(m_startTime, now);
    std::cout << os.str() << '\n';
  }
  const auto line = [&](const char* dir, const Connection::status_t& s, time_point end) {
    std::ostringstream os;
    os << dir << std::setw(12) << s.bytes << " bytes, " << std::setw(8) << s.packets << " packets,   "
       << Rate(s.bytes, m_startTime, end);
    std::cout << os.str() << '\n';
  };
  line("  TX: ", m_txStatus, m_txEndTime);
  line("  RX: ", m_rxStatus, m_rxEndTime);
}

}  // namespace veva
