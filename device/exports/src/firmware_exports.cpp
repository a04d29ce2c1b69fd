/*
 * Registers the operations that reboot, erase and flash devices, and the getters the page polls
 * meanwhile. An upload reads its arguments, seeds a slot in ProgressSlots through WithProgress,
 * then runs a client whose reports overwrite that slot; the synchronous getters read the slot
 * while the upload is suspended. Reboot and erase instead retire the session first, so its handle
 * cannot be used again. The three application uploads share the FirmwareUpload slot and the
 * five-minute limit. Handlers hold the DeviceApi by reference, so it must outlive the table.
 */
#include "veltrix/exports/firmware_exports.hpp"

#include "veltrix/async/timeout.hpp"
#include "veltrix/common/base64.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/firmware/firmware_image.hpp"
#include "veltrix/firmware/halvik_iap_client.hpp"
#include "veltrix/kivo_v3/clients.hpp"
#include "veltrix/maintenance/maintenance.hpp"

namespace veltrix::exports {
namespace {

using std::chrono::milliseconds;

constexpr const char* kGroup = "HidExports";
constexpr async::Duration kFirmwareLimit = std::chrono::minutes(5);
constexpr const char* kFirmwareTimeout = "固件下载超时（5 分钟）。";

// The slot holds `initial` first, then each report of `op`; a failure clears it.
async::Task<Json> WithProgress(std::optional<Json>& slot, Json initial,
                               std::function<async::Task<void>(std::function<void(const Json&)>)> op) {
  // Seeded before op starts, so a poll during this run does not show the record an earlier one
  // left.
  slot = std::move(initial);
  try {
    std::function<void(const Json&)> report = [&slot](const Json& r) { slot = r; };
    // op stays in this coroutine's frame until the await ends, which keeps the captures of a
    // lambda coroutine alive while it is suspended.
    co_await op(std::move(report));
  } catch (...) {
    slot.reset();
    throw;
  }
  co_return Json();
}

// The record crosses as JSON text inside a JSON string; an empty slot gives null.
Json SlotValue(const std::optional<Json>& slot) { return slot ? Json(slot->dump()) : Json(); }

// The file as the page passes it: HEX text when `isHex`, else a flat binary.
device::FirmwareImage ReadFirmwareFile(const Bytes& file, bool isHex) {
  if (isHex) return device::FirmwareImageParser::ParseHex(std::string(file.begin(), file.end()));
  return device::FirmwareImageParser::ParseBin(file);
}

device::BootloaderSwitchHost SwitchHost(DeviceApi& api) {
  device::BootloaderSwitchHost host;
  host.Bridge = &api.Bridge();
  host.Logger = device::DefaultLogger();
  // A connection handed to this callback enters the session table under a fresh handle, never the
  // retired one, since handles are not reused.
  host.RegisterSession = [&api](std::shared_ptr<device::IHidConnection> c) { return api.AddSession(std::move(c)); };
  return host;
}

// The application session leaves the table before anything is sent, so the
// handle is dead whatever the device does next.
std::shared_ptr<device::IHidConnection> Retire(DeviceApi& api, std::int32_t handle) {
  auto connection = api.TakeSession(handle);
  if (!connection) throw SessionNotOpen(handle);
  return connection;
}

// Arguments are checked before WithProgress runs, so a refused call leaves the slot as it was. The
// file itself is parsed inside the upload, so a parse failure clears the slot.
async::Task<Json> HalvikUpload(DeviceApi& api, const Args& a, bool legacyPerBlockAck) {
  auto c = api.Session(ArgHandle(a));
  Bytes file = base64::Decode(ArgString(a, 1, "base64File"));
  const bool isHex = ArgBool(a, 2, "isHex");
  Json initial = device::HalvikIapProgress{device::HalvikIapStage::Validating, 0, 1, "准备中"};
  // c is captured by value to share the connection; file is captured by reference and lives in
  // this frame, which waits below until the upload is done.
  std::function<async::Task<void>(std::function<void(const Json&)>)> upload =
      [&api, c, &file, isHex, legacyPerBlockAck](std::function<void(const Json&)> report) -> async::Task<void> {
    const device::FirmwareImage image = ReadFirmwareFile(file, isHex);
    device::HalvikIapProgressSink sink = [report](const device::HalvikIapProgress& p) { report(Json(p)); };
    device::HalvikIapClient client(*c, legacyPerBlockAck);
    // WithTimeout supplies the token, and passing it on is what ties the download to the limit.
    auto make = [&](async::CancellationToken token) {
      return client.DownloadFirmwareAsync(image, sink, std::move(token));
    };
    co_await async::WithTimeout(api.Executor(), kFirmwareLimit, {}, make, kFirmwareTimeout);
  };
  co_return co_await WithProgress(api.Progress().FirmwareUpload, std::move(initial), std::move(upload));
}

}  // namespace

void RegisterFirmwareExports(OperationTable& t, DeviceApi& api) {
  auto add = [&t](const char* name, std::function<async::Task<Json>(const Args&)> fn) {
    t.AddAsync(kGroup, name, std::move(fn));
  };

  add("RebootKivoV3ToBootloaderAsync", [&api](const Args& a) -> async::Task<Json> {
    const auto handle = ArgHandle(a);
    const std::string version = ArgString(a, 1, "firmwareVersion");
    std::optional<std::string> current;
    // An absent, null or empty version is passed on as no version.
    if (!version.empty()) current = version;
    const auto productId = static_cast<std::uint16_t>(ArgIntInRange(a, 2, "bootloaderProductId", 0, 0xFFFF));
    // Arguments first: a refused call leaves the session open.
    auto app = Retire(api, handle);
    // Coroutine arguments as named values (g++ 12 destroys by-value temporaries twice).
    device::BootloaderSwitchHost host = SwitchHost(api);
    async::CancellationToken none;
    const auto result = co_await device::SwitchToBootloaderAsync(device::MaintenanceModel::KivoV3, std::move(app),
                                                                 current, productId, host, none);
    co_return Json(result).dump();
  });

  add("EraseKivoV3FirmwareAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = Retire(api, ArgHandle(a));
    try {
      async::TimeLimit limit(api.Executor(), milliseconds(500), {});
      kivo_v3::DeviceClientV3 client(*c);
      kivo_v3::EraseFirmwareRequest erase;
      co_await client.SendAsync<device::OkResponse>(erase, limit.Token());
    } catch (...) {
      // The device resets into its bootloader instead of answering.
    }
    // Reached after an answer, an error or the 500 ms expiry alike: co_await is not allowed inside
    // a catch block, and the table no longer holds the connection, so it is disposed of here.
    co_await c->DisposeAsync();
    co_return Json();
  });

