#pragma once
#include <exception>
#include <functional>
#include <utility>
#include <variant>

#include "veltrix/common/coroutine.hpp"

namespace veltrix::async {

template <typename T = void>
class Task;

namespace detail {

// Completion hand-off. A child that finishes while its parent's co_await is
// still on the stack tells the parent not to suspend; otherwise it transfers
// to the parent. Symmetric transfer alone is not a guaranteed tail call on
// wasm or in unoptimised builds, so this keeps long loops of synchronously
// completing awaits at constant stack depth everywhere.
struct PromiseBase {
  coro::coroutine_handle<> continuation;
  bool starting_inline = false;
  bool finished_inline = false;
  std::exception_ptr error;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
#if defined(__EMSCRIPTEN__)
    // No tail calls in this wasm target, so clang refuses symmetric transfer:
    // resume the parent as a plain call. The stack then grows only with the
    // depth of nested awaits, never with the length of a loop.
    template <typename P>
    void await_suspend(coro::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      if (p.starting_inline) {
        p.finished_inline = true;
      } else if (p.continuation) {
        p.continuation.resume();
      }
    }
#else
    template <typename P>
    coro::coroutine_handle<> await_suspend(coro::coroutine_handle<P> self) noexcept {
      PromiseBase& p = self.promise();
      if (p.starting_inline) {
        p.finished_inline = true;
        return coro::noop_coroutine();
      }
      return p.continuation ? p.continuation : coro::noop_coroutine();
    }
#endif
    void await_resume() noexcept {}
  };

  coro::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::variant<std::monostate, T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.template emplace<1>(std::forward<U>(v));
  }
  T Take() {
    if (error) std::rethrow_exception(error);
    return std::move(std::get<1>(value));
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void Take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

// A lazy, move-only coroutine result: nothing runs until it is awaited (or
// handed to Spawn). Exceptions thrown inside surface at the co_await.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = coro::coroutine_handle<promise_type>;

  Task() noexcept = default;
  explicit Task(Handle h) noexcept : handle_(h) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { Reset(); }

  [[nodiscard]] bool Valid() const noexcept { return static_cast<bool>(handle_); }

  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle h;
      bool await_ready() noexcept { return !h || h.done(); }
      bool await_suspend(coro::coroutine_handle<> parent) noexcept {
        auto& p = h.promise();
        p.continuation = parent;
        p.starting_inline = true;
        h.resume();
        p.starting_inline = false;
        return !p.finished_inline;
      }
      T await_resume() { return h.promise().Take(); }
    };
    return Awaiter{handle_};
  }

 private:
  void Reset() noexcept {
    if (handle_) handle_.destroy();
    handle_ = {};
  }
  Handle handle_{};
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(coro::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(coro::coroutine_handle<Promise<void>>::from_promise(*this));
}

// Fire-and-forget frame used by Spawn; it frees itself when done.
struct Detached {
  struct promise_type {
    Detached get_return_object() noexcept { return {}; }
    coro::suspend_never initial_suspend() noexcept { return {}; }
    coro::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};
}  // namespace detail

// The outcome of a spawned task: a value or the exception it ended with.
template <typename T>
struct Outcome {
  std::variant<std::monostate, T, std::exception_ptr> state;
  [[nodiscard]] bool Ok() const { return state.index() == 1; }
  [[nodiscard]] std::exception_ptr Error() const { return state.index() == 2 ? std::get<2>(state) : nullptr; }
  T Get() {
    if (state.index() == 2) std::rethrow_exception(std::get<2>(state));
    return std::move(std::get<1>(state));
  }
};
template <>
struct Outcome<void> {
  std::exception_ptr error;
  [[nodiscard]] bool Ok() const { return !error; }
  [[nodiscard]] std::exception_ptr Error() const { return error; }
  void Get() const {
    if (error) std::rethrow_exception(error);
  }
};

namespace detail {
template <typename T>
Detached RunDetached(Task<T> task, std::function<void(Outcome<T>)> done) {
  Outcome<T> outcome;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
    } else {
      outcome.state.template emplace<1>(co_await std::move(task));
    }
  } catch (...) {
    if constexpr (std::is_void_v<T>) {
      outcome.error = std::current_exception();
    } else {
      outcome.state.template emplace<2>(std::current_exception());
    }
  }
  if (done) done(std::move(outcome));
}
}  // namespace detail

// Starts `task` now; `done` runs once with its outcome (possibly before Spawn
// returns, when the task never suspends).
template <typename T>
void Spawn(Task<T> task, std::function<void(Outcome<T>)> done = {}) {
  detail::RunDetached(std::move(task), std::move(done));
}

}  // namespace veltrix::async
