// The process-wide registry of byte-buffer managers: maps a manager id to the
// manager so that the last Release of a buffer, on any thread, finds where
// the buffer goes back.
//
// Ids from MGRID_AUTO_START (16384) up are handed out automatically, lowest
// free first (ids of unregistered managers are reused); ids below it are for
// registration under a forced id. The registry never owns a manager: a
// manager registers itself when built and unregisters when destroyed, which
// it may only be once all its buffers are back, so a buffer being released
// never outlives its manager's entry.
//
// Thread-safety: one mutex, held only for the map access; no other lock is
// taken under it.
#pragma once

#include <cstdint>

#include "infra/pipeline/data_buffer.h"

namespace infra {

inline constexpr uint32_t MGRID_AUTO_START = 16384;

[[nodiscard]] uint32_t DataBufferManagerRegister(ByteDataBufferManager* mgr);
[[nodiscard]] uint32_t DataBufferManagerRegisterForcedId(ByteDataBufferManager* mgr, uint32_t forcedid);
void DataBufferManagerUnregister(uint32_t id);
[[nodiscard]] ByteDataBufferManager* DataBufferManagerForId(uint32_t id);

}  // namespace infra
