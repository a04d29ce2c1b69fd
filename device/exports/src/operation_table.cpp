/*
 * Keeps a list of named operations and runs them by name. ops_ holds them in the order they were
 * added, and index_ maps a name to its position there, so both grow together. An operation carries
 * either an asynchronous or a synchronous function; CallAsync accepts both kinds, CallSync just
 * the second.
 */
#include "veltrix/exports/operation_table.hpp"

namespace veltrix::exports {

void OperationTable::AddAsync(std::string group, std::string name, std::function<async::Task<Json>(const Args&)> fn) {
  if (index_.count(name)) throw std::logic_error("operation registered twice: " + name);
  // The index copies name before the next line moves it away, and ops_.size() is the position the
  // new operation is about to take.
  index_.emplace(name, ops_.size());
  ops_.push_back(Operation{std::move(group), std::move(name), std::move(fn), {}});
}

void OperationTable::AddSync(std::string group, std::string name, std::function<Json(const Args&)> fn) {
  if (index_.count(name)) throw std::logic_error("operation registered twice: " + name);
  index_.emplace(name, ops_.size());
  ops_.push_back(Operation{std::move(group), std::move(name), {}, std::move(fn)});
}

const Operation* OperationTable::Find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &ops_[it->second];
}

async::Task<Json> OperationTable::CallAsync(std::string_view name, Args args) const {
  const Operation* op = Find(name);
  if (!op) throw UnknownOperation(name);
  if (op->IsSync()) co_return op->run_sync(args);
  // `args` lives in this frame for the whole call.
  co_return co_await op->run_async(args);
}

Json OperationTable::CallSync(std::string_view name, const Args& args) const {
  const Operation* op = Find(name);
  // An asynchronous operation counts as unknown here, since it has no run_sync to call.
  if (!op || !op->IsSync()) throw UnknownOperation(name);
  return op->run_sync(args);
}

Json OperationTable::Describe() const {
  Json out = Json::array();
  for (const auto& op : ops_) out.push_back({{"group", op.group}, {"name", op.name}, {"sync", op.IsSync()}});
  return out;
}

// error must hold an exception, because rethrowing a null exception_ptr is undefined.
std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace veltrix::exports
