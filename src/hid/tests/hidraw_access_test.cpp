#include "veltrix/hid/hidraw_access.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>

namespace veltrix::hid {
namespace {

namespace fs = std::filesystem;

class FixtureTree {
 public:
  FixtureTree() {
    root_ =
        fs::temp_directory_path() / ("veltrix-access-" + std::to_string(::getpid()) + "-" + std::to_string(count_++));
    fs::create_directories(root_ / "dev");
  }
  ~FixtureTree() { fs::remove_all(root_); }
  // A hidraw node as sysfs shows it; `withNode` false: the /dev entry is missing.
  void Node(const std::string& name, const std::string& hidId, bool withNode = true) {
    fs::create_directories(root_ / "sys/class/hidraw" / name / "device");
    std::ofstream(root_ / "sys/class/hidraw" / name / "device/uevent")
        << "DRIVER=hid-generic\nHID_ID=" << hidId << "\nHID_NAME=Halvik Kivo V3\n";
    if (withNode) std::ofstream(root_ / "dev" / name) << "";
  }
  const fs::path& Root() const { return root_; }

 private:
  static inline int count_ = 0;
  fs::path root_;
};

TEST(HidrawAccess, ReportsKeypadNodesThatPermissionsKeepClosed) {
  FixtureTree tree;
  tree.Node("hidraw0", "0003:00005D3E:0000F00C");         // denied: reported
  tree.Node("hidraw1", "0003:00005D3E:0000F00C");         // opens
  tree.Node("hidraw2", "0003:0000046D:0000C52B");         // another vendor's, denied
  tree.Node("hidraw3", "0003:00005D3E:0000F00B", false);  // gone from /dev meanwhile
  tree.Node("hidraw4", "0003:00005D3E:0000F00A");         // busy, not a permission problem
  tree.Node("hidraw10", "0003:00005D3E:0000F009");        // bootloader, EPERM
  const std::map<std::string, int> errors = {{"hidraw0", EACCES}, {"hidraw1", 0},     {"hidraw2", EACCES},
                                             {"hidraw3", EACCES}, {"hidraw4", EBUSY}, {"hidraw10", EPERM}};
  std::vector<std::string> probed;
  auto probe = [&](const fs::path& node) {
    probed.push_back(node.filename().string());
    return errors.at(node.filename().string());
  };
  EXPECT_EQ(FindDeniedKeypadNodes(tree.Root(), probe),
            (std::vector<DeniedNode>{{"/dev/hidraw0", 0x5D3E, 0xF00C}, {"/dev/hidraw10", 0x5D3E, 0xF009}}));
  std::sort(probed.begin(), probed.end());
  EXPECT_EQ(probed, (std::vector<std::string>{"hidraw0", "hidraw1", "hidraw10", "hidraw4"}))
      << "only existing keypad nodes are opened";
}

TEST(HidrawAccess, NoSysfsMeansNothingToReport) {
  FixtureTree tree;
  EXPECT_TRUE(FindDeniedKeypadNodes(tree.Root() / "nowhere", [](const fs::path&) { return EACCES; }).empty());
}

// The real probe against a node we may not open; root may open anything.
TEST(HidrawAccess, RealProbeSeesPermissionDenied) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any file";
  FixtureTree tree;
  tree.Node("hidraw0", "0003:00005D3E:0000F00C");
  fs::permissions(tree.Root() / "dev/hidraw0", fs::perms::none);
  EXPECT_EQ(FindDeniedKeypadNodes(tree.Root()).size(), 1u);
  fs::permissions(tree.Root() / "dev/hidraw0", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(FindDeniedKeypadNodes(tree.Root()).empty());
}

// The rule counts as installed in either place: where the home view puts it
// (/etc) or where the package does (/usr/lib); /etc is named first.
TEST(HidrawAccess, TheRuleIsFoundWhereTheHomeViewOrThePackagePutIt) {
  FixtureTree tree;
  const fs::path etc = tree.Root() / "etc/udev/rules.d";
  const fs::path lib = tree.Root() / "usr/lib/udev/rules.d";
  fs::create_directories(etc);
  fs::create_directories(lib);
  EXPECT_TRUE(InstalledUdevRule({etc, lib}).empty());
  std::ofstream(lib / kUdevRuleName) << UdevRuleText();
  EXPECT_EQ(InstalledUdevRule({etc, lib}), lib / kUdevRuleName);
  std::ofstream(etc / kUdevRuleName) << UdevRuleText();
  EXPECT_EQ(InstalledUdevRule({etc, lib}), etc / kUdevRuleName);
}

// The shipped rule lands in the rules directory through the elevating
// program; a refusal of that program is reported.
TEST(HidrawAccess, InstallWritesTheShippedRuleOrSaysWhyNot) {
  FixtureTree tree;
  const fs::path dir = tree.Root() / "etc/udev/rules.d";
  InstallUdevRule({}, dir);  // no elevation: the test may write there itself
  std::ifstream in(dir / kUdevRuleName);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, UdevRuleText());
  EXPECT_NE(written.find("ATTRS{idVendor}==\"5d3e\""), std::string::npos);
  EXPECT_NE(written.find("TAG+=\"uaccess\""), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / (std::string(kUdevRuleName) + ".tmp")));

  struct Case {
    std::vector<std::string> elevate;
    std::string text;
  } cases[] = {
      {{"sh", "-c", "exit 126", "x"}, "the administrator password was not given"},  // dialog dismissed
      {{"sh", "-c", "exit 127", "x"}, "the administrator password was not given"},
      {{"sh", "-c", "exit 3", "x"}, "the udev rule could not be written (exit 3)"},
      {{"veltrix-no-such-program"}, "cannot start veltrix-no-such-program"},
  };
  for (const auto& c : cases) {
    try {
      InstallUdevRule(c.elevate, dir);
      ADD_FAILURE() << c.elevate[0] << ": no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace veltrix::hid
