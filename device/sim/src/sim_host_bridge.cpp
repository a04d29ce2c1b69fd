/*
 * Plays the host side of a HID bridge in memory, passing reports between client sessions and
 * attached simulators. Opening a session ties a new handle to a device; writes go through that
 * handle to the simulator, and its reports come back as base64 through the handlers, once per live
 * session. A device that goes away leaves its sessions in the table but dead, so later writes fail
 * as on a broken pipe. Writes and closes are also recorded for inspection.
 */
#include "veltrix/sim/sim_host_bridge.hpp"

#include <stdexcept>

#include "veltrix/common/base64.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::sim {

// Devices are shared and may outlive the bridge, while their handlers capture `this`, so the
// handlers must be cleared here.
SimHostBridge::~SimHostBridge() {
  for (auto& d : devices_) {
    d->SetInputReportHandler({});
    d->SetPresenceHandler({});
  }
}

void SimHostBridge::Attach(std::shared_ptr<KivoV3Simulator> device) {
  // The handlers capture a raw pointer because a shared_ptr stored inside the device's own handler
  // would keep the device alive forever. It has to be taken before `device` is moved away.
  KivoV3Simulator* raw = device.get();
  device->SetInputReportHandler([this, raw](const Bytes& report) { OnInput(raw, report); });
  device->SetPresenceHandler([this, raw](bool present) { OnPresence(raw, present); });
  devices_.push_back(std::move(device));
}

void SimHostBridge::OnInput(KivoV3Simulator* device, const Bytes& report) {
  // Copy the handles first: a handler may close a session while we deliver.
  std::vector<std::int32_t> handles;
  for (const auto& [h, s] : sessions_)
    if (s.alive && s.device.get() == device) handles.push_back(h);
  const std::string text = base64::Encode(report);
  for (auto h : handles) {
    // The first byte picks the channel: 0x8D goes to the host event handler, other reports to the
    // read handler. Without a handler the report is dropped.
    if (!report.empty() && report[0] == 0x8D) {
      if (host_event_handler_) host_event_handler_(h, text);
    } else if (read_handler_) {
      read_handler_(h, text);
    }
  }
}

void SimHostBridge::OnPresence(KivoV3Simulator* device, bool present) {
  // A returning device does not revive old sessions; the client has to open a new one.
  if (present) return;
  // The hidraw node is gone: open sessions stay in the table but are dead.
  for (auto& [h, s] : sessions_)
    if (s.device.get() == device) s.alive = false;
}

async::Task<std::string> SimHostBridge::get_hid_devices() {
  Json list = Json::array();
  for (const auto& d : devices_) {
    if (!d->Present()) continue;
    // Only the first interface is listed, so a device with two still gives one record. `lengths_`,
    // when set, overrides both report lengths.
    const auto itf = d->Interfaces().front();
    list.push_back(Json{{"vendorId", itf.VendorId},
                        {"productId", itf.ProductId},
                        {"productName", itf.ProductString},
                        {"serialNumber", itf.SerialNumber},
                        {"stableId", d->StableId()},
                        {"maxInputReportLength", lengths_ ? lengths_->first : itf.InputReportLength},
                        {"maxOutputReportLength", lengths_ ? lengths_->second : itf.OutputReportLength}});
  }
  co_return list.dump();
}

async::Task<std::optional<std::string>> SimHostBridge::request_hid_device(std::string filtersJson) {
  const Json filters = filtersJson.empty() ? Json::array() : Json::parse(filtersJson);
  const Json list = Json::parse(co_await get_hid_devices());
  for (const auto& rec : list) {
    // No filters means everything matches. Otherwise one matching filter is enough, but within it
    // both ids must agree, and an absent or null id accepts any value. The first match in attach
    // order wins.
    bool match = filters.is_null() || filters.empty();
    for (const auto& f : filters) {
      const bool vid = !f.contains("vendorId") || f["vendorId"].is_null() || f["vendorId"] == rec["vendorId"];
      const bool pid = !f.contains("productId") || f["productId"].is_null() || f["productId"] == rec["productId"];
      match = match || (vid && pid);
    }
    if (match) co_return rec.dump();
  }
  co_return std::nullopt;
}

async::Task<std::int32_t> SimHostBridge::open_hid_session(std::string stableId) {
  for (const auto& d : devices_) {
    if (d->Present() && d->StableId() == stableId) {
      // Each open gets a fresh handle, so several sessions can share one device and each receives
      // its reports.
      const std::int32_t h = next_handle_++;
      sessions_[h] = Session{d, true};
      co_return h;
    }
  }
  throw std::runtime_error("找不到 stableId=" + stableId + " 的协议 collection");
}

async::Task<void> SimHostBridge::close_hid_session(std::int32_t handle) {
  // Counted even for an unknown handle, so closing the same one twice shows as 2.
  ++closes_[handle];
  sessions_.erase(handle);
  co_return;
}

async::Task<void> SimHostBridge::write_hid_report(std::int32_t handle, std::string base64Bytes) {
  const Bytes bytes = base64::Decode(base64Bytes);
  if (bytes.empty()) throw std::runtime_error("HID report 至少 1 字节（reportId）");
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) throw std::runtime_error("session " + std::to_string(handle) + " 未打开");
  if (!it->second.alive) throw std::runtime_error("hid_write: device disconnected (Broken pipe)");
  // Recorded only after the checks pass, and before the device sees the report.
  writes_.push_back(bytes);
  it->second.device->WriteOutputReport(bytes);
  co_return;
}

int SimHostBridge::CloseCount(std::int32_t handle) const {
  auto it = closes_.find(handle);
  return it == closes_.end() ? 0 : it->second;
}

}  // namespace veltrix::sim
