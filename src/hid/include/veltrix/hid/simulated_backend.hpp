#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/hid/backend.hpp"
#include "veltrix/hid/device_monitor.hpp"
#include "veltrix/hid/simulated_device.hpp"

namespace veltrix::hid {

// A crash inside the HID library (not an error it reports): whoever holds a
// lock while it flies leaves that lock poisoned.
class SimulatedCrash : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A bus of simulated devices with fault injection. Paths look like hidraw
// nodes ("/dev/hidraw-sim3"); like the kernel, a re-appearing device gets the
// lowest free node numbers.
class SimulatedBackend final : public HidBackend {
 public:
  using DeviceId = std::size_t;

  SimulatedBackend();
  ~SimulatedBackend() override;

  DeviceId AddDevice(std::shared_ptr<SimulatedDeviceModel> model);
  // Unplug: gone from enumeration; reads on open handles fail (as after an
  // unplug), writes fail. Plug: back on the bus with fresh nodes.
  void Unplug(DeviceId id);
  void Plug(DeviceId id);

  // Hot-plug, as udev would report it: one change per node, raised outside
  // the bus lock by whichever thread changed the bus. Unwatch waits for a
  // call in progress.
  std::size_t Watch(DeviceChangeHandler handler);
  void Unwatch(std::size_t watcher);

  // Faults. Each one-shot fault applies to the next matching call only.
  void StallNextEnumeration(std::chrono::milliseconds length);
  void FailNextEnumeration(std::string text);
  void CrashNextEnumeration();
  void StallNextOpen(std::chrono::milliseconds length);
  void FailNextOpen(std::string text);
  void CrashNextOpen();
  void FailReads(DeviceId id, bool fail);                         // read error as after an unplug
  void FailWrites(DeviceId id, std::optional<std::string> text);  // nullopt: writes work again
  // Fail the write after `okCount` more successful ones.
  void FailWriteAfter(DeviceId id, std::size_t okCount, std::string text);

  // Ends every stall at once (tests tear down with it).
  void ReleaseStalls();
  // Blocks until an enumeration is inside its stall.
  bool WaitForStalledEnumeration(std::chrono::milliseconds limit);

  std::size_t EnumerationCount() const;
  // Output reports written to one interface of a device, in order.
  std::vector<Bytes> WrittenReports(DeviceId id, std::size_t interfaceIndex) const;
  std::size_t OpenHandleCount(DeviceId id) const;

  std::vector<HidInterfaceInfo> Enumerate() override;
  std::unique_ptr<HidDevice> Open(const Bytes& path) override;

  struct Handle;
  struct Device;

 private:
  void StallFor(std::chrono::milliseconds length, bool enumeration);
  void AssignNodes(Device& dev);
  std::shared_ptr<Device> DeviceAt(DeviceId id) const;
  static std::vector<DeviceChange> ChangesOf(const Device& dev, bool added);
  void Notify(const std::vector<DeviceChange>& changes);

  mutable std::mutex mutex_;
  std::condition_variable stall_cv_;
  std::condition_variable stalled_cv_;
  std::uint64_t stall_generation_ = 0;
  int stalled_enumerations_ = 0;
  std::vector<std::shared_ptr<Device>> devices_;
  std::size_t enumerations_ = 0;
  std::optional<std::chrono::milliseconds> enum_stall_, open_stall_;
  std::optional<std::string> enum_fail_, open_fail_;
  bool enum_crash_ = false, open_crash_ = false;

  std::mutex watch_mutex_;  // never taken with mutex_ held
  std::map<std::size_t, DeviceChangeHandler> watchers_;
  std::size_t next_watcher_ = 0;
};

// The bus's changes as a monitor (what --demo and tests watch instead of udev).
std::unique_ptr<DeviceMonitor> MakeSimulatedMonitor(std::shared_ptr<SimulatedBackend> bus);

}  // namespace veltrix::hid
