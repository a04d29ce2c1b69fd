/*
 * Moves a running keypad from its application into its bootloader over HID and supplies the rules
 * for uploading a new V3 bootloader. SwitchToBootloaderAsync runs the sequence: enter command,
 * disposal of the application connection, search on the bus, opening, registration, version query.
 * The V3 and V2 paths share SendResetCommandAsync, because a device that resets cannot be expected
 * to answer. A missing answer is therefore no failure; whether the bootloader turns up in the
 * listings decides the outcome.
 */
#include "veltrix/maintenance/maintenance.hpp"

#include <cctype>
#include <vector>

#include "veltrix/async/delay.hpp"
#include "veltrix/firmware/halvik_iap_client.hpp"
#include "veltrix/kivo_v2/device_client_v2.hpp"
#include "veltrix/kivo_v2/requests.hpp"
#include "veltrix/kivo_v2_se_gen2/device_client_v2_se_gen2.hpp"
#include "veltrix/kivo_v3/device_client_v3.hpp"
#include "veltrix/kivo_v3/requests.hpp"

namespace veltrix::device {

namespace {

void Log(ILogger* logger, LogLevel level, const std::string& text, std::exception_ptr error = nullptr) {
  if (logger) logger->Log(level, text, std::move(error));
}

// Strict parse: each part must begin with a digit and only a dot may separate parts, so "", "1.0."
// and "1.0.7-rc" all give nullopt, as does a sign or an inner space. "1.0.7" gives {1, 0, 7}.
std::optional<std::vector<std::uint64_t>> ParseDotted(std::string_view s) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (true) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
    std::uint64_t v = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      // Checked after each digit, so v is at most 0xFFFFFFFF before the next multiplication by 10
      // and the 64-bit value cannot wrap, however many digits follow.
      if (v > 0xFFFFFFFFu) return std::nullopt;
      ++i;
    }
    parts.push_back(v);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  return parts;
}

// Returns an owned string, empty when the input is nothing but white space. The cast in the helper
// is needed because isspace is undefined for negative char values.
std::string Trimmed(std::string_view s) {
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Sends a command after which the device resets. A wait that ends because
// the session closed under it (neither the caller nor the limit cancelled) is
// the device leaving the bus for that reset.
template <typename Client>
async::Task<void> SendResetCommandAsync(Client& client, const IRequest& request, const async::TimeLimit& limit) {
  // Carries the "session closed" case out of the handler, so the replacement exception is thrown
  // after the cancellation has been fully handled.
  bool left = false;
  try {
    co_await client.template SendAsync<OkResponse>(request, limit.Token());
  } catch (const ExchangeWaitExpired&) {
    // Passed on unchanged, so an expired exchange wait is not reported as the device leaving the
    // bus.
    throw;
  } catch (const async::OperationCancelled&) {
    // A cancellation with a known cause keeps its type; the caller still holds the limit and asks
    // it whether time ran out or its own caller gave up.
    if (limit.CallerCancelled() || limit.Expired()) throw;
    left = true;
  }
  if (left) throw ExpectedDisconnectDuringResetException("设备在 reset 中离开总线，会话已关闭。");
}

}  // namespace

bool KivoV3FirmwareMaintenanceStrategy::SupportsRebootToIapOnce(std::optional<std::string_view> firmwareVersion) {
  // A missing version becomes an empty string, which ParseDotted refuses, so an unknown firmware
  // counts as one without the command.
  std::string v = Trimmed(firmwareVersion.value_or(std::string_view{}));
  std::size_t lead = 0;
  while (lead < v.size() && (v[lead] == 'v' || v[lead] == 'V')) ++lead;
  const auto parts = ParseDotted(std::string_view(v).substr(lead));
  if (!parts) return false;
  const std::uint64_t minimum[4] = {1, 0, 7, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint64_t have = i < parts->size() ? (*parts)[i] : 0;
    if (have != minimum[i]) return have > minimum[i];
  }
  return true;
}

