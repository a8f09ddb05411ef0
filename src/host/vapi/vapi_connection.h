// vapi::Connection: an application's data connection to one accelerator
// function: streams data and buffers to it, takes the results back, and reads
// and writes card memory through the memory function (AFU 8).
//
// Contract:
// - Two backends, fixed at construction: a dispatcher client (a client-side
//   vd::ClientAfuIntf the connection owns; data travels through the client
//   area to the dispatcher) or a hardware connection (a veva::Connection the
//   caller owns and keeps alive; it drives the card's DMA directly).
// - Data operations on AFU 8 and memory operations on any other AFU raise
//   Assertion ("Invalid API call"). Operations a backend lacks print their
//   text and report failure; WaitForSendBuffer over the dispatcher raises.
// - Failures of the data operations are kept in Error() and printed as one
//   line on standard output.
// - The dispatcher backend's buffer requests wait without limit while the
//   dispatcher serves the client; once it no longer does (it refused the
//   client, or its process is gone) they fail, and so do SendData
//   ("get send buffer failed") and ReceiveData ("receive buffer failed").
//   Its memory writes and reads poll for answers and give up after 3 s
//   without progress (layer clock, so tests run it on a fake time).
// Threads: none of its own and no lock; one thread uses a connection at a
// time. The job counters are atomic.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vardexd/vardexd_client_intf.h"
#include "veva/connection/veva_connection.h"

namespace vapi {

class Connection {
 public:
  static constexpr int kMemoryAfu = 8;
  // Without progress for longer than this a memory transfer gives up.
  static constexpr uint64_t kMemoryIdleLimitMs = 2999;
  // Pause between polls for memory-transfer answers.
  static constexpr uint64_t kMemoryPollUs = 100;

  explicit Connection(std::unique_ptr<vd::ClientAfuIntf> client);
  explicit Connection(veva::Connection* hw);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] int GetVstreamId() const;
  [[nodiscard]] int GetStreamId() const;
  [[nodiscard]] bool EndOfTx() const { return m_eotx; }
  [[nodiscard]] bool EndOfRx() const { return m_eorx; }
  void ClearFlags();
  [[nodiscard]] uint16_t StartJob();
  [[nodiscard]] const std::string& Error() const { return m_error; }
  [[nodiscard]] int AfuId() const { return m_afuId; }

  [[nodiscard]] bool GetSendBuffer(vd::bufdesc_t& desc);
  void WaitForSendBuffer();
  [[nodiscard]] bool SendBuffer(vd::bufdesc_t& desc);
  [[nodiscard]] bool ReceiveBuffer(vd::bufdesc_t& desc);
  [[nodiscard]] bool ReturnReceiveBuffer(vd::bufid_t id);
  [[nodiscard]] bool ReceiveNextBuffer(vd::bufdesc_t& desc);

  [[nodiscard]] bool SendData(const uint8_t* data, uint64_t length, bool eot, int jobid);
  [[nodiscard]] bool SendData(const std::string& data, bool eot, int jobid);
  [[nodiscard]] bool ReceiveData(std::string& out);
  [[nodiscard]] bool WriteMemory(const uint8_t* data, uint64_t size, uint64_t addr);
  [[nodiscard]] bool ReadMemory(uint8_t* data, uint64_t size, uint64_t addr);

  [[nodiscard]] bool SetLoopbackMode(int mode);
  void GetReceiveBufferInfo(unsigned& count, unsigned& size) const;
  void GetSendBufferInfo(unsigned& count, unsigned& size) const;
  [[nodiscard]] unsigned GetNumReceiveDescriptors() const;

  [[nodiscard]] bool GetLoopbackStats(veva::IpDriver::loopback_stats_t& stats);
  [[nodiscard]] bool GetStreamStats(veva::IpDriver::stream_stats_t& stats);
  [[nodiscard]] bool GetMapperStats(veva::IpDriver::mapper_stats_t& stats);
  [[nodiscard]] bool GetHmmConfig(veva::IpDriver::hmm_config_t& config);
  [[nodiscard]] bool GetHmmStats(veva::IpDriver::hmm_stats_t& stats);
  [[nodiscard]] bool GetSmwStats(veva::IpDriver::smw_stats_t& stats);
  // The board's own result; false over the dispatcher.
  [[nodiscard]] bool DebugGetHmmStats(const std::string& name, unsigned& a, unsigned& b);
  [[nodiscard]] bool DebugGetSmwStats(const std::string& name, unsigned& a, unsigned& b);

 private:
  [[nodiscard]] uint16_t NextJobId();
  [[nodiscard]] veva::Board* StatsBoard() const;
  [[nodiscard]] int StatsStream() const;
  [[nodiscard]] bool IsEnd(const vd::bufdesc_t& d) const;
  // One poll of the dispatcher for an answer; false when none is there yet.
  [[nodiscard]] bool PollAnswer(vd::bufdesc_t& desc);
  // The next memory request: a send buffer for up to `remaining` bytes at
  // `addr` in direction kMemRead or kMemWrite, the last one marked end of job.
  [[nodiscard]] bool TakeMemoryChunk(vd::bufdesc_t& d, uint64_t& remaining, uint64_t addr, uint16_t job,
                                     uint16_t direction);

  std::unique_ptr<vd::ClientAfuIntf> m_afuintf;
  veva::Connection* m_hwconn = nullptr;
  int m_afuId = -1;
  int m_vstreamId = -1;
  bool m_eotx = false;
  bool m_eorx = false;
  bool m_newHwIp = false;
  std::string m_error;
};

}  // namespace vapi
