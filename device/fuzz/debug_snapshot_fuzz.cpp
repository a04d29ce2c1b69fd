// The debug snapshot parser on arbitrary payloads.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "veltrix/kivo_v3/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto s = veltrix::kivo_v3::KivoV3DebugSnapshot::Parse(veltrix::ByteSpan(data, size));
    // Each parsed hall key must be backed by at least four payload bytes, so an 8-byte payload may
    // yield at most two.
    if (s.HallKeys.size() * 4 > size) __builtin_trap();
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
