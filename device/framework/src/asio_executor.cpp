/*
 * Runs posted functions and timers on one Boost.Asio io_context, in whichever thread calls Run or
 * RunUntil. SetTimer keeps a pending timer in a map under its id, and either expiry or CancelTimer
 * takes it out. The mutex guards that map and the id counter.
 */
#include "veltrix/async/asio_executor.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace veltrix::async {

struct AsioExecutor::Impl {
  boost::asio::io_context io;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::mutex mu;
  TimerId next_id = 1;
  std::unordered_map<TimerId, std::shared_ptr<boost::asio::steady_timer>> timers;
};

AsioExecutor::AsioExecutor() : impl_(std::make_unique<Impl>()) {}
AsioExecutor::~AsioExecutor() = default;

void AsioExecutor::Post(std::function<void()> fn) { boost::asio::post(impl_->io, std::move(fn)); }

Executor::TimerId AsioExecutor::SetTimer(Duration delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(impl_->io);
  timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay));
  TimerId id;
  {
    std::lock_guard lock(impl_->mu);
    id = impl_->next_id++;
    impl_->timers.emplace(id, timer);
  }
  timer->async_wait([this, id, fn = std::move(fn)](const boost::system::error_code& ec) {
    {
      std::lock_guard lock(impl_->mu);
      impl_->timers.erase(id);
    }
    // Called after the lock is released, so fn may set or cancel timers itself. A cancelled wait
    // arrives with ec set and skips fn.
    if (!ec) fn();
  });
  return id;
}

void AsioExecutor::CancelTimer(TimerId id) {
  std::shared_ptr<boost::asio::steady_timer> timer;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return;
    timer = std::move(it->second);
    impl_->timers.erase(it);
  }
  // Posted so the cancel runs on the executor's thread, like the wait itself.
  boost::asio::post(impl_->io, [timer] { timer->cancel(); });
}

Duration AsioExecutor::Now() const { return std::chrono::steady_clock::now() - impl_->start; }

void AsioExecutor::Run() {
  // A context that ran dry or was stopped stays stopped until restart, and run would return at
  // once.
  impl_->io.restart();
  impl_->io.run();
}

void AsioExecutor::RunUntil(const std::function<bool()>& done) {
  impl_->io.restart();
  // With the guard, run_one waits for work instead of returning 0 on an empty queue, so the loop
  // ends only once done() holds or Stop is called.
  auto guard = boost::asio::make_work_guard(impl_->io);
  while (!done() && impl_->io.run_one() > 0) {
  }
}

void AsioExecutor::Stop() { impl_->io.stop(); }

}  // namespace veltrix::async
