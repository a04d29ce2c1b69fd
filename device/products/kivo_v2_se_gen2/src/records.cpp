/*
 * Splits a debug payload into fixed-size Hall records followed by one flag per remaining byte,
 * after checking the minimum length.
 */
#include "veltrix/kivo_v2_se_gen2/records.hpp"

#include <stdexcept>
#include <string>

namespace veltrix::kivo_v2_se_gen2 {

KivoV2SeGen2DebugSnapshot KivoV2SeGen2DebugSnapshot::Parse(ByteSpan payload) {
  const std::size_t minimum = kHallKeys * kBytesPerKey;
  if (payload.size() < minimum) {
    throw std::invalid_argument("DebugSnapshot 期望至少 " + std::to_string(minimum) + " 字节 (" +
                                std::to_string(kHallKeys) + " hall ×" + std::to_string(kBytesPerKey) + "), 实收 " +
                                std::to_string(payload.size()) + "。");
  }
  KivoV2SeGen2DebugSnapshot s;
  for (std::size_t i = 0; i < kHallKeys; ++i) {
    // The offsets are 0, 6 and 12; the length check above guarantees six bytes from each.
    s.HallKeys.push_back(kivo_v2::ParseHallKeyDebug(payload.subspan(i * kBytesPerKey)));
  }
  // The payload length decides the number of side keys: 18 bytes give none, 19 give one and 21
  // give three.
  for (std::size_t i = minimum; i < payload.size(); ++i) s.SideButtons.push_back(payload[i] != 0);
  s.HasExtreme = true;
  s.HasRt = true;
  return s;
}

}  // namespace veltrix::kivo_v2_se_gen2
