/*
 * Checks the payload formats of single commands without a device or a connection. Byte arrays go
 * into the response parsers, and requests write into plain buffers that are compared byte for
 * byte. Several formats carry no version or record size, so the parsers work out the layout from
 * the payload length alone, and the tests concentrate on those lengths. The last tests cover the
 * CBOR ping answer and the JSON form of the result records.
 */
#include <gtest/gtest.h>

#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v3/requests.hpp"

namespace veltrix::kivo_v3 {
namespace {

// A payload length with the number of keys and the optional parts it should be read as.
struct DebugCase {
  std::size_t length;
  std::size_t keys;
  bool encoder, extreme, rt;
};

class DebugLayoutTest : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugLayoutTest, RecordSizeFollowsThePayloadLength) {
  const auto& c = GetParam();
  Bytes p(c.length);
  // Each byte is its index plus one, so a field read from the wrong offset gives a wrong value.
  // The pressed byte of the second key is non-zero in each layout, which is why it is expected to
  // be true.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i + 1);
  const auto s = KivoV3DebugSnapshot::Parse(p);
  ASSERT_EQ(s.HallKeys.size(), c.keys);
  EXPECT_EQ(s.HasEncoder, c.encoder);
  EXPECT_EQ(s.HasExtreme, c.extreme);
  EXPECT_EQ(s.HasRt, c.rt);
  // The encoder block takes the last 5 bytes, so 47 gives (47 - 5) / 7 = 6 bytes per key and 33
  // gives 4. Without an encoder the keys share the whole payload, as in 448 / 64 = 7.
  const std::size_t record = c.encoder ? (c.length - 5) / c.keys : c.length / c.keys;
  // Second key starts one record in: RawAdc little-endian, then percentage and pressed.
  const auto& k1 = s.HallKeys[1];
  EXPECT_EQ(k1.RawAdc, p[record] | p[record + 1] << 8);
  EXPECT_EQ(k1.PressPercentage, p[record + 2]);
  EXPECT_TRUE(k1.IsPressed);
  // A record grows at its end: byte 4 adds the extreme, byte 5 the RtInternal flag and byte 6 the
  // peak. Fields that a shorter record lacks read as zero or false.
  EXPECT_EQ(k1.Extreme, record >= 5 ? p[record + 4] : 0);
  EXPECT_EQ(k1.RtInternal, record >= 6);
  EXPECT_EQ(k1.RtPeak, record >= 7 ? p[record + 6] : 0);
  if (c.encoder) {
    // In the 47-byte case the block starts at 42, and the count comes from bytes 45 and 46,
    // holding 46 and 47: 46 + 47 * 256 = 12078.
    const std::size_t at = c.length - 5;
    EXPECT_TRUE(s.EncoderButtonPressed);
    EXPECT_EQ(s.EncoderCount, p[at + 3] | p[at + 4] << 8);
  } else {
    EXPECT_EQ(s.EncoderCount, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, DebugLayoutTest,
                         ::testing::Values(DebugCase{47, 7, true, true, true}, DebugCase{33, 7, true, false, false},
                                           DebugCase{384, 64, false, true, true}, DebugCase{448, 64, false, true, true},
                                           DebugCase{320, 64, false, true, false}, DebugCase{8, 2, false, false, false},
                                           DebugCase{256, 64, false, false, false}));

// Payloads under four bytes get a message with the received size. A length such as 50, which
// matches no known layout and is not a multiple of 4, gets one that lists the accepted lengths.
TEST(DebugSnapshotTest, RefusesOtherLengths) {
  for (std::size_t n : {0u, 3u}) {
    try {
      KivoV3DebugSnapshot::Parse(Bytes(n));
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "DebugSnapshot 期望 ≥ 4 字节，实收 " + std::to_string(n));
    }
  }
  try {
    KivoV3DebugSnapshot::Parse(Bytes(50));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "DebugSnapshot 长度 50 不符合 v3(47/33)/Orlo 6字节(384)/7字节(448)/5字节(320)/纯键盘(N×4)。");
  }
}

TEST(HallStatusTest, SevenFiveOrNoRecords) {
  // Two header bytes are followed by 14 bytes, two records of seven: three little-endian numbers
  // and a flag byte. 0xDC 0x05 is 1500 and 0x7A 0x0D is 3450. Flag bit 0 sets the first boolean
  // and bit 1 the second.
  const Bytes seven{5, 1, 0xDC, 0x05, 0x7A, 0x0D, 0x00, 0x10, 0x01, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x02};
  auto s = KivoV3HallStatusSnapshot::Parse(seven);
  EXPECT_EQ(s.ConfigVersion, 5);
  EXPECT_TRUE(s.MidpointCalibrated);
  ASSERT_EQ(s.Keys.size(), 2u);
  EXPECT_EQ(s.Keys[0], (KivoV3HallKeyStatus{1500, 3450, 4096, true, false}));
  EXPECT_EQ(s.Keys[1], (KivoV3HallKeyStatus{16, 32, 48, false, true}));

  // Five-byte records lack the third number, which then reads as 0, and the flag byte moves up to
  // follow the second.
  const Bytes five{5, 0, 0x10, 0x00, 0x20, 0x00, 0x03};
  s = KivoV3HallStatusSnapshot::Parse(five);
  ASSERT_EQ(s.Keys.size(), 1u);
  EXPECT_EQ(s.Keys[0], (KivoV3HallKeyStatus{16, 32, 0, true, true}));

  // Three bytes after the header fit neither record size. The keys are dropped without an error,
  // but the version and the calibration flag are kept.
  s = KivoV3HallStatusSnapshot::Parse(Bytes{5, 1, 1, 2, 3});
  EXPECT_TRUE(s.Keys.empty());
  EXPECT_TRUE(s.MidpointCalibrated);
  EXPECT_EQ(KivoV3HallStatusSnapshot::Parse(Bytes{}), KivoV3HallStatusSnapshot{});
}

TEST(MacroTest, PayloadLayoutBothWays) {
  SetMacroRequest set(3, {{1, 2, 0x0304}, {0, 0, 0}});
  Bytes buffer(64);
  // One index byte and two instructions of four bytes make 9. The second argument takes two bytes
  // with the low one first, so 0x0304 is written as 4, 3.
  ASSERT_EQ(set.WriteTo(buffer), 9);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 9), (Bytes{3, 1, 2, 0x04, 0x03, 0, 0, 0, 0}));
  auto m = KivoV3MacroScript::Parse(Bytes(buffer.begin(), buffer.begin() + 9));
  EXPECT_EQ(m.Index, 3);
  EXPECT_EQ(m.Instructions, set.Instructions);
  EXPECT_TRUE(KivoV3MacroScript::Parse(Bytes{3, 1, 2, 3}).Instructions.empty());  // ragged remainder
  EXPECT_TRUE(KivoV3MacroScript::Parse(Bytes{3}).Instructions.empty());
}

