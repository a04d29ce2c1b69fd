/*
 * Turns each device operation into one awaitable call, grouped by purpose into structs that hold
 * only constants and static functions. A call borrows an open connection, sends its request
 * through a DeviceClientV2 and hands back a decoded record, a flag or nothing. The calls keep no
 * state here between them; what they have in common is the connection and whatever the device
 * itself remembers. The connection is passed by reference, so it must outlive the returned task.
 */
#pragma once
// Operations on a Kivo V2: each builds a DeviceClientV2 around an open
// connection and throws a DeviceException subclass (or OperationCancelled for
// the caller's own cancellation) on failure.
#include <optional>

#include "veltrix/device/hid.hpp"
#include "veltrix/kivo_v2/config.hpp"
#include "veltrix/kivo_v2/device_client_v2.hpp"
#include "veltrix/kivo_v2/records.hpp"
#include "veltrix/kivo_v2/requests.hpp"

namespace veltrix::kivo_v2 {

using device::IHidConnection;
using OptionalTimeout = std::optional<async::Duration>;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Unlike the operations below, a ping has no default timeout: the caller has to choose how long to
// wait.
struct KivoV2Pinger {
  static async::Task<KivoV2PingResult> PingAsync(IHidConnection& connection, async::Duration timeout,
                                                 async::CancellationToken cancellation = {});
};

// Reading, writing and saving the configuration are separate calls, so SetConfigAsync and
// SaveConfigAsync are two exchanges that a caller has to order itself.
struct KivoV2ConfigClient {
  static constexpr async::Duration DefaultTimeout = seconds(5);
  // A tenth of the default limit, so the saved check has its own, much shorter budget than the
  // other configuration calls.
  static constexpr async::Duration IsConfigSavedTimeout = milliseconds(500);
  static async::Task<KivoV2DeviceConfig> GetConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                                        async::CancellationToken cancellation = {});
  // The config is taken by reference: keep it alive and unchanged until the task has finished, and
  // do not pass a temporary to a task that is awaited later.
  static async::Task<void> SetConfigAsync(IHidConnection& connection, const KivoV2DeviceConfig& config,
                                          OptionalTimeout timeout = {}, async::CancellationToken cancellation = {});
  static async::Task<void> SaveConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                           async::CancellationToken cancellation = {});
  static async::Task<void> ClearConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                            async::CancellationToken cancellation = {});
  // The device may drop off the bus while it restores; callers tolerate a disconnect.
  static async::Task<void> RestoreConfigAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                              async::CancellationToken cancellation = {});
  // The answer is the returned bool; a failed exchange arrives as an exception, so false must not
  // be read as a communication error.
  static async::Task<bool> IsConfigSavedAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                              async::CancellationToken cancellation = {});
};

// The three limits differ by kind of work: a status read gets 500 ms, calibration 3 s and a flush
// 5 s. Passing one shared timeout for all of them would lose that difference.
struct KivoV2CalibrationClient {
  static constexpr async::Duration CalibrationTimeout = seconds(3);
  static constexpr async::Duration FlushTimeout = seconds(5);
  static constexpr async::Duration HallStatusTimeout = milliseconds(500);
  // Key ids are passed by value, so the caller's buffer need not outlive the call. An absent list
  // and an empty list are different arguments; do not swap one for the other.
  static async::Task<void> CalibrateKeysAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                              OptionalTimeout timeout = {}, async::CancellationToken cancellation = {});
  static async::Task<void> SetMiddlePointAsync(IHidConnection& connection, std::optional<Bytes> keyIds,
                                               OptionalTimeout timeout = {},
                                               async::CancellationToken cancellation = {});
  // An absent target is distinct from a target of 0, so pass nullopt, not zero, when no value is
  // meant.
  static async::Task<void> ResetMiddlePointAsync(IHidConnection& connection, std::optional<std::uint16_t> targetMiddle,
                                                 std::optional<Bytes> keyIds, OptionalTimeout timeout = {},
                                                 async::CancellationToken cancellation = {});
  static async::Task<void> FlushAutoCalibrationAsync(IHidConnection& connection, OptionalTimeout timeout = {},
                                                     async::CancellationToken cancellation = {});
  static async::Task<KivoV2HallStatusSnapshot> GetHallStatusAsync(IHidConnection& connection,
                                                                  OptionalTimeout timeout = {},
                                                                  async::CancellationToken cancellation = {});
};

struct KivoV2MonitorClient {
  static constexpr async::Duration DefaultTimeout = milliseconds(500);
  static async::Task<KivoV2DebugSnapshot> GetDebugSnapshotAsync(IHidConnection& connection,
                                                                OptionalTimeout timeout = {},
                                                                async::CancellationToken cancellation = {});
};

// Macros are addressed by slot index, and the limits here are public so that callers can check a
// script before sending it.
struct KivoV2MacroClient {
  static constexpr int kSlotCount = 8;
  static constexpr std::size_t kMaxInstructions = 64;
  static constexpr async::Duration GetTimeout = seconds(3);
  static constexpr async::Duration SetTimeout = seconds(3);
  static constexpr async::Duration DeleteTimeout = seconds(2);
  static constexpr async::Duration ActiveProfileTimeout = seconds(2);
  // The index is a signed int, so a negative value reaches this check as it is instead of wrapping
  // to a large slot number.
  static void ValidateIndex(int index);
  static async::Task<KivoV2MacroScript> GetMacroAsync(IHidConnection& connection, int index,
                                                      OptionalTimeout timeout = {},
                                                      async::CancellationToken cancellation = {});
  // Instructions are taken by value: a caller that no longer needs its vector can move it in, and
  // one that does keeps an independent copy.
  static async::Task<void> SetMacroAsync(IHidConnection& connection, int index,
                                         std::vector<KivoV2MacroInstruction> instructions, OptionalTimeout timeout = {},
                                         async::CancellationToken cancellation = {});
  // Sends ClearMacroRequest.
  static async::Task<void> DeleteMacroAsync(IHidConnection& connection, int index, OptionalTimeout timeout = {},
                                            async::CancellationToken cancellation = {});
  static async::Task<void> SetActiveProfileAsync(IHidConnection& connection, std::uint8_t profileIndex,
                                                 OptionalTimeout timeout = {},
                                                 async::CancellationToken cancellation = {});
};

struct KivoV2BlOtaClient {
  // At 56 bytes a chunk, an image of this size divides into 292 full chunks (16352 bytes) and a
  // last one of 32.
  static constexpr std::size_t kMaxImageBytes = 16384;
  // Four-byte words: 57 / 4 is 14 whole words, and 14 * 4 = 56. Any new value should stay a
  // multiple of four.
  static constexpr std::size_t kChunkBytes = 56;  // 57 rounded down to whole words
  static const device::BlOtaRules& Rules();
  // The image is owned by the call, so the caller's buffer may go away during the upload. The
  // progress callback defaults to an empty function, and whatever a supplied one captures must
  // live until the task ends.
  static async::Task<void> UploadBlAsync(IHidConnection& connection, Bytes image,
                                         std::function<void(const KivoV2BlOtaProgress&)> progress = {},
                                         async::CancellationToken cancellation = {});
};

}  // namespace veltrix::kivo_v2
