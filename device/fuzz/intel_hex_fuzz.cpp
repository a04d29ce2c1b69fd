// Intel HEX text of any shape: the reader may refuse it (InvalidDataError),
// never crash; what it accepts must flatten into whole 2048-byte parts that
// hold every data record's bytes where the file put them (the last record of
// an address wins).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "veltrix/firmware/firmware_image.hpp"
#include "veltrix/firmware/intel_hex.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace veltrix::device;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const IntelHexImage hex = IntelHexParser::Parse(text);
    if (hex.DataRecords.empty() || hex.MaxAddress < hex.MinAddress) __builtin_trap();
    // Flattening allocates the covered range; keep the fuzzer's memory small.
    if (hex.MaxAddress - hex.MinAddress > (1u << 20)) return 0;
    const FirmwareImage image = FirmwareImageParser::ParseHex(text);
    if (image.BaseAddress != hex.MinAddress) __builtin_trap();
    for (std::size_t i = 0; i < image.Parts.size(); ++i) {
      if (image.Parts[i].Data.size() != kFirmwarePartSize || image.Parts[i].Offset != i * kFirmwarePartSize) {
        __builtin_trap();
      }
    }
    const veltrix::Bytes flat = FlattenImageToRawSize(image);
    if (static_cast<std::int64_t>(flat.size()) != image.RawFileSize) __builtin_trap();
    std::map<std::uint64_t, std::uint8_t> last;
    for (const auto& rec : hex.DataRecords)
      for (std::size_t k = 0; k < rec.Data.size(); ++k) last[std::uint64_t{rec.Address} + k] = rec.Data[k];
    for (const auto& [address, value] : last) {
      if (flat[address - hex.MinAddress] != value) __builtin_trap();
    }
  } catch (const InvalidDataError&) {
  }
  return 0;
}
