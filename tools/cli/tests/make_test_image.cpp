// make_test_image OUT PRODUCT_ID MODEL_NAME MAJOR.MINOR.PATCH [SIZE]
// Writes an application image the simulated keypads accept: Intel HEX when
// OUT ends in .hex, else the flat binary.
#include <cstdio>
#include <fstream>
#include <string>

#include "veltrix/firmware/test_image.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fputs("usage: make_test_image OUT PRODUCT_ID MODEL_NAME MAJOR.MINOR.PATCH [SIZE]\n", stderr);
    return 2;
  }
  const std::string out = argv[1];
  veltrix::device::TestImageSpec spec;
  spec.ProductId = static_cast<std::uint16_t>(std::stoul(argv[2], nullptr, 0));
  spec.ModelName = argv[3];
  unsigned major = 0, minor = 0, patch = 0;
  if (std::sscanf(argv[4], "%u.%u.%u", &major, &minor, &patch) != 3) return 2;
  spec.Version = {static_cast<std::uint8_t>(major), static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(patch)};
  if (argc > 5) spec.Size = std::stoul(argv[5], nullptr, 0);
  spec.Seed = spec.ProductId + major * 100u + minor * 10u + patch;
  std::ofstream f(out, std::ios::binary | std::ios::trunc);
  const bool hex = out.size() >= 4 && out.compare(out.size() - 4, 4, ".hex") == 0;
  if (hex) {
    f << veltrix::device::BuildTestImageHex(spec);
  } else {
    const auto bin = veltrix::device::BuildTestImageBin(spec);
    f.write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
  }
  return f ? 0 : 1;
}