async::Task<std::string> KivoV3FirmwareMaintenanceStrategy::SendEnterBootloaderCommandAsync(
    IHidConnection& appConnection, std::optional<std::string> currentFirmwareVersion,
    async::CancellationToken cancellation) {
  // A version that is missing or does not parse selects EraseFirmware, the command for older
  // firmware.
  const bool once = SupportsRebootToIapOnce(currentFirmwareVersion);
  const std::string command = once ? "RebootToIapOnce" : "EraseFirmware";
  const std::string fw = currentFirmwareVersion && !Trimmed(*currentFirmwareVersion).empty() ? *currentFirmwareVersion
                                                                                             : std::string("(unknown)");
  Log(logger_, LogLevel::Information, "[BL-fw] 选定 enter-bootloader 命令：" + command + "（fw=" + fw + "）");

  kivo_v3::DeviceClientV3 client(appConnection, logger_);
  // Both requests live in the coroutine frame next to the reference that picks one, so the chosen
  // request stays valid across the co_await below.
  kivo_v3::RebootToIapOnceRequest reboot;
  kivo_v3::EraseFirmwareRequest erase;
  const IRequest& request = once ? static_cast<const IRequest&>(reboot) : static_cast<const IRequest&>(erase);
  std::string type, message;
  std::exception_ptr error;
  {
    async::TimeLimit limit(client.GetExecutor(), EnterTimeout, cancellation);
    try {
      co_await SendResetCommandAsync(client, request, limit);
      co_return command;
    } catch (const async::OperationCancelled&) {
      // Only the limit running out is tolerated here. The other handlers likewise just note type,
      // message and exception for the log entry after the block; an exception type not listed
      // leaves the method.
      if (!limit.Expired()) throw;
      type = "TimeoutException";
      message = "enter-bootloader 命令 " + device::Millis(EnterTimeout) + "ms 内无应答";
      error = std::current_exception();
    } catch (const ExpectedDisconnectDuringResetException& e) {
      type = "ExpectedDisconnectDuringResetException";
      message = e.what();
      error = std::current_exception();
    } catch (const RecoverableDeviceErrorException& e) {
      type = "RecoverableDeviceErrorException";
      message = e.what();
      error = std::current_exception();
    } catch (const DeviceBadResponseException& e) {
      type = "DeviceBadResponseException";
      message = e.what();
      error = std::current_exception();
    }
  }
  Log(logger_, LogLevel::Information,
      "[BL-fw] enter-bootloader 命令 " + command + " ACK 未收到（设备 reset 中，正常）: " + type + " " + message,
      error);
  // The command name is returned even without an answer, since the caller learns from the bus
  // listing whether the switch worked.
  co_return command;
}

std::uint16_t DefaultBootloaderProductId(MaintenanceModel model) {
  switch (model) {
    case MaintenanceModel::KivoV3:
      return 0xF00B;
    case MaintenanceModel::KivoV2:
      return 0xF003;
    case MaintenanceModel::KivoV2SeGen2:
      return 0xF007;
  }
  // Reached only by a value outside the enumeration, which is treated like the V3.
  return 0xF00B;
}

namespace {

// V2 models: one RebootToIapOnce under 500 ms; the device resets instead of answering.
template <typename Client>
async::Task<void> SendV2RebootAsync(IHidConnection& connection, ILogger* logger, async::Duration limitAfter,
                                    async::CancellationToken cancellation) {
  Client client(connection, logger);
  kivo_v2::RebootToIapOnceRequest request;
  async::TimeLimit limit(client.GetExecutor(), limitAfter, cancellation);
  try {
    co_await SendResetCommandAsync(client, request, limit);
  } catch (const async::OperationCancelled&) {
    // The limit running out ends the wait quietly, as do the two empty handlers below; only the
    // caller's own cancellation goes on. Other exceptions reach SwitchToBootloaderAsync, which
    // disposes the connection before rethrowing them.
    if (limit.CallerCancelled()) throw;
  } catch (const ExpectedDisconnectDuringResetException&) {
  } catch (const RecoverableDeviceErrorException&) {
  }
}

// Both ids must match; the first hit in listing order is returned as a copy, so it outlives the
// list.
std::optional<BridgeDeviceInfo> FindTarget(const std::vector<BridgeDeviceInfo>& list, std::uint16_t productId) {
  for (const auto& d : list) {
    if (d.VendorId == kMakerVendorId && d.ProductId == productId) return d;
  }
  return std::nullopt;
}

}  // namespace

