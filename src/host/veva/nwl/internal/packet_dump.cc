/*
 * Writes the shared status lines of a card-to-host packet record in a fixed order, each after
 * indent.
 */
#include "veva/nwl/internal/packet_dump.h"

namespace veva {
namespace nwl_internal {

void DumpPacketStatusLines(std::ostream& os, const C2SPacketInfo& p, const char* indent) {
  os << indent << "numBytes: " << p.numBytes << "\n";
  // An all-ones token prints as MAX token rather than its number.
  if (p.token == ~0ULL)
    os << indent << "token: MAX token\n";
  else
    os << indent << "token: " << p.token << "\n";
  os << indent << "lastPacketInJob: " << (p.lastPacketInJob ? 1 : 0) << "\n";
  os << indent << "lastJobInStream: " << (p.lastJobInStream ? 1 : 0) << "\n";
  os << indent << "engineStatus: " << std::hex << p.engineStatus << std::dec << "\n";
}

}  // namespace nwl_internal
}  // namespace veva
