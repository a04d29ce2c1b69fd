#pragma once
// Counts live instances so tests can prove coroutine frames are freed.
struct Lifetime {
  static inline int alive = 0;
  Lifetime() { ++alive; }
  Lifetime(const Lifetime&) { ++alive; }
  Lifetime(Lifetime&&) noexcept { ++alive; }
  Lifetime& operator=(const Lifetime&) = default;
  Lifetime& operator=(Lifetime&&) = default;
  ~Lifetime() { --alive; }
};
