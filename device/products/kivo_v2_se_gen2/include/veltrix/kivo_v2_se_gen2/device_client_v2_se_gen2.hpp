#pragma once
#include "veltrix/kivo_v2/family.hpp"

namespace veltrix::kivo_v2_se_gen2 {

// The V2 SE exchange (Gen 2, and Gen 1 through the same operations): 1 KB requests.
class DeviceClientV2SeGen2 final : public kivo_v2::family::FamilyDeviceClient {
 public:
  static constexpr std::int32_t kRequestBufferSize = 1024;
  explicit DeviceClientV2SeGen2(device::IHidConnection& connection, device::ILogger* logger = nullptr)
      : FamilyDeviceClient(connection, logger, kRequestBufferSize, "，") {}
};

using KivoV2SeGen2Retry = device::PerCommandRetry;

}  // namespace veltrix::kivo_v2_se_gen2