  add("UploadKivoV3BlAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    Bytes image = base64::Decode(ArgString(a, 1, "base64Image"));
    // The size is taken here because the upload moves the bytes out of image.
    Json initial = device::BlOtaProgress{device::BlOtaStage::Preparing, 0, static_cast<std::uint32_t>(image.size())};
    std::function<async::Task<void>(std::function<void(const Json&)>)> upload =
        [c, &image](std::function<void(const Json&)> report) -> async::Task<void> {
      device::BlOtaProgressSink sink = [report](const device::BlOtaProgress& p) { report(Json(p)); };
      co_await device::KivoV3BlOtaClient::UploadBlAsync(*c, std::move(image), std::move(sink));
    };
    co_return co_await WithProgress(api.Progress().KivoV3BlOta, std::move(initial), std::move(upload));
  });
  t.AddSync(kGroup, "GetKivoV3BlOtaProgress", [&api](const Args&) { return SlotValue(api.Progress().KivoV3BlOta); });

  add("UploadKivoV3FirmwareAsync", [&api](const Args& a) { return HalvikUpload(api, a, false); });
  // Differs from the V3 upload only in the flag given to HalvikIapClient.
  add("UploadLegacyIapFirmwareAsync", [&api](const Args& a) { return HalvikUpload(api, a, true); });
  add("UploadKivoV2IapFirmwareAsync", [&api](const Args& a) -> async::Task<Json> {
    auto c = api.Session(ArgHandle(a));
    const Bytes file = base64::Decode(ArgString(a, 1, "base64File"));
    const bool isHex = ArgBool(a, 2, "isHex");
    // The old bootloader takes exactly the bytes the file covers.
    Bytes flat = device::FlattenImageToRawSize(ReadFirmwareFile(file, isHex));
    // The file is already parsed and flattened, so the first record carries the real size, where
    // HalvikUpload can only put 1; a file that fails to parse throws before the slot is touched.
    Json initial = device::HalvikIapProgress{device::HalvikIapStage::Validating, 0,
                                             static_cast<std::int32_t>(flat.size()), "准备中"};
    std::function<async::Task<void>(std::function<void(const Json&)>)> upload =
        [&api, c, &flat](std::function<void(const Json&)> report) -> async::Task<void> {
      device::HalvikIapProgressSink sink = [report](const device::HalvikIapProgress& p) { report(Json(p)); };
      device::HidIapClient client(*c);
      auto make = [&](async::CancellationToken token) { return client.ProgramAsync(flat, sink, std::move(token)); };
      co_await async::WithTimeout(api.Executor(), kFirmwareLimit, {}, make, kFirmwareTimeout);
    };
    co_return co_await WithProgress(api.Progress().FirmwareUpload, std::move(initial), std::move(upload));
  });
  t.AddSync(kGroup, "GetKivoV3FirmwareUploadProgress",
            [&api](const Args&) { return SlotValue(api.Progress().FirmwareUpload); });

  t.AddSync(kGroup, "ConvertHexToBin", [](const Args& a) {
    // Needs no session or device; an absent hexText reaches the parser as empty text.
    const auto image = device::FirmwareImageParser::ParseHex(ArgString(a, 0, "hexText"));
    return Json(base64::Encode(device::FlattenImage(image)));
  });
}

}  // namespace veltrix::exports
