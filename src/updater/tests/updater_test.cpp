/*
 * Runs InstallUpdate end to end against a local release server started from Python, with a shell
 * script standing in for xdg-open. The fixture puts that script first on PATH, points the
 * temporary root at its own directory and waits for the server's pid file before a test begins.
 * Tests then compare the returned path or exception text, the files left in the package directory
 * and the opener's log. The last test needs no server and checks PackageFileName and StatusText
 * directly.
 */
#include "veltrix/updater/updater.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "veltrix/net/testing/sockets.hpp"

namespace veltrix::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 4096 rounds of 256 values give 1,048,576 bytes. Zero bytes and line ends are included, so text
// handling would show, and the size is enough to arrive in several chunks.
std::string Package() {
  std::string p;
  for (int i = 0; i < 4096; ++i)
    for (int b = 0; b < 256; ++b) p += static_cast<char>(b);
  return p;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  std::string hex;
  // Room for two digits and the terminating zero that snprintf writes.
  char two[3];
  for (auto b : md) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The release server, a fake opener first on PATH, and a private temporary root.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart; remove_all clears what an
    // earlier test in this process left.
    root_ = fs::path(::testing::TempDir()) / ("veltrix-updater-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    opened_ = root_ / "opened.log";
    // The script appends its first argument to opened.log, then exits with 4 if the file fail-open
    // exists and with 0 otherwise.
    std::ofstream(root_ / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" >> '" << opened_.string() << "'\n[ -f '"
                                              << (root_ / "fail-open").string() << "' ] && exit 4\nexit 0\n";
    fs::permissions(root_ / "bin" / "xdg-open", fs::perms::owner_all);
    // The updater looks up xdg-open through this process's PATH, so the script has to come before
    // a real one.
    setenv("PATH", (root_.string() + "/bin:" + std::getenv("PATH")).c_str(), 1);
    limits_.tempRoot = root_ / "tmp";

    port_ = net::testing::FreePort();
    const auto pidFile = root_ / "server.pid";
    std::system(("python3 " RELEASE_SERVER " " + std::to_string(port_) + " " + pidFile.string() + " &").c_str());
    // Waits up to 500 times 10 ms, about five seconds, for the server to announce itself through
    // its pid file.
    for (int i = 0; i < 500 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(pidFile)) << "release server did not start";
    serverPid_ = std::stoi(Slurp(pidFile));
  }
  void TearDown() override {
    // The pid stays 0 when the server did not start, and kill with 0 would signal the test's own
    // process group.
    if (serverPid_ > 0) kill(serverPid_, SIGTERM);
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Repeats the naming rule of the updater's directory and must change along with it.
  fs::path Dir() const { return limits_.tempRoot / ("VeltrixUpdate-" + std::to_string(getuid())); }
  std::vector<std::string> Opened() const {
    std::vector<std::string> lines;
    // Without a log the stream fails to open and the list is empty, which means that the opener
    // was not run.
    std::ifstream in(opened_);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Returns the exception's text, or "no failure" when the install succeeds, so a missing
  // exception shows up as a text mismatch.
  std::string Failure(const std::string& url, const std::string& sha) {
    try {
      InstallUpdate(
          url, sha, [](std::uint64_t, std::uint64_t) {}, limits_);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "no failure";
  }
  // Only finished packages: no partial file is ever left.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    // Refusals before the download create no directory, and iterating a missing one would throw.
    if (fs::exists(Dir()))
      for (const auto& e : fs::directory_iterator(Dir())) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the comparison stable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_, opened_;
  UpdaterLimits limits_;
  std::uint16_t port_ = 0;
  int serverPid_ = 0;
  const std::string package_ = Package();
};

TEST_F(UpdaterTest, DownloadsChecksAndOpensThePackage) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  // Upper-case digest with white space around it; a query after the name.
  std::string digest = Sha256Hex(package_);
  // The computed digest is lower case, so this passes only if the updater ignores case.
  std::transform(digest.begin(), digest.end(), digest.begin(), ::toupper);
  const auto path = InstallUpdate(
      Url("/releases/veltrix_1.2.0_amd64.deb?token=1"), "  " + digest + "\n",
      [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); }, limits_);
  EXPECT_EQ(path, (Dir() / "veltrix_1.2.0_amd64.deb").string());
  EXPECT_EQ(Slurp(path), package_);
  EXPECT_EQ(Opened(), std::vector<std::string>{path});
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{package_.size()}, std::uint64_t{package_.size()}));
  // Strictly growing counts show that each report follows newly stored bytes.
  for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GT(progress[i].first, progress[i - 1].first);
  struct stat st {};
  ASSERT_EQ(stat(Dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Files(), std::vector<std::string>{"veltrix_1.2.0_amd64.deb"});
}

TEST_F(UpdaterTest, WithoutLengthTotalIsZero) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  InstallUpdate(
      Url("/nolength/veltrix.rpm"), Sha256Hex(package_),
      [&](std::uint64_t d, std::uint64_t t) { progress.emplace_back(d, t); }, limits_);
  // More than one report is required, so the zero total is checked during the download and not
  // just at its end.
  ASSERT_GT(progress.size(), 1u);
  for (const auto& [d, t] : progress) EXPECT_EQ(t, 0u);
  EXPECT_EQ(progress.back().first, package_.size());
}

