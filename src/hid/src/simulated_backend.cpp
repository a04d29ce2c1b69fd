/*
 * Simulates a bus of hidraw devices in memory. A model's input reports go through its Device link
 * into the queue of each matching open handle, where Read pops them; Write records a report and
 * then passes it to the model. Plugging and unplugging renumber nodes, kill open handles and tell
 * the watchers. Faults for enumeration and opening are armed in advance and used up by the next
 * call. Where locks nest, the order is mutex_, then a device's m, then a handle's m.
 */
#include "veltrix/hid/simulated_backend.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <thread>

namespace veltrix::hid {
namespace {
constexpr const char* kNoDevice = "No such device";
constexpr const char* kNodePrefix = "/dev/hidraw";
}  // namespace

struct SimulatedBackend::Handle {
  std::size_t interfaceIndex = 0;
  std::mutex m;
  std::condition_variable cv;
  std::deque<Bytes> queue;
  bool gone = false;
};

struct SimulatedBackend::Device final : SimulatedDeviceLink {
  SimulatedBackend* bus = nullptr;
  DeviceId id = 0;
  std::shared_ptr<SimulatedDeviceModel> model;

  // Guarded by bus->mutex_.
  bool present = true;
  SimulatedDescriptor desc;
  // Runs parallel to desc.interfaces while present: nodes[i] belongs to interface i. Unplugging
  // empties it, which frees the numbers for other devices.
  std::vector<int> nodes;  // hidraw number per interface

  // Guarded by m.
  std::mutex m;
  // Weak, because the SimHidDevice given to the caller owns the handle. Destroying that object is
  // what closes it.
  std::vector<std::weak_ptr<Handle>> handles;
  bool failReads = false;
  std::optional<std::string> failWrites;
  // Writes still allowed before failAfterText takes over; empty means no countdown is running.
  std::optional<std::size_t> okWritesLeft;
  std::string failAfterText;
  std::map<std::size_t, std::vector<Bytes>> written;

  // Each handle open on the interface gets its own copy, so two sessions both see the report. The
  // bus lock is released before m is taken; a device that vanishes in between is caught by the
  // gone check on its handles.
  void SubmitInputReport(std::size_t interfaceIndex, ByteSpan report) override {
    {
      std::lock_guard bl(bus->mutex_);
      if (!present) return;
    }
    std::lock_guard lock(m);
    for (auto& weak : handles) {
      auto h = weak.lock();
      if (!h || h->interfaceIndex != interfaceIndex) continue;
      std::lock_guard hl(h->m);
      if (h->gone) continue;
      h->queue.emplace_back(report.begin(), report.end());
      h->cv.notify_all();
    }
  }

  void SetPresent(bool now) override {
    // Describe() outside our locks: the model may hold its own while calling us.
    SimulatedDescriptor fresh = now ? model->Describe() : SimulatedDescriptor{};
    std::vector<DeviceChange> changes;
    {
      std::lock_guard bl(bus->mutex_);
      // A repeated plug or unplug changes nothing and raises no events; a fresh descriptor is then
      // dropped.
      if (present == now) return;
      if (now) {
        desc = std::move(fresh);
        present = true;
        bus->AssignNodes(*this);
        changes = ChangesOf(*this, true);
      } else {
        present = false;
        // Must come before nodes.clear(), since ChangesOf builds one event per entry in nodes.
        changes = ChangesOf(*this, false);
        nodes.clear();
        DropHandles();
      }
    }
    // Called after mutex_ is released, so a handler may call bus methods that take it.
    bus->Notify(changes);
  }

  // Open handles of a vanished device stay dead even if it comes back.
  void DropHandles() {
    std::lock_guard lock(m);
    for (auto& weak : handles) {
      if (auto h = weak.lock()) {
        std::lock_guard hl(h->m);
        h->gone = true;
        h->cv.notify_all();
      }
    }
  }
};

namespace {

class SimHidDevice final : public HidDevice {
 public:
  SimHidDevice(std::shared_ptr<SimulatedBackend::Device> dev, std::shared_ptr<SimulatedBackend::Handle> handle)
      : dev_(std::move(dev)), handle_(std::move(handle)) {}

