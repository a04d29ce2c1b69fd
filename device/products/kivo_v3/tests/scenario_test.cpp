// Whole operations of the clients against the simulated firmware; the
// assertions look at what the device ends up holding.
#include <gtest/gtest.h>

#include "veltrix/common/base64.hpp"
#include "veltrix/kivo_v3/clients.hpp"
#include "veltrix/sim/sim_rig.hpp"

namespace veltrix::kivo_v3 {
namespace {

using device::DeviceBadResponseException;
using device::RecoverableDeviceErrorException;
using sim::CborValue;
using sim::SimModel;
using sim::SimOptions;
using sim::SimRig;
using std::chrono::milliseconds;

// Runs a task that is expected to be refused and hands back the text of the Bad answer. Other
// exception types pass through and fail the test. If the task completes, the fixed text comes back
// instead, so a caller's search for an error code fails and shows why.
std::string BadMessage(SimRig& rig, async::Task<void> task) {
  try {
    rig.Run(std::move(task));
  } catch (const DeviceBadResponseException& e) {
    return e.what();
  }
  return "no Bad response";
}

TEST(PingScenarioTest, ReportsTheDeviceAndOldFirmwareLeavesOptionalsAbsent) {
  SimRig rig;
  const auto p = rig.Run(KivoV3Pinger::PingAsync(*rig.connection, milliseconds(500)));
  EXPECT_EQ(p.DeviceName, "Kivo V3");
  EXPECT_EQ(p.FirmwareVersion, "1.2.3");
  EXPECT_EQ(p.ProtocolVersion, 3);
  EXPECT_EQ(p.ConfigVersion, 5);
  EXPECT_EQ(p.KeyboardMode, 1);
  EXPECT_TRUE(p.ConfigOk);
  EXPECT_TRUE(p.KeyboardOk);
  EXPECT_EQ(p.BootloaderVersion, "1.0.4");
  EXPECT_EQ(p.CurrentProfile, std::optional<std::uint8_t>(0));
  EXPECT_EQ(p.DeviceEnabled, std::optional<bool>(true));

  // An older device is imitated through options: its ping carries neither profile nor enabled
  // flag, and its bootloader version is empty. The client must still accept the shorter answer.
  SimOptions old;
  old.PingReportsProfileAndEnabled = false;
  old.BootloaderVersion = "";
  SimRig oldRig(SimModel::Orlo, old);
  const auto o = oldRig.Run(KivoV3Pinger::PingAsync(*oldRig.connection, milliseconds(500)));
  EXPECT_EQ(o.DeviceName, "Orlo");
  EXPECT_EQ(o.BootloaderVersion, "");
  // The JSON form is checked too, because an optional without a value has to come out as null
  // there, not as 0 or false, which would read as a real profile or state.
  const Json j = o;
  EXPECT_TRUE(j["currentProfile"].is_null());
  EXPECT_TRUE(j["deviceEnabled"].is_null());
}

TEST(PingScenarioTest, SilentDeviceTimesOutWithThePingText) {
  SimRig rig;
  // An answer after 10 s is far beyond the 750 ms the caller allows, so the wait must end first.
  // The message has to quote the caller's own 750.
  rig.device->Faults().AnswerLatency = std::chrono::seconds(10);
  try {
    rig.Run(KivoV3Pinger::PingAsync(*rig.connection, milliseconds(750)));
    // FAIL records the failure and returns from the test. It is reached when the call did not
    // throw, a case the catch block alone would let pass unnoticed.
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    EXPECT_STREQ(e.what(), "Ping 等响应超时 (750ms)，设备未回包。");
  }
}

// Read, change a few fields deep inside, write, save.
KivoV3DeviceConfig Modify(KivoV3DeviceConfig c) {
  // The argument is a copy, so the caller keeps what it read for comparison. Indexing with at()
  // throws if a model has fewer layers or keys than expected. back() is layer 2 on the V3 and
  // layer 3 on Orlo, which makes the edits reach the end of the encoded map on both.
  c.SleepTimeout = 1234;
  c.KeyProof = true;
  c.Layers.at(1).KeyRtConfigs.at(3).PressPercentage = 42;
  c.Layers.at(0).Keymaps.at(1).at(2).at(0) = {1, 0x29};
  c.Layers.back().LedColor = 0xABCDEF;
  c.Layers.back().CurvePool = {Bytes{30, 60, 120, 180}};
  return c;
}

class ReadModifyWriteTest : public ::testing::TestWithParam<SimModel> {};

// Follows one configuration through the device's two copies: SetConfig replaces the working one,
// SaveConfig brings the stored one level with it. Each step is compared with the bytes the client
// encoded.
TEST_P(ReadModifyWriteTest, DeviceHoldsExactlyTheWrittenConfiguration) {
  SimRig rig(GetParam());
  // Taken before anything is written, as the reference both for the first read and for the check
  // that an unsaved write leaves the stored copy as it was.
  const CborValue factory = rig.device->StoredConfig();
  const auto read = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  EXPECT_EQ(read.KeyCount, rig.device->KeyCount());
  EXPECT_EQ(read.LayerCount, GetParam() == SimModel::KivoV3 ? 3 : 4);
  EXPECT_EQ(read.DeviceName, GetParam() == SimModel::KivoV3 ? "Kivo V3" : "Orlo");
  // What the device sent, field by field, is what the model read.
  EXPECT_EQ(CborValue::Decode(read.Encode()), factory);

  const auto changed = Modify(read);
  const Bytes written = changed.Encode();
  EXPECT_GT(written.size(), 2000u);
  rig.Run(KivoV3ConfigClient::SetConfigAsync(*rig.connection, changed));
  EXPECT_EQ(rig.device->WorkingConfig(), CborValue::Decode(written));
  EXPECT_EQ(rig.device->StoredConfig(), factory);  // not saved yet
  // The edit made through Layers.at(1).KeyRtConfigs.at(3) is looked up by its raw map keys as
  // well. That ties the model's field to its place in the map, which comparing whole maps from the
  // same encoder would not do.
  EXPECT_EQ(rig.device->WorkingConfig().At("pfs").items[1].At("ks").items[3].At("p").uint, 42u);

  rig.Run(KivoV3ConfigClient::SaveConfigAsync(*rig.connection));
  EXPECT_EQ(rig.device->StoredConfig(), CborValue::Decode(written));

  // This time the encoded bytes are compared, not decoded values, so reading and encoding again
  // must also give the same order and number widths.
  auto again = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  EXPECT_EQ(again.Encode(), written);
  EXPECT_EQ(again.SleepTimeout, 1234);
}

// The generator gives each instance a readable name. Test names must be unique within the suite,
// so a further model needs a name of its own here.
INSTANTIATE_TEST_SUITE_P(Models, ReadModifyWriteTest, ::testing::Values(SimModel::KivoV3, SimModel::Orlo),
                         [](const auto& info) { return info.param == SimModel::KivoV3 ? "V3" : "Orlo"; });

TEST(ConfigScenarioTest, OversizedConfigurationIsRefusedBeforeSending) {
  SimRig rig(SimModel::Orlo);
  auto c = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  // Widening each key of each sub-layer to four slots is what pushes the encoding past the
  // 16384-byte request buffer. The loops go layer, sub-layer, key, and the innermost list holds
  // the slots.
  for (auto& layer : c.Layers)
    for (auto& sub : layer.Keymaps)
      for (auto& key : sub) key.resize(4);
  // Counted after the read, which writes to the bridge itself. An equal count at the end then
  // proves that not even a first fragment of the oversized request went out.
  const auto before = rig.bridge.WriteCount();
  try {
    rig.Run(KivoV3ConfigClient::SetConfigAsync(*rig.connection, c));
    FAIL();
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    EXPECT_EQ(what,
              "SetConfig CBOR (" + std::to_string(c.Encode().size()) +
                  " 字节) 超过 DeviceClient 请求缓冲 (16384 字节)。需要扩大 DeviceClientV3.RequestBufferSize 或者 "
                  "schema 太胖。");
  }
  EXPECT_EQ(rig.bridge.WriteCount(), before);
}

TEST(ConfigScenarioTest, DeviceRefusalsLeaveItsConfigurationAlone) {
  SimRig rig;
  auto c = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  // On a fresh rig the working and stored configurations are equal, so this one snapshot serves
  // both checks below: the working copy after the refused write, and the stored copy after the
  // failed save.
  const CborValue before = rig.device->WorkingConfig();
  auto wrong = c;
  wrong.Layers[0].KeyRtConfigs.pop_back();  // six keys on a seven-key device
  // A second, harmless change acts as a marker: if the device applied part of the map before
  // refusing the key list, the changed time-out would show up in its working configuration.
  wrong.SleepTimeout = 1;
  const std::string refused = BadMessage(rig, KivoV3ConfigClient::SetConfigAsync(*rig.connection, wrong));
  // rfind with position 0 returns 0 just when the text starts with the given prefix. The numbers
  // after it depend on the size of the encoding and are left out.
  EXPECT_EQ(refused.rfind("设备对命令 0x66 返回 Bad (errorCode=0x01, qcbor_err=0, offset=0, total=", 0), 0u) << refused;
  EXPECT_EQ(rig.device->WorkingConfig(), before);

  rig.device->Faults().FailSave = true;
  const std::string save = BadMessage(rig, KivoV3ConfigClient::SaveConfigAsync(*rig.connection));
  EXPECT_EQ(save.rfind("设备对命令 0x16 返回 Bad (errorCode=0x01, pi=2, i=", 0), 0u) << save;
  EXPECT_EQ(rig.device->StoredConfig(), before);
}

// Drops the entries with the given key and does nothing if there are none. A misspelt key would
// leave the map acceptable, and the case using it would then fail as "accepted".
void Erase(CborValue& map, std::string_view key) {
  std::erase_if(map.entries, [&](const auto& e) { return e.first == key; });
}

// The firmware decodes into fixed records: a map with a field missing or one
// of another model's, or an encoder map that disagrees with the key map, is
// answered Bad and changes nothing. The client's own encoding passes.
TEST(ConfigScenarioTest, DeviceRefusesMapsItsRecordsCannotHold) {
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // profile and the edits would be lost. Find's result is dereferenced unchecked, so the map
  // passed in must contain "pfs".
  const auto profile0 = [](CborValue& c) -> CborValue& { return c.Find("pfs")->items[0]; };
  const auto encoderData = [&](CborValue& c) -> std::vector<CborValue>& {
    return profile0(c).Find("ek")->Find("d")->items;
  };
  // One damaged map: the name labels failures through SCOPED_TRACE, and edit changes a fresh copy
  // of the good encoding in place.
  struct Case {
    const char* name;
    std::function<void(CborValue&)> edit;
  };
  // Each case breaks one rule, starting from a map the device would accept, so a refusal can be
  // put down to that edit. The last one writes entry 3 * 4 * 2 = 24 of the encoder data. The
  // lambdas refer to the two helpers above by reference and must not outlive them.
  const Case cases[] = {
      {"screen time-out missing", [](CborValue& c) { Erase(c, "dt"); }},
      {"V2 SE colour table", [](CborValue& c) { c.Set("cs", CborValue::A()); }},
      {"profile without encoder map", [&](CborValue& c) { Erase(profile0(c), "ek"); }},
      {"profile without curve pool", [&](CborValue& c) { Erase(profile0(c), "cvp"); }},
      {"key without axis curve", [&](CborValue& c) { Erase(profile0(c).Find("ks")->items[2], "cai"); }},
      {"key map without slot count", [&](CborValue& c) { Erase(*profile0(c).Find("kmap"), "ln"); }},
      {"encoder map of one sub-layer",
       [&](CborValue& c) {
         // The declared count and the data shrink together, so the encoder map does not contradict
         // itself. What remains for the device to object to is the disagreement with the key map.
         profile0(c).Find("ek")->Set("ly", CborValue::U(1));
         encoderData(c).resize(encoderData(c).size() / 2);
       }},
      {"encoder click unlike key 7", [&](CborValue& c) { encoderData(c)[1].uint += 1; }},
      {"encoder 1 acting", [&](CborValue& c) { encoderData(c)[std::size_t{3} * 4 * 2] = CborValue::U(1); }},
  };
  SimRig rig;
  const auto read = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  const CborValue good = CborValue::Decode(read.Encode());
  // One rig serves all cases. That works because a refused map leaves the working configuration
  // equal to this snapshot, which is checked after each case, so no case inherits changes from the
  // one before.
  const CborValue before = rig.device->WorkingConfig();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CborValue edited = good;
    c.edit(edited);
    // The edited map is sent as a raw request. KivoV3ConfigClient takes the model and encodes it
    // itself, so it would not pass on these damaged bytes.
    DeviceClientV3 client(*rig.connection);
    const SetConfigRequest request(edited.Encode());
    try {
      rig.Run(client.SendAsync<device::OkResponse>(request, {}));
      // ADD_FAILURE, unlike FAIL, lets the loop go on, so one wrongly accepted map does not hide
      // the results of the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const DeviceBadResponseException& e) {
      EXPECT_EQ(e.Command, 0x66);
    }
    EXPECT_EQ(rig.device->WorkingConfig(), before);
  }
  // Keys 7..9 edited through the client: the encoder map follows them.
  auto edited = read;
  // Key 8 of sub-layer 0 is changed in the key map alone. Had the client sent the encoder map with
  // its old value, the two would disagree and SetConfigAsync would throw on the Bad answer.
  edited.Layers[1].Keymaps[0][8][0] = {3, 0xB5};
  rig.Run(KivoV3ConfigClient::SetConfigAsync(*rig.connection, edited));
  EXPECT_EQ(rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection)).Layers[1].Keymaps[0][8][0].Value, 0xB5);
}

