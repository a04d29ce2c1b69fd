// One lost (or duplicated) report at every step of read-modify-write-save:
// the operation succeeds or fails with a recoverable error, and the stored
// configuration is the old one or the new one, never a mixture.
#include <gtest/gtest.h>

#include "veltrix/kivo_v3/clients.hpp"
#include "veltrix/sim/sim_rig.hpp"

namespace veltrix::kivo_v3 {
namespace {

using sim::CborValue;
using sim::SimRig;

struct Outcome {
  bool ok = false;
  std::string error;
};

async::Task<Bytes> ReadModifyWriteSave(IHidConnection& c) {
  auto config = co_await KivoV3ConfigClient::GetConfigAsync(c);
  config.SleepTimeout = 4321;
  config.Layers.at(2).KeyRtConfigs.at(6).ReleasePercentage = 11;
  config.Layers.at(0).Keymaps.at(0).at(9).at(3) = {1, 0x2C};
  co_await KivoV3ConfigClient::SetConfigAsync(c, config);
  co_await KivoV3ConfigClient::SaveConfigAsync(c);
  co_return config.Encode();
}

Outcome RunOnce(SimRig& rig, Bytes& written) {
  Outcome o;
  try {
    written = rig.Run(ReadModifyWriteSave(*rig.connection));
    o.ok = true;
  } catch (const device::RecoverableDeviceErrorException& e) {
    o.error = e.what();
  }
  return o;
}

enum class Fault { Lose, Duplicate };

class FailLoopTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FailLoopTest, EveryStepEndsCleanly) {
  std::uint64_t steps = 0;
  Bytes expected;
  {
    SimRig clean;
    ASSERT_TRUE(RunOnce(clean, expected).ok);
    steps = clean.device->WireReportCount();
  }
  ASSERT_GT(steps, 60u);  // 2 KB each way plus ACKs
  const CborValue factory = sim::KivoV3Simulator::DefaultConfig(sim::SimModel::KivoV3);
  const CborValue wanted = CborValue::Decode(expected);
  int succeeded = 0;
  for (std::uint64_t step = 1; step <= steps; ++step) {
    SimRig rig;
    auto& faults = rig.device->Faults();
    (GetParam() == Fault::Lose ? faults.LoseWireReports : faults.DuplicateWireReports).insert(step);
    Bytes written;
    Outcome o;
    ASSERT_NO_THROW(o = RunOnce(rig, written)) << "step " << step;
    const CborValue& stored = rig.device->StoredConfig();
    if (o.ok) {
      ++succeeded;
      EXPECT_EQ(stored, wanted) << "step " << step;
    } else {
      EXPECT_TRUE(stored == factory || stored == wanted) << "step " << step << ": " << o.error;
    }
  }
  // A single lost report is always cured by the retries.
  if (GetParam() == Fault::Lose) {
    EXPECT_EQ(succeeded, static_cast<int>(steps));
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FailLoopTest, ::testing::Values(Fault::Lose, Fault::Duplicate),
                         [](const auto& info) { return info.param == Fault::Lose ? "Lost" : "Duplicated"; });

}  // namespace
}  // namespace veltrix::kivo_v3
