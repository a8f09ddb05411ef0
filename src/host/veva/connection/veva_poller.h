// veva::Poller: the one thread per process that services connections whose
// hardware the host has to poll. Up to 128 stream connections (vstream ids
// 0..127) register; the thread calls PollHw on every registered and enabled
// one, pass after pass.
//
// The thread starts with the first registration. While no stream is
// registered it waits on its condition; while at least one is, it spins
// without sleeping (latency first), pinned to the last CPU. An exit request
// (RequestExit, Shutdown, StopForCrash) ends the polling; the thread then
// waits up to 4 s, in 250 ms steps, for the registered streams to leave,
// logging its progress to the system log, and ends. Stop/Shutdown join it.
//
// A failure thrown by a connection's PollHw is caught on the poller thread:
// it is logged once, the stream is no longer polled (its enable bit is
// cleared), and the failure is handed to the connection
// (Connection::ReportPollFailure), whose own operations rethrow it to their
// caller.
//
// Threads: m_mutex guards the slot table and count and is held for one
// whole pass, so PollHw runs with it held and must not (de)register. The
// enable-bit functions take no lock (the bits are atomic). StopForCrash
// reads the table without the lock (crash path). The process-wide instance
// is reached through Instance(); tests may build their own.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "infra/public/mutex.h"
#include "veva/connection/veva_connection.h"

namespace veva {

class Poller {
 public:
  static constexpr unsigned kMaxStreams = 128;

  Poller() = default;
  // Stops the thread when one is still running (an exit request first).
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  static Poller* Instance();
  // Exit request, wake, join and clear on the process-wide poller.
  static void Shutdown();

  void RegisterStream(Connection* conn) EXCLUDES(m_mutex);
  void DeregisterStream(Connection* conn) EXCLUDES(m_mutex);
  void SetStreamEnabled(unsigned vstream);
  void SetStreamDisabled(unsigned vstream);
  [[nodiscard]] bool IsStreamEnabled(unsigned vstream) const;
  void RequestExit();
  // Joins the thread after an exit request and clears the request.
  void Stop();
  // RequestExit + Stop.
  void ShutdownThis();
  // Crash path: lists the open streams, disables the streams of their
  // boards, and asks the thread to end. No lock, no join.
  void StopForCrash();

  [[nodiscard]] bool HasThread() const;
  [[nodiscard]] unsigned NumRegistered() EXCLUDES(m_mutex);

 private:
  void StartIfNeeded() REQUIRES(m_mutex);
  void Main();
  void PollPass() REQUIRES(m_mutex);
  [[nodiscard]] static int CheckedVstream(const Connection* conn);

  infra::Mutex m_mutex;
  infra::CondVar m_cond;
  std::atomic<bool> m_exit{false};
  std::unique_ptr<std::thread> m_thread GUARDED_BY(m_mutex);
  std::atomic<bool> m_hasThread{false};
  unsigned m_numRegistered GUARDED_BY(m_mutex) = 0;
  std::array<std::atomic<uint32_t>, kMaxStreams / 32> m_enabled{};
  std::array<std::atomic<Connection*>, kMaxStreams> m_streams{};
};

}  // namespace veva
