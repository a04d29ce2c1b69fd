/*
 * Drives the V2-family clients against simulated keypads and checks both ends: what the client
 * returns, and what the simulator received, stored or refused. The fixture-based tests share one
 * boot sequence and one open connection, and the later tests build a unit for each of the three
 * models in a loop. Faults are injected through the simulator's options, and the command history
 * shows how many attempts they cost. Hand-made requests cover payloads that are built to be
 * refused.
 */
#include <gtest/gtest.h>

#include "rig.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v2/clients.hpp"
#include "veltrix/kivo_v2_se_gen2/clients.hpp"

namespace veltrix::sim::testing {
namespace {

using namespace std::chrono_literals;

// Boots a unit of one model into its application and leaves an open connection in conn. The image
// has to be installed before power-on, because a unit without one starts its bootloader and Sim()
// would then have no simulator to return. Derived fixtures change only the model.
class V2Clients : public ::testing::Test {
 protected:
  // Any model but the V2 gets bootloader id 0xF007, the Gen 1 included. The tests on this fixture
  // talk to the application, whose id is taken from the model below.
  explicit V2Clients(V2Model model = V2Model::KivoV2)
      : rig(UnitFor(BootloaderKind::Halvik, model == V2Model::KivoV2 ? 0xF003 : 0xF007, "V2CL0001"),
            KivoV2Simulator::Factory(model)) {
    const std::uint16_t pid = KivoV2Simulator::ApplicationProductId(model);
    rig.unit->InstallApplication(device::BuildTestImageBin(TestImage(pid, "Kivo V2", {2, 0, 0})));
    rig.unit->PowerOn();
    conn = rig.Open();
  }
  // Call it only while the V2 simulator is the running firmware; for anything else the cast gives
  // null and the dereference is undefined.
  KivoV2Simulator& Sim() { return *dynamic_cast<KivoV2Simulator*>(rig.unit->Firmware()); }
  // The count covers the simulator's whole history, so a test that provokes a second round of
  // commands must expect the sum of both.
  std::size_t Received(std::uint8_t command) {
    const auto& r = Sim().ReceivedCommands();
    return static_cast<std::size_t>(std::count(r.begin(), r.end(), command));
  }
  // Declared before conn, so the connection is destroyed while the rig still exists.
  UnitRig rig;
  std::shared_ptr<device::IHidConnection> conn;
};

using kivo_v2::KivoV2ConfigClient;

TEST_F(V2Clients, ConfigEditsSaveAndRestore) {
  auto config = rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn));
  EXPECT_EQ(config.DeviceName, "Kivo V2");
  EXPECT_EQ(config.FirmwareVersion, "2.0.0");
  ASSERT_EQ(config.Profiles.size(), 2u);
  ASSERT_EQ(config.Profiles[0].SocdPairs.size(), 5u);

  config.Profiles[0].KeyRtConfigs[1].PressPercentage = 77;
  config.Profiles[0].SocdPairs = {{0, 1}, {2, 3}};
  config.Profiles[0].SocdPairCount = 2;
  // A curve pool larger than one packet makes SetConfig span continuation packets.
  config.Profiles[1].CurvePool.assign(6, Bytes{20, 40, 60, 90, 120, 150, 160, 180});
  rig.Run(KivoV2ConfigClient::SetConfigAsync(*conn, config));
  // SetConfig changes the working configuration only; the device reports it as unsaved until
  // SaveConfig runs.
  EXPECT_FALSE(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)));
  // The device holds five pairs, the last three unused.
  const auto& so = Sim().WorkingConfig().At("pfs").items[0].At("so").items;
  ASSERT_EQ(so.size(), 5u);
  // An unused slot reads 255, because 0 is a real key id.
  EXPECT_EQ(so[4].At("1").AsUInt(), 255u);

  auto back = rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn));
  EXPECT_EQ(back.Profiles[0].KeyRtConfigs[1].PressPercentage, 77);
  EXPECT_EQ(back.Profiles[1].CurvePool.size(), 6u);
  rig.Run(KivoV2ConfigClient::SaveConfigAsync(*conn));
  EXPECT_TRUE(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)));

  // Change again, then restore the stored one: the device re-enumerates.
  back.Profiles[0].KeyRtConfigs[1].PressPercentage = 10;
  rig.Run(KivoV2ConfigClient::SetConfigAsync(*conn, back));
  rig.Run(KivoV2ConfigClient::RestoreConfigAsync(*conn));
  rig.Settle();
  // The old connection does not survive the re-enumeration. Reading 77 over a new one, and not the
  // 10 set last, proves that the stored copy came back.
  conn = rig.Open();
  EXPECT_EQ(rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn)).Profiles[0].KeyRtConfigs[1].PressPercentage, 77);
}