// RebootToIapOnce came with firmware 1.0.7: older firmware does not know it
// and stays; erasing sends every version to its bootloader.
TEST(ConfigScenarioTest, OnlyFirmwareFrom107KnowsRebootToIapOnce) {
  // once selects RebootToIapOnce, otherwise EraseFirmware is sent. leaves says whether the request
  // is accepted and the device then goes away.
  struct Case {
    const char* firmware;
    bool once;
    bool leaves;
  };
  const Case cases[] = {{"1.0.6", true, false}, {"1.0.7", true, true}, {"2.0.0", true, true}, {"1.0.6", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.firmware) + (c.once ? " RebootToIapOnce" : " EraseFirmware"));
    SimOptions options;
    options.FirmwareVersion = c.firmware;
    // A device that has left cannot serve the next case, and the firmware version is fixed at
    // construction, so each case builds its own rig.
    SimRig rig(SimModel::KivoV3, options);
    DeviceClientV3 client(*rig.connection);
    const RebootToIapOnceRequest once;
    const EraseFirmwareRequest erase;
    // The cast gives both branches one type, the shared base, so the reference binds to one of the
    // two objects without a copy. Both are declared outside the expression and therefore outlive
    // the send.
    const device::IRequest& request = c.once ? static_cast<const device::IRequest&>(once) : erase;
    if (c.leaves) {
      rig.Run(client.SendAsync<device::OkResponse>(request, {}));
    } else {
      try {
        rig.Run(client.SendAsync<device::OkResponse>(request, {}));
        ADD_FAILURE() << "accepted";
      } catch (const DeviceBadResponseException& e) {
        EXPECT_EQ(e.ErrorCode, sim::KivoV3Simulator::kErrUnknownCommand);
      }
    }
    // The OK arrives while the device is still attached; it drops off a little later. Without this
    // step Present() could be read too early, and staying would look the same as leaving.
    rig.ex.AdvanceBy(milliseconds(200));
    EXPECT_EQ(rig.device->Present(), !c.leaves);
  }
}

