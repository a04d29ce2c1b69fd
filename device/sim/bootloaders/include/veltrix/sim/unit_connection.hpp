#pragma once
#include <memory>

#include "veltrix/async/async_queue.hpp"
#include "veltrix/device/hid.hpp"
#include "veltrix/sim/keypad_unit.hpp"

namespace veltrix::sim {

// A report channel straight to a simulated unit, without a bridge: for tests
// of single clients and for benchmarks. It ends when the unit leaves the bus
// (writes and reads then fail as after an unplug). The unit must outlive it.
class UnitConnection final : public device::IHidConnection {
 public:
  explicit UnitConnection(KeypadUnit& unit, std::size_t interfaceIndex = 0);
  ~UnitConnection() override;

  [[nodiscard]] std::int32_t MaxInputReportLength() const override { return max_input_; }
  [[nodiscard]] std::int32_t MaxOutputReportLength() const override { return max_output_; }
  async::Task<void> WriteAsync(ByteSpan bytes, async::CancellationToken cancellation) override;
  async::Task<std::int32_t> ReadAsync(std::span<std::uint8_t> buffer, async::CancellationToken cancellation) override;
  async::Task<void> DrainStaleReadsAsync() override;
  async::Task<void> DisposeAsync() override;
  [[nodiscard]] async::Executor& GetExecutor() const override { return unit_.Executor(); }

  [[nodiscard]] bool Gone() const { return gone_; }
  std::size_t Writes = 0;

 private:
  void Detach();
  KeypadUnit& unit_;
  std::size_t interface_;
  std::int32_t max_input_ = 0;
  std::int32_t max_output_ = 0;
  async::AsyncQueue<Bytes> queue_;
  bool gone_ = false;
  bool disposed_ = false;
};

}  // namespace veltrix::sim
