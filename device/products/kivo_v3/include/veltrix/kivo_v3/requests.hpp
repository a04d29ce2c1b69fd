/*
 * Turns typed commands into payload bytes and payload bytes back into typed answers. For a
 * request, Command() supplies the packet type, and WriteTo() fills a buffer owned by the caller
 * and returns the number of bytes used; for a response, ReadFrom() receives the payload and fills
 * the members. Some answers are decoded here into fields, while configuration, debug and image
 * data are kept as raw bytes for a later step. Bootloader and image transfers are split over
 * several records, with an offset in each data chunk, so they depend on the caller sending them in
 * sequence.
 */
#pragma once
// The V3 / Orlo command set: one request record per command (its command byte
// is the request frame's PacketType) and the response records they expect.
// Integers inside request payloads are little-endian.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "veltrix/device/json_record.hpp"
#include "veltrix/device/packet.hpp"
#include "veltrix/kivo_v3/records.hpp"

namespace veltrix::device {
// The device namespace is reopened because nlohmann finds conversion functions by
// argument-dependent lookup, so they have to sit in the namespace of the type they convert.
VELTRIX_JSON_EMPTY_RECORD(OkResponse)
}  // namespace veltrix::device

namespace veltrix::kivo_v3 {

using device::IRequest;
using device::IResponse;
using device::OkResponse;

namespace command {
// A command byte does not identify a request by itself: ImageWrite, ImageRead, ScreenStream and
// LedStream are each shared by several records below. Code that needs to tell those apart must
// look at kName or the payload.
inline constexpr std::uint8_t Ping = 0x03, CalibrationKey = 0x09, EraseFirmware = 0x0A, Debug = 0x0B,
                              SetMiddlePoint = 0x0D, ResetMiddlePoint = 0x0E, FlushAutoCali = 0x10,
                              GetHallStatus = 0x11, RebootToIapOnce = 0x12, BlUpdateBegin = 0x13, BlUpdateData = 0x14,
                              BlUpdateCommit = 0x15, SaveConfig = 0x16, InjectHidReport = 0x1B, SetActiveProfile = 0x1C,
                              GetConfig = 0x64, SetConfig = 0x66, ClearConfig = 0x6A, ImageWrite = 0x78,
                              ImageRead = 0x79, ScreenStream = 0x7A, LedStream = 0x7B, GetMacro = 0x82, SetMacro = 0x83,
                              DeleteMacro = 0x84, SetDeviceEnabled = 0x8C, RebindKeyboard = 0x8E;
}

// Limits the data of one ImageDataRequest and the length asked for by one ImageReadRequest, so
// uploads and downloads advance in the same steps.
inline constexpr std::size_t kImageChunkMax = 56;
// One byte more than the image limit, so the two constants must not be swapped: a 57-byte chunk is
// too long for an image request.
inline constexpr std::size_t kBlChunkMax = 57;

// Requests without payload, or with only a sub-command byte: X(Name, ...)
// defines NameRequest whose kName is "Name".
#define VELTRIX_V3_EMPTY_REQUEST(Name, Cmd)                                    \
  struct Name##Request final : IRequest {                                      \
    static constexpr std::uint8_t kCommand = Cmd;                              \
    static constexpr const char* kName = #Name;                                \
    std::uint8_t Command() const override { return kCommand; }                 \
    std::int32_t WriteTo(std::span<std::uint8_t>) const override { return 0; } \
  };                                                                           \
  VELTRIX_JSON_EMPTY_RECORD(Name##Request)
// The size check comes before the write because the span may be empty, and b[0] would then lie
// outside it. The macro pastes and stringizes its first argument, so Name must be a bare
// identifier.
#define VELTRIX_V3_SUB_REQUEST(Name, Cmd, Sub)                       \
  struct Name##Request final : IRequest {                            \
    static constexpr std::uint8_t kCommand = Cmd;                    \
    static constexpr const char* kName = #Name;                      \
    static constexpr std::uint8_t kSub = Sub;                        \
    std::uint8_t Command() const override { return kCommand; }       \
    std::int32_t WriteTo(std::span<std::uint8_t> b) const override { \
      device::RequirePayloadFits(1, b);                              \
      b[0] = kSub;                                                   \
      return 1;                                                      \
    }                                                                \
  };                                                                 \
  VELTRIX_JSON_EMPTY_RECORD(Name##Request)

// This line yields PingRequest with command 0x03, kName "Ping" and a payload length of 0. Further
// down, ScreenStreamStop yields ScreenStreamStopRequest with command 0x7A and the single payload
// byte 1.
VELTRIX_V3_EMPTY_REQUEST(Ping, command::Ping)
VELTRIX_V3_EMPTY_REQUEST(EraseFirmware, command::EraseFirmware)
VELTRIX_V3_EMPTY_REQUEST(Debug, command::Debug)
VELTRIX_V3_EMPTY_REQUEST(FlushAutoCali, command::FlushAutoCali)
VELTRIX_V3_EMPTY_REQUEST(GetHallStatus, command::GetHallStatus)
VELTRIX_V3_EMPTY_REQUEST(RebootToIapOnce, command::RebootToIapOnce)
VELTRIX_V3_EMPTY_REQUEST(BlUpdateCommit, command::BlUpdateCommit)
VELTRIX_V3_EMPTY_REQUEST(SaveConfig, command::SaveConfig)
VELTRIX_V3_EMPTY_REQUEST(GetConfig, command::GetConfig)
VELTRIX_V3_EMPTY_REQUEST(ClearConfig, command::ClearConfig)
VELTRIX_V3_EMPTY_REQUEST(RebindKeyboard, command::RebindKeyboard)
VELTRIX_V3_SUB_REQUEST(ImageGetInfo, command::ImageRead, 0)
VELTRIX_V3_SUB_REQUEST(ScreenStreamStart, command::ScreenStream, 0)
VELTRIX_V3_SUB_REQUEST(ScreenStreamStop, command::ScreenStream, 1)
VELTRIX_V3_SUB_REQUEST(LedStreamStart, command::LedStream, 0)
VELTRIX_V3_SUB_REQUEST(LedStreamStop, command::LedStream, 1)

// Key ids one byte each; none means all keys (the single byte 0xFF).
struct CalibrationKeyRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::CalibrationKey;
  static constexpr const char* kName = "CalibrationKey";
  // Declared explicitly because the other constructor suppresses the implicit one, and reading a
  // record from JSON normally starts from a default-constructed object.
  CalibrationKeyRequest() = default;
  explicit CalibrationKeyRequest(Bytes keyIds) : KeyIds(std::move(keyIds)) {}
  // An empty list is the widest request and not a no-op. A caller whose selection shrinks to
  // nothing must skip the request, or every key is calibrated. Ids 1 and 4 give the two bytes 01
  // 04, while an empty list gives the one byte FF.
  Bytes KeyIds;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(CalibrationKeyRequest, KeyIds)

struct SetMiddlePointRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::SetMiddlePoint;
  static constexpr const char* kName = "SetMiddlePoint";
  SetMiddlePointRequest() = default;
  explicit SetMiddlePointRequest(Bytes keyIds) : KeyIds(std::move(keyIds)) {}
  // Plain Bytes, whereas the client call takes an optional, so nullopt and an empty list end up as
  // the same value here.
  Bytes KeyIds;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(SetMiddlePointRequest, KeyIds)

// Without a target the payload is empty and key ids are not sent.
struct ResetMiddlePointRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::ResetMiddlePoint;
  static constexpr const char* kName = "ResetMiddlePoint";
  ResetMiddlePointRequest() = default;
  ResetMiddlePointRequest(std::optional<std::uint16_t> target, std::optional<Bytes> keyIds)
      : Target(target), KeyIds(std::move(keyIds)) {}
  // Optional so that a target of 0 stays distinct from no target; the two lead to different
  // payloads.
  std::optional<std::uint16_t> Target;
  std::optional<Bytes> KeyIds;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(ResetMiddlePointRequest, Target, KeyIds)

struct BlUpdateBeginRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::BlUpdateBegin;
  static constexpr const char* kName = "BlUpdateBegin";
  BlUpdateBeginRequest() = default;
  BlUpdateBeginRequest(std::uint32_t size, std::uint32_t crc32) : Size(size), Crc32(crc32) {}
  // Size and CRC are announced before the data, and BlUpdateCommitRequest has no payload, so this
  // is the one place in the sequence where they can be passed.
  std::uint32_t Size = 0;
  std::uint32_t Crc32 = 0;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(BlUpdateBeginRequest, Size, Crc32)

struct BlUpdateDataRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::BlUpdateData;
  static constexpr const char* kName = "BlUpdateData";
  BlUpdateDataRequest() = default;
  BlUpdateDataRequest(std::uint32_t offset, Bytes chunk) : Offset(offset), Chunk(std::move(chunk)) {}
  // Position of the chunk within the whole image, not a chunk number. With full chunks of 57 bytes
  // the third one has offset 114.
  std::uint32_t Offset = 0;
  Bytes Chunk;  // at most 57 bytes
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(BlUpdateDataRequest, Offset, Chunk)

struct InjectHidReportRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::InjectHidReport;
  static constexpr const char* kName = "InjectHidReport";
  InjectHidReportRequest() = default;
  InjectHidReportRequest(std::uint8_t reportId, Bytes reportBytes)
      : ReportId(reportId), ReportBytes(std::move(reportBytes)) {}
  // Held apart from ReportBytes, so callers should not put the id at the front of the report bytes
  // as well.
  std::uint8_t ReportId = 0;
  Bytes ReportBytes;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(InjectHidReportRequest, ReportId, ReportBytes)

struct SetActiveProfileRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::SetActiveProfile;
  static constexpr const char* kName = "SetActiveProfile";
  SetActiveProfileRequest() = default;
  explicit SetActiveProfileRequest(std::uint8_t profile) : Profile(profile) {}
  std::uint8_t Profile = 0;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(SetActiveProfileRequest, Profile)

struct SetConfigRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::SetConfig;
  static constexpr const char* kName = "SetConfig";
  SetConfigRequest() = default;
  explicit SetConfigRequest(Bytes cborData) : CborData(std::move(cborData)) {}
  // Bytes already encoded, as KivoV3DeviceConfig::Encode produces them; nothing in this record
  // ties them to a valid configuration. The request buffer of 16384 bytes bounds the length, and
  // SetConfigAsync refuses a larger configuration before sending.
  Bytes CborData;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(SetConfigRequest, CborData)

struct ImageBeginRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::ImageWrite;
  static constexpr const char* kName = "ImageBegin";
  ImageBeginRequest() = default;
  explicit ImageBeginRequest(std::uint32_t totalSize) : TotalSize(totalSize) {}
  // The full image length in bytes, needed before the first chunk goes out.
  // KivoV3ScreenClient::kMaxImageBytes is the limit, but the constructor here does not apply it.
  std::uint32_t TotalSize = 0;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(ImageBeginRequest, TotalSize)

struct ImageDataRequest final : IRequest {
  // Same command byte as ImageBeginRequest and ImageEndRequest, so the payload written by WriteTo
  // has to tell the three steps apart.
  static constexpr std::uint8_t kCommand = command::ImageWrite;
  static constexpr const char* kName = "ImageData";
  ImageDataRequest() = default;
  ImageDataRequest(std::uint32_t offset, Bytes chunk) : Offset(offset), Chunk(std::move(chunk)) {}
  // Byte position in the image. A 100-byte image goes out as 56 bytes at offset 0 and 44 bytes at
  // offset 56.
  std::uint32_t Offset = 0;
  Bytes Chunk;  // at most 56 bytes
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(ImageDataRequest, Offset, Chunk)

struct ImageEndRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::ImageWrite;
  static constexpr const char* kName = "ImageEnd";
  ImageEndRequest() = default;
  explicit ImageEndRequest(std::uint32_t checksum) : Checksum(checksum) {}
  // Matches the type of KivoV3ScreenClient::Checksum, a plain byte sum and not a CRC: the bytes FF
  // FF 02 give 512. An image of 32768 bytes sums to at most 8355840, so the 32-bit value does not
  // wrap within the size limit.
  std::uint32_t Checksum = 0;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(ImageEndRequest, Checksum)

struct ImageReadRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::ImageRead;
  static constexpr const char* kName = "ImageRead";
  ImageReadRequest() = default;
  ImageReadRequest(std::uint32_t offset, std::uint16_t length) : Offset(offset), Length(length) {}
  std::uint32_t Offset = 0;
  // The field could hold up to 65535, so its type does not enforce the limit. The final read of an
  // image must ask for the remainder: after 56 bytes of a 100-byte image, that is 44.
  std::uint16_t Length = 0;  // at most 56
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(ImageReadRequest, Offset, Length)

struct LedStreamFrameRequest final : IRequest {
  // Frames share this command byte with LedStreamStartRequest and LedStreamStopRequest, whose
  // payloads are the single bytes 0 and 1.
  static constexpr std::uint8_t kCommand = command::LedStream;
  static constexpr const char* kName = "LedStreamFrame";
  LedStreamFrameRequest() = default;
  explicit LedStreamFrameRequest(Bytes rgb) : Rgb(std::move(rgb)) {}
  // Three bytes per LED, so the length should be a multiple of 3; ten LEDs take 30 bytes.
  Bytes Rgb;  // red, green, blue per LED
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(LedStreamFrameRequest, Rgb)

struct GetMacroRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::GetMacro;
  static constexpr const char* kName = "GetMacro";
  GetMacroRequest() = default;
  explicit GetMacroRequest(std::uint8_t index) : Index(index) {}
  // The client API takes the index as an int, so it must be validated before it is narrowed to
  // this byte: 256 would otherwise become 0 and address another slot.
  std::uint8_t Index = 0;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(GetMacroRequest, Index)

struct SetMacroRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::SetMacro;
  static constexpr const char* kName = "SetMacro";
  SetMacroRequest() = default;
  SetMacroRequest(std::uint8_t index, std::vector<KivoV3MacroInstruction> instructions)
      : Index(index), Instructions(std::move(instructions)) {}
  std::uint8_t Index = 0;
  // The limit of 64 instructions is declared in KivoV3MacroClient; the constructor accepts a list
  // of any length.
  std::vector<KivoV3MacroInstruction> Instructions;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(SetMacroRequest, Index, Instructions)

struct DeleteMacroRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::DeleteMacro;
  static constexpr const char* kName = "DeleteMacro";
  DeleteMacroRequest() = default;
  explicit DeleteMacroRequest(std::uint8_t index) : Index(index) {}
  std::uint8_t Index = 0;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(DeleteMacroRequest, Index)

struct SetDeviceEnabledRequest final : IRequest {
  static constexpr std::uint8_t kCommand = command::SetDeviceEnabled;
  static constexpr const char* kName = "SetDeviceEnabled";
  SetDeviceEnabledRequest() = default;
  explicit SetDeviceEnabledRequest(bool enabled) : Enabled(enabled) {}
  // False by default, so a default-constructed request asks for the device to be disabled.
  bool Enabled = false;
  std::uint8_t Command() const override { return kCommand; }
  std::int32_t WriteTo(std::span<std::uint8_t> b) const override;
};
VELTRIX_JSON_RECORD(SetDeviceEnabledRequest, Enabled)

// ---- responses --------------------------------------------------------------

struct PingResponse final : IResponse, KivoV3PingResult {
  // One CBOR map with short text keys; unknown keys are skipped.
  void ReadFrom(ByteSpan payload) override;
};

struct GetConfigResponse final : IResponse {
  Bytes CborData;
  // The payload is a view of memory owned by someone else, so the bytes are copied. Using assign
  // replaces earlier content, so reading a second answer into the same object does not append to
  // the first.
  void ReadFrom(ByteSpan payload) override { CborData.assign(payload.begin(), payload.end()); }
};
VELTRIX_JSON_RECORD(GetConfigResponse, CborData)

struct GetHallStatusResponse final : IResponse {
  // Same members as KivoV3HallStatusSnapshot. Keys uses the same element type under its other
  // name, so the list can be handed to a snapshot without converting the elements.
  std::uint8_t ConfigVersion = 0;
  bool MidpointCalibrated = false;
  std::vector<KivoV3HallKeyStatus> Keys;
  void ReadFrom(ByteSpan payload) override;
};
VELTRIX_JSON_RECORD(GetHallStatusResponse, ConfigVersion, MidpointCalibrated, Keys)

struct DebugResponse final : IResponse {
  // Left undecoded because the layout depends on the payload size. KivoV3DebugSnapshot::Parse
  // works it out and throws for unknown sizes, whereas ReadFrom accepts any length.
  Bytes Payload;
  void ReadFrom(ByteSpan payload) override { Payload.assign(payload.begin(), payload.end()); }
};
VELTRIX_JSON_RECORD(DebugResponse, Payload)

struct GetMacroResponse final : IResponse {
  // The slot number as given in the answer, which is separate from the index that was requested.
  std::uint8_t Index = 0;
  std::vector<KivoV3MacroInstruction> Instructions;
  void ReadFrom(ByteSpan payload) override;
};
VELTRIX_JSON_RECORD(GetMacroResponse, Index, Instructions)

struct ImageGetInfoResponse final : IResponse {
  // Stays false until an answer is read, so a fresh object does not claim that an image exists.
  bool Valid = false;
  std::uint32_t Size = 0;
  void ReadFrom(ByteSpan payload) override;
};
VELTRIX_JSON_RECORD(ImageGetInfoResponse, Valid, Size)

struct ImageReadResponse final : IResponse {
  Bytes Data;
  // Stores whatever arrived, including nothing. The requested Length is not known here, so
  // checking for a short answer and advancing the offset belong to the code that sent the
  // ImageReadRequest.
  void ReadFrom(ByteSpan payload) override { Data.assign(payload.begin(), payload.end()); }
};
VELTRIX_JSON_RECORD(ImageReadResponse, Data)

inline void to_json(Json& j, const PingResponse& v) { j = static_cast<const KivoV3PingResult&>(v); }

}  // namespace veltrix::kivo_v3