TEST(ConfigScenarioTest, ClearRestoresDefaultsAndReenumerates) {
  SimRig rig;
  auto c = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  c.SleepTimeout = 7;
  // A non-default value is both written and saved first. Otherwise the stored configuration would
  // equal the defaults already, and the check after ClearConfig would prove nothing.
  rig.Run(KivoV3ConfigClient::SetConfigAsync(*rig.connection, c));
  rig.Run(KivoV3ConfigClient::SaveConfigAsync(*rig.connection));
  rig.Run(KivoV3ConfigClient::ClearConfigAsync(*rig.connection));
  EXPECT_EQ(rig.device->StoredConfig(), sim::KivoV3Simulator::DefaultConfig(SimModel::KivoV3));
  // The clock is moved in two steps to catch both halves of the re-enumeration: gone after 200 ms,
  // back after a further second. The count of 2 is the first appearance plus this return.
  rig.ex.AdvanceBy(milliseconds(200));
  EXPECT_FALSE(rig.device->Present());
  rig.ex.AdvanceBy(std::chrono::seconds(1));
  EXPECT_TRUE(rig.device->Present());
  EXPECT_EQ(rig.device->EnumerationCount(), 2);
}

TEST(ConfigScenarioTest, DeviceDroppingOffMidOperationIsARecoverableFailure) {
  SimRig rig;
  auto c = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  c.SleepTimeout = 99;
  rig.device->Faults().DisconnectAtExchange = 2;  // the SetConfig request
  try {
    rig.Run(KivoV3ConfigClient::SetConfigAsync(*rig.connection, c));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    // The wrapper's first attempt times out waiting; the second cannot write any more.
    EXPECT_NE(std::string(e.what()).find("disconnect"), std::string::npos) << e.what();
  }
  // Only the read, 0x64, reached the device; the write, 0x66, did not. That is why the working
  // configuration must still equal the stored one.
  EXPECT_EQ(rig.device->ReceivedCommands(), (std::vector<std::uint8_t>{0x64}));
  EXPECT_EQ(rig.device->WorkingConfig(), rig.device->StoredConfig());
  // More than 5 s on the rig's clock shows that the failure came after a wait for an answer, not
  // at once.
  EXPECT_EQ(rig.ex.Now() > std::chrono::seconds(5), true);
}

