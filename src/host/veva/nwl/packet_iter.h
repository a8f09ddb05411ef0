// veva::PacketIter: cuts the send stream's current job buffer into packets
// of the stream's packet size, each with its user-control word.
//
// A buffer of n bytes gives ceil(n / packet size) packets (one of 0 bytes
// when n is 0). The first packet of a job carries the start-of-job bit (62),
// the last packet of the job's last buffer the end-of-job bit (61), and the
// packet that ends a buffer has lastPacketInBuffer set. Bits 61 and 62 are
// added to each packet's copy of the word, never stored. Once force last is
// set (the stream was told its next send is its last) every packet carries
// bits 31 and 61.
//
// The iterator borrows the job buffers. It has no lock: every call and every
// change of the user-control word is made under the owning send stream's
// mutex. It registers with the hang dumper for its lifetime.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "infra/debug/dumpable.h"
#include "veva/nwl/nwl_packet.h"

namespace veva {

class PacketIter : public Dumpable {
 public:
  explicit PacketIter(int64_t packetSize);
  ~PacketIter() override;
  PacketIter(const PacketIter&) = delete;
  PacketIter& operator=(const PacketIter&) = delete;

  // Makes the job buffer current. A new job (id other than the current one)
  // whose id is above MAX_JOB_ID fails; the buffer is current all the same.
  void AssignJob(const JobInfo& job);
  // Fills `out` with the current packet; false (out untouched) when empty.
  [[nodiscard]] bool GetNextPacket(S2CPacketInfo& out);
  // Moves to the next packet, or marks the iterator empty.
  void Advance();
  // Display name of the engine type field of the user-control word.
  [[nodiscard]] std::string GetEngineType() const;
  // The loopback multiplier (1, 2, 4 or 8) as its code already shifted in place.
  [[nodiscard]] static int GetMultiplier(int multiplier);

  void DumpHangInfo(std::ostream& os) override;
  std::string GetDumpableClass() const override { return "PacketIterator"; }

  // The stream's word without bits 61 and 62; read and written by the owner.
  uint64_t& UserControl() { return m_userControl; }
  void SetForceLast() { m_forceLast = true; }
  void SetEndOfJob() { m_endOfJob = true; }
  [[nodiscard]] bool ForceLast() const { return m_forceLast; }
  [[nodiscard]] bool Empty() const { return m_iteratorEmpty; }
  // The current job's last packet will carry end of job and last job.
  [[nodiscard]] bool EndsStream() const {
    return !m_iteratorEmpty && m_lastBuffer && (m_forceLast || (m_userControl & nwl_word::kLastJob) != 0);
  }
  [[nodiscard]] uint16_t JobId() const { return m_jobId; }
  [[nodiscard]] int64_t PacketSize() const { return m_packetSize; }

 private:
  int64_t m_packetSize;
  uint64_t m_userControl = 0;
  uint8_t* m_buffer = nullptr;
  int64_t m_bufferLength = 0;
  bool m_lastBuffer = false;
  uint16_t m_jobId = 0xFFFF;
  uint8_t* m_currentPacket = nullptr;
  bool m_startOfJob = false;
  bool m_endOfJob = false;
  bool m_forceLast = false;
  bool m_iteratorEmpty = true;
};

}  // namespace veva
