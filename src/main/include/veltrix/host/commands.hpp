#pragma once
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "veltrix/hid/hid_service.hpp"
#include "veltrix/host/deployment.hpp"
#include "veltrix/host/http_allowlist.hpp"
#include "veltrix/webview/ipc.hpp"

namespace veltrix::host {

inline constexpr const char* kProductName = "Veltrix";
// From the top-level project(VERSION), through the build.
inline constexpr const char* kVersion = VELTRIX_VERSION;
inline constexpr const char* kIdentifier = "studio.halvik.veltrix";

// HID events go to whatever front end the dispatcher serves, until Detach.
class FrontEndEventSink final : public hid::HidEventSink {
 public:
  explicit FrontEndEventSink(ipc::FrontEnd* front) : front_(front) {}
  void Emit(const std::string& event, const Json& payload) override {
    std::shared_lock lock(m_);
    if (front_ != nullptr) front_->Emit(event, payload);
  }
  // Waits for emissions in progress; later ones are dropped.
  void Detach() {
    std::unique_lock lock(m_);
    front_ = nullptr;
  }

 private:
  std::shared_mutex m_;
  ipc::FrontEnd* front_;
};

// The hid_* commands: thin wrappers over HidService.
void RegisterHidCommands(ipc::Dispatcher& dispatcher, const std::shared_ptr<hid::HidService>& service);
// quit_app and the framework groups that need no window: app, autostart,
// opener, http, event; app_deployment answers the record's page part and
// http_fetch trusts its CA file.
void RegisterAppCommands(ipc::Dispatcher& dispatcher, const HttpAllowlist& allowlist,
                         const Deployment& deployment = BuiltInDeployment());
// The groups granted to the window `main` (and to the headless caller).
std::set<std::string> MainWindowGroups();

// opener_open_url takes http, https and mailto links only.
std::string OpenerRefusedText(const std::string& url);

// The XDG autostart entry (login start passes exactly --hidden).
std::string AutostartPath();
std::string AutostartEntry(const std::string& executable);

}  // namespace veltrix::host
