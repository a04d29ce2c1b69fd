// Bootloader answers of any content and length: the parsers may refuse
// (std::invalid_argument, FatalDeviceErrorException), never crash, and must
// agree with each other.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "veltrix/device/errors.hpp"
#include "veltrix/firmware/halvik_iap_protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrix::device;
  using P = HalvikIapProtocol;
  const veltrix::ByteSpan answer(data, size);
  for (const std::uint8_t code : {P::kIapMode, P::kBeginDownload, P::kAddress, P::kSendData, P::kSendEnd, P::kCrcVerify,
                                  P::kGetAppAddr, P::kPing}) {
    // Taken before the throwing call so the two verdicts can be compared for each code: EnsureAck
    // may return only when this is true, and must throw with a non-empty message when it is false.
    const bool ok = P::IsAckSuccess(answer, code);
    try {
      P::EnsureAck(answer, code);
      if (!ok) __builtin_trap();
    } catch (const FatalDeviceErrorException& e) {
      if (ok || e.what()[0] == '\0') __builtin_trap();
    }
  }
  try {
    const std::uint32_t a = P::ParseAppAddress(answer);
    const std::uint32_t c = P::ParseCrcValue(answer);
    // Both readers must accept the same answers and return the same number. Eight bytes is the
    // exact boundary: seven must throw, eight must not.
    if (size < 8 || a != c) __builtin_trap();
  } catch (const std::invalid_argument&) {
    if (size >= 8) __builtin_trap();
  }
  const auto version = P::ParseBlVersion(answer);
  // A version needs at least 11 bytes. This call sits outside any try, so a short answer has to
  // give an empty result, not an exception.
  if (version && size < 11) __builtin_trap();
  return 0;
}
