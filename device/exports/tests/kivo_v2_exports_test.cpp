/*
 * Runs the V2 operations against simulated units, most of them for both V2 models through one loop
 * that builds each operation name from the model. Each pass creates a fresh Rig, so handles,
 * progress records and device state don't carry over between models. Calls that restart the device
 * are followed by an advance of virtual time and a new Open, since the earlier handle isn't used
 * again. Checks look at the returned JSON, the error texts and the simulator's own logs.
 */
#include <gtest/gtest.h>

#include "unit_rig.hpp"

namespace veltrix::exports {
namespace {

using namespace testing;

struct Family {
  sim::V2Model model;
  std::string name;  // operation infix
};
const Family kFamilies[] = {{sim::V2Model::KivoV2, "KivoV2"}, {sim::V2Model::KivoV2SeGen2, "KivoV2SeGen2"}};

// Puts the model's name between verb and rest: "Get" and "ConfigAsync" give GetKivoV2ConfigAsync
// for the first family and GetKivoV2SeGen2ConfigAsync for the second. The default rest suits names
// such as PingKivoV2Async.
std::string Op(const Family& f, const char* verb, const char* rest = "Async") { return verb + f.name + rest; }

TEST(KivoV2Exports, PingConfigurationRoundTripSavedStateAndRestore) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Rig r;
    r.StartV2(f.model);
    const auto h = r.Open();
    EXPECT_EQ(Json::parse(r.Call(Op(f, "Ping").c_str(), {h}).get<std::string>())["firmwareVersion"], "1.2.3");

    auto config = Json::parse(r.Call(Op(f, "Get", "ConfigAsync").c_str(), {h}).get<std::string>());
    const auto stored = config["sleepTimeout"].get<int>();
    // Adding to the stored value makes the new one differ whatever the default is, so the later
    // comparison can tell a restored setting from a changed one.
    config["sleepTimeout"] = stored + 60;
    r.Call(Op(f, "Set", "ConfigAsync").c_str(), {h, config.dump()});
    // The change has reached the working configuration but not the stored one, so the two differ
    // and the answer is false.
    EXPECT_EQ(r.Call(Op(f, "Is", "ConfigSavedAsync").c_str(), {h}), false);
    // Restore brings the stored configuration back into the working one.
    r.Call(Op(f, "Restore", "ConfigAsync").c_str(), {h});
    r.ex.AdvanceBy(3s);
    // Restoring is followed by three virtual seconds and a fresh session, and the setting is read
    // through that new handle.
    const auto h2 = r.Open();
    EXPECT_EQ(Json::parse(r.Call(Op(f, "Get", "ConfigAsync").c_str(), {h2}).get<std::string>())["sleepTimeout"],
              stored);

    EXPECT_EQ(r.CallError(Op(f, "Set", "ConfigAsync").c_str(), {h2, "null"}), "configJson 反序列化失败。");
  }
}

TEST(KivoV2Exports, KeyListsAndMiddleTargets) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Rig r;
    auto& device = r.StartV2(f.model);
    const auto h = r.Open();
    const auto all = static_cast<std::size_t>(device.HallKeys());
    // Null, blank text and [] all mean every key.
    // The simulator logs every key it calibrates.
    auto calibrated = [&](const Json& ids) {
      // The log keeps growing across calls, so its size before the call marks where this call's
      // keys begin, and only the entries after that mark are returned.
      const auto before = device.CalibratedKeys().size();
      r.Call(Op(f, "Calibrate", "KeysAsync").c_str(), {h, ids});
      const auto& log = device.CalibratedKeys();
      return std::vector<std::uint8_t>(log.begin() + static_cast<std::ptrdiff_t>(before), log.end());
    };
    for (const Json& ids : {Json(), Json(""), Json("  "), Json("[]")}) {
      EXPECT_EQ(calibrated(ids).size(), all) << ids.dump();
    }
    // An explicit list calibrates just the keys it names.
    EXPECT_EQ(calibrated("[1]"), std::vector<std::uint8_t>{1});

    const bool se = f.model != sim::V2Model::KivoV2;
    auto reset = [&](int target) {
      Json args = {h, target};
      // KivoV2 takes a third argument, here empty text, while the other model is called with the
      // handle and target alone.
      if (!se) args.push_back("");
      r.Call(Op(f, "Reset", "MiddlePointAsync").c_str(), args);
    };
    // A negative target is left out of the command, 70000 is clamped to the 16-bit maximum of
    // 65535, and 1234 passes unchanged.
    reset(-1);
    EXPECT_EQ(device.LastMiddleTarget(), std::nullopt);
    reset(70000);
    EXPECT_EQ(device.LastMiddleTarget(), std::optional<std::uint16_t>(65535));
    reset(1234);
    EXPECT_EQ(device.LastMiddleTarget(), std::optional<std::uint16_t>(1234));
  }
}