TEST(MacroScenarioTest, SixtyFourInstructionsFitSixtyFiveAreRefusedBeforeSending) {
  SimRig rig;
  std::vector<KivoV3MacroInstruction> script;
  script.reserve(64);
  // The three fields vary separately, so swapped fields or entries would show. For i = 63 they are
  // 63 % 8 = 7, 63 and 63 * 300 = 18900 = 0x49D4, which the device holds low byte first as 7, 63,
  // 0xD4, 0x49.
  for (int i = 0; i < 64; ++i)
    script.push_back(
        {static_cast<std::uint8_t>(i % 8), static_cast<std::uint8_t>(i), static_cast<std::uint16_t>(i * 300)});
  rig.Run(KivoV3MacroClient::SetMacroAsync(*rig.connection, 7, script));
  ASSERT_EQ(rig.device->Macros()[7].size(), 64u);
  EXPECT_EQ(rig.device->Macros()[7][63], (std::array<std::uint8_t, 4>{7, 63, 0xD4, 0x49}));
  const auto back = rig.Run(KivoV3MacroClient::GetMacroAsync(*rig.connection, 7));
  EXPECT_EQ(back.Index, 7);
  EXPECT_EQ(back.Instructions, script);

  // One count covers the refusals below, of a script with 65 instructions and of slots -1 and 8.
  // All must be found by the client before it writes anything; valid slots run from 0 to 7.
  const auto before = rig.bridge.WriteCount();
  script.push_back({});
  try {
    rig.Run(KivoV3MacroClient::SetMacroAsync(*rig.connection, 0, script));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "宏指令数 65 超过 64 上限。");
  }
  for (int bad : {-1, 8}) {
    try {
      rig.Run(KivoV3MacroClient::DeleteMacroAsync(*rig.connection, bad));
      FAIL();
    } catch (const std::out_of_range& e) {
      EXPECT_EQ(std::string(e.what()), "宏槽位索引 " + std::to_string(bad) + " 越界，上限 8");
    }
  }
  EXPECT_EQ(rig.bridge.WriteCount(), before);
  rig.Run(KivoV3MacroClient::DeleteMacroAsync(*rig.connection, 7));
  EXPECT_TRUE(rig.device->Macros()[7].empty());
}

