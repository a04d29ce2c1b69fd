#pragma once
// Debian's Emscripten 3.1.6 ships a libc++ that only has the Coroutines TS
// header; g++ 12 has the standard one. Everything includes this instead and
// spells the names as veltrix::coro::*.
#if __has_include(<coroutine>) && !defined(__EMSCRIPTEN__)
#include <coroutine>
namespace veltrix::coro {
using std::coroutine_handle;
using std::noop_coroutine;
using std::suspend_always;
using std::suspend_never;
}  // namespace veltrix::coro
#else
#include <experimental/coroutine>
namespace veltrix::coro {
using std::experimental::coroutine_handle;
using std::experimental::noop_coroutine;
using std::experimental::suspend_always;
using std::experimental::suspend_never;
}  // namespace veltrix::coro
#endif
