// veva::Connection: the handle through which a program streams buffers to one
// accelerator function (AFU) on one stream of a board and receives results.
// Every connection kind derives from it (in-memory, multi-stream, the board
// families' own kinds).
//
// Ownership: a board creates a stream connection on attach and deletes it on
// detach; the connection does not own its board. A stream connection owns
// its two token recyclers, which live exactly as long as it does.
//
// Board lookup: a stream connection finds its board from the vstream id
// (vstream >> 4) through the lookup installed with SetBoardLookup; the board
// manager installs its own. Without one, or when no board holds the index,
// the connection has no board.
//
// Threads: the base takes no lock. One thread sends and one receives; the
// packet/byte counters and end-of-stream flags are written by their side's
// thread and may be read by any (they are atomics, so the statistics thread
// reads them safely). Job ids may be taken from any thread.
//
// Poll failures: a kind serviced by the stream poller may fail inside PollHw
// on the poller's thread. The poller hands that failure to the connection
// (ReportPollFailure) and stops polling it; the kind rethrows it to its own
// caller from its send and receive operations (ThrowIfPollFailed).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <ostream>
#include <string>

#include "veva/connection/veva_packet.h"
#include "veva/public/veva_board.h"

namespace veva {

class Connection;
class McReceiveQueue;

// Hands a used buffer back to where it came from, given only its token.
class TokenRecycler {
 public:
  virtual void RecycleToken(uint64_t token) = 0;
  virtual ~TokenRecycler();
};

// Gives the low 32 bits of a token back to the connection's receive side.
class RxTokenRecycler : public TokenRecycler {
 public:
  explicit RxTokenRecycler(Connection* connection) : m_connection(connection) {}
  void RecycleToken(uint64_t token) override;

 private:
  Connection* m_connection;
};

// Gives the low 32 bits of a token back to the connection's send side.
class TxTokenRecycler : public TokenRecycler {
 public:
  explicit TxTokenRecycler(Connection* connection) : m_connection(connection) {}
  void RecycleToken(uint64_t token) override;

 private:
  Connection* m_connection;
};

// Finds the board at a board index, or null.
using BoardLookup = Board* (*)(int boardIndex);
// Installs the lookup stream connections use; returns the one before. Null
// removes it.
BoardLookup SetBoardLookup(BoardLookup lookup);

class Connection {
 public:
  struct status_t {
    uint32_t queueSize = 0;
    uint32_t queueFree = 0;
    uint32_t hwQueueSize = 0;
    uint32_t hwQueueFree = 0;
    uint32_t buffersUsed = 0;
    uint32_t buffersTotal = 0;
    uint32_t bufferSize = 0;
    uint32_t packets = 0;
    uint64_t bytes = 0;
  };

