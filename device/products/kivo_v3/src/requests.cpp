/*
 * Turns requests into payload bytes and payload bytes into results. A WriteTo fills the caller's
 * buffer and returns the number of bytes used, checking the room before it writes; numbers wider
 * than a byte are little-endian. On the way back, ReadFrom methods fill response objects, partly
 * through the Parse functions of the result types. Record layouts carry no version or count, so
 * the parsers infer them from the payload length.
 */
#include "veltrix/kivo_v3/requests.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "veltrix/device/cbor.hpp"
#include "veltrix/device/config_codec.hpp"
#include "veltrix/device/errors.hpp"

namespace veltrix::kivo_v3 {

namespace {

using device::RequirePayloadFits;

// Does no range check; callers call RequirePayloadFits first. The low byte comes first, so 0x1234
// is stored as 34 12.
void PutLe16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void PutLe32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) {
  // Byte i holds bits 8 * i and up, so 300 (0x12C) becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The shift binds tighter than the OR, so 34 12 reads as 0x1234. Both bytes must exist.
std::uint16_t Le16(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }

std::int32_t WriteKeyIds(const Bytes& ids, std::span<std::uint8_t> b) {
  // An empty list is sent as one 0xFF byte, not as an empty payload, so the result is at least 1.
  if (ids.empty()) {
    RequirePayloadFits(1, b);
    b[0] = 0xFF;
    return 1;
  }
  RequirePayloadFits(ids.size(), b);
  std::copy(ids.begin(), ids.end(), b.begin());
  return static_cast<std::int32_t>(ids.size());
}

// Appends a chunk behind a header of head bytes that the caller has already written. It returns
// the full payload length: a header of 5 and a chunk of 56 give 61.
std::int32_t WriteChunked(std::span<std::uint8_t> b, std::size_t head, const Bytes& chunk, std::size_t max,
                          const char* what) {
  if (chunk.size() > max) {
    throw std::out_of_range(std::string(what) + " 块 " + std::to_string(chunk.size()) + " 字节超过 " +
                            std::to_string(max));
  }
  RequirePayloadFits(head + chunk.size(), b);
  std::copy(chunk.begin(), chunk.end(), b.begin() + static_cast<std::ptrdiff_t>(head));
  return static_cast<std::int32_t>(head + chunk.size());
}

}  // namespace

std::int32_t CalibrationKeyRequest::WriteTo(std::span<std::uint8_t> b) const { return WriteKeyIds(KeyIds, b); }
std::int32_t SetMiddlePointRequest::WriteTo(std::span<std::uint8_t> b) const { return WriteKeyIds(KeyIds, b); }

std::int32_t ResetMiddlePointRequest::WriteTo(std::span<std::uint8_t> b) const {
  // No target means an empty payload. With one, its two bytes come first and the key ids follow;
  // absent ids add nothing, with no 0xFF in their place, so the payload is then just two bytes.
  if (!Target) return 0;
  const std::size_t n = 2 + (KeyIds ? KeyIds->size() : 0);
  RequirePayloadFits(n, b);
  PutLe16(b, 0, *Target);
  if (KeyIds) std::copy(KeyIds->begin(), KeyIds->end(), b.begin() + 2);
  return static_cast<std::int32_t>(n);
}

std::int32_t BlUpdateBeginRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(8, b);
  PutLe32(b, 0, Size);
  PutLe32(b, 4, Crc32);
  return 8;
}

std::int32_t BlUpdateDataRequest::WriteTo(std::span<std::uint8_t> b) const {
  // Checked separately because the offset is written before WriteChunked tests the room for header
  // and chunk together.
  RequirePayloadFits(4, b);
  PutLe32(b, 0, Offset);
  return WriteChunked(b, 4, Chunk, kBlChunkMax, "BlUpdateData");
}

std::int32_t InjectHidReportRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(1 + ReportBytes.size(), b);
  b[0] = ReportId;
  std::copy(ReportBytes.begin(), ReportBytes.end(), b.begin() + 1);
  return static_cast<std::int32_t>(1 + ReportBytes.size());
}

std::int32_t SetActiveProfileRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(1, b);
  b[0] = Profile;
  return 1;
}

std::int32_t SetConfigRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(CborData.size(), b);
  std::copy(CborData.begin(), CborData.end(), b.begin());
  return static_cast<std::int32_t>(CborData.size());
}

std::int32_t ImageBeginRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(5, b);
  // The three upload steps differ in their first byte: 0 begins, 1 carries data and 2 ends. A
  // total of 300 is sent as 00 2C 01 00 00.
  b[0] = 0;
  PutLe32(b, 1, TotalSize);
  return 5;
}

std::int32_t ImageDataRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(5, b);
  b[0] = 1;
  PutLe32(b, 1, Offset);
  return WriteChunked(b, 5, Chunk, kImageChunkMax, "ImageData");
}

