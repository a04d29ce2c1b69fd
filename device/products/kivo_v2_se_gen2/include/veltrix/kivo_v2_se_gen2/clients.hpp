/*
 * Offers stateless static operations grouped by purpose: ping, configuration, calibration,
 * monitoring and bootloader upload. No group keeps a client between calls; whatever an operation
 * needs arrives as arguments, and the result comes back through the returned task. The connection
 * is taken by reference, so the caller must keep it alive until that task has finished. An omitted
 * timeout selects the constant of the group, whereas the ping requires one and the bootloader
 * upload accepts none.
 */
#pragma once
// Operations on a Kivo V2 SE (Gen 2; the Gen 1 goes through the same operations): each builds a DeviceClientV2SeGen2
// around an open connection and throws a DeviceException subclass (or OperationCancelled for the caller's own
// cancellation) on failure.
#include <optional>

#include "veltrix/device/hid.hpp"
#include "veltrix/kivo_v2_se_gen2/config.hpp"
#include "veltrix/kivo_v2_se_gen2/device_client_v2_se_gen2.hpp"
#include "veltrix/kivo_v2_se_gen2/records.hpp"
#include "veltrix/kivo_v2_se_gen2/requests.hpp"

namespace veltrix::kivo_v2_se_gen2 {

using device::IHidConnection;
using OptionalTimeout = std::optional<async::Duration>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The one group without a default timeout: the caller chooses how long to wait, and that value
// also appears in the timeout message.
struct KivoV2SeGen2Pinger {
  static async::Task<KivoV2SeGen2PingResult> PingAsync(IHidConnection& connection, async::Duration timeout,
                                                       async::CancellationToken cancellation = {});
};

// An empty timeout means DefaultTimeout for these calls, except IsConfigSavedAsync, which uses
// IsConfigSavedTimeout.
struct KivoV2SeGen2ConfigClient {
  static constexpr async::Duration DefaultTimeout = seconds(5);
  static constexpr async::Duration IsConfigSavedTimeout = milliseconds(500);
  static async::Task<KivoV2SeGen2DeviceConfig> GetConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                                              async::CancellationToken cancellation = {});
  // Replaces the written part of the configuration in one request. Throws std::invalid_argument,
  // before anything is sent, when the encoded CBOR exceeds the 1024-byte request buffer. Keep
  // config alive until the task has finished, as it is taken by reference.
  static async::Task<void> SetConfigAsync(IHidConnection& connection, const KivoV2SeGen2DeviceConfig& config,
                                          OptionalTimeout timeout = {}, async::CancellationToken cancellation = {});
  // A separate step: SetConfigAsync does not send this request by itself.
  static async::Task<void> SaveConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                           async::CancellationToken cancellation = {});
  static async::Task<void> ClearConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                            async::CancellationToken cancellation = {});
  // The device may drop off the bus while it restores; callers tolerate a disconnect.
  static async::Task<void> RestoreConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                              async::CancellationToken cancellation = {});
  // Returns the flag from the device's answer. A failed exchange throws, so false always comes
  // from an answer and not from a timeout.
  static async::Task<bool> IsConfigSavedAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                              async::CancellationToken cancellation = {});
};

// Calibration commands share CalibrationTimeout, while the flush and the Hall status query have
// limits of their own.
struct KivoV2SeGen2CalibrationClient {
  static constexpr async::Duration CalibrationTimeout = seconds(3);
  static constexpr async::Duration FlushTimeout = seconds(5);
  static constexpr async::Duration HallStatusTimeout = milliseconds(500);
  // A missing keyIds and an empty one send the same request, so the device cannot tell them apart.
  static async::Task<void> CalibrateKeysAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                              OptionalTimeout timeout = {}, async::CancellationToken cancellation = {});
  static async::Task<void> SetMiddlePointAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                               OptionalTimeout timeout = {},
                                               async::CancellationToken cancellation = {});
  // The V2 SE resets all keys: no key ids.
  static async::Task<void> ResetMiddlePointAsync(IHidConnection& connection, std::optional<std::uint16_t> targetMiddle,
                                                 OptionalTimeout timeout = {},
                                                 async::CancellationToken cancellation = {});
  // Waits up to FlushTimeout by default, 5 seconds against 3 for the other calibration commands.
  static async::Task<void> FlushAutoCalibrationAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                                     async::CancellationToken cancellation = {});
  static async::Task<KivoV2SeGen2HallStatusSnapshot> GetHallStatusAsync(IHidConnection& connection,
                                                                        OptionalTimeout timeout = {},
                                                                        async::CancellationToken cancellation = {});
};

// Reads one debug snapshot per call; a caller that wants a live view has to call it repeatedly.
struct KivoV2SeGen2MonitorClient {
  static constexpr async::Duration DefaultTimeout = milliseconds(500);
  static async::Task<KivoV2SeGen2DebugSnapshot> GetDebugSnapshotAsync(IHidConnection& connection,
                                                                      OptionalTimeout timeout = {},
                                                                      async::CancellationToken cancellation = {});
};

struct KivoV2SeGen2BlOtaClient {
  // Counts bytes of the binary image, not of its hex text.
  static constexpr std::size_t kMaxImageBytes = 16384;
  static constexpr std::size_t kChunkBytes = 56;  // 57 rounded down to whole words
  // The returned reference stays valid until static objects are destroyed at program exit, so a
  // running upload may hold it.
  static const device::BlOtaRules& Rules();
  // Takes image by value and moves it onward, so the caller's buffer need not outlive the call. An
  // empty progress is the default.
  static async::Task<void> UploadBlAsync(IHidConnection& connection, Bytes image,
                                         std::function<void(const KivoV2SeGen2BlOtaProgress&)> progress = {},
                                         async::CancellationToken cancellation = {});
};

}  // namespace veltrix::kivo_v2_se_gen2