  // Returns the report's length, or 0 if nothing arrived in time. A zero or negative timeout polls
  // without waiting. The whole report is popped even if the buffer is smaller: a 64-byte report
  // read into 8 bytes loses the other 56.
  std::size_t Read(std::span<std::uint8_t> buffer, std::chrono::milliseconds timeout) override {
    {
      std::lock_guard lock(dev_->m);
      if (dev_->failReads) throw HidError(kNoDevice);
    }
    std::unique_lock lock(handle_->m);
    if (timeout.count() > 0) {
      handle_->cv.wait_for(lock, timeout, [&] { return handle_->gone || !handle_->queue.empty(); });
    }
    // Checked before the queue, so reports still queued when the device vanished are not
    // delivered.
    if (handle_->gone) throw HidError(kNoDevice);
    if (handle_->queue.empty()) return 0;
    Bytes report = std::move(handle_->queue.front());
    handle_->queue.pop_front();
    const std::size_t n = std::min(report.size(), buffer.size());
    std::memcpy(buffer.data(), report.data(), n);
    return n;
  }

  void Write(ByteSpan report) override {
    {
      std::lock_guard hl(handle_->m);
      if (handle_->gone) throw HidError(kNoDevice);
    }
    {
      std::lock_guard lock(dev_->m);
      if (dev_->failWrites) throw HidError(*dev_->failWrites);
      // With okWritesLeft at 1, the first write lowers it to 0 and is recorded. The second finds
      // 0, copies the text into failWrites and throws, and later writes fail at the check above
      // until FailWrites changes it.
      if (dev_->okWritesLeft) {
        if (*dev_->okWritesLeft == 0) {
          dev_->okWritesLeft.reset();
          dev_->failWrites = dev_->failAfterText;
          throw HidError(dev_->failAfterText);
        }
        --*dev_->okWritesLeft;
      }
      dev_->written[handle_->interfaceIndex].emplace_back(report.begin(), report.end());
    }
    // No lock is held here, because a model may answer at once through SubmitInputReport, which
    // takes mutex_, m and the handle's lock.
    dev_->model->OnOutputReport(handle_->interfaceIndex, report);
  }

