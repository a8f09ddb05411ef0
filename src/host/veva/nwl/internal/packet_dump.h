// The lines of a card-to-host packet record in the family's hang dumps (the
// DMA engine access and the receiver thread): its size, token, end flags and
// engine status, each on its own line after `indent`. The record's job id
// and buffer lines stay with each dump, whose formats differ there.
#pragma once

#include <ostream>

#include "veva/nwl/nwl_packet.h"

namespace veva {
namespace nwl_internal {

void DumpPacketStatusLines(std::ostream& os, const C2SPacketInfo& p, const char* indent);

}  // namespace nwl_internal
}  // namespace veva
