/*
 * Finds keypad hidraw nodes the current user may not open, and installs a udev rule with the help
 * of an elevating command. The search walks sysfs under a given root and asks a probe such as
 * ProbeOpen about each keypad node. The installation runs a shell script in a child process, feeds
 * it the rule through a socket and turns its exit status into a plain return or an exception.
 */
#include "veltrix/hid/hidraw_access.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "veltrix/hid/device_monitor.hpp"
#include "veltrix_udev_rule.hpp"

extern char** environ;

namespace veltrix::hid {

int ProbeOpen(const std::filesystem::path& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

std::vector<DeniedNode> FindDeniedKeypadNodes(const std::filesystem::path& root, const OpenProbe& probe) {
  std::vector<DeniedNode> out;
  std::error_code ec;
  // With an error code argument, a missing sysfs directory gives an empty walk instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(root / "sys/class/hidraw", ec)) {
    std::ifstream uevent(entry.path() / "device/uevent");
    std::optional<HidIds> ids;
    // Reads until a HID_ID line parses; substr(7) skips the "HID_ID=" prefix. An entry without one
    // is passed over.
    for (std::string line; !ids && std::getline(uevent, line);) {
      if (line.rfind("HID_ID=", 0) == 0) ids = ParseHidId(std::string_view(line).substr(7));
    }
    if (!ids || ids->vendorId != kKeypadVendorId) continue;
    const std::string name = entry.path().filename().string();
    const auto node = root / "dev" / name;
    if (!std::filesystem::exists(node, ec)) continue;
    const int error = probe(node);
    // Only permission errors count, since a busy or vanished node says nothing about access
    // rights. The reported path starts at /dev even when root points elsewhere.
    if (error == EACCES || error == EPERM) out.push_back({"/dev/" + name, ids->vendorId, ids->productId});
  }
  std::sort(out.begin(), out.end(), [](const DeniedNode& a, const DeniedNode& b) { return a.node < b.node; });
  return out;
}

const char* UdevRuleText() { return kShippedUdevRule; }

// The first directory in the given order that holds the rule wins; an empty path means none does.
std::filesystem::path InstalledUdevRule(const std::vector<std::filesystem::path>& dirs) {
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (std::filesystem::exists(dir / kUdevRuleName, ec)) return dir / kUdevRuleName;
  }
  return {};
}

void InstallUdevRule(const std::vector<std::string>& elevate, const std::filesystem::path& dir) {
  // The rule comes on standard input, so the privileged side runs a fixed
  // script; udev re-reads its rules on its own if the reload fails.
  const std::string script =
      "umask 022 && mkdir -p \"$1\" && cat > \"$1/$2.tmp\" && mv \"$1/$2.tmp\" \"$1/$2\" || exit 3\n"
      "udevadm control --reload-rules >/dev/null 2>&1\n"
      "udevadm trigger --subsystem-match=hidraw >/dev/null 2>&1\n"
      "exit 0\n";
  std::vector<std::string> args = elevate;
  // After the script, sh takes the next words as $0, $1 and $2. Directory and file name thus
  // arrive as arguments and need no quoting inside the script text.
  for (const std::string& a : {std::string("/bin/sh"), std::string("-c"), script, std::string("veltrix-rule"),
                               dir.string(), std::string(kUdevRuleName)}) {
    args.push_back(a);
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A socket rather than a pipe: a child that ends before reading must not
  // take us down with SIGPIPE.
  int in[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) throw std::runtime_error("udev rule: no socket");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The copy on descriptor 0 survives exec while both socket ends close, so the child holds no
  // writing end that would keep its input open.
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  if (spawned != 0) {
    ::close(in[1]);
    throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(spawned));
  }
  const std::string rule = kShippedUdevRule;
  for (std::size_t at = 0; at < rule.size();) {
    const auto n = ::send(in[1], rule.data() + at, rule.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;  // the child is gone; its status says why
    at += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  // The writing end had to be closed before this wait: cat finishes only at end of input, and both
  // sides would wait forever.
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has no exit code and is reported as -1.
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) return;
  // pkexec: 126 the user dismissed the dialog, 127 not authorised.
  if (code == 126 || code == 127) throw std::runtime_error("the administrator password was not given");
  throw std::runtime_error("the udev rule could not be written (exit " + std::to_string(code) + ")");
}

}  // namespace veltrix::hid
