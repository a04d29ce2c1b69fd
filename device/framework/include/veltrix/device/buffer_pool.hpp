#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

namespace veltrix::device {

// Reusable byte buffers for packets, requests and reads. One pool per thread
// (the device layer is single-threaded); a rented buffer returns on destruction.
class BufferPool {
 public:
  class Lease {
   public:
    Lease() = default;
    Lease(BufferPool* pool, std::vector<std::uint8_t> buffer, std::size_t size)
        : pool_(pool), buffer_(std::move(buffer)), size_(size) {}
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), buffer_(std::move(o.buffer_)), size_(o.size_) {}
    Lease& operator=(Lease&& o) noexcept {
      if (this != &o) {
        Return();
        pool_ = std::exchange(o.pool_, nullptr);
        buffer_ = std::move(o.buffer_);
        size_ = o.size_;
      }
      return *this;
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Return(); }

    // Exactly the requested size, zero-filled at rent time.
    std::span<std::uint8_t> Span() { return {buffer_.data(), size_}; }
    std::uint8_t* Data() { return buffer_.data(); }
    [[nodiscard]] std::size_t Size() const { return size_; }

   private:
    void Return() {
      if (pool_) pool_->Give(std::move(buffer_));
      pool_ = nullptr;
    }
    BufferPool* pool_ = nullptr;
    std::vector<std::uint8_t> buffer_;
    std::size_t size_ = 0;
  };

  Lease Rent(std::size_t size);
  [[nodiscard]] std::size_t IdleCount() const;
  [[nodiscard]] std::size_t OutstandingCount() const { return outstanding_; }

  // The shared pool of the calling thread.
  static BufferPool& Shared();

 private:
  void Give(std::vector<std::uint8_t> buffer);
  // Idle buffers by capacity; a handful per size class is plenty.
  std::multimap<std::size_t, std::vector<std::uint8_t>> idle_;
  std::size_t outstanding_ = 0;
};

}  // namespace veltrix::device
