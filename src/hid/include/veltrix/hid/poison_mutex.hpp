#pragma once
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace veltrix::hid {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

class PoisonedLockError : public std::runtime_error {
 public:
  PoisonedLockError() : std::runtime_error(kPoisonedLock) {}
};

// A mutex that remembers when an exception escaped a section holding it:
// the data behind it may be half-updated, so every later holder is told.
// Expected failures therefore leave locked sections as values, never as
// exceptions; only a crash (an unexpected throw) poisons.
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(other.owner_), depth_(other.depth_) { other.owner_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > depth_) owner_->poisoned_.store(true);
      owner_->m_.unlock();
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex* owner) : owner_(owner), depth_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int depth_;
  };

  // Waits as long as needed; throws PoisonedLockError when poisoned.
  Guard Lock() {
    m_.lock();
    Guard g(this);
    if (poisoned_.load()) {
      g.owner_ = nullptr;
      m_.unlock();
      throw PoisonedLockError();
    }
    return g;
  }

  // nullopt when the mutex is held by someone else or poisoned.
  std::optional<Guard> TryLockSound() {
    if (!m_.try_lock()) return std::nullopt;
    if (poisoned_.load()) {
      m_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool Poisoned() const { return poisoned_.load(); }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace veltrix::hid
