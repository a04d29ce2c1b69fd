// Every model's configuration Parse on arbitrary bytes: it may refuse, never
// crash; what it accepts must encode again (or be refused as an argument, as
// a V2 configuration with more SOCD pairs than the device has slots is) and
// parse back to as many profiles.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v2/config.hpp"
#include "veltrix/kivo_v2_se_gen2/config.hpp"
#include "veltrix/kivo_v3/config.hpp"

namespace {

template <typename Config>
std::size_t ProfileCount(const Config& c) {
  if constexpr (requires { c.Layers; }) {
    return c.Layers.size();
  } else {
    return c.Profiles.size();
  }
}

template <typename Config>
void RoundTrip(veltrix::ByteSpan bytes) {
  try {
    const auto config = Config::Parse(bytes);
    veltrix::Bytes encoded;
    try {
      encoded = config.Encode();
    } catch (const std::invalid_argument&) {
      return;
    }
    const auto again = Config::Parse(encoded);
    if (ProfileCount(again) != ProfileCount(config)) __builtin_trap();
  } catch (const veltrix::device::RecoverableDeviceErrorException&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const veltrix::ByteSpan bytes(data, size);
  RoundTrip<veltrix::kivo_v3::KivoV3DeviceConfig>(bytes);
  RoundTrip<veltrix::kivo_v2::KivoV2DeviceConfig>(bytes);
  RoundTrip<veltrix::kivo_v2_se_gen2::KivoV2SeGen2DeviceConfig>(bytes);
  return 0;
}
