#pragma once
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "veltrix/async/task.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::exports {

// Arguments cross as one JSON array, positionally, as the page passes them.
using Args = Json;

// One name -> operation table drives the wasm exports, the native tests and
// the CLI alike. Async operations return a Task; synchronous ones (progress
// getters, conversions) return at once and may run while async ones wait.
struct Operation {
  std::string group;  // "HidExports" or "RuntimeExports"
  std::string name;
  std::function<async::Task<Json>(const Args&)> run_async;
  std::function<Json(const Args&)> run_sync;
  [[nodiscard]] bool IsSync() const { return static_cast<bool>(run_sync); }
};

class UnknownOperation : public std::runtime_error {
 public:
  explicit UnknownOperation(std::string_view name) : std::runtime_error("unknown operation: " + std::string(name)) {}
};

class OperationTable {
 public:
  void AddAsync(std::string group, std::string name, std::function<async::Task<Json>(const Args&)> fn);
  void AddSync(std::string group, std::string name, std::function<Json(const Args&)> fn);

  [[nodiscard]] const Operation* Find(std::string_view name) const;
  // Throws UnknownOperation, or whatever the operation throws.
  async::Task<Json> CallAsync(std::string_view name, Args args) const;
  Json CallSync(std::string_view name, const Args& args) const;

  // [{"group": ..., "name": ..., "sync": bool}, ...] in registration order.
  [[nodiscard]] Json Describe() const;
  [[nodiscard]] const std::vector<Operation>& Operations() const { return ops_; }

 private:
  std::vector<Operation> ops_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

// The message a rejected call carries to the page: the exception's own text.
std::string MessageOf(const std::exception_ptr& error);

}  // namespace veltrix::exports