 private:
  std::shared_ptr<SimulatedBackend::Device> dev_;
  std::shared_ptr<SimulatedBackend::Handle> handle_;
};

}  // namespace

SimulatedBackend::SimulatedBackend() = default;

// Ids are indexes into devices_, which grows but does not shrink here, so an unplugged device
// keeps its id. An unknown id throws std::out_of_range.
std::shared_ptr<SimulatedBackend::Device> SimulatedBackend::DeviceAt(DeviceId id) const {
  std::lock_guard lock(mutex_);
  return devices_.at(id);
}

SimulatedBackend::~SimulatedBackend() {
  // Wakes running stalls first, then detaches the models: they are shared and may outlive the bus,
  // while their link is a raw pointer into it.
  ReleaseStalls();
  for (auto& dev : devices_) dev->model->Detach();
}

// Gives each interface the lowest free number; the caller holds mutex_. If other devices hold 1
// and 2, a device with two interfaces gets 0 and 3.
void SimulatedBackend::AssignNodes(Device& dev) {
  std::set<int> used;
  for (auto& other : devices_) used.insert(other->nodes.begin(), other->nodes.end());
  dev.nodes.clear();
  int next = 0;
  for (std::size_t i = 0; i < dev.desc.interfaces.size(); ++i) {
    while (used.count(next) != 0) ++next;
    dev.nodes.push_back(next);
    used.insert(next);
  }
}

SimulatedBackend::DeviceId SimulatedBackend::AddDevice(std::shared_ptr<SimulatedDeviceModel> model) {
  auto dev = std::make_shared<Device>();
  dev->bus = this;
  dev->model = std::move(model);
  dev->desc = dev->model->Describe();
  std::vector<DeviceChange> changes;
  {
    std::lock_guard lock(mutex_);
    dev->id = devices_.size();
    AssignNodes(*dev);
    devices_.push_back(dev);
    changes = ChangesOf(*dev, true);
  }
  // Attached once the device is listed and mutex_ is free, so the model can use its link straight
  // away.
  dev->model->Attach(dev.get());
  Notify(changes);
  return dev->id;
}

std::vector<DeviceChange> SimulatedBackend::ChangesOf(const Device& dev, bool added) {
  std::vector<DeviceChange> changes;
  for (int node : dev.nodes) {
    changes.push_back({added, dev.desc.vendorId, dev.desc.productId, kNodePrefix + std::to_string(node)});
  }
  return changes;
}

// Handlers run under watch_mutex_. Unwatch from another thread therefore waits for a running
// handler, and that watcher gets no call afterwards. A handler must not call Watch or Unwatch, as
// the loop is still walking watchers_.
void SimulatedBackend::Notify(const std::vector<DeviceChange>& changes) {
  if (changes.empty()) return;
  std::lock_guard lock(watch_mutex_);
  for (const auto& change : changes) {
    for (auto& [_, handler] : watchers_) handler(change);
  }
}

std::size_t SimulatedBackend::Watch(DeviceChangeHandler handler) {
  std::lock_guard lock(watch_mutex_);
  watchers_.emplace(next_watcher_, std::move(handler));
  return next_watcher_++;
}

void SimulatedBackend::Unwatch(std::size_t watcher) {
  std::lock_guard lock(watch_mutex_);
  watchers_.erase(watcher);
}

void SimulatedBackend::Unplug(DeviceId id) { DeviceAt(id)->SetPresent(false); }
void SimulatedBackend::Plug(DeviceId id) { DeviceAt(id)->SetPresent(true); }

// Stays armed until the next Enumerate takes it; arming again before that replaces the length.
void SimulatedBackend::StallNextEnumeration(std::chrono::milliseconds length) {
  std::lock_guard lock(mutex_);
  enum_stall_ = length;
}
void SimulatedBackend::FailNextEnumeration(std::string text) {
  std::lock_guard lock(mutex_);
  enum_fail_ = std::move(text);
}
void SimulatedBackend::CrashNextEnumeration() {
  std::lock_guard lock(mutex_);
  enum_crash_ = true;
}
void SimulatedBackend::StallNextOpen(std::chrono::milliseconds length) {
  std::lock_guard lock(mutex_);
  open_stall_ = length;
}
void SimulatedBackend::FailNextOpen(std::string text) {
  std::lock_guard lock(mutex_);
  open_fail_ = std::move(text);
}
void SimulatedBackend::CrashNextOpen() {
  std::lock_guard lock(mutex_);
  open_crash_ = true;
}

void SimulatedBackend::FailReads(DeviceId id, bool fail) {
  auto& dev = *DeviceAt(id);
  std::lock_guard lock(dev.m);
  dev.failReads = fail;
}
// nullopt makes writes work again. Either way a countdown from FailWriteAfter is cancelled.
void SimulatedBackend::FailWrites(DeviceId id, std::optional<std::string> text) {
  auto& dev = *DeviceAt(id);
  std::lock_guard lock(dev.m);
  dev.failWrites = std::move(text);
  dev.okWritesLeft.reset();
}
void SimulatedBackend::FailWriteAfter(DeviceId id, std::size_t okCount, std::string text) {
  auto& dev = *DeviceAt(id);
  std::lock_guard lock(dev.m);
  dev.okWritesLeft = okCount;
  dev.failAfterText = std::move(text);
}

// Ends the stalls now running, for enumeration and open alike. An armed stall that has not begun
// is unaffected, because StallFor reads the generation when it starts.
void SimulatedBackend::ReleaseStalls() {
  std::lock_guard lock(mutex_);
  ++stall_generation_;
  stall_cv_.notify_all();
}

// Tests a count rather than a single signal, so it returns true at once if an enumeration is
// already stalled, and false when the limit passes first.
bool SimulatedBackend::WaitForStalledEnumeration(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return stalled_cv_.wait_for(lock, limit, [&] { return stalled_enumerations_ > 0; });
}

std::size_t SimulatedBackend::EnumerationCount() const {
  std::lock_guard lock(mutex_);
  return enumerations_;
}

std::vector<Bytes> SimulatedBackend::WrittenReports(DeviceId id, std::size_t interfaceIndex) const {
  auto& dev = *DeviceAt(id);
  std::lock_guard lock(dev.m);
  auto it = dev.written.find(interfaceIndex);
  return it == dev.written.end() ? std::vector<Bytes>{} : it->second;
}

// Counts handles whose owner still lives; expired entries may remain in the list until the next
// Open on this device.
std::size_t SimulatedBackend::OpenHandleCount(DeviceId id) const {
  auto& dev = *DeviceAt(id);
  std::lock_guard lock(dev.m);
  return static_cast<std::size_t>(
      std::count_if(dev.handles.begin(), dev.handles.end(), [](auto& w) { return !w.expired(); }));
}

// Waiting releases mutex_, so the rest of the bus stays usable during a stall. Comparing
// generations lets one ReleaseStalls wake each current waiter without a flag to reset.
void SimulatedBackend::StallFor(std::chrono::milliseconds length, bool enumeration) {
  std::unique_lock lock(mutex_);
  const auto generation = stall_generation_;
  if (enumeration) {
    ++stalled_enumerations_;
    stalled_cv_.notify_all();
  }
  stall_cv_.wait_for(lock, length, [&] { return stall_generation_ != generation; });
  if (enumeration) --stalled_enumerations_;
}

std::vector<HidInterfaceInfo> SimulatedBackend::Enumerate() {
  std::optional<std::chrono::milliseconds> stall;
  std::optional<std::string> fail;
  bool crash = false;
  {
    // Takes the armed faults in one step, so two concurrent calls cannot both get the same one. If
    // several are armed, the stall runs first, then the crash wins over the error text.
    std::lock_guard lock(mutex_);
    ++enumerations_;
    stall.swap(enum_stall_);
    fail.swap(enum_fail_);
    std::swap(crash, enum_crash_);
  }
  if (stall) StallFor(*stall, true);
  if (crash) throw SimulatedCrash("simulated crash inside enumeration");
  if (fail) throw HidError(*fail);

  // The devices are read after the stall, so one added meanwhile is in the result.
  std::lock_guard lock(mutex_);
  std::vector<HidInterfaceInfo> out;
  for (auto& dev : devices_) {
    if (!dev->present) continue;
    for (std::size_t i = 0; i < dev->desc.interfaces.size(); ++i) {
      HidInterfaceInfo info;
      info.vendorId = dev->desc.vendorId;
      info.productId = dev->desc.productId;
      info.serialNumber = dev->desc.serialNumber;
      info.productName = dev->desc.productName;
      info.usagePage = dev->desc.interfaces[i].usagePage;
      info.usage = dev->desc.interfaces[i].usage;
      const std::string path = kNodePrefix + std::to_string(dev->nodes[i]);
      info.path.assign(path.begin(), path.end());
      out.push_back(std::move(info));
    }
  }
  return out;
}

std::unique_ptr<HidDevice> SimulatedBackend::Open(const Bytes& path) {
  std::optional<std::chrono::milliseconds> stall;
  std::optional<std::string> fail;
  bool crash = false;
  {
    std::lock_guard lock(mutex_);
    stall.swap(open_stall_);
    fail.swap(open_fail_);
    std::swap(crash, open_crash_);
  }
  if (stall) StallFor(*stall, false);
  if (crash) throw SimulatedCrash("simulated crash inside open");
  const std::string text(path.begin(), path.end());
  if (fail) throw HidError(*fail);

  std::shared_ptr<Device> found;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // Present devices never share a node number, so at most one entry matches and the loops need
    // no early exit.
    for (auto& dev : devices_) {
      if (!dev->present) continue;
      for (std::size_t i = 0; i < dev->nodes.size(); ++i) {
        if (text == kNodePrefix + std::to_string(dev->nodes[i])) {
          found = dev;
          index = i;
        }
      }
    }
  }
  if (!found) throw HidError("Failed to open a device with path '" + text + "': No such file or directory");
  auto handle = std::make_shared<Handle>();
  handle->interfaceIndex = index;
  {
    std::lock_guard lock(found->m);
    // Drops entries of closed handles, or the list would grow with each open.
    std::erase_if(found->handles, [](auto& w) { return w.expired(); });
    found->handles.push_back(handle);
  }
  return std::make_unique<SimHidDevice>(found, handle);
}

}  // namespace veltrix::hid
