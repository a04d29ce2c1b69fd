/*
 * Checks the credential store against real files and, where the daemons can be started, a real
 * Secret Service. The file tests switch the keyring off and compare the exact content of auth.json
 * or the error thrown. The keyring test runs in a fixture that points the environment at a private
 * home and bus before the store is made, then checks that tokens leave the file. Missing daemons
 * skip that test instead of failing it.
 */
#include "veltrix/oauth/credential_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "veltrix/net/testing/sockets.hpp"

namespace veltrix::oauth {
namespace {

namespace fs = std::filesystem;

// Clears the path but does not create it: one test relies on the store to make the directory,
// another puts a plain file there.
fs::path FreshDirectory(const std::string& name) {
  auto dir = fs::path(::testing::TempDir()) / ("veltrix-" + name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  return dir;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CredentialFile, RoundTripInSortedCompactPrivateFile) {
  // Two levels under the fresh path are missing, so the first Set has to create all of them.
  const auto dir = FreshDirectory("store") / "nested" / "studio.halvik.veltrix";
  CredentialStore store(dir, false);
  EXPECT_EQ(store.Get("veltrix_refresh"), std::nullopt);  // no directory yet
  store.Set("veltrix_refresh", "r1");
  // Stored second but expected first in the file, since the entries are sorted by key. The quote
  // in the value checks the escaping.
  store.Set("a_first", "x\"y");
  EXPECT_EQ(store.Get("veltrix_refresh"), "r1");
  EXPECT_EQ(Slurp(store.FilePath()), R"({"a_first":"x\"y","veltrix_refresh":"r1"})");
  struct stat st {};
  ASSERT_EQ(stat(store.FilePath().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // nobody else reads the token
  store.Delete("a_first");
  // Removing an absent key must pass without an exception.
  store.Delete("never_set");
  store.Delete("veltrix_refresh");
  EXPECT_EQ(Slurp(store.FilePath()), "{}");
  EXPECT_EQ(store.Get("veltrix_refresh"), std::nullopt);
  // Only auth.json remains: the temporary files were renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST(CredentialFile, CorruptContentReadsAsEmptyAndIsOverwritten) {
  const auto dir = FreshDirectory("corrupt");
  CredentialStore store(dir, false);
  // These reach different exits of ReadFile: broken syntax, valid JSON that is not an object, a
  // value that is not text, and an empty file, which fails to parse.
  for (const char* content : {"{not json", "[\"a\"]", R"({"veltrix_refresh":5})", ""}) {
    fs::create_directories(dir);
    std::ofstream(store.FilePath()) << content;
    EXPECT_EQ(store.Get("veltrix_refresh"), std::nullopt) << content;
  }
  store.Set("k", "v");
  EXPECT_EQ(Slurp(store.FilePath()), R"({"k":"v"})");
}

TEST(CredentialFile, UnwritableDirectoryIsReported) {
  // A plain file takes the place of the parent directory, so creating "sub" below it fails,
  // whatever rights the user has.
  const auto blocker = FreshDirectory("blocker");
  std::ofstream(blocker) << "a file where the directory should be";
  CredentialStore store(blocker / "sub", false);
  try {
    store.Set("k", "v");
    ADD_FAILURE() << "wrote through a file";
  } catch (const std::runtime_error& e) {
    // The prefix alone is compared, because the system's reason follows it.
    EXPECT_EQ(std::string(e.what()).rfind("创建配置目录失败：", 0), 0u) << e.what();
  }
  fs::remove(blocker);
}

// A private session bus with gnome-keyring's Secret Service on it, unlocked.
class PrivateKeyring : public ::testing::Test {
 protected:
  // The variables are set before the daemons start, so that they inherit them and keep their data
  // under the test's own home.
  void SetUp() override {
    home_ = FreshDirectory("keyring-home");
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
    // The options make dbus-daemon print its address and then its process id, the order in which
    // the lines are read below. With --fork the command returns while the bus keeps running.
    const auto bus = net::testing::Run("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null");
    std::istringstream lines(bus.out);
    std::string address, pid;
    std::getline(lines, address);
    std::getline(lines, pid);
    if (bus.status != 0 || address.empty()) GTEST_SKIP() << "no dbus-daemon: the keyring path is not tested";
    busPid_ = std::stoi(pid);
    // Must come before the keyring daemon starts and before the first libsecret call, as both find
    // the bus through this variable.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    // With --unlock the daemon reads the keyring's password from standard input, so no prompt
    // appears.
    const auto keyring =
        net::testing::Run("printf test | gnome-keyring-daemon --unlock --components=secrets --daemonize 2>/dev/null");
    if (keyring.status != 0)
      GTEST_SKIP() << "gnome-keyring-daemon did not start (install gnome-keyring): the keyring path is not tested";
  }
  void TearDown() override {
    // The keyring daemon leaves with its bus.
    if (busPid_ > 0) kill(busPid_, SIGTERM);
  }
  fs::path home_;
  // Zero means no bus was started. TearDown also runs after a skip and must not pass zero to kill,
  // which would signal the test's whole process group.
  int busPid_ = 0;
};

TEST_F(PrivateKeyring, TokenLivesInTheKeyringNotInTheFile) {
  const auto dir = home_ / "config";
  fs::create_directories(dir);
  // A token the file held while no keyring answered moves into the keyring.
  std::ofstream(dir / "auth.json") << R"({"veltrix_refresh":"from-file-token"})";
  CredentialStore store(dir, true);
  // A plain Get is enough to start the move: it stores the file's token in the keyring, empties
  // the file and then looks the key up.
  EXPECT_EQ(store.Get("veltrix_refresh"), "from-file-token");
  EXPECT_EQ(Slurp(dir / "auth.json").find("from-file-token"), std::string::npos);

  store.Set("veltrix_refresh", "keyring-token-2");
  EXPECT_EQ(store.Get("veltrix_refresh"), "keyring-token-2");
  // Setting a value while the keyring answers must not leave a copy in the file.
  EXPECT_EQ(Slurp(dir / "auth.json").find("keyring-token-2"), std::string::npos);
  // A second store (the next run) finds it there.
  EXPECT_EQ(CredentialStore(dir, true).Get("veltrix_refresh"), "keyring-token-2");
  store.Delete("veltrix_refresh");
  // Both places are covered: the keyring has dropped the item, and the file was emptied by the
  // first Get.
  EXPECT_EQ(store.Get("veltrix_refresh"), std::nullopt);
}

}  // namespace
}  // namespace veltrix::oauth
