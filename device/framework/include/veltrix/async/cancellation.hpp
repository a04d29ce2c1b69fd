#pragma once
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <vector>

#include "veltrix/async/executor.hpp"

namespace veltrix::async {

namespace detail {
struct CancellationState;
}

class CancellationRegistration;

// Read side of a cancellation: can be copied freely; a default token never cancels.
class CancellationToken {
 public:
  CancellationToken() = default;
  static CancellationToken None() { return {}; }

  [[nodiscard]] bool IsCancellationRequested() const;
  [[nodiscard]] bool CanBeCancelled() const { return static_cast<bool>(state_); }
  // Throws OperationCancelled naming this token when it is cancelled.
  void ThrowIfCancellationRequested() const;
  // `fn` runs once, inside Cancel(), in registration order; at once when the
  // token is already cancelled. Dropping the registration unregisters.
  [[nodiscard]] CancellationRegistration Register(std::function<void()> fn) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancellationState> state_;
};

class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& o) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& o) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() { Unregister(); }
  void Unregister();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::weak_ptr<detail::CancellationState> s, std::uint64_t id)
      : state_(std::move(s)), id_(id) {}
  std::weak_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

// Write side. A linked source cancels when any parent token does; a source
// with CancelAfter cancels when its timer fires. Destroying a source detaches
// it from its parents and disarms its timer but leaves issued tokens valid.
class CancellationSource {
 public:
  CancellationSource();
  static CancellationSource Linked(std::initializer_list<CancellationToken> parents);
  static CancellationSource Linked(const std::vector<CancellationToken>& parents);
  CancellationSource(CancellationSource&&) noexcept = default;
  CancellationSource& operator=(CancellationSource&&) noexcept;
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;
  ~CancellationSource();

  [[nodiscard]] CancellationToken Token() const { return CancellationToken(state_); }
  [[nodiscard]] bool IsCancellationRequested() const;
  void Cancel();
  // Arms (or re-arms) a time-out on `executor`; the source must outlive nothing:
  // the timer holds only a weak reference.
  void CancelAfter(Executor& executor, Duration delay);

 private:
  void Detach();
  std::shared_ptr<detail::CancellationState> state_;
  std::vector<CancellationRegistration> parent_links_;
  Executor* timer_executor_ = nullptr;
  Executor::TimerId timer_ = 0;
};

// Thrown when an operation stops because a token was cancelled. `token` is
// the one that was observed, so a caller can tell its own cancellation from
// an inner time-out: `e.token == mine` or `mine.IsCancellationRequested()`.
class OperationCancelled : public std::runtime_error {
 public:
  explicit OperationCancelled(CancellationToken t, const char* what = "operation cancelled")
      : std::runtime_error(what), token(std::move(t)) {}
  CancellationToken token;
};

// Thrown by WithTimeout when its own time limit ran out (the caller's token
// was not cancelled).
class TimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace veltrix::async