// dataRequests is the size divided by 56 and rounded up: 57 bytes need 2, and 1000 bytes need 18,
// since 17 * 56 = 952 leaves 48 over.
struct UploadCase {
  std::size_t size;
  std::size_t dataRequests;
};

class ImageUploadTest : public ::testing::TestWithParam<UploadCase> {};

TEST_P(ImageUploadTest, ChunksChecksumAndProgress) {
  SimRig rig;
  Bytes image(GetParam().size);
  // The bytes count down from 0xFF and repeat after 256, which is no multiple of the 56-byte
  // chunk. Neighbouring chunks therefore differ, and a chunk stored at the wrong offset is
  // noticed.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(0xFF - i);
  std::vector<KivoV3ImageUploadProgress> progress;
  rig.Run(KivoV3ScreenClient::UploadImageAsync(*rig.connection, image,
                                               [&](const KivoV3ImageUploadProgress& p) { progress.push_back(p); }));
  EXPECT_TRUE(rig.device->ImageValid());
  EXPECT_EQ(rig.device->StoredImage(), image);
  const auto& cmds = rig.device->ReceivedCommands();
  // Two requests besides the data ones carry the same command byte, so an image of 57 bytes must
  // show 2 + 2 = 4. A repeated or missing chunk would change the count even if the stored image
  // came out right.
  EXPECT_EQ(static_cast<std::size_t>(std::count(cmds.begin(), cmds.end(), 0x78)), GetParam().dataRequests + 2);

  using S = KivoV3ImageUploadStage;
  const auto total = static_cast<std::uint32_t>(image.size());
  // The expected reports are built independently of the client: Preparing, a first Uploading at 0,
  // then one after each chunk. For 57 bytes the chunk reports are 56 and 57, as min() cuts the
  // last step to the total.
  std::vector<KivoV3ImageUploadProgress> expected{{S::Preparing, 0, total}, {S::Uploading, 0, total}};
  for (std::uint32_t sent = 0; sent < total;) {
    sent = std::min<std::uint32_t>(sent + 56, total);
    expected.push_back({S::Uploading, sent, total});
  }
  expected.push_back({S::Finalizing, total, total});
  expected.push_back({S::Done, total, total});
  EXPECT_EQ(progress, expected);

  const Bytes down = rig.Run(KivoV3ScreenClient::DownloadImageAsync(*rig.connection));
  EXPECT_EQ(down, image);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImageUploadTest,
                         ::testing::Values(UploadCase{56, 1}, UploadCase{57, 2}, UploadCase{1000, 18},
                                           UploadCase{32768, 586}));

TEST(ImageScenarioTest, ChecksumWrapsAndArgumentsAreCheckedFirst) {
  // The sum does not stop at one byte: 0xFF + 0x01 gives 256, not 0. The same two bytes are then
  // uploaded, so client and device must agree on such a sum.
  EXPECT_EQ(KivoV3ScreenClient::Checksum(Bytes{0xFF, 0x01}), 256u);
  SimRig rig;
  rig.Run(KivoV3ScreenClient::UploadImageAsync(*rig.connection, Bytes{0xFF, 0x01}));
  EXPECT_EQ(rig.device->StoredImage(), (Bytes{0xFF, 0x01}));
  // Taken after the valid upload. The empty image, the one a byte too large and the download of
  // known size 0 must all leave it unchanged.
  const auto before = rig.bridge.WriteCount();
  try {
    rig.Run(KivoV3ScreenClient::UploadImageAsync(*rig.connection, Bytes{}));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "空图片。");
  }
  try {
    rig.Run(KivoV3ScreenClient::UploadImageAsync(*rig.connection, Bytes(32769)));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "图片 32769 字节超过上限 32768。");
  }
  // A known size of 0: nothing to fetch, nothing sent.
  EXPECT_TRUE(rig.Run(KivoV3ScreenClient::DownloadImageAsync(*rig.connection, {}, 0u)).empty());
  EXPECT_EQ(rig.bridge.WriteCount(), before);
}

// The size decides what is reserved and read: one past 32 KB is refused,
// the caller's before any exchange, the device's with a recoverable error.
TEST(ImageScenarioTest, DownloadRefusesSizesAboveTheImageArea) {
  SimRig rig;
  const auto before = rig.bridge.WriteCount();
  try {
    rig.Run(KivoV3ScreenClient::DownloadImageAsync(*rig.connection, {}, 32769u));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "图片大小 32769 字节超过上限 32768。");
  }
  EXPECT_EQ(rig.bridge.WriteCount(), before);

  // The value is 4294967280, close to the top of 32 bits. Adding a chunk of 56 to it would wrap
  // round to 40, so the limit has to be compared with the size as reported.
  rig.device->Faults().ReportedImageSize = 0xFFFFFFF0u;
  try {
    rig.Run(KivoV3ScreenClient::DownloadImageAsync(*rig.connection));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    EXPECT_STREQ(e.what(), "设备报告的图片大小 4294967280 字节超过上限 32768。");
  }
}

