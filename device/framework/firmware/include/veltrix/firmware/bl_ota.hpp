#pragma once
// Bootloader update from a running application: the image goes into the
// application's staging area in small chunks and is installed on commit.
// The models differ in limits and texts (BlOtaRules) and in their client and
// request records (template parameters).
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "veltrix/common/crc.hpp"
#include "veltrix/common/hex.hpp"
#include "veltrix/device/command_retry.hpp"
#include "veltrix/device/device_client.hpp"
#include "veltrix/device/json_record.hpp"
#include "veltrix/device/logger.hpp"

namespace veltrix::device {

enum class BlOtaStage { Preparing = 0, Uploading = 1, Committing = 2, Done = 3 };
NLOHMANN_JSON_SERIALIZE_ENUM(BlOtaStage, {{BlOtaStage::Preparing, "Preparing"},
                                          {BlOtaStage::Uploading, "Uploading"},
                                          {BlOtaStage::Committing, "Committing"},
                                          {BlOtaStage::Done, "Done"}})

struct BlOtaProgress {
  BlOtaStage Stage = BlOtaStage::Preparing;
  std::uint32_t Sent = 0;
  std::uint32_t Total = 0;
  bool operator==(const BlOtaProgress&) const = default;
};
VELTRIX_JSON_RECORD(BlOtaProgress, Stage, Sent, Total)

using BlOtaProgressSink = std::function<void(const BlOtaProgress&)>;

struct BlOtaRules {
  std::size_t MaxSize = 0;
  std::string SizeError;  // after "BL 镜像 {n} 字节超过 "
  bool Align4 = false;
  async::Duration BeginTimeout{};
  std::string BeginTimeoutMessage;
  std::size_t ChunkSize = 0;
  // Chunks are cut to a multiple of 4 and an empty one is refused.
  bool WholeWords = false;
  async::Duration DataTimeout = std::chrono::seconds(2);
  async::Duration CommitTimeout = std::chrono::milliseconds(500);
};

// Argument errors (std::invalid_argument) before any traffic.
inline void ValidateBlImage(ByteSpan image, const BlOtaRules& rules) {
  if (image.empty()) throw std::invalid_argument("BL 镜像为空。");
  if (image.size() > rules.MaxSize) {
    throw std::invalid_argument("BL 镜像 " + std::to_string(image.size()) + " 字节超过 " + rules.SizeError);
  }
  if (rules.Align4 && image.size() % 4 != 0) {
    throw std::invalid_argument("BL 镜像长度 " + std::to_string(image.size()) + " 必须 4 字节对齐。");
  }
}

// Begin (size, CRC-32), chunks through the per-command wrapper, commit. The
// commit is not awaited for real: the device reboots to install, so its
// silence or a broken connection there is not a failure; an explicit refusal
// and the caller's cancellation are.
template <typename Client, typename BeginRequest, typename DataRequest, typename CommitRequest>
async::Task<void> UploadBlImageAsync(IHidConnection& connection, Bytes image, BlOtaRules rules,
                                     BlOtaProgressSink progress, async::CancellationToken cancellation) {
  ValidateBlImage(image, rules);
  const auto total = static_cast<std::uint32_t>(image.size());
  const auto report = [&](BlOtaStage stage, std::uint32_t sent) {
    if (progress) progress(BlOtaProgress{stage, sent, total});
  };
  Client client(connection, DefaultLogger());
  const std::uint32_t crc = crc::Crc32(image);

  report(BlOtaStage::Preparing, 0);
  BeginRequest begin(total, crc);
  co_await SendWithLimitAsync<OkResponse>(client, begin, rules.BeginTimeout, rules.BeginTimeoutMessage, cancellation);

  report(BlOtaStage::Uploading, 0);
  for (std::size_t offset = 0; offset < image.size();) {
    cancellation.ThrowIfCancellationRequested();
    std::size_t n = std::min(rules.ChunkSize, image.size() - offset);
    if (rules.WholeWords) {
      n -= n % 4;
      if (n == 0) {
        throw std::invalid_argument("BlUpdateData: unexpected residual " + std::to_string(image.size() - offset) +
                                    " bytes at offset 0x" + hex::Word(static_cast<std::uint32_t>(offset), 4));
      }
    }
    DataRequest data(static_cast<std::uint32_t>(offset),
                     Bytes(image.begin() + static_cast<std::ptrdiff_t>(offset),
                           image.begin() + static_cast<std::ptrdiff_t>(offset + n)));
    co_await PerCommandRetry::SendAsync<OkResponse>(
        client, data, rules.DataTimeout, "BlUpdateData @ offset=0x" + hex::Word(static_cast<std::uint32_t>(offset), 4),
        cancellation);
    offset += n;
    report(BlOtaStage::Uploading, static_cast<std::uint32_t>(offset));
  }

  report(BlOtaStage::Committing, total);
  CommitRequest commit;
  async::TimeLimit limit(client.GetExecutor(), rules.CommitTimeout, cancellation);
  try {
    co_await client.template SendAsync<OkResponse>(commit, limit.Token());
  } catch (const async::OperationCancelled&) {
    if (limit.CallerCancelled()) throw;
  } catch (const DeviceBadResponseException&) {
    // An explicit refusal (e.g. the staged image failed its check): nothing
    // was installed, so this must not read as success.
    throw;
  } catch (const DeviceException&) {
    // The device resets into the new bootloader instead of answering.
  }
  report(BlOtaStage::Done, total);
}

}  // namespace veltrix::device
