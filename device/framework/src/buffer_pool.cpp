#include "veltrix/device/buffer_pool.hpp"

#include <algorithm>

namespace veltrix::device {

namespace {
// Buffers are kept per capacity; more idle buffers than this of one capacity
// are let go so a burst does not pin memory.
constexpr std::size_t kMaxIdlePerCapacity = 8;
}  // namespace

BufferPool::Lease BufferPool::Rent(std::size_t size) {
  ++outstanding_;
  auto it = idle_.lower_bound(size);
  // Reuse only buffers not more than twice the size, so a 16 KB request
  // buffer is not handed out for a 65-byte read.
  if (it != idle_.end() && it->first <= std::max<std::size_t>(size * 2, 64)) {
    auto buffer = std::move(it->second);
    idle_.erase(it);
    std::fill_n(buffer.begin(), size, std::uint8_t{0});
    return Lease(this, std::move(buffer), size);
  }
  return Lease(this, std::vector<std::uint8_t>(std::max<std::size_t>(size, 1)), size);
}

void BufferPool::Give(std::vector<std::uint8_t> buffer) {
  --outstanding_;
  if (idle_.count(buffer.size()) >= kMaxIdlePerCapacity) return;
  const auto cap = buffer.size();
  idle_.emplace(cap, std::move(buffer));
}

std::size_t BufferPool::IdleCount() const { return idle_.size(); }

BufferPool& BufferPool::Shared() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace veltrix::device

#include "veltrix/device/logger.hpp"

namespace veltrix::device {
namespace {
thread_local ILogger* default_logger = nullptr;
}
ILogger* DefaultLogger() { return default_logger; }
void SetDefaultLogger(ILogger* logger) { default_logger = logger; }
}  // namespace veltrix::device