std::int32_t ImageEndRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(5, b);
  b[0] = 2;
  PutLe32(b, 1, Checksum);
  return 5;
}

std::int32_t ImageReadRequest::WriteTo(std::span<std::uint8_t> b) const {
  // Tested here so that an excessive length is never requested. Offset 112 with length 18 becomes
  // 01 70 00 00 00 12 00.
  if (Length > kImageChunkMax) throw std::out_of_range("ImageRead 长度 " + std::to_string(Length) + " 超过 56");
  RequirePayloadFits(7, b);
  b[0] = 1;
  PutLe32(b, 1, Offset);
  PutLe16(b, 5, Length);
  return 7;
}

std::int32_t LedStreamFrameRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(1 + Rgb.size(), b);
  b[0] = 2;
  std::copy(Rgb.begin(), Rgb.end(), b.begin() + 1);
  return static_cast<std::int32_t>(1 + Rgb.size());
}

std::int32_t GetMacroRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(1, b);
  b[0] = Index;
  return 1;
}

std::int32_t SetMacroRequest::WriteTo(std::span<std::uint8_t> b) const {
  // One index byte plus four per instruction, so three instructions take 13 bytes. No count is
  // stored; KivoV3MacroScript::Parse likewise derives it from the length.
  const std::size_t n = 1 + 4 * Instructions.size();
  RequirePayloadFits(n, b);
  b[0] = Index;
  std::size_t at = 1;
  for (const auto& i : Instructions) {
    b[at] = i.Op;
    b[at + 1] = i.Arg1;
    PutLe16(b, at + 2, i.Arg2);
    at += 4;
  }
  return static_cast<std::int32_t>(n);
}

std::int32_t DeleteMacroRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(1, b);
  b[0] = Index;
  return 1;
}

std::int32_t SetDeviceEnabledRequest::WriteTo(std::span<std::uint8_t> b) const {
  RequirePayloadFits(1, b);
  b[0] = Enabled ? 1 : 0;
  return 1;
}

// ---- responses and parsers ----------------------------------------------------

namespace {
using namespace device::config_codec;
using Ping = KivoV3PingResult;
constexpr auto kPing = Table<Ping>(std::make_tuple(
    Field("n", &Ping::DeviceName), Field("f", &Ping::FirmwareVersion), Field("p", &Ping::ProtocolVersion),
    Field("v", &Ping::ConfigVersion), Field("m", &Ping::KeyboardMode), Field("r", &Ping::HighReportRate),
    Field("c", &Ping::ConfigOk), Field("k", &Ping::KeyboardOk), Field("e", &Ping::HasError),
    Field("s", &Ping::BootloaderVersion), Field("cp", &Ping::CurrentProfile), Field("de", &Ping::DeviceEnabled)));
}  // namespace

void PingResponse::ReadFrom(ByteSpan payload) {
  auto& result = static_cast<KivoV3PingResult&>(*this);
  // Clears values left from an earlier read of the same object, since a key missing from the new
  // map would otherwise keep its old value.
  result = KivoV3PingResult{};
  try {
    device::cbor::Reader r(payload);
    kPing.ReadMap(r, result);
  } catch (const device::cbor::Error& e) {
    throw device::RecoverableDeviceErrorException(std::string("Ping 响应解码失败：") + e.what());
  }
}

KivoV3HallStatusSnapshot KivoV3HallStatusSnapshot::Parse(ByteSpan p) {
  KivoV3HallStatusSnapshot s;
  // Short payloads are accepted: fields that did not arrive keep their defaults and the key list
  // stays empty.
  if (p.size() >= 1) s.ConfigVersion = p[0];
  if (p.size() >= 2) s.MidpointCalibrated = p[1] != 0;
  if (p.size() <= 2) return s;
  const std::size_t rest = p.size() - 2;
  std::size_t record = 0;
  // The record size is inferred from what follows the two header bytes, and seven is tried first.
  // 21 bytes are three long records and 20 are four short ones; 35 fits both and is read as five
  // long ones. Other lengths return the header alone.
  if (rest % 7 == 0) {
    record = 7;
  } else if (rest % 5 == 0) {
    record = 5;
  } else {
    return s;
  }
  for (std::size_t at = 2; at + record <= p.size(); at += record) {
    KivoV3HallKeyStatus k;
    k.AdcMin = Le16(p, at);
    k.AdcMax = Le16(p, at + 2);
    std::uint8_t flags = 0;
    if (record == 7) {
      // Only the long record has the middle value, which pushes the flags from byte 4 to byte 6.
      k.HallMiddle = Le16(p, at + 4);
      flags = p[at + 6];
    } else {
      flags = p[at + 4];
    }
    // Bit 0 and bit 1 are independent, so flags of 3 set both states.
    k.IsCalibrated = (flags & 1) != 0;
    k.IsCalibrating = (flags & 2) != 0;
    s.Keys.push_back(k);
  }
  return s;
}

