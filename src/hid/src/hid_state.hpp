#pragma once
// What HidService shares with its worker, reader and emitter threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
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

  // Called after each write: wakes an idle reader, which then polls closely.
  void NoteWrite() {
    {
      std::lock_guard guard(wakeMutex_);
      lastWrite_ = std::chrono::steady_clock::now();
      ++writes_;
    }
    wake_.notify_all();
  }
  // The reader's pause after a read that found nothing.
  void IdlePause() {
    std::unique_lock guard(wakeMutex_);
    const bool answerDue = std::chrono::steady_clock::now() - lastWrite_ < kAnswerWindow;
    const auto seen = writes_;
    wake_.wait_for(guard, answerDue ? std::chrono::microseconds(kAnswerPoll) : kIdlePoll,
                   [&] { return writes_ != seen; });
  }

 private:
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point lastWrite_{};
  std::uint64_t writes_ = 0;
};

struct HidSession {
  std::shared_ptr<SharedDevice> device;
  std::shared_ptr<std::atomic<bool>> stop;    // the input listener's (also set by a close)
  std::shared_ptr<std::atomic<bool>> closed;  // set by CloseSession only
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