TEST(RequestLayoutTest, PayloadsAreLittleEndianWithSubCommands) {
  struct Case {
    const IRequest* request;
    std::uint8_t command;
    Bytes payload;
  };
  // An empty key list is sent as a single 0xFF, standing for all keys, and not as an empty
  // payload.
  const CalibrationKeyRequest allKeys;
  const CalibrationKeyRequest someKeys(Bytes{2, 5});
  // Without a target value the key list is left out as well, so the payload is empty even though a
  // key was given.
  const ResetMiddlePointRequest noTarget(std::nullopt, Bytes{1});
  const ResetMiddlePointRequest target(std::uint16_t{0x1234}, Bytes{1, 2});
  const ImageBeginRequest begin(0x01020304);
  const ImageDataRequest data(56, Bytes{9, 8});
  const ImageEndRequest end(256);
  const ImageGetInfoRequest info;
  // The offset takes four bytes but the length just two, so the payload is 1 + 4 + 2 = 7 bytes.
  const ImageReadRequest read(0x10, 56);
  const BlUpdateBeginRequest bl(0x100, 0xAABBCCDD);
  const InjectHidReportRequest inject(1, Bytes{0, 0, 4});
  const SetDeviceEnabledRequest enable(true);
  const ScreenStreamStopRequest screenStop;
  const LedStreamFrameRequest frame(Bytes{1, 2, 3});
  for (const auto& c : {Case{&allKeys, 0x09, {0xFF}}, Case{&someKeys, 0x09, {2, 5}}, Case{&noTarget, 0x0E, {}},
                        Case{&target, 0x0E, {0x34, 0x12, 1, 2}}, Case{&begin, 0x78, {0, 4, 3, 2, 1}},
                        Case{&data, 0x78, {1, 56, 0, 0, 0, 9, 8}}, Case{&end, 0x78, {2, 0, 1, 0, 0}},
                        Case{&info, 0x79, {0}}, Case{&read, 0x79, {1, 0x10, 0, 0, 0, 56, 0}},
                        Case{&bl, 0x13, {0, 1, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA}}, Case{&inject, 0x1B, {1, 0, 0, 4}},
                        Case{&enable, 0x8C, {1}}, Case{&screenStop, 0x7A, {1}}, Case{&frame, 0x7B, {2, 1, 2, 3}}}) {
    // The filler is not zero, so a byte that WriteTo counts but does not write shows up in the
    // comparison.
    Bytes buffer(64, 0xEE);
    const auto n = c.request->WriteTo(buffer);
    EXPECT_EQ(c.request->Command(), c.command);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), c.payload) << int(c.command);
  }
  Bytes small(4);
  Bytes big(64);
  // A chunk holds at most 56 data bytes. With 57 the payload would be 1 + 4 + 57 = 62 bytes and
  // would fit this buffer, so the refusal comes from the chunk limit and not from lack of room.
  EXPECT_THROW(ImageDataRequest(0, Bytes(57)).WriteTo(big), std::out_of_range);
  // The begin request needs five bytes, a sub-command and a four-byte size, and the buffer has
  // four.
  EXPECT_THROW(begin.WriteTo(small), std::out_of_range);
}

