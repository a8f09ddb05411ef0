/*
 * Holds the out-of-line parts of the packet records: the invalid buffer handle constant, the
 * handle dump and the engine id split.
 */
#include "veva/connection/veva_packet.h"

namespace veva {

const buffer_t buffer_t::INVALID{buffer_t::kInvalidValue};

void buffer_t::Dump(std::ostream& os) const {
  os << "buffer_t" << "[mid=" << std::dec << PoolBits() << ",bid=" << Index() << "]";
}

bool SPLIT_ENGINEID(unsigned engineId, unsigned& cluster, unsigned& engine) {
  constexpr unsigned kEngineIds = 256;
  if (engineId >= kEngineIds) return false;
  // The high bits give the cluster and the low four the engine; for example id 53 yields cluster 3
  // and engine 5.
  cluster = engineId >> 4;
  engine = engineId & 15u;
  return true;
}

}  // namespace veva
