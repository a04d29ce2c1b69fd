/*
 * Reports hidraw nodes that come and go, using libudev. The constructor opens a netlink monitor
 * and an eventfd, then records the ids of nodes already there. Start launches a thread that polls
 * both descriptors and calls the handler for add and remove events. The destructor signals the
 * eventfd, joins the thread and only then frees the handles.
 */
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "veltrix/hid/backend.hpp"
#include "veltrix/hid/device_monitor.hpp"

namespace veltrix::hid {
namespace {

// The ids of a hidraw node, from its parent hid device.
std::optional<HidIds> IdsOf(udev_device* hidraw) {
  // The parent belongs to the hidraw device, so it gets no unref of its own and must not be used
  // after that device is released.
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
  if (hid == nullptr) return std::nullopt;
  const char* property = udev_device_get_property_value(hid, "HID_ID");
  return property != nullptr ? ParseHidId(property) : std::nullopt;
}

class UdevMonitor final : public DeviceMonitor {
 public:
  UdevMonitor() {
    udev_ = udev_new();
    if (udev_ != nullptr) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    // The chain stops at the first failure and also covers a failed udev_new, which leaves
    // monitor_ null.
    if (monitor_ == nullptr || udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor_) < 0) {
      // A destructor does not run when its constructor throws, so what was acquired is freed here.
      Release();
      throw HidError("udev monitor unavailable");
    }
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
      Release();
      throw HidError("udev monitor unavailable");
    }
    // A removed node can no longer be asked for its parent: remember the
    // ids of every node seen, from the ones already present on.
    if (udev_enumerate* e = udev_enumerate_new(udev_)) {
      // Receiving is already enabled, so a node that appears during the scan still arrives as an
      // event; being recorded twice is harmless.
      udev_enumerate_add_match_subsystem(e, "hidraw");
      udev_enumerate_scan_devices(e);
      udev_list_entry* entry = nullptr;
      udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e)) {
        if (udev_device* dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
          const char* node = udev_device_get_devnode(dev);
          if (auto ids = IdsOf(dev); node != nullptr && ids) known_[node] = *ids;
          udev_device_unref(dev);
        }
      }
      udev_enumerate_unref(e);
    }
  }

  ~UdevMonitor() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      // An eventfd takes an 8-byte value; a nonzero one makes it readable and ends the poll in
      // Run.
      [[maybe_unused]] const auto n = write(stop_, &one, sizeof one);
      thread_.join();
    }
    Release();
  }

  // Call at most once: assigning to a running std::thread terminates the program.
  void Start(DeviceChangeHandler handler) override {
    thread_ = std::thread([this, handler = std::move(handler)] { Run(handler); });
  }

 private:
  void Run(const DeviceChangeHandler& handler) {
    pollfd fds[2] = {{udev_monitor_get_fd(monitor_), POLLIN, 0}, {stop_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;
      // Looked at first, so stopping wins over device events still waiting.
      if (fds[1].revents != 0) return;
      udev_device* dev = udev_monitor_receive_device(monitor_);
      if (dev == nullptr) continue;
      const std::string action = udev_device_get_action(dev) ? udev_device_get_action(dev) : "";
      const char* node = udev_device_get_devnode(dev);
      if (node != nullptr && action == "add") {
        if (auto ids = IdsOf(dev)) {
          known_[node] = *ids;
          handler({true, ids->vendorId, ids->productId, node});
        }
      } else if (node != nullptr && action == "remove") {
        // A node whose ids were never learned is dropped silently, as there is nothing to report
        // for it.
        if (auto it = known_.find(node); it != known_.end()) {
          const HidIds ids = it->second;
          known_.erase(it);
          handler({false, ids.vendorId, ids.productId, node});
        }
      }
      udev_device_unref(dev);
    }
  }

  // Resets each field after freeing it, so a second call does nothing.
  void Release() {
    if (stop_ >= 0) close(stop_);
    if (monitor_ != nullptr) udev_monitor_unref(monitor_);
    if (udev_ != nullptr) udev_unref(udev_);
    stop_ = -1;
    monitor_ = nullptr;
    udev_ = nullptr;
  }

  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  int stop_ = -1;
  std::map<std::string, HidIds> known_;  // the monitor thread's, after the constructor
  std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceMonitor> MakeUdevMonitor() { return std::make_unique<UdevMonitor>(); }

}  // namespace veltrix::hid