TEST(KivoV2Exports, MacroSlotsAreCheckedByNameBeforeTraffic) {
  Rig r;
  auto& device = r.StartV2(sim::V2Model::KivoV2);
  const auto h = r.Open();
  r.Call("SetKivoV2MacroAsync", {h, 3, R"([{"op":1,"arg1":5,"arg2":0}])"});
  EXPECT_EQ(Json::parse(r.Call("GetKivoV2MacroAsync", {h, 3}).get<std::string>())["instructions"].size(), 1u);
  // Counted after the valid macro calls, so an equal count below proves that none of the refused
  // ones sent a command.
  const auto received = device.ReceivedCommands().size();
  for (const char* op : {"GetKivoV2MacroAsync", "DeleteKivoV2MacroAsync"}) {
    EXPECT_NE(r.CallError(op, {h, 256}).find("idx"), std::string::npos) << op;
  }
  EXPECT_NE(r.CallError("InjectKivoV2HidReportAsync", {h, 256, ""}).find("reportId"), std::string::npos);
  EXPECT_EQ(r.CallError("SetKivoV2MacroAsync", {h, 0, "null"}), "instructionsJson 反序列化得到 null。");
  EXPECT_EQ(device.ReceivedCommands().size(), received);
  // The V2 profile index is a byte, unchecked: 257 goes out as 1.
  r.Call("SetKivoV2ActiveProfileAsync", {h, 257});
  EXPECT_EQ(device.ActiveProfile(), 1);
}

TEST(KivoV2Exports, EraseAndRebootRetireTheApplicationHandle) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Rig r;
    r.StartV2(f.model);
    const auto h = r.Open();
    // The V2 reboot takes no version text, just the handle and a product ID argument of 0.
    const auto reboot = Json::parse(r.Call(Op(f, "Reboot", "ToBootloaderAsync").c_str(), {h, 0}).get<std::string>());
    EXPECT_EQ(reboot["enterCommand"], "RebootToIapOnce");
    EXPECT_GT(reboot["bootloaderSessionHandle"].get<int>(), h);
    EXPECT_EQ(r.CallError(Op(f, "Ping").c_str(), {h}), "session " + std::to_string(h) + " 未打开。");
    EXPECT_TRUE(r.unit->InBootloader());
  }
  // The erase is tried on a unit of its own, because the reboots above have retired the handles
  // they used.
  Rig r;
  r.StartV2(sim::V2Model::KivoV2);
  const auto h = r.Open();
  r.Call("EraseKivoV2FirmwareAsync", {h});
  EXPECT_EQ(r.CallError("GetKivoV2ConfigAsync", {h}), "session " + std::to_string(h) + " 未打开。");
}

TEST(KivoV2Exports, BootloaderUpdateProgressAndLimits) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    Rig r;
    r.StartV2(f.model);
    const auto h = r.Open();
    const std::string getter = Op(f, "Get", "BlOtaProgress");
    const auto seen =
        r.RunPolling(Op(f, "Upload", "BlAsync").c_str(), {h, base64::Encode(Bytes(1000, 0x5A))}, getter.c_str());
    EXPECT_EQ(seen.front(), (Json{{"stage", "Preparing"}, {"sent", 0}, {"total", 1000}}));
    EXPECT_EQ(seen.back(), (Json{{"stage", "Done"}, {"sent", 1000}, {"total", 1000}}));

    r.ex.AdvanceBy(3s);
    const auto h2 = r.Open();
    const auto error = r.CallError(Op(f, "Upload", "BlAsync").c_str(), {h2, base64::Encode(Bytes(16385, 0))});
    // rfind with position 0 matches only at the start, so the message may continue after this
    // sentence. 16385 is one above 16384 and not a multiple of 4 either, so the size limit is the
    // error reported first.
    EXPECT_EQ(error.rfind("BL 镜像 16385 字节超过 16KB 上限。", 0), 0u) << error;
    EXPECT_TRUE(r.Progress(getter.c_str()).is_null());
    // 16382 is within the limit but leaves a remainder of 2 when divided by 4, so it reaches the
    // alignment check. The same handle serves again, as the refusal before it left the session
    // open.
    EXPECT_EQ(r.CallError(Op(f, "Upload", "BlAsync").c_str(), {h2, base64::Encode(Bytes(16382, 0))}),
              "BL 镜像长度 16382 必须 4 字节对齐。");
  }
}

}  // namespace
}  // namespace veltrix::exports
