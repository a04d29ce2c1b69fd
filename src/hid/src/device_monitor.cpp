/*
 * Turns hidraw hot-plug changes into events for the page, and adapts the simulated bus to the
 * monitor interface. A started monitor calls the forwarding handler, which drops other vendors'
 * changes and emits the rest as JSON. The id parser works on its own, without a monitor.
 */
#include "veltrix/hid/device_monitor.hpp"

#include <charconv>

#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/simulated_backend.hpp"

namespace veltrix::hid {

std::optional<HidIds> ParseHidId(std::string_view property) {
  // bus:vendor:product, each hexadecimal; the kernel pads ids to 8 digits.
  auto field = [&](std::string_view& rest, std::uint32_t& out, bool last) {
    const auto colon = rest.find(':');
    // Only the last field may, and must, lack a colon: "3:1" fails at the second field, "3:1:2:4"
    // at the third.
    if (last != (colon == std::string_view::npos)) return false;
    const auto text = rest.substr(0, colon);
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    // from_chars stops at the first non-hex character, so "12G" is caught only by comparing the
    // end.
    if (ec != std::errc{} || end != text.data() + text.size()) return false;
    rest.remove_prefix(last ? rest.size() : colon + 1);
    return true;
  };
  std::uint32_t bus = 0, vendor = 0, product = 0;
  if (!field(property, bus, false) || !field(property, vendor, false) || !field(property, product, true)) {
    return std::nullopt;
  }
  // Without this check the casts would cut 0x15D3E down to 0x5D3E, a keypad's vendor id.
  if (vendor > 0xFFFF || product > 0xFFFF) return std::nullopt;
  return HidIds{static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product)};
}

void ForwardKeypadChanges(DeviceMonitor& monitor, std::shared_ptr<HidEventSink> events) {
  monitor.Start([events = std::move(events)](const DeviceChange& change) {
    if (change.vendorId != kKeypadVendorId) return;
    events->Emit(kDeviceChangeEvent,
                 Json{{"added", change.added}, {"vendorId", change.vendorId}, {"productId", change.productId}});
  });
}

namespace {

class SimulatedMonitor final : public DeviceMonitor {
 public:
  explicit SimulatedMonitor(std::shared_ptr<SimulatedBackend> bus) : bus_(std::move(bus)) {}
  ~SimulatedMonitor() override {
    // Empty when Start was never called, so there is nothing to remove.
    if (watcher_) bus_->Unwatch(*watcher_);
  }
  void Start(DeviceChangeHandler handler) override { watcher_ = bus_->Watch(std::move(handler)); }

 private:
  std::shared_ptr<SimulatedBackend> bus_;
  std::optional<std::size_t> watcher_;
};

}  // namespace

std::unique_ptr<DeviceMonitor> MakeSimulatedMonitor(std::shared_ptr<SimulatedBackend> bus) {
  return std::make_unique<SimulatedMonitor>(std::move(bus));
}

}  // namespace veltrix::hid
