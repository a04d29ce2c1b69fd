#pragma once
#include "veltrix/kivo_v2/family.hpp"

namespace veltrix::kivo_v2 {

// The V2 exchange: 2 KB requests; its attempt note uses an ASCII comma.
class DeviceClientV2 final : public family::FamilyDeviceClient {
 public:
  static constexpr std::int32_t kRequestBufferSize = 2048;
  explicit DeviceClientV2(device::IHidConnection& connection, device::ILogger* logger = nullptr)
      : FamilyDeviceClient(connection, logger, kRequestBufferSize, ", ") {}
};

using KivoV2Retry = device::PerCommandRetry;

}  // namespace veltrix::kivo_v2
