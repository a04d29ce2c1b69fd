// Software cost of flashing a 64 KB application: the device layer's
// bootloader clients against the zero-latency simulated bootloaders on
// virtual time, so the figures are the host side's own work (framing, CRCs,
// coroutine hand-offs, the simulator's flash model), not USB latency.
#include <benchmark/benchmark.h>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/firmware/firmware_image.hpp"
#include "veltrix/firmware/halvik_iap_client.hpp"
#include "veltrix/firmware/test_image.hpp"
#include "veltrix/sim/image_application.hpp"
#include "veltrix/sim/keypad_unit.hpp"
#include "veltrix/sim/unit_connection.hpp"

namespace {

using namespace veltrix;

// 65,536 bytes, the same as the AppSize that Config sets for HidIap.
constexpr std::size_t kImageSize = std::size_t{64} * 1024;

device::TestImageSpec Spec() {
  device::TestImageSpec s;
  s.ProductId = 0xF00C;
  s.ModelName = "Kivo V3";
  s.Version = {9, 9, 9};
  s.Size = kImageSize;
  return s;
}

sim::UnitConfig Config(sim::BootloaderKind kind) {
  sim::UnitConfig c;
  c.Bootloader = kind;
  c.BootloaderProductId = kind == sim::BootloaderKind::HidIap ? 0xFE08 : 0xF00B;
  // Only this kind gets an explicit application size; 0x10000 is 65,536, which the test image
  // fills exactly. A larger kImageSize would need a larger value here.
  if (kind == sim::BootloaderKind::HidIap) c.AppSize = 0x10000;
  return c;
}

template <typename Flash>
void Run(benchmark::State& state, sim::BootloaderKind kind, Flash flash) {
  std::size_t exchanges = 0;
  for (auto _ : state) {
    // Executor, unit and connection are new for each flash, so no iteration starts from an already
    // programmed unit; building them and powering on are part of the timed work. Each refers to
    // the one before it, and reverse destruction keeps those references valid.
    async::ManualExecutor ex;
    sim::KeypadUnit unit(ex, Config(kind), sim::ImageApplication::Factory);
    unit.PowerOn();
    sim::UnitConnection conn(unit);
    // The callback must run the flash to its end before returning, since the write count and the
    // validity of the application are read straight after it.
    flash(ex, conn);
    exchanges += conn.Writes;
    // Without this check a flash that stopped early would pass as a very fast one.
    if (!unit.Flash().AppValid()) state.SkipWithError("flash did not complete");
  }
  // The average per flash: 5000 writes over 10 iterations would show 500. The next counter divides
  // the same total by time instead.
  state.counters["exchanges/flash"] =
      benchmark::Counter(static_cast<double>(exchanges) / static_cast<double>(state.iterations()));
  state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageSize));
}

void BM_FlashHalvik64K(benchmark::State& state) {
  // Built and parsed once, outside the timed loop.
  const auto image = device::FirmwareImageParser::ParseBin(device::BuildTestImageBin(Spec()));
  Run(state, sim::BootloaderKind::Halvik, [&](async::ManualExecutor& ex, sim::UnitConnection& conn) {
    // The client lives on this stack frame, and RunUntilComplete returns only when the download is
    // over, so the coroutine does not outlast it.
    device::HalvikIapClient client(conn, false);
    async::RunUntilComplete(ex, client.DownloadFirmwareAsync(image, {}, {}));
  });
}
BENCHMARK(BM_FlashHalvik64K)->Unit(benchmark::kMillisecond);

void BM_FlashHalvikPerBlockAck64K(benchmark::State& state) {
  const auto image = device::FirmwareImageParser::ParseBin(device::BuildTestImageBin(Spec()));
  Run(state, sim::BootloaderKind::HalvikLegacy, [&](async::ManualExecutor& ex, sim::UnitConnection& conn) {
    // The true here goes with the HalvikLegacy unit above, as false goes with Halvik in the
    // previous case; client mode and simulated bootloader are chosen as a pair.
    device::HalvikIapClient client(conn, true);
    async::RunUntilComplete(ex, client.DownloadFirmwareAsync(image, {}, {}));
  });
}
BENCHMARK(BM_FlashHalvikPerBlockAck64K)->Unit(benchmark::kMillisecond);

void BM_FlashHidIap64K(benchmark::State& state) {
  // This client takes the raw bytes, so the image is not parsed first.
  const Bytes image = device::BuildTestImageBin(Spec());
  Run(state, sim::BootloaderKind::HidIap, [&](async::ManualExecutor& ex, sim::UnitConnection& conn) {
    device::HidIapClient client(conn);
    async::RunUntilComplete(ex, client.ProgramAsync(image, {}, {}));
  });
}
BENCHMARK(BM_FlashHidIap64K)->Unit(benchmark::kMillisecond);

void BM_ParseHex64K(benchmark::State& state) {
  const std::string text = device::BuildTestImageHex(Spec());
  for (auto _ : state) benchmark::DoNotOptimize(device::FirmwareImageParser::ParseHex(text));
  // Throughput counts the characters of hex text, at least two per image byte, and not the 64 KB
  // they describe.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseHex64K)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
