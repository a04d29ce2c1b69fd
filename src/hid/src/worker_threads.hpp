#pragma once
// Thread helpers of the HID service: a one-answer channel from a worker a
// caller may give up on, an unbounded FIFO between two threads, and counted
// detached threads.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace veltrix::hid {

// One answer from a worker thread. The worker may outlive a caller that gave
// up; its late answer is then handed back to it and dropped there.
template <class T>
class OneShot {
 public:
  enum class Outcome { Value, Ended, TimedOut };

  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<T> value;
    bool senderGone = false;
    bool receiverGone = false;
  };

  // Ends the channel when the worker's body returns or throws.
  class Sender {
   public:
    explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
    Sender(Sender&& o) noexcept = default;
    ~Sender() {
      if (!s_) return;
      std::lock_guard lock(s_->m);
      s_->senderGone = true;
      s_->cv.notify_all();
    }
    // False when nobody waits any more; `value` is then left with the caller.
    bool Send(T& value) {
      std::lock_guard lock(s_->m);
      if (s_->receiverGone) return false;
      s_->value = std::move(value);
      s_->cv.notify_all();
      return true;
    }

   private:
    std::shared_ptr<Shared> s_;
  };

  OneShot() : s_(std::make_shared<Shared>()) {}
  Sender MakeSender() const { return Sender(s_); }

  Outcome WaitFor(std::chrono::milliseconds limit, T& out) {
    std::unique_lock lock(s_->m);
    s_->cv.wait_for(lock, limit, [&] { return s_->value.has_value() || s_->senderGone; });
    if (s_->value) {
      out = std::move(*s_->value);
      s_->value.reset();
      return Outcome::Value;
    }
    s_->receiverGone = true;
    return s_->senderGone ? Outcome::Ended : Outcome::TimedOut;
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Unbounded FIFO from one sender thread to one receiver thread.
template <class T>
class UnboundedQueue {
 public:
  // False when the receiver is gone.
  bool Push(T item) {
    std::lock_guard lock(m_);
    if (receiverGone_) return false;
    items_.push_back(std::move(item));
    cv_.notify_one();
    return true;
  }
  void CloseSender() {
    std::lock_guard lock(m_);
    senderGone_ = true;
    cv_.notify_one();
  }
  void CloseReceiver() {
    std::lock_guard lock(m_);
    receiverGone_ = true;
  }
  // nullopt once the sender has ended and everything is drained.
  std::optional<T> Pop() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return !items_.empty() || senderGone_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool senderGone_ = false;
  bool receiverGone_ = false;
};

// A detached thread counted in `live` for as long as it runs (tests wait for
// the count to reach 0). `live` may point into a larger shared object.
template <class Body>
void Spawn(const std::shared_ptr<std::atomic<int>>& live, Body body) {
  live->fetch_add(1);
  std::thread(
      [live](Body body) {
        try {
          body();
        } catch (...) {
          // A crash ends this thread only; locks it held are poisoned by now.
        }
        { Body dropped = std::move(body); }
        live->fetch_sub(1);
      },
      std::move(body))
      .detach();
}

}  // namespace veltrix::hid
