/*
 * Reads typed values out of the positional JSON argument array and throws when one is absent or of
 * the wrong kind. At does the bounds check for the readers, and ArgInt is the base that the range,
 * timeout and handle readers build on, so they inherit its number rules. Only strings may be left
 * out.
 */
#include "veltrix/exports/arguments.hpp"

#include <algorithm>
#include <cmath>

namespace veltrix::exports {
namespace {

const Json* At(const Args& args, std::size_t index) {
  if (!args.is_array() || index >= args.size()) return nullptr;
  return &args[index];
}

[[noreturn]] void Missing(const char* name) { throw ArgumentError(std::string("missing argument ") + name); }

}  // namespace

std::int64_t ArgInt(const Args& args, std::size_t index, const char* name) {
  const Json* v = At(args, index);
  if (!v) Missing(name);
  if (v->is_number_integer()) return v->get<std::int64_t>();
  // JS numbers arrive as doubles when they went through arithmetic.
  if (v->is_number_float()) {
    // Range first: casting a double outside int64 is undefined (wasm traps on it).
    const double d = v->get<double>();
    // 2^63 itself is excluded because int64 ends one below it, and NaN fails the comparisons; 3.0
    // gives 3, while 3.5 falls through to the throw.
    if (d >= -0x1p63 && d < 0x1p63 && d == std::trunc(d)) return static_cast<std::int64_t>(d);
  }
  throw ArgumentError(std::string("argument ") + name + " must be an integer");
}

std::int64_t ArgIntInRange(const Args& args, std::size_t index, const char* name, std::int64_t min, std::int64_t max) {
  const auto v = ArgInt(args, index, name);
  if (v < min || v > max) {
    throw ArgumentRangeError(std::string("argument ") + name + " out of range: " + std::to_string(v) + " (allowed " +
                             std::to_string(min) + "-" + std::to_string(max) + ")");
  }
  return v;
}

bool ArgBool(const Args& args, std::size_t index, const char* name) {
  const Json* v = At(args, index);
  if (!v) Missing(name);
  if (v->is_boolean()) return v->get<bool>();
  throw ArgumentError(std::string("argument ") + name + " must be a boolean");
}

std::string ArgString(const Args& args, std::size_t index, const char* name) {
  const Json* v = At(args, index);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return v->get<std::string>();
  throw ArgumentError(std::string("argument ") + name + " must be a string");
}

std::optional<async::Duration> ArgTimeoutMs(const Args& args, std::size_t index, const char* name) {
  const auto ms = ArgInt(args, index, name);
  // Zero or less yields no value, which the caller interprets; longer waits are cut to
  // kLongestTimeoutMs.
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(std::min(ms, kLongestTimeoutMs));
}

std::int32_t ArgHandle(const Args& args, std::size_t index) {
  // The whole 32-bit range passes, so 0 or -1 fails later, at the session lookup.
  return static_cast<std::int32_t>(ArgIntInRange(args, index, "handle", INT32_MIN, INT32_MAX));
}

}  // namespace veltrix::exports
