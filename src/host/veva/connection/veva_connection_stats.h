// veva::ConnectionStatsThread: watches one connection from a thread of its
// own while data flows. Every 100 ms it samples the send and receive status;
// every 500 ms it prints a one-line summary of both directions, every second
// a time separator (and signals the connection with 4). Once the send side
// has ended its stream it stops by itself when the receive side has too,
// and fails when that takes about ten seconds more. PrintReport then gives
// the elapsed time, counts and throughput.
//
// The thread waits between samples on its own condition variable, so Stop
// ends it promptly (at most one 100 ms period). A failure on the thread
// (the receive side never finishing, or the connection refusing Signal) is
// printed the layer's way and kept; Stop rethrows it to the owner after the
// join.
//
// Ownership: the connection is watched, not owned, and must outlive the
// thread. One run per object: m_stop is never cleared. The destructor stops
// a thread still running and never throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "veva/connection/veva_connection.h"

namespace veva {

class ConnectionStatsThread {
 public:
  using time_point = std::chrono::system_clock::time_point;

  explicit ConnectionStatsThread(Connection* connection);
  ~ConnectionStatsThread();
  ConnectionStatsThread(const ConnectionStatsThread&) = delete;
  ConnectionStatsThread& operator=(const ConnectionStatsThread&) = delete;

  void Start();
  // Joins the thread, samples once more and prints the summary line; then
  // rethrows a failure the thread met. Without a thread does nothing.
  void Stop();
  void InitStat();
  void PrintStat() const;
  void PrintReport() const;

  // The value in engineering form: width 5 and a unit letter (" ", k, M, G, T).
  [[nodiscard]] static std::string ToString(unsigned long value, float base);
  // Elapsed time as [HHh]MMmSS.mmms (whole days dropped).
  [[nodiscard]] static std::string ToString(time_point from, time_point to);
  // "  TX: ..." / "  RX: ..." piece of the summary for one status.
  [[nodiscard]] static std::string StatusPiece(const Connection::status_t& s);

  // The wait between samples (100 ms); tests shorten it.
  void SetPeriodForTesting(std::chrono::milliseconds period) { m_period = period; }
  [[nodiscard]] bool Running() const { return m_thread != nullptr; }

 private:
  void Loop();
  [[nodiscard]] bool WaitPeriod();
  static std::string Rate(uint64_t bytes, time_point from, time_point to);

  time_point m_startTime{};
  time_point m_txEndTime{};
  time_point m_rxEndTime{};
  std::unique_ptr<std::thread> m_thread;
  mutable std::mutex m_stopMutex;
  std::condition_variable m_stopCond;
  bool m_stop = false;  // guarded by m_stopMutex
  Connection* m_dmaconn;
  Connection::status_t m_txStatus;
  Connection::status_t m_rxStatus;
  std::exception_ptr m_failure;
  std::chrono::milliseconds m_period{100};
};

}  // namespace veva