// A device without an image is a normal state: its info says invalid, and the download returns no
// bytes instead of throwing.
TEST(ImageScenarioTest, NoStoredImageDownloadsEmpty) {
  SimRig rig;
  const auto info = rig.Run(KivoV3ScreenClient::GetImageInfoAsync(*rig.connection));
  EXPECT_FALSE(info.Valid);
  EXPECT_TRUE(rig.Run(KivoV3ScreenClient::DownloadImageAsync(*rig.connection)).empty());
}

TEST(ImageScenarioTest, SlowEraseAndLostAnswersTimeOutWithTheirTexts) {
  SimOptions slow;
  // Erasing for 4 s outlasts the client's wait for the answer to ImageBegin, so the upload ends
  // there with a text of its own.
  slow.EraseDuration = std::chrono::seconds(4);
  SimRig rig(SimModel::KivoV3, slow);
  try {
    rig.Run(KivoV3ScreenClient::UploadImageAsync(*rig.connection, Bytes(100, 1)));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    EXPECT_STREQ(e.what(), "ImageBegin 等响应超时（设备擦 flash 慢）。");
  }

  SimRig lossy;
  // 200 bytes are read at offsets 0, 56, 112 and 168, which puts the third read at 112. The upload
  // also produces reports, so the losses below are numbered from the count reached after it.
  lossy.Run(KivoV3ScreenClient::UploadImageAsync(*lossy.connection, Bytes(200, 3)));
  // Every answer to the third read (offset 112) is lost: three attempts, then the error.
  const auto base = lossy.device->WireReportCount();
  // info: 2 reports; read k: 2 reports each; attempts of read 3 are reports 7, 9, 11 (answers 8, 10, 12).
  lossy.device->Faults().LoseWireReports = {base + 8, base + 10, base + 12};
  try {
    lossy.Run(KivoV3ScreenClient::DownloadImageAsync(*lossy.connection));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    EXPECT_STREQ(e.what(), "ImageRead @ offset=112 等响应超时（已重试 3 次）。");
  }
}

TEST(CalibrationScenarioTest, CalibrateByPressingThenEnableChecksKeysAndMiddlePoints) {
  SimOptions fresh;
  fresh.StartCalibrated = false;
  SimRig rig(SimModel::KivoV3, fresh);
  auto hall = rig.Run(KivoV3CalibrationClient::GetHallStatusAsync(*rig.connection));
  ASSERT_EQ(hall.Keys.size(), 7u);
  EXPECT_FALSE(hall.Keys[0].IsCalibrated);

  // The lambda gets the rig as a parameter, not a capture, because a coroutine frame keeps
  // parameters but not the lambda's captures. The client and the request are locals of the
  // coroutine, so they stay alive while SendAsync is awaited. Error 0x01 is the answer while keys
  // are uncalibrated.
  EXPECT_NE(BadMessage(rig,
                       [](SimRig& r) -> async::Task<void> {
                         DeviceClientV3 c(*r.connection);
                         SetDeviceEnabledRequest on(true);
                         co_await c.SendAsync<OkResponse>(on, {});
                       }(rig))
                .find("errorCode=0x01"),
            std::string::npos);

  // With nullopt in place of a key list, all seven keys take part. Calibration is then open until
  // a key has been pressed and released, which is why key 4 reports calibrating first and the
  // presses below finish it.
  rig.Run(KivoV3CalibrationClient::CalibrateKeysAsync(*rig.connection, std::nullopt));
  hall = rig.Run(KivoV3CalibrationClient::GetHallStatusAsync(*rig.connection));
  EXPECT_TRUE(hall.Keys[4].IsCalibrating);
  for (int k = 0; k < 7; ++k) rig.device->PressAndRelease(k);
  rig.ex.AdvanceBy(milliseconds(50));
  hall = rig.Run(KivoV3CalibrationClient::GetHallStatusAsync(*rig.connection));
  for (int k = 0; k < 7; ++k) {
    EXPECT_TRUE(hall.Keys[static_cast<std::size_t>(k)].IsCalibrated) << k;
    EXPECT_FALSE(hall.Keys[static_cast<std::size_t>(k)].IsCalibrating) << k;
    // The limits come from the press itself: the resting reading becomes the minimum and the
    // reading at the bottom the maximum.
    EXPECT_EQ(hall.Keys[static_cast<std::size_t>(k)].AdcMin, rig.device->Key(k).restAdc);
    EXPECT_EQ(hall.Keys[static_cast<std::size_t>(k)].AdcMax, rig.device->Key(k).bottomAdc);
  }

  auto enable = [](SimRig& r, bool on) -> async::Task<void> {
    DeviceClientV3 c(*r.connection);
    SetDeviceEnabledRequest request(on);
    co_await c.SendAsync<OkResponse>(request, {});
  };
  // Key 2 is held part way down, and enabling is refused with 0x02. It is released again before
  // the next step, so that the following refusal can be put down to the middle point.
  rig.device->SetKeyTravel(2, 60);
  EXPECT_NE(BadMessage(rig, enable(rig, true)).find("errorCode=0x02"), std::string::npos);
  rig.device->SetKeyTravel(2, 0);

  // Forces the middle of key 3 to 100, away from its resting reading, which makes enabling fail
  // with 0x03. SetMiddlePointAsync then takes the current raw reading, so the key has to be at
  // rest when it is called.
  rig.Run(KivoV3CalibrationClient::ResetMiddlePointAsync(*rig.connection, std::uint16_t{100}, Bytes{3}));
  EXPECT_EQ(rig.device->Key(3).middle, 100);
  EXPECT_NE(BadMessage(rig, enable(rig, true)).find("errorCode=0x03"), std::string::npos);
  rig.Run(KivoV3CalibrationClient::SetMiddlePointAsync(*rig.connection, Bytes{3}));
  EXPECT_EQ(rig.device->Key(3).middle, rig.device->RawAdc(3));
  hall = rig.Run(KivoV3CalibrationClient::GetHallStatusAsync(*rig.connection));
  EXPECT_TRUE(hall.MidpointCalibrated);
  EXPECT_EQ(hall.Keys[3].HallMiddle, rig.device->Key(3).middle);

  rig.Run(enable(rig, true));
  // Read straight after the OK, before the device drops off. The ping over the new session later
  // shows that the flag outlasts the re-enumeration.
  EXPECT_TRUE(rig.device->DeviceEnabled());
  // The device re-enumerates: the old session dies, a new one works.
  rig.ex.AdvanceBy(milliseconds(100));
  EXPECT_FALSE(rig.device->Present());
  try {
    rig.Run(KivoV3Pinger::PingAsync(*rig.connection, milliseconds(500)));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    EXPECT_NE(std::string(e.what()).find("disconnect"), std::string::npos) << e.what();
  }
  rig.ex.AdvanceBy(std::chrono::seconds(1));
  // The old connection does not recover when the device returns. Any client used from here on must
  // be built on the newly opened one.
  rig.connection = rig.Open();
  const auto ping = rig.Run(KivoV3Pinger::PingAsync(*rig.connection, milliseconds(500)));
  EXPECT_EQ(ping.DeviceEnabled, std::optional<bool>(true));

  rig.Run(KivoV3CalibrationClient::FlushAutoCalibrationAsync(*rig.connection));
  EXPECT_EQ(rig.device->FlushAutoCalibrationCount(), 1);
}