TEST_F(V2Clients, IsConfigSavedGetsTwoAttemptsOf500Ms) {
  // One dropped answer uses up the first attempt: 500 ms pass on the executor's clock, then the
  // second 0x18 is answered.
  Sim().Options().DropAnswers = 1;
  const auto start = rig.ex.Now();
  EXPECT_TRUE(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)));
  EXPECT_GE(rig.ex.Now() - start, 500ms);
  EXPECT_EQ(Received(0x18), 2u);

  // Now both attempts go unanswered and the time-out surfaces as a cancellation. The history goes
  // from 2 to 4 commands.
  Sim().Options().DropAnswers = 2;
  EXPECT_THROW(rig.Run(KivoV2ConfigClient::IsConfigSavedAsync(*conn)), async::OperationCancelled);
  EXPECT_EQ(Received(0x18), 4u);
}

// The 3-attempt loop leaves a continuation time-out alone (it is a
// cancellation); the per-command sender tries once more, and the second
// time-out reaches the caller with the model's text.
TEST_F(V2Clients, StalledContinuationIsRetriedOnceByTheCommandSender) {
  Sim().Options().PushContinuations = false;
  try {
    rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn));
    // Reached only if nothing was thrown. ADD_FAILURE does not leave the test, so the command
    // count is still checked.
    ADD_FAILURE() << "no error";
  } catch (const async::OperationCancelled& e) {
    EXPECT_STREQ(e.what(), "多包续包等待超时 (500ms)，设备未在期限内 push 下一续包。");
  }
  EXPECT_EQ(Received(0x64), 2u);
}

TEST_F(V2Clients, MacrosProfilesInjectionAndDebug) {
  using kivo_v2::KivoV2MacroClient;
  // The 300 does not fit in a byte, so the round trip also shows that the third field is carried
  // wider than 8 bits.
  std::vector<kivo_v2::KivoV2MacroInstruction> macro{{1, 4, 0}, {5, 0, 300}, {2, 4, 0}};
  rig.Run(KivoV2MacroClient::SetMacroAsync(*conn, 3, macro));
  EXPECT_EQ(rig.Run(KivoV2MacroClient::GetMacroAsync(*conn, 3)).Instructions, macro);
  rig.Run(KivoV2MacroClient::DeleteMacroAsync(*conn, 3));
  EXPECT_TRUE(Sim().Macro(3).empty());
  EXPECT_EQ(Received(0x84), 1u);
  // Macro 8 and a macro of 65 instructions fail with standard exceptions, unlike profile 5 further
  // down, which comes back as the device's Bad answer.
  EXPECT_THROW(rig.Run(KivoV2MacroClient::GetMacroAsync(*conn, 8)), std::out_of_range);
  EXPECT_THROW(rig.Run(KivoV2MacroClient::SetMacroAsync(*conn, 0, std::vector<kivo_v2::KivoV2MacroInstruction>(65))),
               std::invalid_argument);

  rig.Run(KivoV2MacroClient::SetActiveProfileAsync(*conn, 1));
  EXPECT_EQ(Sim().ActiveProfile(), 1);
  EXPECT_THROW(rig.Run(KivoV2MacroClient::SetActiveProfileAsync(*conn, 5)), device::DeviceBadResponseException);

  Sim().SetKeyTravel(2, 150);
  const auto snap = rig.Run(kivo_v2::KivoV2MonitorClient::GetDebugSnapshotAsync(*conn));
  ASSERT_EQ(snap.HallKeys.size(), 4u);
  // A travel of 150 is reported as 150; despite the field's name the value is not capped at 100.
  EXPECT_EQ(snap.HallKeys[2].PressPercentage, 150);
  EXPECT_TRUE(snap.HallKeys[2].IsPressed);
  EXPECT_TRUE(snap.SideButtons.empty());
}

