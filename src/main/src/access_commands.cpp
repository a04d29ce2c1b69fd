#include "veltrix/host/access_commands.hpp"

#include <filesystem>

#include "veltrix/hid/hidraw_access.hpp"

namespace veltrix::host {

void RegisterAccessCommands(ipc::Dispatcher& d) {
  d.Register({"hid_access_check",
              ipc::RunsOn::Blocking,
              {},
              "",
              [](const ipc::Call&) -> ipc::Reply {
                Json denied = Json::array();
                for (const auto& n : hid::FindDeniedKeypadNodes()) {
                  denied.push_back({{"node", n.node}, {"vendorId", n.vendorId}, {"productId", n.productId}});
                }
                const auto rule = std::filesystem::path(hid::kUdevRuleDir) / hid::kUdevRuleName;
                std::error_code ec;
                return Json{{"denied", denied},
                            {"rule", rule.string()},
                            {"ruleInstalled", std::filesystem::exists(rule, ec)},
                            {"ruleText", hid::UdevRuleText()}};
              },
              "hid"});
  // Waits for the user to answer the password dialog.
  d.Register({"hid_install_udev_rule",
              ipc::RunsOn::Blocking,
              {},
              "",
              [](const ipc::Call&) -> ipc::Reply {
                hid::InstallUdevRule();
                return Json(nullptr);
              },
              "opener"});
}

}  // namespace veltrix::host