TEST(PingTest, CborFieldsAndAbsentOptionalsAsNull) {
  // {"n":"Kivo V3","f":"1.2.3","p":3,"x":[1],"k":true,"s":""}
  const Bytes old{0xA6, 0x61, 'n', 0x67, 'K', 'i',  'v',  'o', ' ',  'V',  '3',  0x61, 'f',  0x65, '1', '.',
                  '2',  '.',  '3', 0x61, 'p', 0x03, 0x61, 'x', 0x81, 0x01, 0x61, 'k',  0xF5, 0x61, 's', 0x60};
  PingResponse r;
  r.ReadFrom(old);
  EXPECT_EQ(r.DeviceName, "Kivo V3");
  EXPECT_EQ(r.ProtocolVersion, 3);
  EXPECT_TRUE(r.KeyboardOk);
  EXPECT_EQ(r.BootloaderVersion, "");
  EXPECT_FALSE(r.CurrentProfile.has_value());
  // The cast selects the JSON form of the plain result record. Absent optionals stay in it as
  // null, so a consumer finds the same members whatever the device reported.
  const Json j = static_cast<const KivoV3PingResult&>(r);
  EXPECT_TRUE(j["currentProfile"].is_null());
  EXPECT_TRUE(j["deviceEnabled"].is_null());
  EXPECT_EQ(j["firmwareVersion"], "1.2.3");
  // The data stops after a header that promises a one-letter key. A cut-off answer counts as
  // recoverable, so the exchange may be tried again.
  EXPECT_THROW(r.ReadFrom(Bytes{0xA1, 0x61}), device::RecoverableDeviceErrorException);
}

TEST(RecordJsonTest, EnumsAsMemberNamesBytesAsBase64) {
  EXPECT_EQ(Json(KivoV3ImageUploadProgress{KivoV3ImageUploadStage::Finalizing, 3, 4}).dump(),
            R"({"stage":"Finalizing","sent":3,"total":4})");
  EXPECT_EQ(Json(KivoV3ImageInfo{true, 9}).dump(), R"({"valid":true,"size":9})");
  DebugResponse d;
  d.Payload = {1, 2, 3};
  EXPECT_EQ(Json(d).dump(), R"({"payload":"AQID"})");
  EXPECT_EQ(Json(KivoV3MacroScript{2, {{4, 1, 30}}}).dump(),
            R"({"index":2,"instructions":[{"op":4,"arg1":1,"arg2":30}]})");
  ImageGetInfoResponse info;
  // One validity byte and a little-endian size: 0x10 0x27 is 0x2710, or 10000.
  info.ReadFrom(Bytes{1, 0x10, 0x27, 0, 0});
  EXPECT_TRUE(info.Valid);
  EXPECT_EQ(info.Size, 10000u);
  // The same object is read again with a byte missing. Both fields must be reset, or the valid
  // flag and the size of 10000 from the first read would survive.
  info.ReadFrom(Bytes{1, 0x10, 0x27, 0});
  EXPECT_FALSE(info.Valid);
  EXPECT_EQ(info.Size, 0u);
}

}  // namespace
}  // namespace veltrix::kivo_v3
