/*
 * Forwards each device bridge function by name through JsBridgeChannel and converts the JSON
 * answer to the type the interface wants. A rejected call surfaces here as BridgeCallError.
 */
#include "wasm_host_bridge.hpp"

#include "js_bridge_channel.hpp"

namespace veltrix::wasm {
namespace {

// The desktop bridge answers JSON as text; a bridge that hands back the
// parsed value is accepted too.
std::string AsText(const Json& v) {
  if (v.is_null()) return {};
  // Returned as is, because dump() would wrap the text in quotes and escape it.
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

async::Task<std::string> WasmHostBridge::get_hid_devices() {
  co_return AsText(co_await JsBridgeChannel::Instance().Call("get_hid_devices", Json::array()));
}

async::Task<std::optional<std::string>> WasmHostBridge::request_hid_device(std::string filtersJson) {
  const Json v = co_await JsBridgeChannel::Instance().Call("request_hid_device", Json::array({filtersJson}));
  // Checked before AsText, which would turn null into an empty string and lose the difference from
  // no device.
  if (v.is_null()) co_return std::nullopt;
  co_return AsText(v);
}

async::Task<std::int32_t> WasmHostBridge::open_hid_session(std::string stableId) {
  const Json v = co_await JsBridgeChannel::Instance().Call("open_hid_session", Json::array({stableId}));
  // An answer of 7 parses as an integer and passes; 7.0, null or an object throws.
  if (!v.is_number_integer()) throw BridgeCallError("open_hid_session answered no session handle");
  co_return v.get<std::int32_t>();
}

async::Task<void> WasmHostBridge::close_hid_session(std::int32_t handle) {
  co_await JsBridgeChannel::Instance().Call("close_hid_session", Json::array({handle}));
}

async::Task<void> WasmHostBridge::write_hid_report(std::int32_t handle, std::string base64Bytes) {
  co_await JsBridgeChannel::Instance().Call("write_hid_report", Json::array({handle, base64Bytes}));
}

}  // namespace veltrix::wasm
