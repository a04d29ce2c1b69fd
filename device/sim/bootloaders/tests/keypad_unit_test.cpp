/*
 * Checks how a KeypadUnit moves between its application and its bootloader, and what a connection
 * sees once the unit has left the bus. The tests start the unit through UnitFixture and run on
 * virtual time, so the length of a reboot can be checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "unit_fixture.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::sim::testing {
namespace {

TEST_F(UnitFixture, RebootToBootloaderLeavesTheBusAndReturnsUnderTheBootloaderId) {
  Start(BootloaderKind::Halvik, /*withApp=*/true);
  std::vector<bool> presence;
  // Hooked up after Start, so the power-on is not recorded and the reboot alone must give {false,
  // true}.
  unit_->OnPresenceChanged = [&](bool p) { presence.push_back(p); };
  ASSERT_TRUE(unit_->InApplication());
  EXPECT_EQ(unit_->Identity().ProductId, 0xF00C);

  unit_->RebootToBootloader();
  EXPECT_FALSE(unit_->Present());
  // The unit stays off the bus for exactly 300 ms: still absent at 299, back one step later.
  ex_.AdvanceBy(std::chrono::milliseconds(299));
  EXPECT_FALSE(unit_->Present());
  ex_.AdvanceBy(std::chrono::milliseconds(1));
  ASSERT_TRUE(unit_->InBootloader());
  EXPECT_EQ(unit_->Identity().ProductId, 0xF00B);
  EXPECT_EQ(unit_->Identity().SerialNumber, "SIMV3A");
  EXPECT_EQ(presence, (std::vector<bool>{false, true}));
  // The application is still valid: a plain reset runs it again.
  unit_->Reset();
  Settle();
  EXPECT_EQ(RunningVersion(), "1.0.0");
}

TEST_F(UnitFixture, ErasedFlashBootsTheBootloader) {
  Start(BootloaderKind::HalvikLegacy, /*withApp=*/true);
  unit_->Flash().EraseAll();
  unit_->Reset();
  Settle();
  ASSERT_TRUE(unit_->InBootloader());
  EXPECT_EQ(unit_->Identity().ProductId, 0xFA00);
  EXPECT_EQ(unit_->Identity().SerialNumber.substr(unit_->Identity().SerialNumber.size() - 4), "FB02");
}

TEST_F(UnitFixture, ConnectionEndsWhenTheUnitLeavesTheBus) {
  Start(BootloaderKind::Halvik);
  auto conn = Connect();
  unit_->Reset();
  EXPECT_TRUE(conn->Gone());
  Bytes buffer(65);
  EXPECT_THROW(Run(conn->ReadAsync(buffer, {})), device::RecoverableDeviceErrorException);
}

}  // namespace
}  // namespace veltrix::sim::testing