class SeClients : public V2Clients {
 protected:
  SeClients() : V2Clients(V2Model::KivoV2SeGen2) {}
};

TEST_F(SeClients, ConfigWithoutCapsIndicatorAndWithCurveTables) {
  using kivo_v2_se_gen2::KivoV2SeGen2ConfigClient;
  auto config = rig.Run(KivoV2SeGen2ConfigClient::GetConfigAsync(*conn));
  ASSERT_EQ(config.Profiles.size(), 1u);
  EXPECT_EQ(config.Profiles[0].KeyRtConfigs.size(), 6u);  // 3 Hall keys and 3 side keys
  // The first curve has four bytes and reaches the device as a table of nine entries, checked
  // below; the second is left empty.
  config.Profiles[0].CurvePool = {Bytes{50, 30, 150, 170}, Bytes{}};
  config.Profiles[0].LedColors = {0x112233, 0x445566, 0x778899};
  rig.Run(KivoV2SeGen2ConfigClient::SetConfigAsync(*conn, config));
  const auto& w = Sim().WorkingConfig();
  // The simulator refuses a V2 SE configuration that contains "ci", so the client must leave the
  // entry out altogether.
  EXPECT_EQ(w.Find("ci"), nullptr);
  EXPECT_EQ(w.At("pfs").items[0].At("clut").items[0].items.size(), 9u);
  EXPECT_EQ(rig.Run(KivoV2SeGen2ConfigClient::GetConfigAsync(*conn)).Profiles[0].LedColors,
            config.Profiles[0].LedColors);
}

TEST_F(SeClients, MiddlePointResetCarriesOnlyTheTargetAndDebugShowsSideKeys) {
  using kivo_v2_se_gen2::KivoV2SeGen2CalibrationClient;
  rig.Run(KivoV2SeGen2CalibrationClient::ResetMiddlePointAsync(*conn, std::uint16_t{2100}));
  EXPECT_EQ(Sim().LastMiddleTarget(), std::optional<std::uint16_t>(2100));
  // A reset without a target must leave none recorded, not the 2100 from the call before and not a
  // zero.
  rig.Run(KivoV2SeGen2CalibrationClient::ResetMiddlePointAsync(*conn, std::nullopt));
  EXPECT_EQ(Sim().LastMiddleTarget(), std::nullopt);

  // Index 1 is the middle one of three side keys, so a reversed or shifted order would show in the
  // snapshot.
  Sim().SetSideKey(1, true);
  const auto snap = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2MonitorClient::GetDebugSnapshotAsync(*conn));
  EXPECT_EQ(snap.HallKeys.size(), 3u);
  EXPECT_EQ(snap.SideButtons, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

class SeGen1Clients : public V2Clients {
 protected:
  SeGen1Clients() : V2Clients(V2Model::KivoV2SeGen1) {}
};

// The Gen 1 goes through the Gen 2 operations; it has one side key.
TEST_F(SeGen1Clients, DrivenThroughTheGen2Operations) {
  EXPECT_EQ(rig.unit->Identity().ProductId, 0xF006);
  Sim().SetSideKey(0, true);
  const auto snap = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2MonitorClient::GetDebugSnapshotAsync(*conn));
  EXPECT_EQ(snap.SideButtons, (std::vector<bool>{true}));
  auto config = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::GetConfigAsync(*conn));
  // Four entries: three Hall keys and the single side key, against six on the Gen 2.
  EXPECT_EQ(config.Profiles.at(0).KeyRtConfigs.size(), 4u);
  config.SleepTimeout = 900;
  rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::SetConfigAsync(*conn, config));
  EXPECT_EQ(Sim().WorkingConfig().At("st").AsUInt(), 900u);
}