TEST(CalibrationScenarioTest, OldFirmwareHallRecordsHaveNoMiddle) {
  SimOptions old;
  old.HallRecordSize = 5;
  SimRig rig(SimModel::Orlo, old);
  const auto hall = rig.Run(KivoV3CalibrationClient::GetHallStatusAsync(*rig.connection));
  ASSERT_EQ(hall.Keys.size(), 64u);
  // Five-byte records carry no middle, which reads as 0. The last of 64 keys is the telling one:
  // with a wrong record length the error would add up and its maximum would come from other bytes.
  EXPECT_EQ(hall.Keys[63].HallMiddle, 0);
  EXPECT_EQ(hall.Keys[63].AdcMax, rig.device->Key(63).bottomAdc);
}

TEST(MonitorScenarioTest, V3SnapshotFollowsKeyTravelAndEncoder) {
  SimRig rig;
  rig.device->SetKeyTravel(3, 80);
  rig.device->TurnEncoder(2);
  rig.device->SetEncoderButton(true);
  auto s = rig.Run(KivoV3MonitorClient::GetDebugSnapshotAsync(*rig.connection));
  ASSERT_EQ(s.HallKeys.size(), 7u);
  EXPECT_TRUE(s.HasEncoder && s.HasExtreme && s.HasRt);
  // The snapshot counts twice the travel that was set: 80 is reported as 160.
  EXPECT_EQ(s.HallKeys[3].PressPercentage, 160);
  EXPECT_TRUE(s.HallKeys[3].IsPressed);
  EXPECT_EQ(s.HallKeys[3].RawAdc, rig.device->RawAdc(3));
  EXPECT_FALSE(s.HallKeys[2].IsPressed);
  EXPECT_EQ(s.EncoderCount, 2);
  EXPECT_TRUE(s.EncoderCwPressed);
  EXPECT_TRUE(s.EncoderButtonPressed);
  s = rig.Run(KivoV3MonitorClient::GetDebugSnapshotAsync(*rig.connection));
  EXPECT_FALSE(s.EncoderCwPressed);  // a detent is reported once

  // The caller asks for 200 ms, yet the expected text names 500: shorter time-outs are raised to
  // that. The answer needs 1 s and misses both.
  rig.device->Faults().AnswerLatency = std::chrono::seconds(1);
  try {
    rig.Run(KivoV3MonitorClient::GetDebugSnapshotAsync(*rig.connection, milliseconds(200)));
    FAIL();
  } catch (const RecoverableDeviceErrorException& e) {
    EXPECT_STREQ(e.what(), "Debug 等响应超时（500ms）。");
  }
}

