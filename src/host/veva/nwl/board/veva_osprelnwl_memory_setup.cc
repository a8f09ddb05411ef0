// BoardOsprelNwl: the card memory's module size and its set-up for
// addressed transfers, over the register manager.
#include "veva/public/veva_error.h"
#include "veva/nwl/board/veva_osprelnwl_board.h"

namespace veva {

uint64_t BoardOsprelNwl::EmbeddedMemoryGetModuleSize() {
  RequireEmbeddedMemory(Site::kNwlBoardMemModuleSize);
  return m_regMgr->GetSodimmSize();
}

void BoardOsprelNwl::EmbeddedMemoryInit(const rxtx_config_t& /*config*/, unsigned /*flags*/) {
  RequireEmbeddedMemory(Site::kNwlBoardMemInit);
  m_regMgr->EnableAddrMode();
  m_dma->SetupC2SAddrPacketMode(0);
}

}  // namespace veva