async::Task<KivoV3RebootToBootloaderResult> SwitchToBootloaderAsync(
    MaintenanceModel model, std::shared_ptr<IHidConnection> appConnection, std::optional<std::string> firmwareVersion,
    std::uint16_t bootloaderProductId, BootloaderSwitchHost host, async::CancellationToken cancellation,
    BootloaderSwitchTiming timing) {
  // Bridge and RegisterSession are used without a check, so the host must supply both.
  HostBridge& bridge = *host.Bridge;
  auto& ex = bridge.GetExecutor();

  // The name reported for both V2 models; the V3 branch overwrites it with the command it chose.
  std::string command = "RebootToIapOnce";
  std::exception_ptr enterFailed;
  try {
    if (model == MaintenanceModel::KivoV3) {
      KivoV3FirmwareMaintenanceStrategy strategy(host.Logger);
      command = co_await strategy.SendEnterBootloaderCommandAsync(*appConnection, firmwareVersion, cancellation);
    } else if (model == MaintenanceModel::KivoV2) {
      co_await SendV2RebootAsync<kivo_v2::DeviceClientV2>(*appConnection, host.Logger, timing.V2EnterTimeout,
                                                          cancellation);
    } else {
      co_await SendV2RebootAsync<kivo_v2_se_gen2::DeviceClientV2SeGen2>(*appConnection, host.Logger,
                                                                        timing.V2EnterTimeout, cancellation);
    }
  } catch (...) {
    // co_await is not allowed inside a handler, so the exception is kept until the connection has
    // been disposed below.
    enterFailed = std::current_exception();
  }

  // The application session has left the device API's table: nobody else
  // will close it, whatever the enter command did.
  co_await appConnection->DisposeAsync();
  appConnection.reset();
  // Must stay after the disposal: rethrowing earlier would leave the application connection open
  // with no owner to close it.
  if (enterFailed) std::rethrow_exception(enterFailed);
  co_await async::Delay(ex, timing.SettleDelay, cancellation);

  const std::uint16_t target = bootloaderProductId != 0 ? bootloaderProductId : DefaultBootloaderProductId(model);
  std::optional<BridgeDeviceInfo> found;
  // With the default timing the listings start about 600, 800, 1000, 1200 and 1400 ms after the
  // disposal, plus the time the listings themselves take. The loop stops at the first hit.
  for (int look = 0; look < timing.Looks && !found; ++look) {
    if (look > 0) co_await async::Delay(ex, timing.LookInterval, cancellation);
    const std::vector<BridgeDeviceInfo> listed = co_await bridge.GetHidDevicesAsync();
    found = FindTarget(listed, target);
  }
  if (!found) {
    BridgeDeviceFilter filter;
    filter.VendorId = kMakerVendorId;
    filter.ProductId = target;
    std::vector<BridgeDeviceFilter> filters{filter};
    const std::optional<BridgeDeviceInfo> chosen = co_await bridge.RequestHidDeviceAsync(std::move(filters));
    if (!chosen) throw FatalDeviceErrorException("用户取消了 Bootloader 设备授权，无法继续升级。");
    // The user's choice is looked up again by StableId, because the descriptor for opening is
    // built from a listed entry. A chosen device that is still not listed gives a recoverable
    // error, whereas declining above gives a fatal one.
    const std::vector<BridgeDeviceInfo> listed = co_await bridge.GetHidDevicesAsync();
    for (const auto& d : listed) {
      if (d.StableId == chosen->StableId) found = d;
    }
    if (!found) {
      throw RecoverableDeviceErrorException("Bootloader 设备授权后仍未在 getDevices 列表（stableId=" +
                                            chosen->StableId + "）。可能 OS 还没完成枚举，请重试。");
    }
  }

  BridgeHidDevice device(bridge, HidDeviceDescriptor::From(*found));
  std::shared_ptr<IHidConnection> connection = co_await device.OpenAsync(cancellation);
  KivoV3RebootToBootloaderResult result;
  result.EnterCommand = command;
  // Registered before the version query, so a bootloader that does not answer still yields a
  // usable session handle.
  result.BootloaderSessionHandle = host.RegisterSession(connection);

  std::optional<HalvikIapProtocol::Version> version;
  try {
    // The query has its own limit, 2 s by default. Its failure costs only the version fields, not
    // the switch.
    async::TimeLimit limit(ex, timing.VersionTimeout, cancellation);
    HalvikIapClient client(*connection, false);
    version = co_await client.GetBootloaderVersionAsync(limit.Token());
  } catch (const std::exception&) {
    version.reset();  // no answer means no version
  }
  if (version) {
    result.BootloaderVersion = std::to_string(std::get<0>(*version)) + "." + std::to_string(std::get<1>(*version)) +
                               "." + std::to_string(std::get<2>(*version));
    // Set together with the version: answering the version query is the sole evidence used. A
    // version of 1, 2, 0 gives "1.2.0" and true; no answer leaves nullopt and false.
    result.BootloaderSupportsOnce = true;
  }
  co_return result;
}

const BlOtaRules& KivoV3BlOtaClient::Rules() {
  // Built once on first use and kept for the life of the program, so an upload may hold the
  // reference across its waits.
  static const BlOtaRules rules = [] {
    BlOtaRules r;
    r.MaxSize = kMaxImageBytes;
    r.SizeError = "32KB 上限。";
    r.Align4 = false;
    r.BeginTimeout = std::chrono::seconds(3);
    r.BeginTimeoutMessage = "BlUpdateBegin 等响应超时（设备擦 staging 慢）。";
    // 32768 is not a multiple of 57: an image of the maximum size is 574 full chunks and 50 bytes
    // over.
    r.ChunkSize = kChunkBytes;
    r.WholeWords = false;
    return r;
  }();
  return rules;
}

async::Task<void> KivoV3BlOtaClient::UploadBlAsync(IHidConnection& connection, Bytes image,
                                                   std::function<void(const KivoV3BlOtaProgress&)> progress,
                                                   async::CancellationToken cancellation) {
  // Binds the shared upload routine to the V3 client and its begin, data and commit requests. The
  // connection is passed by reference and must outlive the returned task; image and callback are
  // moved in.
  co_await UploadBlImageAsync<kivo_v3::DeviceClientV3, kivo_v3::BlUpdateBeginRequest, kivo_v3::BlUpdateDataRequest,
                              kivo_v3::BlUpdateCommitRequest>(connection, std::move(image), Rules(),
                                                              std::move(progress), cancellation);
}

}  // namespace veltrix::device
