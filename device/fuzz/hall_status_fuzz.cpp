// The hall status parser on arbitrary payloads: never throws.
#include <cstddef>
#include <cstdint>

#include "veltrix/kivo_v3/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto s = veltrix::kivo_v3::KivoV3HallStatusSnapshot::Parse(veltrix::ByteSpan(data, size));
  if (s.Keys.size() * 5 > size) __builtin_trap();
  return 0;
}
