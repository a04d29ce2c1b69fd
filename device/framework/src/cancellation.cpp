/*
 * Delivers cancellation through a shared state made of a flag and a callback list. Tokens read the
 * flag or register callbacks; a source sets the flag once and runs the callbacks in registration
 * order. Parents and timers reach a source's state through weak pointers, so neither keeps it
 * alive. The state has no lock, so its users must stay on one thread.
 */
#include "veltrix/async/cancellation.hpp"

#include <utility>

namespace veltrix::async {
namespace detail {

struct CancellationState {
  bool cancelled = false;
  std::uint64_t next_id = 1;
  struct Callback {
    std::uint64_t id;
    std::function<void()> fn;
  };
  std::vector<Callback> callbacks;

  void Cancel() {
    if (cancelled) return;
    // Set before the callbacks run, so a nested Cancel returns at once and a callback registered
    // meanwhile runs immediately instead of joining the list.
    cancelled = true;
    // One at a time from the front, so a callback that unregisters a later
    // one stops it from running. Callers keep this state alive meanwhile.
    while (!callbacks.empty()) {
      // The entry leaves the list before fn runs, so fn can change the list without destroying
      // itself in mid-call.
      auto fn = std::move(callbacks.front().fn);
      callbacks.erase(callbacks.begin());
      if (fn) fn();
    }
  }
};

}  // namespace detail

bool CancellationToken::IsCancellationRequested() const { return state_ && state_->cancelled; }

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCancelled(*this);
}

// Runs fn before returning if cancellation has already happened, and drops it unrun if the token
// has no state. Ids start at 1 because 0 marks an empty registration.
CancellationRegistration CancellationToken::Register(std::function<void()> fn) const {
  if (!state_) return {};
  if (state_->cancelled) {
    fn();
    return {};
  }
  const auto id = state_->next_id++;
  state_->callbacks.push_back({id, std::move(fn)});
  return CancellationRegistration(state_, id);
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& o) noexcept {
  if (this != &o) {
    Unregister();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void CancellationRegistration::Unregister() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    auto& cbs = s->callbacks;
    for (auto it = cbs.begin(); it != cbs.end(); ++it) {
      if (it->id == id_) {
        cbs.erase(it);
        break;
      }
    }
  }
  id_ = 0;
  state_.reset();
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationSource CancellationSource::Linked(std::initializer_list<CancellationToken> parents) {
  return Linked(std::vector<CancellationToken>(parents));
}

CancellationSource CancellationSource::Linked(const std::vector<CancellationToken>& parents) {
  CancellationSource child;
  std::weak_ptr<detail::CancellationState> weak = child.state_;
  for (const auto& p : parents) {
    // An already cancelled parent cancels the child inside Register, so the remaining parents need
    // no link.
    if (child.state_->cancelled) break;
    child.parent_links_.push_back(p.Register([weak] {
      if (auto s = weak.lock()) s->Cancel();
    }));
  }
  return child;
}

CancellationSource& CancellationSource::operator=(CancellationSource&& o) noexcept {
  if (this != &o) {
    // Releases this source's own links and timer first; otherwise the old timer would stay armed
    // with its id lost.
    Detach();
    state_ = std::move(o.state_);
    parent_links_ = std::move(o.parent_links_);
    timer_executor_ = std::exchange(o.timer_executor_, nullptr);
    timer_ = std::exchange(o.timer_, 0);
  }
  return *this;
}

CancellationSource::~CancellationSource() { Detach(); }

void CancellationSource::Detach() {
  parent_links_.clear();
  if (timer_executor_ && timer_) timer_executor_->CancelTimer(timer_);
  timer_executor_ = nullptr;
  timer_ = 0;
}

bool CancellationSource::IsCancellationRequested() const { return state_ && state_->cancelled; }

void CancellationSource::Cancel() {
  if (!state_) return;
  auto keep = state_;  // a callback may destroy this source
  keep->Cancel();
}

void CancellationSource::CancelAfter(Executor& executor, Duration delay) {
  if (!state_ || state_->cancelled) return;
  // A second call replaces the earlier deadline. The executor is kept by address, so it must
  // outlive the source or its Detach.
  if (timer_executor_ && timer_) timer_executor_->CancelTimer(timer_);
  std::weak_ptr<detail::CancellationState> weak = state_;
  timer_executor_ = &executor;
  timer_ = executor.SetTimer(delay, [weak] {
    if (auto s = weak.lock()) s->Cancel();
  });
}

}  // namespace veltrix::async
