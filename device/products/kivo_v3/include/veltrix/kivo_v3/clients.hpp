/*
 * Offers the device operations as static functions grouped by feature, so the structs hold
 * constants and no instance state. A caller passes an open connection, and results come back as
 * the plain records of config.hpp and records.hpp, with the wire requests kept out of these
 * signatures. Order matters for the configuration: SetConfigAsync changes the working copy and
 * SaveConfigAsync then makes it permanent. Connections and configurations are taken by reference,
 * so they must stay alive until the returned task has finished.
 */
#pragma once
// Operations on a V3 or Orlo: each builds a DeviceClientV3 around an open
// connection, runs its exchanges and throws a DeviceException subclass (or
// OperationCancelled for the caller's own cancellation) on failure.
#include <functional>
#include <optional>

#include "veltrix/device/hid.hpp"
#include "veltrix/kivo_v3/config.hpp"
#include "veltrix/kivo_v3/device_client_v3.hpp"
#include "veltrix/kivo_v3/records.hpp"
#include "veltrix/kivo_v3/requests.hpp"

namespace veltrix::kivo_v3 {

using device::IHidConnection;
using OptionalTimeout = std::optional<async::Duration>;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct KivoV3Pinger {
  // The timeout is mandatory here, unlike in the other groups, so the caller has to decide how
  // long an unanswered ping may wait.
  static async::Task<KivoV3PingResult> PingAsync(IHidConnection& connection, async::Duration timeout,
                                                 async::CancellationToken cancellation = {});
};

struct KivoV3ConfigClient {
  static constexpr async::Duration DefaultTimeout = seconds(5);
  static async::Task<KivoV3DeviceConfig> GetConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                                        async::CancellationToken cancellation = {});
  // Changes the working configuration; refused before sending when its CBOR
  // does not fit the request buffer.
  static async::Task<void> SetConfigAsync(IHidConnection& connection, const KivoV3DeviceConfig& config,
                                          OptionalTimeout timeout = {}, async::CancellationToken cancellation = {});
  // Commits the working configuration to flash.
  static async::Task<void> SaveConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                           async::CancellationToken cancellation = {});
  // Factory defaults (the device re-enumerates).
  static async::Task<void> ClearConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                            async::CancellationToken cancellation = {});
};

// The two middle-point calls differ in what they carry: setting takes key ids alone, while
// resetting can also name a target value.
struct KivoV3CalibrationClient {
  static constexpr async::Duration CalibrationTimeout = seconds(3);
  static constexpr async::Duration FlushTimeout = seconds(5);
  // Much shorter than the calibration limits, and equal to DeviceClientV3::kContinuationTimeout,
  // the wait for a single response continuation.
  static constexpr async::Duration HallStatusTimeout = milliseconds(500);
  // No ids (nullopt or empty) means all keys.
  static async::Task<void> CalibrateKeysAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                              OptionalTimeout timeout = {}, async::CancellationToken cancellation = {});
  static async::Task<void> SetMiddlePointAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                               OptionalTimeout timeout = {},
                                               async::CancellationToken cancellation = {});
  // The ids matter only together with targetMiddle: ResetMiddlePointRequest sends an empty payload
  // when there is no target, so ids passed with nullopt never reach the device.
  static async::Task<void> ResetMiddlePointAsync(IHidConnection& connection, std::optional<std::uint16_t> targetMiddle,
                                                 std::optional<Bytes> keyIds, OptionalTimeout timeout = {},
                                                 async::CancellationToken cancellation = {});
  static async::Task<void> FlushAutoCalibrationAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                                     async::CancellationToken cancellation = {});
  // An empty Keys list is a possible result and not a failure, because the snapshot parser answers
  // a short or unrecognised payload with defaults instead of throwing.
  static async::Task<KivoV3HallStatusSnapshot> GetHallStatusAsync(IHidConnection& connection,
                                                                  OptionalTimeout timeout = {},
                                                                  async::CancellationToken cancellation = {});
};

