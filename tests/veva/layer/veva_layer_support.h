// Fixture of the layer tests: a registry segment and FPGA lock names of the
// test run's own, a fake host tree with a driver, SimBoard as the family of
// software mode and of the AXI card (so hardware detection over fake board
// information builds SimBoards), and the board manager emptied after each
// test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "veva/layer/veva_boardmanager.h"
#include "veva/layer/veva_init.h"
#include "veva/layer/veva_reset.h"
#include "veva/sim_board/sim_board.h"
#include "veva/core/veva_fpga_lock.h"
#include "veva/core/veva_platform.h"
#include "veva/core/veva_selection.h"
#include "veva/core/veva_time.h"
#include "veva/veva_registry_support.h"

namespace veva_layer_test {

class LayerTest : public veva_test::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    InstallDriver("1.4.5");
    m_locks = std::make_unique<veva_test::ScopedUniqueFpgaLocks>();
    (void)veva::RegisterSimBoardForTesting(veva::kBoardOsprelNwl);
    (void)veva::RegisterSimBoardForTesting(veva::kBoardOsprelAxi);
  }
  void TearDown() override {
    veva::BoardManager::Stop();
    for (uint32_t t = 0; t < veva::kBoardTypes; ++t) (void)veva::RegisterBoardFamily(t, nullptr);
    (void)veva::SetServiceControl({nullptr, nullptr});
    m_locks.reset();
    RegistryTest::TearDown();
  }
  // Board information of `count` AXI cards at indexes 0.. of the fake tree.
  void AxiCards(int count) {
    for (int i = 0; i < count; ++i) {
      Put("/proc/VARDEX" + std::to_string(i) + "/pciid", "ffff:ff01\n/dev/card" + std::to_string(i) + "\n");
    }
  }
  veva::SimBoard* Sim(int index) { return dynamic_cast<veva::SimBoard*>(veva::VEVA_GetBoard(index)); }

 private:
  std::unique_ptr<veva_test::ScopedUniqueFpgaLocks> m_locks;
};

}  // namespace veva_layer_test
