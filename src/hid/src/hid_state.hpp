#pragma once
// What HidService shares with its worker, reader and emitter threads.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "veltrix/hid/hid_service.hpp"
#include "veltrix/hid/poison_mutex.hpp"
#include "veltrix/hid/records.hpp"

namespace veltrix::hid {

// The HID library context: the backend and the interface list of its last
// refresh.
struct HidContext {
  std::shared_ptr<HidBackend> backend;
  std::vector<HidInterfaceInfo> interfaces;
};

// An open device shared by command handlers and the session's reader; it
// closes when the last holder lets go.
struct SharedDevice {
  PoisonMutex lock;
  std::unique_ptr<HidDevice> device;
};

struct HidSession {
  std::shared_ptr<SharedDevice> device;
  std::shared_ptr<std::atomic<bool>> stop;
  HidDeviceRecord record;
};

// Lock order: context before cache; the session table's lock is never held
// while a device lock or the context lock is taken.
struct HidState {
  std::shared_ptr<HidEventSink> events;
  PoisonMutex contextLock;
  HidContext context;
  PoisonMutex cacheLock;
  std::vector<HidDeviceRecord> cache;
  PoisonMutex sessionsLock;
  std::map<std::int32_t, HidSession> sessions;
  std::atomic<std::int32_t> nextHandle{1};
  std::atomic<int> liveThreads{0};
};

}  // namespace veltrix::hid
