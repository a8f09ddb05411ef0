/*
 * Splits each assigned job buffer into packets of the fixed packet size and builds each packet's
 * user-control word. AssignJob makes a buffer current and, only when the job id changes, rewrites
 * the job field of the stored word. Callers then alternate GetNextPacket, which reports the
 * current packet without moving, and Advance, which steps forward. Advance marks the iterator
 * empty after the buffer's last packet. End-of-job is decided either at assignment or during
 * Advance.
 */
#include "veva/nwl/packet_iter.h"

#include <algorithm>

#include "veva/public/veva_error.h"

namespace veva {

namespace {

const char* YesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

// The constructor registers with the hang dumper and the destructor deregisters, so the dump list
// holds the object exactly for its lifetime.
PacketIter::PacketIter(int64_t packetSize) : m_packetSize(packetSize) { registerAsDumpableObject(); }

PacketIter::~PacketIter() { deregisterAsDumpableObject(); }

// m_jobId starts at 0xFFFF, so the first job counts as new unless its id is 0xFFFF. A repeated id
// means a further buffer of the current job: its word keeps its job field and start-of-job stays
// off.
void PacketIter::AssignJob(const JobInfo& job) {
  m_buffer = job.buffer;
  m_currentPacket = job.buffer;
  m_bufferLength = job.numBytes;
  m_lastBuffer = m_forceLast || job.endOfJob;
  if (job.jobID == m_jobId) {
    m_startOfJob = false;
  } else {
    // The buffer fields are already set above, so a rejected id still leaves this buffer current.
    if (job.jobID > DmaConstants::MAX_JOB_ID) {
      veva_check_failed_(Site::kIterJobId, "jobInfo.jobID <= MAX_JOB_ID", "JobID ", job.jobID,
                         " is greater than max ", DmaConstants::MAX_JOB_ID);
    }
    m_jobId = job.jobID;
    m_userControl &= ~nwl_word::kJobFieldMask;
    m_userControl |= static_cast<uint64_t>(job.jobID) << nwl_word::kJobIdShift;
    if (job.lastJob || m_forceLast) m_userControl |= nwl_word::kLastJob;
    m_startOfJob = true;
  }
  // With packet size 4096, a last buffer of 4096 bytes is end of job at once; one of 4097 bytes is
  // not, and Advance sets the flag before its final packet.
  m_endOfJob = m_lastBuffer && (m_bufferLength <= m_packetSize || m_forceLast);
  // A 0-byte buffer still yields one packet of 0 bytes before the iterator becomes empty.
  m_iteratorEmpty = false;
}

bool PacketIter::GetNextPacket(S2CPacketInfo& out) {
  if (m_iteratorEmpty) return false;
  const int64_t consumed = m_currentPacket - m_buffer;
  out.packet = m_currentPacket;
  // The byte count is the rest of the buffer, capped at the packet size: 10000 bytes at size 4096
  // with 8192 consumed gives 1808.
  out.bytes = static_cast<uint64_t>(std::min(m_packetSize, m_bufferLength - consumed));
  out.userControl = m_userControl;
  if (m_startOfJob) {
    out.userControl |= nwl_word::kStartOfJob;
    // Start-of-job is cleared on the first report, so a second call before Advance returns the
    // same packet without that bit.
    m_startOfJob = false;
  }
  if (m_endOfJob) out.userControl |= nwl_word::kEndOfJob;
  out.buffer = m_buffer;
  out.lastPacketInBuffer = consumed + m_packetSize >= m_bufferLength || m_forceLast;
  if (m_forceLast) out.userControl |= nwl_word::kLastJob;
  return true;
}

void PacketIter::Advance() {
  if (m_iteratorEmpty) return;
  const int64_t consumed = m_currentPacket - m_buffer;
  // The step equals the byte count GetNextPacket reported for this packet.
  const int64_t step = std::min(m_packetSize, m_bufferLength - consumed);
  m_currentPacket += step;
  if (m_bufferLength - (consumed + step) <= 0) {
    m_iteratorEmpty = true;
  } else if (m_lastBuffer && (m_bufferLength <= consumed + step + m_packetSize || m_forceLast)) {
    m_endOfJob = true;
  }
}

std::string PacketIter::GetEngineType() const {
  switch (nwl_word::EngineFieldOf(m_userControl)) {
    case 0:
      return "Mapper/Aligner";
    case 1:
      return "VBAM Loopback";
    case 2:
      return "Sorter";
    case 3:
      return "HMM";
    case 8:
      return "Simple Loopback";
    case 9:
      return "Decompressor";
    case 10:
      return "Compressor";
    case 12:
      return "SMW";
    default:
      veva_fail(Site::kIterEngineType, "Invalid engine type");
  }
}

// The loop turns the multiplier into its base-2 exponent. For 4: 1 < 4 gives code 1, 2 < 4 gives
// code 2, and 4 < 4 stops, so the result is 2 shifted to the multiplier field.
int PacketIter::GetMultiplier(int multiplier) {
  VEVA_CHECK(Site::kIterMultiplier, multiplier == 1 || multiplier == 2 || multiplier == 4 || multiplier == 8,
             "VBAM Loopback multiplier must be one of 1, 2, 4, 8 -- current value: ", multiplier);
  int code = 0;
  while ((1 << code) < multiplier) ++code;
  return code << nwl_word::kMultiplierShift;
}

void PacketIter::DumpHangInfo(std::ostream& os) {
  os << std::dec << "PacketIter object:" << std::endl;
  os << "  Packet Size: " << m_packetSize << std::endl;
  // The stream is switched back to decimal after the hex word so the following fields print in
  // decimal.
  os << "  User Control: 0x" << std::hex << m_userControl << std::dec << std::endl;
  os << "  Job ID: " << m_jobId << std::endl;
  os << "  Last Buffer: " << YesNo(m_lastBuffer) << std::endl;
  os << "  Start of Job: " << YesNo(m_startOfJob) << std::endl;
  os << "  End of Job: " << YesNo(m_endOfJob) << std::endl;
  os << "  Buffer Length: " << m_bufferLength << std::endl;
  os << "  Buffer: " << static_cast<const void*>(m_buffer) << std::endl;
  os << "  Current Packet: " << static_cast<const void*>(m_currentPacket) << std::endl;
  os << "  Force last: " << YesNo(m_forceLast) << std::endl;
  os << "  Iterator empty: " << YesNo(m_iteratorEmpty) << std::endl;
  os << std::endl;
}

}  // namespace veva
