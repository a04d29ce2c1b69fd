#pragma once
// Calls into the device API's operation table on virtual time, as the page
// makes them. Mixed into a fixture or rig that has `ex` (ManualExecutor) and
// `table` (OperationTable).
#include <chrono>
#include <string>
#include <vector>

#include "veltrix/async/manual_executor.hpp"
#include "veltrix/exports/operation_table.hpp"
#include "veltrix/testing/run.hpp"

namespace veltrix::device_testing {

template <typename Self>
struct ApiCalls {
  Json Call(const char* name, Json args = Json::array()) {
    return async::RunUntilComplete(Me().ex, Me().table.CallAsync(name, std::move(args)));
  }
  // The error text of a call expected to fail ("no error" when it did not).
  std::string CallError(const char* name, Json args) {
    try {
      Call(name, std::move(args));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "no error";
  }
  // A progress slot as the page reads it: null or the parsed record.
  Json Progress(const char* getter) {
    const Json slot = Me().table.CallSync(getter, Json::array());
    return slot.is_null() ? slot : Json::parse(slot.get<std::string>());
  }
  // Runs `name` while reading `getter` after every 1 ms step, as the page
  // polls it; returns the distinct readings in order.
  std::vector<Json> RunPolling(const char* name, Json args, const char* getter) {
    std::vector<Json> seen;
    auto look = [&] {
      const Json p = Progress(getter);
      if (seen.empty() || seen.back() != p) seen.push_back(p);
    };
    RunSpawned(Me().table.CallAsync(name, std::move(args)), [&](const bool& done) {
      look();
      while (!done) {
        Me().ex.AdvanceBy(std::chrono::milliseconds(1));
        look();
      }
    });
    return seen;
  }

 private:
  Self& Me() { return static_cast<Self&>(*this); }
};

}  // namespace veltrix::device_testing