TEST_F(V2Clients, LedStreamFramesReachTheDevice) {
  kivo_v2::DeviceClientV2 client(*conn);
  kivo_v2::LedStreamStartRequest start;
  rig.Run(client.SendAsync<device::OkResponse>(start, {}));
  EXPECT_TRUE(Sim().LedStreamOn());
  // 24 LEDs: 73 payload bytes, one continuation packet.
  Bytes rgb(72);
  // The bytes run from 0 to 71 without repeating, so a chunk lost, doubled or misplaced where the
  // packets join cannot go unnoticed.
  for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<std::uint8_t>(i);
  kivo_v2::LedStreamFrameRequest frame(rgb);
  rig.Run(client.SendAsync<device::OkResponse>(frame, {}));
  EXPECT_EQ(Sim().LastLedFrame(), rgb);
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

// A lost continuation ACK is a recoverable error: the 3-attempt loop notes
// it (the V2 with an ASCII comma, the V2 SE with a full-width one), drains
// and sends the whole request again.
TEST_F(V2Clients, LostAckIsRetriedWithTheV2sNote) {
  // The default logger is a global setting that points into this fixture, so it is set back to
  // null before the rig goes away.
  device::SetDefaultLogger(&rig.log);
  auto config = rig.Run(kivo_v2::KivoV2ConfigClient::GetConfigAsync(*conn));
  config.SleepTimeout = 1234;
  // Set after the configuration has been read, so that the one skipped acknowledgement hits the
  // write.
  Sim().Options().SkipAcks = 1;
  rig.Run(kivo_v2::KivoV2ConfigClient::SetConfigAsync(*conn, config));
  device::SetDefaultLogger(nullptr);
  EXPECT_TRUE(rig.log.Has("命令 0x66 第 1 次失败, drain + 重试..."));
  EXPECT_EQ(Sim().WorkingConfig().At("st").AsUInt(), 1234u);
  EXPECT_EQ(Received(0x66), 1u);  // the first, unacknowledged attempt never completed
}

TEST_F(SeClients, LostAckIsRetriedWithTheSesNote) {
  device::SetDefaultLogger(&rig.log);
  auto config = rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::GetConfigAsync(*conn));
  // As in the V2 test, the fault is armed between the read and the write; what differs is the
  // comma in the note.
  Sim().Options().SkipAcks = 1;
  rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::SetConfigAsync(*conn, config));
  device::SetDefaultLogger(nullptr);
  EXPECT_TRUE(rig.log.Has("命令 0x66 第 1 次失败，drain + 重试..."));
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

// One continuation report lost on the wire costs one attempt of the
// per-command sender, on every V2-family model; two lost reports (one per
// attempt) fail with the model's text.
TEST(V2FamilyLostContinuation, OneLostReportIsRetriedTwoFail) {
  struct Case {
    V2Model model;
    std::uint16_t bootloader;
  };
  const Case cases[] = {{V2Model::KivoV2, 0xF003}, {V2Model::KivoV2SeGen1, 0xF005}, {V2Model::KivoV2SeGen2, 0xF007}};
  for (const auto& c : cases) {
    SCOPED_TRACE(KivoV2Simulator::ApplicationProductId(c.model));
    UnitRig rig(UnitFor(BootloaderKind::Halvik, c.bootloader, "V2LC0001"), KivoV2Simulator::Factory(c.model));
    rig.unit->InstallApplication(
        device::BuildTestImageBin(TestImage(KivoV2Simulator::ApplicationProductId(c.model), "Kivo V2", {2, 0, 0})));
    rig.unit->PowerOn();
    auto conn = rig.Open();
    auto& sim = *dynamic_cast<KivoV2Simulator*>(rig.unit->Firmware());
    // Both branches return SleepTimeout, and the two fields must have the same type, because the
    // lambda's return type is deduced. The V2 has its own client; both SE generations use the Gen
    // 2 one.
    const auto getConfig = [&] {
      if (c.model == V2Model::KivoV2) return rig.Run(kivo_v2::KivoV2ConfigClient::GetConfigAsync(*conn)).SleepTimeout;
      return rig.Run(kivo_v2_se_gen2::KivoV2SeGen2ConfigClient::GetConfigAsync(*conn)).SleepTimeout;
    };
    const auto received = [&] {
      const auto& r = sim.ReceivedCommands();
      return std::count(r.begin(), r.end(), std::uint8_t{0x64});
    };

    // Constructed after the rig and therefore destroyed first, so the logger is gone before
    // rig.log.
    device_testing::ScopedDefaultLogger scoped(&rig.log);
    sim.Options().LoseContinuations = 1;
    EXPECT_EQ(getConfig(), 300u);
    EXPECT_EQ(received(), 2);
    // The note quotes the sender's 5000 ms limit, although the wait that ran out is the 500 ms one
    // for a continuation.
    EXPECT_TRUE(rig.log.Has("GetConfig 等响应超时 (attempt 1/2, 5000ms)"));

    sim.Options().LoseContinuations = 2;
    try {
      getConfig();
      ADD_FAILURE() << "no error";
    } catch (const async::OperationCancelled& e) {
      EXPECT_STREQ(e.what(), "多包续包等待超时 (500ms)，设备未在期限内 push 下一续包。");
    }
    // Two requests from the first round and two from this one; a third attempt would make it five.
    EXPECT_EQ(received(), 4);
  }
}

}  // namespace
}  // namespace veltrix::sim::testing

