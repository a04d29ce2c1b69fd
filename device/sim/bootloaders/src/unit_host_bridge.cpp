/*
 * Exposes simulated units through a host-style HID interface that uses JSON listings, integer
 * session handles and base64 reports. Attach hooks a unit's callbacks, so its input reaches the
 * read handler once for each live session on it. A session that loses its device stays in the map
 * but is marked dead, and writes to it fail until the caller closes it and opens a new one.
 */
#include "veltrix/sim/unit_host_bridge.hpp"

#include <stdexcept>

#include "veltrix/common/base64.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::sim {

namespace {
bool IsBootloaderId(std::uint16_t pid) {
  // The range takes odd ids only: 0xF003, 0xF005, 0xF007, 0xF009 and 0xF00B. An application id
  // such as 0xF00C falls outside it.
  return (pid >= 0xF003 && pid <= 0xF00B && pid % 2 == 1) || pid == 0xFA00 || pid == 0xFE08;
}
}  // namespace

UnitHostBridge::~UnitHostBridge() {
  // Units are shared and may outlive the bridge, while their callbacks hold a pointer to it.
  for (auto& u : units_) {
    u->OnInputReport = nullptr;
    u->OnPresenceChanged = nullptr;
  }
}

void UnitHostBridge::Attach(std::shared_ptr<KeypadUnit> unit) {
  // The callbacks capture a raw pointer because a shared one, stored inside the unit itself, would
  // keep the unit alive forever.
  KeypadUnit* raw = unit.get();
  raw->OnInputReport = [this, raw](std::size_t iface, ByteSpan report) {
    if (iface != 0) return;
    // Handles are collected first because the read handler may open or close sessions, which would
    // disturb a loop over the map.
    std::vector<std::int32_t> handles;
    for (const auto& [h, s] : sessions_)
      if (s.alive && s.unit == raw) handles.push_back(h);
    const std::string text = base64::Encode(report);
    for (auto h : handles)
      if (read_handler_) read_handler_(h, text);
  };
  raw->OnPresenceChanged = [this, raw](bool present) {
    if (present) return;
    for (auto& [h, s] : sessions_)
      if (s.unit == raw) s.alive = false;
  };
  units_.push_back(std::move(unit));
}

std::size_t UnitHostBridge::OpenSessionCount() const { return sessions_.size(); }

async::Task<std::string> UnitHostBridge::get_hid_devices() {
  ++ListingCount;
  Json list = Json::array();
  for (const auto& u : units_) {
    if (!u->Present()) continue;
    const SimIdentity id = u->Identity();
    // ListingCount was already raised above, so a setting of 2 hides bootloaders in listings 1 and
    // 2 and shows them from the third.
    if (IsBootloaderId(id.ProductId) && static_cast<int>(ListingCount) <= HideBootloadersForListings) continue;
    const SimInterface itf = id.Interfaces.empty() ? SimInterface{} : id.Interfaces.front();
    list.push_back(Json{{"vendorId", id.VendorId},
                        {"productId", id.ProductId},
                        {"productName", id.ProductName},
                        {"serialNumber", id.SerialNumber},
                        {"stableId", u->StableId()},
                        {"maxInputReportLength", itf.InputReportLength},
                        {"maxOutputReportLength", itf.OutputReportLength}});
  }
  co_return list.dump();
}

async::Task<std::optional<std::string>> UnitHostBridge::request_hid_device(std::string filtersJson) {
  ++AuthorisationRequests;
  if (DeclineAuthorisation) co_return std::nullopt;
  // An empty string means no filters, and since a device must match at least one, the result is
  // then nullopt.
  const Json filters = filtersJson.empty() ? Json::array() : Json::parse(filtersJson);
  // The chooser shows every device, including ones the listing still hides.
  const int hidden = HideBootloadersForListings;
  HideBootloadersForListings = 0;
  // This inner call raises ListingCount too, so a chooser request uses up one of the listings that
  // hide bootloaders.
  const Json list = Json::parse(co_await get_hid_devices());
  HideBootloadersForListings = hidden;
  for (const auto& rec : list) {
    for (const auto& f : filters) {
      // A missing or null field matches anything, so a filter with neither id picks the first
      // device listed.
      const bool vid = !f.contains("vendorId") || f["vendorId"].is_null() || f["vendorId"] == rec["vendorId"];
      const bool pid = !f.contains("productId") || f["productId"].is_null() || f["productId"] == rec["productId"];
      if (vid && pid) co_return rec.dump();
    }
  }
  co_return std::nullopt;
}

async::Task<std::int32_t> UnitHostBridge::open_hid_session(std::string stableId) {
  for (const auto& u : units_) {
    if (u->Present() && u->StableId() == stableId) {
      // Each open gets a fresh handle, even for a device that already has a session. If two
      // present units share a stable id, the one attached first is used.
      const std::int32_t h = next_handle_++;
      sessions_[h] = Session{u.get(), true};
      co_return h;
    }
  }
  throw std::runtime_error("找不到 stableId=" + stableId + " 的设备");
}

async::Task<void> UnitHostBridge::close_hid_session(std::int32_t handle) {
  sessions_.erase(handle);
  co_return;
}

async::Task<void> UnitHostBridge::write_hid_report(std::int32_t handle, std::string base64Bytes) {
  auto it = sessions_.find(handle);
  if (it == sessions_.end()) throw std::runtime_error("session " + std::to_string(handle) + " 未打开");
  // Kept apart from the unknown handle above: the session exists, but its unit has left the bus
  // since it was opened, and its return does not revive the handle.
  if (!it->second.alive) throw std::runtime_error("device is gone (hidraw node removed)");
  const Bytes report = base64::Decode(base64Bytes);
  it->second.unit->OnOutputReport(0, report);
  co_return;
}

}  // namespace veltrix::sim
