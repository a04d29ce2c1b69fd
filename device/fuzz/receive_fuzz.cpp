// The receive path of DeviceClient: a device that answers with arbitrary
// reports. Input: repeated [length byte][report bytes]. Every outcome must be
// a result or a DeviceException, on a finite amount of virtual time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/device/errors.hpp"
#include "veltrix/kivo_v3/device_client_v3.hpp"
#include "veltrix/kivo_v3/requests.hpp"

namespace {

using namespace veltrix;

class ScriptedConnection final : public device::IHidConnection {
 public:
  ScriptedConnection(async::Executor& ex, std::deque<Bytes> reports) : ex_(ex), reports_(std::move(reports)) {}
  std::int32_t MaxInputReportLength() const override { return 65; }
  std::int32_t MaxOutputReportLength() const override { return 65; }
  async::Task<void> WriteAsync(ByteSpan, async::CancellationToken) override { co_return; }
  // Scripted reports one by one; once they run out, zero-byte reads.
  async::Task<std::int32_t> ReadAsync(std::span<std::uint8_t> buffer, async::CancellationToken t) override {
    t.ThrowIfCancellationRequested();
    if (reports_.empty()) co_return 0;
    Bytes r = std::move(reports_.front());
    reports_.pop_front();
    const std::size_t n = std::min(r.size(), buffer.size());
    std::copy_n(r.begin(), n, buffer.begin());
    co_return static_cast<std::int32_t>(n);
  }
  async::Task<void> DrainStaleReadsAsync() override { co_return; }
  async::Task<void> DisposeAsync() override { co_return; }
  async::Executor& GetExecutor() const override { return ex_; }

 private:
  async::Executor& ex_;
  std::deque<Bytes> reports_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::deque<Bytes> reports;
  for (std::size_t at = 0; at < size;) {
    const std::size_t n = std::min<std::size_t>(data[at], size - at - 1);
    reports.emplace_back(data + at + 1, data + at + 1 + n);
    at += 1 + n;
  }
  async::ManualExecutor ex;
  ScriptedConnection connection(ex, std::move(reports));
  kivo_v3::DeviceClientV3 client(connection);
  const kivo_v3::GetConfigRequest request;
  try {
    auto r = async::RunUntilComplete(ex, client.SendAsync<kivo_v3::GetConfigResponse>(request, {}));
    if (r.CborData.size() > 0xFFFF) __builtin_trap();
  } catch (const device::DeviceException&) {
  }
  return 0;
}
