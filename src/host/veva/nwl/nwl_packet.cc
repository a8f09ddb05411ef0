/*
 * Turns one receive status word, with its buffer, byte count and token, into a C2SPacketInfo
 * holding the job id, end-of-job and last-job flags, and the engine status field.
 */
#include "veva/nwl/nwl_packet.h"

namespace veva {

C2SPacketInfo DecodeReceiveStatus(uint64_t status, uint8_t* buffer, uint64_t numBytes, uint64_t token) {
  C2SPacketInfo info;
  info.jobID = nwl_word::JobIdOf(status);
  info.buffer = buffer;
  // The driver reports a 32-bit count.
  info.numBytes = numBytes & 0xFFFFFFFFULL;
  info.token = token;
  info.lastPacketInJob = nwl_word::IsEndOfJob(status);
  info.lastJobInStream = nwl_word::IsLastJob(status);
  info.engineStatus = nwl_word::EngineStatusOf(status);
  return info;
}

}  // namespace veva
