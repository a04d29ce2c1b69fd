/*
 * Logs and flushes a line before passing a report on: outgoing ones ahead of the inner write,
 * incoming ones in a wrapper around the caller's handler.
 */
#include "trace_bridge.hpp"

#include "veltrix/common/base64.hpp"
#include "veltrix/common/hex.hpp"

namespace veltrix::cli {

// "AAEC" written gives "-> 00 01 02". If decoding throws, line still holds just the arrow.
std::string TraceBridge::FormatLine(bool written, const std::string& base64) {
  std::string line = written ? "-> " : "<- ";
  try {
    line += hex::Dump(base64::Decode(base64), " ", hex::Case::Upper);
  } catch (const std::exception&) {
    // The bridge's own error for bad Base64 follows; the trace just says what came.
    line += "(invalid base64: " + base64 + ")";
  }
  return line;
}

// Not a coroutine: the line is written when this is called, even if the returned task later fails.
async::Task<void> TraceBridge::write_hid_report(std::int32_t handle, std::string base64Bytes) {
  const std::string line = FormatLine(true, base64Bytes) + "\n";
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  return inner_.write_hid_report(handle, std::move(base64Bytes));
}

void TraceBridge::register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) {
  inner_.register_global_read_handler([this, handler = std::move(handler)](std::int32_t handle, std::string base64) {
    const std::string line = FormatLine(false, base64) + "\n";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    // Reports are traced even when the handler is empty.
    if (handler) handler(handle, std::move(base64));
  });
}

}  // namespace veltrix::cli
