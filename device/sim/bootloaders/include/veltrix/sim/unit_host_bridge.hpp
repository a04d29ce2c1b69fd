#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "veltrix/device/host_bridge.hpp"
#include "veltrix/sim/keypad_unit.hpp"

namespace veltrix::sim {

// The "veltrix_bridge" functions over simulated keypad units (answers come
// from the units' executor): listing what is on the bus now (a unit in its bootloader is listed
// under the bootloader's ids), sessions by stableId that die when the unit
// leaves the bus, and a scripted answer for the authorisation request.
class UnitHostBridge final : public device::IHostBridge {
 public:
  UnitHostBridge() = default;
  ~UnitHostBridge() override;

  void Attach(std::shared_ptr<KeypadUnit> unit);

  async::Task<std::string> get_hid_devices() override;
  // Picks the first listed device matching a filter, unless the test said the
  // user declines (nullopt) or picks something else.
  async::Task<std::optional<std::string>> request_hid_device(std::string filtersJson) override;
  async::Task<std::int32_t> open_hid_session(std::string stableId) override;
  async::Task<void> close_hid_session(std::int32_t handle) override;
  async::Task<void> write_hid_report(std::int32_t handle, std::string base64Bytes) override;
  void register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) override {
    read_handler_ = std::move(handler);
  }

  // The user declines every authorisation request.
  bool DeclineAuthorisation = false;
  // Listings hide matching devices until this many listings have passed
  // (slow enumeration after a reboot).
  int HideBootloadersForListings = 0;
  std::size_t ListingCount = 0;
  std::size_t AuthorisationRequests = 0;
  [[nodiscard]] std::size_t OpenSessionCount() const;

 private:
  struct Session {
    KeypadUnit* unit = nullptr;
    bool alive = true;
  };
  std::vector<std::shared_ptr<KeypadUnit>> units_;
  std::map<std::int32_t, Session> sessions_;
  std::int32_t next_handle_ = 1;
  std::function<void(std::int32_t, std::string)> read_handler_;
};

}  // namespace veltrix::sim
