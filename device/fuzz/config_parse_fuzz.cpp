// KivoV3DeviceConfig::Parse on arbitrary bytes: it may refuse, never crash;
// what it accepts must encode again.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v3/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veltrix::kivo_v3::KivoV3DeviceConfig;
  try {
    const auto config = KivoV3DeviceConfig::Parse(veltrix::ByteSpan(data, size));
    const auto again = KivoV3DeviceConfig::Parse(config.Encode());
    if (again.Layers.size() != config.Layers.size()) __builtin_trap();
  } catch (const veltrix::device::RecoverableDeviceErrorException&) {
  }
  return 0;
}
