/*
 * Serialises coroutines on one executor without blocking a thread. Lock() keeps an awaiter in its
 * own coroutine frame and queues a pointer to it when the permit is taken; dropping a Guard calls
 * Unlock(), which posts the oldest waiter's resumption. State is unsynchronised, so calls belong
 * on the executor's thread, and the lock must outlive its guards.
 */
#pragma once
#include <deque>
#include <optional>
#include <utility>

#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {

// One permit, FIFO hand-over. A released lock passes straight to the oldest
// waiter, which resumes from the executor; a waiter whose token fires leaves
// the line without ever holding the lock.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard() = default;
    // Adopts a permit that is already taken; it does not lock.
    explicit Guard(AsyncLock* l) : lock_(l) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    void Release() {
      // Clearing the pointer first makes a second Release(), or the destructor after it, a no-op.
      if (auto* l = std::exchange(lock_, nullptr)) l->Unlock();
    }
    [[nodiscard]] bool OwnsLock() const { return lock_ != nullptr; }

   private:
    AsyncLock* lock_ = nullptr;
  };

  explicit AsyncLock(Executor& ex) : ex_(ex) {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  [[nodiscard]] bool IsLocked() const { return locked_; }
  [[nodiscard]] std::size_t WaiterCount() const { return waiters_.size(); }

  std::optional<Guard> TryLock() {
    if (locked_) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  Task<Guard> Lock(CancellationToken token = {}) {
    // A named awaiter: g++ 12 mishandles non-trivial awaiter temporaries.
    LockAwaiter awaiter{*this, std::move(token)};
    co_await awaiter;
    co_return Guard(this);
  }

 private:
  struct LockAwaiter {
    AsyncLock& lock;
    CancellationToken token;
    coro::coroutine_handle<> handle{};
    CancellationRegistration reg{};
    bool cancelled = false;

    bool await_ready() {
      // Checked before the permit, so a cancelled token fails even when the lock is free.
      if (token.IsCancellationRequested()) {
        cancelled = true;
        return true;
      }
      if (!lock.locked_) {
        lock.locked_ = true;
        return true;
      }
      return false;
    }
    void await_suspend(coro::coroutine_handle<> h) {
      handle = h;
      // Queued before registering, because the callback looks for this entry.
      lock.waiters_.push_back(this);
      reg = token.Register([this] {
        auto& w = lock.waiters_;
        for (auto it = w.begin(); it != w.end(); ++it) {
          if (*it == this) {
            w.erase(it);
            cancelled = true;
            // Posted, since resuming here would run the waiter inside Cancel().
            lock.ex_.Post([h = handle]() mutable { h.resume(); });
            return;
          }
        }
      });
    }
    void await_resume() const {
      if (cancelled) throw OperationCancelled(token);
    }
  };

  void Unlock() {
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // locked_ stays true during the hand-over, so TryLock() or a new Lock() cannot slip in before
    // the waiter resumes.
    auto* next = waiters_.front();
    waiters_.pop_front();
    // From here on a firing token no longer stops this waiter; it wakes up owning the lock.
    next->reg.Unregister();
    ex_.Post([h = next->handle]() mutable { h.resume(); });
  }

  Executor& ex_;
  // Points into suspended Lock() frames, which must stay alive while queued.
  std::deque<LockAwaiter*> waiters_;
  bool locked_ = false;
};

}  // namespace veltrix::async