void GetHallStatusResponse::ReadFrom(ByteSpan payload) {
  auto s = KivoV3HallStatusSnapshot::Parse(payload);
  ConfigVersion = s.ConfigVersion;
  MidpointCalibrated = s.MidpointCalibrated;
  Keys = std::move(s.Keys);
}

KivoV3DebugSnapshot KivoV3DebugSnapshot::Parse(ByteSpan p) {
  const std::size_t n = p.size();
  if (n < 4) throw std::invalid_argument("DebugSnapshot 期望 ≥ 4 字节，实收 " + std::to_string(n));
  std::size_t keys = 0;
  std::size_t record = 0;
  bool encoder = false;
  // Exact lengths are tested before the multiple-of-four rule, because 384, 448 and 320 are
  // multiples of four as well and would be split wrongly. 47 is 7 * 6 + 5 and 33 is 7 * 4 + 5, the
  // last five bytes being the encoder's. A length of 256 falls through to 64 records of four.
  if (n == 47) {
    keys = 7, record = 6, encoder = true;
  } else if (n == 33) {
    keys = 7, record = 4, encoder = true;
  } else if (n == 384) {
    keys = 64, record = 6;
  } else if (n == 448) {
    keys = 64, record = 7;
  } else if (n == 320) {
    keys = 64, record = 5;
  } else if (n % 4 == 0) {
    keys = n / 4, record = 4;
  } else {
    throw std::invalid_argument("DebugSnapshot 长度 " + std::to_string(n) +
                                " 不符合 v3(47/33)/Orlo 6字节(384)/7字节(448)/5字节(320)/纯键盘(N×4)。");
  }
  KivoV3DebugSnapshot s;
  // Tells readers which per-key fields were really sent, so that a default is not mistaken for a
  // measurement.
  s.HasExtreme = record >= 5;
  s.HasRt = record >= 6;
  s.HasEncoder = encoder;
  s.HallKeys.reserve(keys);
  for (std::size_t i = 0; i < keys; ++i) {
    const std::size_t at = i * record;
    KivoV3HallKeyDebug k;
    k.RawAdc = Le16(p, at);
    k.PressPercentage = p[at + 2];
    k.IsPressed = p[at + 3] != 0;
    if (record >= 5) k.Extreme = p[at + 4];
    if (record >= 6) k.RtInternal = p[at + 5] != 0;
    if (record >= 7) k.RtPeak = p[at + 6];
    s.HallKeys.push_back(k);
  }
  if (encoder) {
    // The encoder block starts right behind the key records: at 42 in a 47-byte payload and at 28
    // in a 33-byte one.
    const std::size_t at = keys * record;
    s.EncoderButtonPressed = p[at] != 0;
    s.EncoderCwPressed = p[at + 1] != 0;
    s.EncoderCcwPressed = p[at + 2] != 0;
    s.EncoderCount = Le16(p, at + 3);
  }
  return s;
}

KivoV3MacroScript KivoV3MacroScript::Parse(ByteSpan p) {
  KivoV3MacroScript m;
  if (p.empty()) return m;
  m.Index = p[0];
  const std::size_t rest = p.size() - 1;
  // A trailing partial instruction voids the list, and only the index is returned. Nine bytes give
  // two instructions; eight leave seven after the index and give none.
  if (rest == 0 || rest % 4 != 0) return m;
  for (std::size_t at = 1; at + 4 <= p.size(); at += 4) {
    m.Instructions.push_back(KivoV3MacroInstruction{p[at], p[at + 1], Le16(p, at + 2)});
  }
  return m;
}

void GetMacroResponse::ReadFrom(ByteSpan payload) {
  auto m = KivoV3MacroScript::Parse(payload);
  Index = m.Index;
  Instructions = std::move(m.Instructions);
}

void ImageGetInfoResponse::ReadFrom(ByteSpan p) {
  // Reset first, so a short reply on a reused object reads as no image instead of repeating the
  // previous answer.
  Valid = false;
  Size = 0;
  if (p.size() <= 4) return;
  Valid = p[0] != 0;
  // Widened before shifting, as a byte of 0x80 or more moved up by 24 would not fit a signed int.
  // Bytes 00 80 00 00 give 32768.
  Size = static_cast<std::uint32_t>(p[1]) | static_cast<std::uint32_t>(p[2]) << 8 |
         static_cast<std::uint32_t>(p[3]) << 16 | static_cast<std::uint32_t>(p[4]) << 24;
}

}  // namespace veltrix::kivo_v3
