/*
 * Adds two page commands for keypads the user may not open: a check that pairs the denied nodes
 * with the state and text of the udev rule, and an installer for that rule. Both may block and use
 * separate lanes, so a password dialog left open does not hold up a check.
 */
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
                // Starts as an array, so that the page gets [] and not null when no node is
                // denied.
                Json denied = Json::array();
                for (const auto& n : hid::FindDeniedKeypadNodes()) {
                  denied.push_back({{"node", n.node}, {"vendorId", n.vendorId}, {"productId", n.productId}});
                }
                // The package puts the rule under /usr/lib; the home view installs it under /etc.
                const auto installed = hid::InstalledUdevRule();
                // With no rule found, the answer still names a path, the one under kUdevRuleDir;
                // only ruleInstalled tells the two cases apart.
                const auto rule =
                    installed.empty() ? std::filesystem::path(hid::kUdevRuleDir) / hid::kUdevRuleName : installed;
                return Json{{"denied", denied},
                            {"rule", rule.string()},
                            {"ruleInstalled", !installed.empty()},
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
