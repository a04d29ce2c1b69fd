#pragma once
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "veltrix/async/executor.hpp"
#include "veltrix/exports/operation_table.hpp"

namespace veltrix::exports {

// A positional argument of the wrong type or outside its range. The text
// names the argument so the page can show which one was wrong.
class ArgumentError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class ArgumentRangeError : public ArgumentError {
 public:
  using ArgumentError::ArgumentError;
};

// Each reads args[index]; `name` is only for messages.
std::int64_t ArgInt(const Args& args, std::size_t index, const char* name);
std::int64_t ArgIntInRange(const Args& args, std::size_t index, const char* name, std::int64_t min, std::int64_t max);
bool ArgBool(const Args& args, std::size_t index, const char* name);
// A time limit in milliseconds; none for 0 or less. Longer ones are cut to
// kLongestTimeoutMs, the longest delay a JS timer keeps (and far from where
// nanoseconds overflow).
inline constexpr std::int64_t kLongestTimeoutMs = 2147483647;
std::optional<async::Duration> ArgTimeoutMs(const Args& args, std::size_t index, const char* name);
// A session handle ("handle", any 32-bit value; unknown ones fail at the session table).
std::int32_t ArgHandle(const Args& args, std::size_t index = 0);
// Strings: a JSON null or a missing trailing argument reads as "".
std::string ArgString(const Args& args, std::size_t index, const char* name);

}  // namespace veltrix::exports
