// Writes starting inputs for the fuzz targets: real payloads of each kind.
#include <cstdio>
#include <fstream>
#include <string>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/sim/kivo_v2_simulator.hpp"
#include "veltrix/sim/kivo_v3_simulator.hpp"

namespace {
// The target's directory must already exist, because ofstream creates files but not folders.
// Binary mode stops newline translation from altering payload bytes.
void Write(const std::string& path, const veltrix::Bytes& b) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string dir = argv[1];
  using veltrix::sim::KivoV2Simulator;
  using veltrix::sim::KivoV3Simulator;
  using veltrix::sim::SimModel;
  using veltrix::sim::V2Model;
  Write(dir + "/config_parse_fuzz/v3", KivoV3Simulator::DefaultConfig(SimModel::KivoV3).Encode());
  Write(dir + "/config_parse_fuzz/orlo", KivoV3Simulator::DefaultConfig(SimModel::Orlo).Encode());
  Write(dir + "/config_parse_fuzz/v2", KivoV2Simulator::DefaultConfig(V2Model::KivoV2).Encode());
  Write(dir + "/config_parse_fuzz/v2-se", KivoV2Simulator::DefaultConfig(V2Model::KivoV2SeGen2).Encode());
  // Patterned bytes, not real payloads: byte i is i * 13 cut to eight bits, so byte 20 is 260 -
  // 256 = 4.
  for (int n : {47, 33, 384, 448, 320, 12}) {
    veltrix::Bytes b(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 13);
    Write(dir + "/debug_snapshot_fuzz/" + std::to_string(n), b);
  }
  // Two leading bytes and seven groups of seven make 51 bytes.
  veltrix::Bytes hall{5, 1};
  for (int i = 0; i < 7 * 7; ++i) hall.push_back(static_cast<std::uint8_t>(i));
  Write(dir + "/hall_status_fuzz/seven", hall);
  // A multi-packet answer: first report, then continuations, each with its length byte.
  const auto cbor = KivoV3Simulator::DefaultConfig(SimModel::KivoV3).Encode();
  // Uses the input format of receive_fuzz: a length byte, then that many report bytes.
  veltrix::Bytes script;
  std::size_t at = 0;
  // Eight reports carry at most 61 + 7 * 63 = 502 CBOR bytes, which bounds the seed whatever the
  // config's size.
  for (int i = 0; at < cbor.size() && i < 8; ++i) {
    veltrix::Bytes r(65, 0);
    std::size_t take = 0;
    // The first report spends four bytes before its data, with the total length high byte first:
    // 500 bytes is sent as 0x01, 0xF4. That leaves 65 - 4 = 61 for CBOR.
    if (i == 0) {
      r[1] = 0x64;
      r[2] = static_cast<std::uint8_t>(cbor.size() >> 8);
      r[3] = static_cast<std::uint8_t>(cbor.size());
      take = std::min<std::size_t>(61, cbor.size());
      std::copy_n(cbor.begin(), take, r.begin() + 4);
    } else {
      // Continuations carry no length, so data starts at index 2 and 63 bytes fit.
      r[1] = 0xFE;
      take = std::min<std::size_t>(63, cbor.size() - at);
      std::copy_n(cbor.begin() + static_cast<std::ptrdiff_t>(at), take, r.begin() + 2);
    }
    at += take;
    script.push_back(65);
    script.insert(script.end(), r.begin(), r.end());
  }
  Write(dir + "/receive_fuzz/getconfig", script);
  return 0;
}
