// The board as programs link it: over the accelerator runtime library itself.
// A host without a card reports no device, so construction stops there.
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "veva/internal/system_bridge.h"
#include "veva/public/veva_error.h"
#include "veva/xrt/veva_xrt_board.h"

namespace {

TEST(XrtRuntimeBoard, WithoutACardTheRuntimeReportsNoDeviceAndNoBoardIsBuilt) {
  if (veva::system_bridge::XrtDeviceCount() != 0) GTEST_SKIP() << "this host has a card";
  testing::internal::CaptureStdout();
  std::string what;
  try {
    veva::BoardXrt board(0, 0x10, nullptr);
  } catch (const veva::VevaException& e) {
    what = e.what();
  }
  (void)testing::internal::GetCapturedStdout();
  EXPECT_THAT(what, testing::EndsWith(" -- numDevices > 0 -- "));
  EXPECT_EQ(veva::runtime_device::Open(7), nullptr) << "no device 7 on a host without cards";
}

}  // namespace
