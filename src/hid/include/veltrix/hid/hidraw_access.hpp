#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veltrix::hid {

// A keypad's hidraw node that exists but that we may not open.
struct DeniedNode {
  std::string node;  // "/dev/hidraw3"
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool operator==(const DeniedNode&) const = default;
};

// errno of opening `node` read-write, 0 when it opens.
using OpenProbe = std::function<int(const std::filesystem::path& node)>;
int ProbeOpen(const std::filesystem::path& node);

// The hidraw nodes of vendor 0x5D3E (from sysfs under `root`) whose open
// fails with EACCES or EPERM: without the udev rule they belong to root.
// `root` is "/" on a real system, a fixture tree in tests.
std::vector<DeniedNode> FindDeniedKeypadNodes(const std::filesystem::path& root = "/",
                                              const OpenProbe& probe = ProbeOpen);

// The rule that gives the seated user the keypads' nodes, and where it goes.
inline constexpr const char* kUdevRuleName = "70-veltrix.rules";
inline constexpr const char* kUdevRuleDir = "/etc/udev/rules.d";
// Where the Debian package installs it.
inline constexpr const char* kPackagedUdevRuleDir = "/usr/lib/udev/rules.d";
// The rule file in the first of `dirs` that has one; empty when none has.
std::filesystem::path InstalledUdevRule(const std::vector<std::filesystem::path>& dirs = {kUdevRuleDir,
                                                                                          kPackagedUdevRuleDir});
// The text of packaging/70-veltrix.rules, compiled in.
const char* UdevRuleText();

// Writes the rule into `dir` through `elevate` (pkexec asks the user for
// the administrator's password), then asks udev to apply it to the nodes
// present. Blocks until that ends. Throws std::runtime_error with a text
// for the page when the rule could not be written (refused, cancelled).
void InstallUdevRule(const std::vector<std::string>& elevate = {"pkexec"},
                     const std::filesystem::path& dir = kUdevRuleDir);

}  // namespace veltrix::hid