  // A stream connection on `vstream` (board = lookup of vstream >> 4, stream
  // index = vstream & 15), with its two token recyclers.
  Connection(int afuid, int vstream, unsigned options);
  // The form without a board (multi-stream connection): stream -1, no
  // recyclers.
  Connection(int afuid, unsigned options);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] virtual Board* GetBoard(unsigned i = 0) const;
  virtual void Dump(std::ostream& os, const std::string& prefix);
  [[nodiscard]] virtual IpDriver* GetDriver() const;
  // Sleeps us x the board's wait scale microseconds, resuming after signals.
  virtual void AfuWaitMicrosec(unsigned us) const;
  virtual void GetSendStatus(status_t& status) const;
  virtual void GetReceiveStatus(status_t& status) const;
  [[nodiscard]] virtual bool HasReceivedData() const = 0;
  [[nodiscard]] virtual unsigned GetNumSendBuffers() const = 0;
  [[nodiscard]] virtual unsigned GetNumSendDescriptors() const = 0;
  [[nodiscard]] virtual unsigned GetSendBufferSize() const = 0;
  [[nodiscard]] virtual bool GetSendBuffer(packet_t& pkt) = 0;
  [[nodiscard]] virtual bool SendBuffer(packet_t& pkt) = 0;
  virtual void ReturnSendBuffer(buffer_t b) = 0;
  virtual void WaitForSendBuffer() = 0;
  virtual void StopSender() = 0;
  virtual void StopAfterNextSend() = 0;
  virtual void UseRxQueue(McReceiveQueue* queue);
  [[nodiscard]] virtual unsigned GetRxBufferPoolId() const;
  [[nodiscard]] virtual unsigned GetNumReceiveBuffers() const = 0;
  [[nodiscard]] virtual unsigned GetNumReceiveDescriptors() const = 0;
  [[nodiscard]] virtual unsigned GetReceiveBufferSize() const = 0;
  [[nodiscard]] virtual bool ReceiveBuffer(packet_t& pkt) = 0;
  virtual void ReturnReceiveBuffer(buffer_t b) = 0;
  virtual void StopReceiver() = 0;
  virtual void Signal(unsigned signal) = 0;
  virtual void ConfigTestMode(bool on) = 0;
  virtual void ConfigLoopback(unsigned multiplier) = 0;
  virtual void ConfigHmm(const hmm_config_t& config);
  virtual void ConfigGraph(const hwgraph_config_t& config);
  // Allocates the dump with malloc; the caller frees it. Returns its size.
  [[nodiscard]] virtual unsigned ReadGraphDumpBuffer(uint32_t*& buffer);
  virtual void PollHw();
  [[nodiscard]] virtual Connection* DoAttach(const rxtx_config_t& config) = 0;
  virtual void DoDetach() = 0;

  // Board instance << 4 | stream index; fails without a board.
  [[nodiscard]] int GetVstreamId() const;
  // Takes the next job id (0..0x7FFF, then 0 again) and keeps it in m_jobId.
  uint16_t NextHwJobId();
  void ClearEndOfStream() {
    m_endOfTx.store(false);
    m_endOfRx.store(false);
  }
  [[nodiscard]] bool EndOfTx() const { return m_endOfTx.load(); }
  [[nodiscard]] bool EndOfRx() const { return m_endOfRx.load(); }
  [[nodiscard]] uint16_t JobId() const { return m_jobId.load(std::memory_order_relaxed); }
  [[nodiscard]] int AfuId() const { return m_afuid; }
  // The connection's own board (null for a multi-stream connection), unlike
  // GetBoard, which a multi-stream connection answers from its members.
  [[nodiscard]] Board* OwnBoard() const { return m_board; }
  [[nodiscard]] int StreamId() const { return m_streamid; }
  [[nodiscard]] uint32_t Options() const { return m_options.load(); }
  void OrOptions(uint32_t bits) { m_options.fetch_or(bits); }
  [[nodiscard]] RxTokenRecycler* RxRecycler() const { return m_rxRecycler; }
  [[nodiscard]] TxTokenRecycler* TxRecycler() const { return m_txRecycler; }

  // Called by the stream poller when PollHw failed on its thread; the first
  // failure is kept.
  void ReportPollFailure(std::exception_ptr failure);
  // Rethrows a failure the poller reported, on the caller's thread (once).
  void ThrowIfPollFailed();

 protected:
  // Saturating packet counter and byte sum of each direction.
  void CountSent(uint32_t bytes);
  void CountReceived(uint32_t bytes);

  Board* m_board = nullptr;
  int m_afuid;
  int m_streamid;
  std::atomic<uint32_t> m_options;
  uint32_t m_traceAfuMask = 0;
  std::atomic<uint32_t> m_txPackets{0};
  std::atomic<uint64_t> m_txBytes{0};
  std::atomic<uint32_t> m_rxPackets{0};
  std::atomic<uint64_t> m_rxBytes{0};
  std::atomic<bool> m_endOfTx{false};
  std::atomic<bool> m_endOfRx{false};
  std::atomic<uint16_t> m_jobIdCounter{0};
  std::atomic<uint16_t> m_jobId{0};
  RxTokenRecycler* m_rxRecycler = nullptr;
  TxTokenRecycler* m_txRecycler = nullptr;

 private:
  std::atomic<bool> m_pollFailed{false};
  std::mutex m_pollFailureMutex;
  std::exception_ptr m_pollFailure;
};

}  // namespace veva
