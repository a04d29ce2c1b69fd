#pragma once
#include <functional>

#include "veltrix/async/task.hpp"

namespace veltrix::device_testing {

// Starts `task` and hands `drive` a flag that turns true when the task has
// finished; `drive` turns the executor (and looks around) until then. Returns
// the task's result or rethrows its exception.
template <typename T, typename Drive>
T RunSpawned(async::Task<T> task, Drive&& drive) {
  async::Outcome<T> out;
  bool done = false;
  async::Spawn(std::move(task), std::function<void(async::Outcome<T>)>([&](async::Outcome<T> o) {
                 out = std::move(o);
                 done = true;
               }));
  drive(static_cast<const bool&>(done));
  return out.Get();
}

}  // namespace veltrix::device_testing