class OrloDebugLayoutTest : public ::testing::TestWithParam<int> {};

TEST_P(OrloDebugLayoutTest, SixtyFourKeysInEachRecordSize) {
  SimOptions o;
  o.DebugRecordSize = GetParam();
  SimRig rig(SimModel::Orlo, o);
  // Pressing to 100 and easing back to 70 separates the present position from the furthest one:
  // 140 now, 200 as the extreme.
  rig.device->SetKeyTravel(63, 100);
  rig.device->SetKeyTravel(63, 70);
  const auto s = rig.Run(KivoV3MonitorClient::GetDebugSnapshotAsync(*rig.connection));
  ASSERT_EQ(s.HallKeys.size(), 64u);
  EXPECT_FALSE(s.HasEncoder);
  // Longer records add fields: the extreme is present from 5 bytes, the internal flag from 6 and
  // the peak from 7. Fields that a shorter record lacks must read as false or 0, not as bytes of
  // the next key.
  EXPECT_EQ(s.HasExtreme, GetParam() >= 5);
  EXPECT_EQ(s.HasRt, GetParam() >= 6);
  EXPECT_EQ(s.HallKeys[63].PressPercentage, 140);
  EXPECT_EQ(s.HallKeys[63].Extreme, 200);
  EXPECT_EQ(s.HallKeys[63].RtInternal, GetParam() >= 6);
  EXPECT_EQ(s.HallKeys[63].RtPeak, GetParam() >= 7 ? 200 : 0);
}

INSTANTIATE_TEST_SUITE_P(RecordSizes, OrloDebugLayoutTest, ::testing::Values(5, 6, 7));

TEST(DeviceScenarioTest, ProfilesStreamsInjectionAndHostEvents) {
  SimRig rig;
  DeviceClientV3 client(*rig.connection);
  SetActiveProfileRequest second(2);
  rig.Run(client.SendAsync<OkResponse>(second, {}));
  EXPECT_EQ(rig.device->CurrentProfile(), 2);
  // The V3 has three profiles, numbered 0 to 2, so 3 is the first invalid one. The ping below
  // shows that the refusal left profile 2 active.
  SetActiveProfileRequest missing(3);
  EXPECT_THROW(rig.Run(client.SendAsync<OkResponse>(missing, {})), DeviceBadResponseException);
  EXPECT_EQ(rig.Run(KivoV3Pinger::PingAsync(*rig.connection, milliseconds(500))).CurrentProfile,
            std::optional<std::uint8_t>(2));

  rig.Run(KivoV3ScreenClient::StartScreenStreamAsync(*rig.connection));
  EXPECT_TRUE(rig.device->ScreenStreamOn());
  rig.Run(KivoV3ScreenClient::StopScreenStreamAsync(*rig.connection));
  EXPECT_FALSE(rig.device->ScreenStreamOn());

  InjectHidReportRequest inject(1, Bytes{0, 0, 4});
  EXPECT_THROW(rig.Run(client.SendAsync<OkResponse>(inject, {})), DeviceBadResponseException);  // PC macros off

  // Turn PC macros on and bind key 0 of profile 2 to PC event 42.
  auto c = rig.Run(KivoV3ConfigClient::GetConfigAsync(*rig.connection));
  c.PcMacrosEnabled = true;
  // The indices are layer, sub-layer, key and slot. Layer 2 is used because profile 2 was made
  // active above; a binding in another layer would not answer the key press.
  c.Layers[2].Keymaps[0][0][0] = {7, 42};
  rig.Run(KivoV3ConfigClient::SetConfigAsync(*rig.connection, c));
  rig.ex.AdvanceBy(std::chrono::seconds(2));  // re-enumerated
  rig.connection = rig.Open();
  std::vector<std::string> events;
  // Registered before the key press, since the event is delivered while the clock advances. It
  // arrives as base64 text, and byte 3 of the decoded report holds the event number bound above.
  rig.bridge.register_global_host_event_handler([&](std::int32_t, const std::string& b64) { events.push_back(b64); });
  rig.device->PressAndRelease(0);
  rig.ex.AdvanceBy(milliseconds(50));
  ASSERT_EQ(events.size(), 1u);
  const Bytes event = base64::Decode(events[0]);
  EXPECT_EQ(event[0], 0x8D);
  EXPECT_EQ(event[3], 42);
  // The earlier client still refers to the connection that died with the re-enumeration. The same
  // inject request is sent again, so the one thing that changed for the device is the PC macro
  // setting.
  DeviceClientV3 fresh(*rig.connection);
  rig.Run(fresh.SendAsync<OkResponse>(inject, {}));
  ASSERT_EQ(rig.device->InjectLog().size(), 1u);
  EXPECT_EQ(rig.device->InjectLog()[0], (std::pair<std::uint8_t, Bytes>{1, Bytes{0, 0, 4}}));
  EXPECT_EQ(rig.device->InjectTimesMs().size(), 1u) << "each injected report carries when it was sent";
}

}  // namespace
}  // namespace veltrix::kivo_v3
