// gsi_*, adc_bridge_*, oauth_*, auth_store_* and install_update as the page's
// stand-in on standard input sees them: replies, events and channel lines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_process.hpp"
#include "veltrix/net/testing/node_client.hpp"
#include "veltrix/net/testing/sockets.hpp"

namespace veltrix {
namespace {

using namespace std::chrono_literals;
using net::testing::Client;
using net::testing::FreePort;
using testing::HostProcess;

// The next event named `name`, skipping other lines; null after `limit`.
Json NextEvent(HostProcess& host, const std::string& name, std::chrono::milliseconds limit = 10s) {
  // The deadline is fixed once for the whole search, so skipped lines use up the same limit
  // instead of starting it again.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    Json line =
        host.Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
    // A null line ends the search at once, even with time left.
    if (line.is_null()) break;
    // Replies and channel lines have no "event" key; the default "" lets them be passed over
    // instead of throwing.
    if (line.value("event", "") == name) return line;
  }
  return nullptr;
}

TEST(NetworkHeadless, GameStateReachesStandardOutput) {
  HostProcess host({"--headless", "--demo="});
  const auto port = FreePort();
  EXPECT_EQ(host.Call(1, "gsi_start", {{"port", port}}), Json::parse(R"({"id":1,"ok":null})"));
  Client game(port);
  // The body is 15 bytes of JSON plus the newline, which makes the 16 of Content-Length. The event
  // expected below carries the parsed value, without that newline.
  ASSERT_TRUE(game.Send("POST / HTTP/1.1\r\nContent-Length: 16\r\n\r\n{\"round\":[1,2]}\n"));
  EXPECT_EQ(game.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(NextEvent(host, "gsi-update"), Json::parse(R"({"event":"gsi-update","payload":{"round":[1,2]}})"));
  EXPECT_EQ(host.Call(2, "gsi_stop"), Json::parse(R"({"id":2,"ok":null})"));
  // Once the stop has been answered, the port must refuse new connections.
  EXPECT_FALSE(Client(port).Connected());

  // This socket occupies a port for the test itself, so the start below must fail with the
  // system's own text. It stays open until the reply is in.
  const int held = net::testing::Listen(0);
  const auto reply = host.Call(3, "gsi_start", {{"port", net::testing::PortOf(held)}});
  EXPECT_EQ(reply["err"], "Address already in use");
  close(held);
  // 70000 is above 65535, the highest port. The check asks just for the word "port" in the error
  // and leaves the rest of the wording free.
  EXPECT_NE(host.Call(4, "gsi_start", {{"port", 70000}})["err"].get<std::string>().find("port"), std::string::npos);
}

TEST(NetworkHeadless, BridgeRequestsReachThePageAndBack) {
  HostProcess host({"--headless", "--demo="});
  const auto port = FreePort();
  EXPECT_EQ(host.Call(1, "adc_bridge_start", {{"port", port}}), Json::parse(R"({"id":1,"ok":null})"));
  // The script waits for an answer that this test sends further down, so the client has to run
  // alongside it; get() is called after the response has been given.
  auto client = net::testing::RunClient(port, R"(const w = await open(); w.send("list"); return await w.next();)");
  const auto request = NextEvent(host, "adc-bridge-request");
  ASSERT_FALSE(request.is_null());
  // This id numbers the bridge's request and is separate from the call ids. The answer below goes
  // out as call 2 but names request 1. Comparing dumped text also fixes the order of the keys.
  EXPECT_EQ(request["payload"].dump(), R"({"id":1,"msg":"list"})");
  const std::string answer = R"({"devices":[],"selected":null})";
  EXPECT_EQ(host.Call(2, "adc_bridge_respond", {{"id", 1}, {"json", answer}})["ok"], nullptr);
  EXPECT_EQ(client.get(), answer);
  const auto status = host.Call(3, "adc_bridge_status")["ok"];
  // The 15 characters compared end just after "true", so "running" must be the first key.
  EXPECT_EQ(status.dump().substr(0, 15), R"({"running":true)");
  EXPECT_EQ(status["port"], port);
  EXPECT_EQ(host.Call(4, "adc_bridge_stop")["ok"], nullptr);
  const auto stopped = host.Call(5, "adc_bridge_status")["ok"];
  EXPECT_EQ(stopped["running"], false);
  EXPECT_EQ(stopped["port"], 0);
  // No request 99 was made and the bridge is stopped, yet the late answer is accepted quietly
  // instead of giving an error.
  EXPECT_EQ(host.Call(6, "adc_bridge_respond", {{"id", 99}, {"json", "{}"}})["ok"], nullptr);
}

TEST(NetworkHeadless, SignInAndCredentialStore) {
  // The process id keeps test runs side by side apart; the removal clears what an earlier run with
  // the same id left.
  const auto config = std::filesystem::path(::testing::TempDir()) / ("veltrix-headless-" + std::to_string(getpid()));
  std::filesystem::remove_all(config);
  // Both variables have to be set before the host is created, since it takes its environment from
  // this process.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);  // no keyring: the file
  HostProcess host({"--headless", "--demo="});
  const auto port = FreePort();
  EXPECT_EQ(host.Call(1, "oauth_start_loopback", {{"port", port}}), Json::parse(R"({"id":1,"ok":null})"));
  const auto second = host.Call(2, "oauth_start_loopback", {{"port", port}});
  // The first listener still waits on the port. The text after this prefix comes from the system,
  // so the prefix alone is compared.
  EXPECT_EQ(second["err"].get<std::string>().rfind("无法监听 127.0.0.1:" + std::to_string(port), 0), 0u);
  Client browser(port);
  // The escaped %2B must come out unchanged in the event: the payload is the raw query, and
  // decoding it is left to the page.
  browser.Send("GET /callback?code=x%2By&state=s HTTP/1.1\r\n\r\n");
  EXPECT_NE(browser.ReadAll().find("登录成功"), std::string::npos);
  EXPECT_EQ(NextEvent(host, "oauth-callback"),
            Json::parse(R"({"event":"oauth-callback","payload":"code=x%2By&state=s"})"));

  // A key that was not stored gives null in "ok", not an error.
  EXPECT_EQ(host.Call(3, "auth_store_get", {{"key", "veltrix_refresh"}})["ok"], nullptr);
  EXPECT_EQ(host.Call(4, "auth_store_set", {{"key", "veltrix_refresh"}, {"value", "tok"}})["ok"], nullptr);
  EXPECT_EQ(host.Call(5, "auth_store_get", {{"key", "veltrix_refresh"}})["ok"], "tok");
  EXPECT_EQ(host.Call(6, "auth_store_delete", {{"key", "veltrix_refresh"}})["ok"], nullptr);
  // Deleting the last key leaves the file in place with an empty object.
  std::ifstream file(config / "studio.halvik.veltrix" / "auth.json");
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "{}");
}

TEST(NetworkHeadless, UpdateProgressArrivesOnItsChannel) {
  namespace fs = std::filesystem;
  const auto root = fs::path(::testing::TempDir()) / ("veltrix-update-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "www");
  fs::create_directories(root / "bin");
  // The size comes back in the final progress message, as both the downloaded and the total count.
  std::ofstream(root / "www" / "v.deb") << std::string(300'000, 'p');
  std::ofstream(root / "bin" / "xdg-open") << "#!/bin/sh\necho \"$1\" > '" << (root / "opened").string() << "'\n";
  fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  setenv("PATH", (root.string() + "/bin:" + std::getenv("PATH")).c_str(), 1);
  // The test does not create this directory; the update has to.
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  const auto sha =
      net::testing::Run("sha256sum " + (root / "www" / "v.deb").string() + " | cut -c1-64").out.substr(0, 64);
  const auto port = FreePort();
  // The shell puts the server in the background and returns at once. The status checked below is
  // therefore that of the shell, not proof that the server is up, and the process id is kept for
  // the kill later.
  const int server = std::system(("python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 --directory " +
                                  (root / "www").string() + " >/dev/null 2>&1 & echo $! > " + (root / "pid").string())
                                     .c_str());
  ASSERT_EQ(server, 0);
  // Up to 500 tries with 10 ms pauses give the server about five seconds to start listening.
  for (int i = 0; i < 500 && !Client(port).Connected(); ++i) std::this_thread::sleep_for(10ms);

  HostProcess host({"--headless", "--demo="});
  // Send is used instead of Call so that the loop below can look at the channel lines that come
  // before the reply.
  host.Send(Json{
      {"id", 9},
      {"cmd", "install_update"},
      {"args", {{"url", "http://127.0.0.1:" + std::to_string(port) + "/v.deb"}, {"sha256", sha}, {"onProgress", 7}}}});
  Json last;
  std::size_t messages = 0;
  Json reply;
  for (Json line = host.Next(); !line.is_null(); line = host.Next()) {
    if (line.contains("channel")) {
      EXPECT_EQ(line["channel"], 7);
      // How many progress messages arrive is not fixed, so the last one is kept for an exact check
      // and the others are counted.
      last = line["message"];
      ++messages;
    } else if (line.value("id", 0) == 9) {
      reply = line;
      break;
    }
  }
  std::system(("kill $(cat " + (root / "pid").string() + ")").c_str());
  // The expected path joins TMPDIR, a directory named after the user id and the file name from the
  // URL.
  const auto path = (root / "tmp" / ("VeltrixUpdate-" + std::to_string(getuid())) / "v.deb").string();
  EXPECT_EQ(reply, Json({{"id", 9}, {"ok", path}}));
  EXPECT_GE(messages, 1u);
  EXPECT_EQ(last.dump(), R"({"downloaded":300000,"total":300000})");
  std::ifstream opened(root / "opened");
  std::string line;
  std::getline(opened, line);
  EXPECT_EQ(line, path);

  // A refused request never reaches the network; the channel stays silent.
  const auto refused =
      host.Call(1, "install_update", {{"url", "http://127.0.0.1:1/a.deb"}, {"sha256", "  "}, {"onProgress", 7}});
  // A checksum of blanks counts as missing.
  EXPECT_EQ(refused["err"], "校验失败: 缺少期望的 SHA-256");
  const auto wrong = host.Call(
      2, "install_update", {{"url", "http://127.0.0.1:1/a.deb"}, {"sha256", std::string(64, 'a')}, {"onProgress", 7}});
  // Sixty-four hex digits pass the checksum's form check, so this request gets as far as the
  // download and fails there.
  EXPECT_EQ(wrong["err"].get<std::string>().rfind("下载失败: ", 0), 0u);
}

}  // namespace
}  // namespace veltrix