namespace veltrix::sim::testing {
namespace {

// Any command with any payload, as a firmware peer sees it.
struct RawRequest final : device::IRequest {
  RawRequest(std::uint8_t command, Bytes payload) : command_(command), payload_(std::move(payload)) {}
  std::uint8_t Command() const override { return command_; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override {
    std::copy(payload_.begin(), payload_.end(), b.begin());
    return static_cast<std::int32_t>(payload_.size());
  }

 private:
  std::uint8_t command_;
  Bytes payload_;
};

// A key that is not in the map leaves it unchanged. In the table below, a mistyped key would thus
// send an acceptable configuration and fail as "accepted".
void Erase(CborValue& map, std::string_view key) {
  std::erase_if(map.entries, [&](const auto& e) { return e.first == key; });
}

// The firmware answers Bad to what it cannot hold, and carries nothing of it out.
TEST(V2FamilySimulator, RefusesWhatTheFirmwareRefuses) {
  // One bit per model, so a case can name a set of them: Se is 2 | 4 = 6, which has no bit in
  // common with V2 = 1.
  enum Models { V2 = 1, Se1 = 2, Se2 = 4, All = V2 | Se1 | Se2, Se = Se1 | Se2 };
  const auto profile0 = [](CborValue& c) -> CborValue& { return c.Find("pfs")->items[0]; };
  // Builds a request from the model's default configuration plus one edit, so that the edit alone
  // can cause the refusal. The inner lambda copies edit, because the reference ends with this call
  // while the request is built later.
  const auto config = [&](const std::function<void(CborValue&)>& edit) {
    return [edit](V2Model m) {
      CborValue c = KivoV2Simulator::DefaultConfig(m);
      edit(c);
      return RawRequest(0x66, c.Encode());
    };
  };
  // The request is a function of the model, because default configurations and key counts differ
  // between models.
  struct Case {
    const char* name;
    int models;
    std::function<RawRequest(V2Model)> request;
  };
  const Case cases[] = {
      {"key map without ly", All, config([&](CborValue& c) { Erase(*profile0(c).Find("kmap"), "ly"); })},
      {"key map without kn", All, config([&](CborValue& c) { Erase(*profile0(c).Find("kmap"), "kn"); })},
      {"key map without ln", All, config([&](CborValue& c) { Erase(*profile0(c).Find("kmap"), "ln"); })},
      {"key map for another key count", All, config([&](CborValue& c) {
         auto& kmap = *profile0(c).Find("kmap");
         // Lowers the key count by one and shortens "d" along with it, so the case tests a
         // different key count and not a count that disagrees with its data.
         kmap.Set("kn", CborValue::U(kmap.At("kn").uint - 1));
         kmap.Find("d")->items.resize(kmap.Find("d")->items.size() - 2);
       })},
      {"action value beyond a byte", All,
       config([&](CborValue& c) { profile0(c).Find("kmap")->Find("d")->items[1] = CborValue::U(0x104); })},
      {"V2 SE colours on a V2", V2, config([&](CborValue& c) {
         profile0(c).Set("cs", CborValue::A());
         profile0(c).Set("clut", CborValue::A());
       })},
      {"caps indicator on a V2 SE", Se, config([](CborValue& c) { c.Set("ci", CborValue::B(true)); })},
      {"V3 screen time-out", All, config([](CborValue& c) { c.Set("dt", CborValue::U(30)); })},
      {"sleep time-out missing", All, config([](CborValue& c) { Erase(c, "st"); })},
      {"key travel without its dead zone", All,
       config([&](CborValue& c) { Erase(profile0(c).Find("ks")->items[0], "d"); })},
      {"calibrate an unknown key", All,
       [](V2Model m) {
         // Key ids start at 0, so the key count is itself the first unknown id: 6 on the Gen 2, 4
         // on the other two.
         return RawRequest(0x09, Bytes{m == V2Model::KivoV2SeGen2 ? std::uint8_t{6} : std::uint8_t{4}});
       }},
      {"middle point of an unknown key", All,
       [](V2Model) {
         // Key 0 exists and 200 does not; one unknown id is enough to have the whole list refused.
         return RawRequest(0x0D, Bytes{0, 200});
       }},
      {"calibrate nothing", All, [](V2Model) { return RawRequest(0x09, Bytes{}); }},
      {"middle point reset of an unknown key", V2,
       [](V2Model) {
         // Read low byte first, 0x34 0x08 is 0x0834 = 2100, an acceptable target in the SE test
         // above. That leaves key id 9 as the reason for the refusal.
         return RawRequest(0x0E, Bytes{0x34, 0x08, 9});
       }},
      {"enable without its flag", All, [](V2Model) { return RawRequest(0x8C, Bytes{}); }},
      {"enable with two bytes", All,
       [](V2Model) {
         // The flag must be exactly one byte: an empty payload and this longer one are refused,
         // while a single 0 is accepted at the end of the test.
         return RawRequest(0x8C, Bytes{1, 0});
       }},
  };
  const std::pair<V2Model, int> models[] = {
      {V2Model::KivoV2, V2}, {V2Model::KivoV2SeGen1, Se1}, {V2Model::KivoV2SeGen2, Se2}};
  for (const auto& [model, bit] : models) {
    UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF003, "V2RF0001"), KivoV2Simulator::Factory(model));
    rig.unit->InstallApplication(
        device::BuildTestImageBin(TestImage(KivoV2Simulator::ApplicationProductId(model), "Kivo V2", {2, 0, 0})));
    rig.unit->PowerOn();
    auto conn = rig.Open();
    auto& sim = *dynamic_cast<KivoV2Simulator*>(rig.unit->Firmware());
    kivo_v2::DeviceClientV2 client(*conn);
    // A copy, since a reference would follow the simulator's state and the comparison after each
    // refusal would prove nothing.
    const CborValue before = sim.WorkingConfig();
    for (const auto& c : cases) {
      // Skips the cases that do not apply to this model; for the Gen 1, bit 2 is in All and Se but
      // not in V2.
      if ((c.models & bit) == 0) continue;
      SCOPED_TRACE(std::string(c.name) + " / " + std::to_string(KivoV2Simulator::ApplicationProductId(model)));
      const RawRequest request = c.request(model);
      try {
        rig.Run(client.SendAsync<device::OkResponse>(request, {}));
        ADD_FAILURE() << "accepted";
      } catch (const device::DeviceBadResponseException& e) {
        EXPECT_EQ(e.Command, request.Command());
        EXPECT_EQ(e.ErrorCode, KivoV2Simulator::kErrBadArgument);
      }
      // All cases for a model run on the same unit, so this also ensures that the next case starts
      // from the unchanged configuration.
      EXPECT_EQ(sim.WorkingConfig(), before);
      EXPECT_TRUE(sim.CalibratedKeys().empty());
    }
    // What the firmware does take: its own configuration, every key, the enable flag.
    rig.Run(client.SendAsync<device::OkResponse>(RawRequest(0x66, before.Encode()), {}));
    rig.Run(client.SendAsync<device::OkResponse>(RawRequest(0x09, Bytes{0xFF}), {}));
    // The highest valid id, one below the first id that the table expects to be refused.
    rig.Run(client.SendAsync<device::OkResponse>(RawRequest(0x0D, Bytes{static_cast<std::uint8_t>(sim.KeyCount() - 1)}),
                                                 {}));
    rig.Run(client.SendAsync<device::OkResponse>(RawRequest(0x8C, Bytes{0}), {}));
    // The ping must carry the flag at all, since value() throws on an empty optional, and it must
    // show the 0 just sent.
    EXPECT_FALSE(
        rig.Run(kivo_v2::KivoV2Pinger::PingAsync(*conn, std::chrono::milliseconds(500))).DeviceEnabled.value());
  }
}

// What the stricter device exposes on the client side: a configuration read
// from one model and written back keeps to that model's record, and a key id
// the device does not have comes back as its Bad answer, sent once.
TEST(V2FamilyClients, WriteBackTheirOwnRecordAndSurfaceUnknownKeys) {
  for (const auto model : {V2Model::KivoV2, V2Model::KivoV2SeGen1, V2Model::KivoV2SeGen2}) {
    SCOPED_TRACE(KivoV2Simulator::ApplicationProductId(model));
    UnitRig rig(UnitFor(BootloaderKind::Halvik, 0xF003, "V2WB0001"), KivoV2Simulator::Factory(model));
    rig.unit->InstallApplication(
        device::BuildTestImageBin(TestImage(KivoV2Simulator::ApplicationProductId(model), "Kivo V2", {2, 0, 0})));
    rig.unit->PowerOn();
    auto conn = rig.Open();
    auto& sim = *dynamic_cast<KivoV2Simulator*>(rig.unit->Firmware());
    // One past the last valid id, whatever the model: with 4 keys the ids are 0 to 3, and 4 is
    // unknown.
    const std::optional<Bytes> unknown = Bytes{static_cast<std::uint8_t>(sim.KeyCount())};
    if (model == V2Model::KivoV2) {
      using kivo_v2::KivoV2CalibrationClient;
      using kivo_v2::KivoV2ConfigClient;
      auto config = rig.Run(KivoV2ConfigClient::GetConfigAsync(*conn));
      // Differs from the default of 300 seen above, so the check at the end of the loop proves
      // that the write arrived.
      config.SleepTimeout = 61;
      rig.Run(KivoV2ConfigClient::SetConfigAsync(*conn, config));
      EXPECT_THROW(rig.Run(KivoV2CalibrationClient::CalibrateKeysAsync(*conn, unknown)),
                   device::DeviceBadResponseException);
      EXPECT_THROW(rig.Run(KivoV2CalibrationClient::ResetMiddlePointAsync(*conn, std::uint16_t{2000}, unknown)),
                   device::DeviceBadResponseException);
    } else {
      using kivo_v2_se_gen2::KivoV2SeGen2CalibrationClient;
      using kivo_v2_se_gen2::KivoV2SeGen2ConfigClient;
      auto config = rig.Run(KivoV2SeGen2ConfigClient::GetConfigAsync(*conn));
      config.SleepTimeout = 61;
      rig.Run(KivoV2SeGen2ConfigClient::SetConfigAsync(*conn, config));
      EXPECT_THROW(rig.Run(KivoV2SeGen2CalibrationClient::CalibrateKeysAsync(*conn, unknown)),
                   device::DeviceBadResponseException);
      // The Gen 2 reset carries a target but no key, so the second unknown-key check uses
      // SetMiddlePoint here.
      EXPECT_THROW(rig.Run(KivoV2SeGen2CalibrationClient::SetMiddlePointAsync(*conn, unknown)),
                   device::DeviceBadResponseException);
    }
    EXPECT_EQ(sim.WorkingConfig().At("st").AsUInt(), 61u);
    const auto& r = sim.ReceivedCommands();
    // Only the calibration sends 0x09, so a count of one shows that the command sender repeats
    // time-outs but not refusals.
    EXPECT_EQ(std::count(r.begin(), r.end(), std::uint8_t{0x09}), 1) << "a Bad answer is not retried";
  }
}

}  // namespace
}  // namespace veltrix::sim::testing
