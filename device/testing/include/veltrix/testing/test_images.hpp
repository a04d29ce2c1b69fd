#pragma once
#include <cstdint>
#include <string>

#include "veltrix/firmware/test_image.hpp"

namespace veltrix::device_testing {

// A test firmware of `productId` named `name` at version `v`; its filler
// differs by product and version, so two images are never equal by accident.
inline device::TestImageSpec TestImage(std::uint16_t productId, std::string name, device::FirmwareVersion v,
                                       std::size_t size = 6000) {
  device::TestImageSpec s;
  s.ProductId = productId;
  s.ModelName = std::move(name);
  s.Version = v;
  s.Size = size;
  s.Seed = productId + v.Major * 100u + v.Minor * 10u + v.Patch;
  return s;
}

}  // namespace veltrix::device_testing