TEST_F(UpdaterTest, AppImageIsMadeExecutableAndShown) {
  // The empty braces are an empty Progress, which the updater must skip instead of calling.
  const auto path = InstallUpdate(Url("/Veltrix.AppImage"), Sha256Hex(package_), {}, limits_);
  // The log holds the directory, not the package, because opening an AppImage would run it.
  EXPECT_EQ(Opened(), std::vector<std::string>{Dir().string()});
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(UpdaterTest, EveryFailureHasItsTextAndLeavesNoFile) {
  const auto good = Sha256Hex(package_);
  // Well formed but wrong, so it passes the early format check and fails only at the comparison
  // after the download.
  const auto wrong = std::string(64, 'a');
  const struct {
    const char* name;
    std::string url, sha, text;
  } cases[] = {
      {"no digest", Url("/a.deb"), "  ", "校验失败: 缺少期望的 SHA-256"},
      {"digest not hex", Url("/a.deb"), "xyz", "校验失败: 期望的 SHA-256 不是 64 位十六进制数: xyz"},
      {"plain http elsewhere", "http://example.com/a.deb", good, "下载失败: only https addresses are allowed"},
      {"not a package", Url("/setup.sh"), good, "打开安装包失败: setup.sh is not a .deb, .rpm or .AppImage package"},
      {"empty name", Url("/dir/"), good, "打开安装包失败: Veltrix-update is not a .deb, .rpm or .AppImage package"},
      {"404", Url("/missing.deb"), good, "下载失败: HTTP 404 Not Found"},
      {"no reason phrase from the server", Url("/teapot.deb"), good, "下载失败: HTTP 418 I'm a teapot"},
      {"refused connection", "http://127.0.0.1:1/a.deb", good, "下载失败: "},
      {"truncated", Url("/truncated.deb"), good, "下载中断: "},
      {"wrong bytes", Url("/a.deb"), wrong, "校验失败: 期望 " + wrong + ", 实得 " + good},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = Failure(c.url, c.sha);
    // Compares just the expected prefix, since the refused and truncated cases end in libcurl's
    // own wording.
    EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    EXPECT_TRUE(Files().empty());
  }
  // Far below the package's 1,048,576 bytes. The text is the same whether the announced length or
  // the byte count trips the limit.
  limits_.maxBytes = 1000;
  EXPECT_EQ(Failure(Url("/a.deb"), good), "下载失败: package larger than 1000 bytes");
  EXPECT_TRUE(Files().empty());
  // Covers the whole test: none of the failures above may have reached the opener.
  EXPECT_TRUE(Opened().empty());
}

TEST_F(UpdaterTest, OpenerFailureIsReported) {
  // Creating the file is enough, as the script tests only that it exists. Files() is not checked,
  // because the package is already in place when the opener fails.
  std::ofstream(root_ / "fail-open") << "";
  EXPECT_EQ(Failure(Url("/a.deb"), Sha256Hex(package_)), "打开安装包失败: xdg-open ended with status 4");
}

// Four downloads share a final name but write separate part files. Each rename replaces the last
// one with identical bytes, so one complete package must remain.
TEST_F(UpdaterTest, ConcurrentDownloadsOfOneNameDoNotMix) {
  std::vector<std::thread> threads;
  threads.reserve(4);
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (!InstallUpdate(Url("/same.deb"), Sha256Hex(package_), {}, limits_).empty()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(Slurp(Dir() / "same.deb"), package_);
  EXPECT_EQ(Files(), std::vector<std::string>{"same.deb"});
}

TEST(PackageFileName, LastPathSegmentOrTheFallback) {
  const struct {
    const char* url;
    const char* name;
  } cases[] = {
      {"https://h/r/veltrix_1.0_amd64.deb", "veltrix_1.0_amd64.deb"},
      {"https://h/r/a.deb?x=/b.rpm", "a.deb"},
      {"https://h/r/", "Veltrix-update"},
      {"https://h", "Veltrix-update"},
      {"https://h/r/..", "Veltrix-update"},
      {"https://h/r/%2e%2e", "%2e%2e"},
      {"https://h/r/a%0Ab.deb", "a%0Ab.deb"},
  };
  // A slash inside the query must not shift the name, and "%2e%2e" and "%0A" stay as text because
  // escapes are not decoded.
  for (const auto& c : cases) EXPECT_EQ(PackageFileName(c.url), c.name) << c.url;
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(599), "599");
}

}  // namespace
}  // namespace veltrix::updater