struct KivoV3MonitorClient {
  static constexpr async::Duration DefaultTimeout = milliseconds(500);
  // Unlike the Hall status, a debug payload of unknown size is rejected by
  // KivoV3DebugSnapshot::Parse, so a layout mismatch does not pass for a device without keys.
  static async::Task<KivoV3DebugSnapshot> GetDebugSnapshotAsync(IHidConnection& connection,
                                                                OptionalTimeout timeout = {},
                                                                async::CancellationToken cancellation = {});
};

struct KivoV3MacroClient {
  static constexpr int kSlotCount = 8;
  // With the slot byte and 4-byte instructions that KivoV3MacroScript::Parse reads, a full script
  // takes 1 + 64 * 4 = 257 bytes, far below the 16384-byte request buffer.
  static constexpr std::size_t kMaxInstructions = 64;
  static constexpr async::Duration GetTimeout = seconds(2);
  static constexpr async::Duration SetTimeout = seconds(3);
  static constexpr async::Duration DeleteTimeout = seconds(2);
  // Throws std::out_of_range for an index outside the eight slots.
  static void ValidateIndex(int index);
  // A script without instructions can mean an empty slot or a ragged payload, since the parser
  // gives none for either.
  static async::Task<KivoV3MacroScript> GetMacroAsync(IHidConnection& connection, int index,
                                                      OptionalTimeout timeout = {},
                                                      async::CancellationToken cancellation = {});
  // The instructions are taken by value, so a caller that no longer needs them can move them in.
  static async::Task<void> SetMacroAsync(IHidConnection& connection, int index,
                                         std::vector<KivoV3MacroInstruction> instructions, OptionalTimeout timeout = {},
                                         async::CancellationToken cancellation = {});
  static async::Task<void> DeleteMacroAsync(IHidConnection& connection, int index, OptionalTimeout timeout = {},
                                            async::CancellationToken cancellation = {});
};

using KivoV3UploadProgressHandler = std::function<void(const KivoV3ImageUploadProgress&)>;

struct KivoV3ScreenClient {
  // Twice the request buffer of 16384 bytes, so an image of this size cannot travel in one
  // request. In chunks of kImageChunkMax it takes 586 of them: 585 of 56 bytes make 32760, and the
  // last carries 8.
  static constexpr std::size_t kMaxImageBytes = 32768;
  static constexpr async::Duration InfoTimeout = seconds(2);
  static constexpr async::Duration BeginTimeout = seconds(3);
  static constexpr async::Duration DataTimeout = seconds(2);
  static constexpr async::Duration EndTimeout = seconds(5);
  static constexpr async::Duration ReadTimeout = seconds(2);
  // Independent of DeviceClientV3::kMaxAttempts, which also happens to be 3; changing one does not
  // change the other.
  static constexpr int kReadAttempts = 3;

  static async::Task<KivoV3ImageInfo> GetImageInfoAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                                        async::CancellationToken cancellation = {});
  // Takes no timeout from the caller, since an upload is a series of exchanges with separate
  // limits for begin, data and end. The image is passed by value, so the task does not depend on
  // the caller's buffer.
  static async::Task<void> UploadImageAsync(IHidConnection& connection, Bytes jpegBytes,
                                            KivoV3UploadProgressHandler progress = {},
                                            async::CancellationToken cancellation = {});
  // A known size of 0 returns an empty image without any exchange; one above
  // kMaxImageBytes is refused (std::invalid_argument) before any, and so is a
  // larger size reported by the device (recoverable).
  static async::Task<Bytes> DownloadImageAsync(IHidConnection& connection, KivoV3UploadProgressHandler progress = {},
                                               std::optional<std::uint32_t> knownSize = {},
                                               async::CancellationToken cancellation = {});
  // Start and stop send the same command byte, 0x7A, and differ in the sub-command byte, 0 to
  // start and 1 to stop.
  static async::Task<void> StartScreenStreamAsync(IHidConnection& connection,
                                                  async::CancellationToken cancellation = {});
  static async::Task<void> StopScreenStreamAsync(IHidConnection& connection,
                                                 async::CancellationToken cancellation = {});
  // Sum of all bytes as a wrapping 32-bit value.
  static std::uint32_t Checksum(ByteSpan bytes);
};

}  // namespace veltrix::kivo_v3
