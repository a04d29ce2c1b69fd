#pragma once
#include <deque>
#include <optional>

#include "veltrix/async/cancellation.hpp"
#include "veltrix/async/executor.hpp"
#include "veltrix/async/task.hpp"

namespace veltrix::async {

// Unbounded queue with one consumer. Push never blocks and hands the item
// straight to a waiting reader (resuming it inline, as the last thing Push
// does). After Complete(), reads drain what is left, then yield nullopt.
// The queue must outlive a waiting reader: complete it before destroying it.
template <typename T>
class AsyncQueue {
 public:
  explicit AsyncQueue(Executor& ex) : ex_(ex) {}
  AsyncQueue(const AsyncQueue&) = delete;
  AsyncQueue& operator=(const AsyncQueue&) = delete;

  void Push(T item) {
    if (completed_) return;
    if (auto* w = std::exchange(waiter_, nullptr)) {
      w->result.emplace(std::move(item));
      w->reg.Unregister();
      w->handle.resume();
      return;
    }
    items_.push_back(std::move(item));
  }

  void Complete() {
    if (completed_) return;
    completed_ = true;
    if (auto* w = std::exchange(waiter_, nullptr)) {
      w->reg.Unregister();
      w->handle.resume();
    }
  }

  [[nodiscard]] bool IsCompleted() const { return completed_; }
  [[nodiscard]] std::size_t Size() const { return items_.size(); }
  [[nodiscard]] bool HasWaitingReader() const { return waiter_ != nullptr; }

  std::optional<T> TryPop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front()));
    items_.pop_front();
    return out;
  }

  void Clear() { items_.clear(); }

  // Next item; nullopt once completed and drained. Throws OperationCancelled
  // when `token` fires while waiting (no item is lost: a later Push queues it).
  Task<std::optional<T>> Read(CancellationToken token = {}) {
    // A named awaiter: g++ 12 mishandles non-trivial awaiter temporaries.
    ReadAwaiter awaiter{*this, std::move(token)};
    co_return co_await awaiter;
  }

 private:
  struct ReadAwaiter {
    AsyncQueue& q;
    CancellationToken token;
    coro::coroutine_handle<> handle{};
    std::optional<T> result{};
    CancellationRegistration reg{};
    bool cancelled = false;

    bool await_ready() {
      if (token.IsCancellationRequested()) {
        cancelled = true;
        return true;
      }
      if (!q.items_.empty()) {
        result = q.TryPop();
        return true;
      }
      return q.completed_;
    }
    void await_suspend(coro::coroutine_handle<> h) {
      handle = h;
      q.waiter_ = this;
      reg = token.Register([this] {
        if (q.waiter_ != this) return;
        q.waiter_ = nullptr;
        cancelled = true;
        q.ex_.Post([h = handle]() mutable { h.resume(); });
      });
    }
    std::optional<T> await_resume() {
      if (cancelled) throw OperationCancelled(token);
      return std::move(result);
    }
  };

  Executor& ex_;
  std::deque<T> items_;
  ReadAwaiter* waiter_ = nullptr;
  bool completed_ = false;
};

}  // namespace veltrix::async
