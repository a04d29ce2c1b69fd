/*
 * Runs the opener_open_url command against a fake xdg-open, and checks how the autostart entry
 * quotes the program path. FakeOpener puts its script first on the process-wide PATH, so it must
 * exist before the command runs and stay until the results are read. The script appends each
 * target to a file, and the test compares that file with the links it expected to pass. Quoting is
 * checked against literal lines and then by letting GLib parse the entry back.
 */
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "veltrix/host/commands.hpp"

namespace veltrix::host {
namespace {

// The test reads its results from the Invoke callback, so channel messages and events can be
// dropped.
class NullFront final : public ipc::FrontEnd {
 public:
  void PostToUi(std::function<void()> t) override { t(); }
  void SendToChannel(std::int64_t, const Json&) override {}
  void Emit(const std::string&, const Json&) override {}
  [[noreturn]] void Exit() override { std::abort(); }
};

// A stand-in `xdg-open` first on PATH that notes each target it is given.
class FakeOpener {
 public:
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directory.
  FakeOpener() : dir_(std::filesystem::temp_directory_path() / ("veltrix-opener-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    const auto script = dir_ / "xdg-open";
    // The stream is a temporary and closes at the end of the statement, so the script is complete
    // before it can be launched.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (dir_ / "opened").string() << "\"\n";
    // Without the execute bit the PATH search would pass over this file and could start the real
    // opener.
    chmod(script.c_str(), 0755);
    // The value is copied because setenv below may invalidate the pointer, and a null pointer
    // cannot initialise a string.
    oldPath_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
  }
  ~FakeOpener() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Opened() const {
    std::vector<std::string> out;
    // If nothing was opened the file does not exist, the stream fails and the result is empty.
    std::ifstream in(dir_ / "opened");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::string oldPath_;
};

TEST(Opener, OnlyWebAndMailLinksReachTheDesktopOpener) {
  FakeOpener opener;
  NullFront front;
  ipc::Dispatcher d(2);
  // No patterns are passed, yet web links are accepted below: this command judges the link by
  // itself, not by the fetch allowlist.
  RegisterAppCommands(d, HttpAllowlist({}));
  d.Grant(ipc::kMainWindow, MainWindowGroups());
  // The scheme is compared without regard to case, and a mail link holding a space is refused
  // although its scheme is allowed.
  const std::pair<std::string, bool> cases[] = {
      {"https://support.halvik.studio/faq", true},
      {"HTTP://localhost:5118/x", true},
      {"mailto:help@halvik.studio?subject=V3", true},
      {"smb://files.example:445/share", false},
      {"file:///etc/passwd", false},
      {"ftp://files.example:21/", false},
      {"ssh://host.example:22/", false},
      {"javascript:alert(1)", false},
      {"vscode://file/x", false},
      {"mailto:a b", false},
      {"", false},
  };
  std::vector<std::string> allowed;
  for (const auto& [url, ok] : cases) {
    // A promise can be set only once, so each link gets its own.
    std::promise<ipc::Outcome> p;
    d.Invoke(ipc::kMainWindow, "opener_open_url", Json{{"url", url}}, front,
             [&](ipc::Outcome o) { p.set_value(std::move(o)); });
    const auto outcome = p.get_future().get();
    if (ok) {
      allowed.push_back(url);
      EXPECT_TRUE(std::holds_alternative<Json>(outcome)) << url;
    } else {
      ASSERT_TRUE(std::holds_alternative<ipc::ErrorReply>(outcome)) << url;
      EXPECT_EQ(std::get<ipc::ErrorReply>(outcome).message, OpenerRefusedText(url));
    }
  }
  // The file is read with no further wait, so this relies on the opener having written its line
  // before the command replies. Order counts as well.
  EXPECT_EQ(opener.Opened(), allowed);  // the refused ones never reached it
}

// The entry must contain an Exec line. The 6 skips the newline and Exec=; in a\nExec=b\nc the
// match is at 1, start is 7 and the result is b.
std::string ExecLine(const std::string& entry) {
  const auto start = entry.find("\nExec=") + 6;
  return entry.substr(start, entry.find('\n', start) - start);
}

TEST(Autostart, ExecQuotesEveryCharacterTheDesktopEntryRulesReserve) {
  // Two layers of escaping add up. Quoting turns $ into \$, then the key file's string rule
  // doubles the backslash, giving \\$; a single backslash therefore ends as four. A percent sign
  // is doubled because it introduces field codes in Exec.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/Veltrix App/veltrix", R"("/opt/Veltrix App/veltrix" --hidden)"},
      {"/opt/a$HOME/veltrix", R"("/opt/a\\$HOME/veltrix" --hidden)"},
      {"/opt/a\\b/veltrix", R"("/opt/a\\\\b/veltrix" --hidden)"},
      {"/opt/\"q\"`t`/veltrix", R"("/opt/\\"q\\"\\`t\\`/veltrix" --hidden)"},
      {"/opt/100%/veltrix", R"("/opt/100%%/veltrix" --hidden)"},
  };
  for (const auto& [path, exec] : cases) EXPECT_EQ(ExecLine(AutostartEntry(path)), exec) << path;

  // Read back as a desktop session does: the key file's string escapes, then
  // the quoting (GLib's shell parser follows the same quoting rules).
  for (const std::string path : {"/opt/Veltrix App/veltrix", "/opt/a$HOME/b\\c/\"q\"`t`/veltrix"}) {
    GKeyFile* file = g_key_file_new();
    const std::string entry = AutostartEntry(path);
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.c_str(), entry.size(), G_KEY_FILE_NONE, nullptr));
    // This removes the string escapes only, leaving the quoted command line for the shell parser.
    // Neither step turns %% back into %, so the paths in this loop have no percent sign.
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr) << path;
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(exec, &argc, &argv, nullptr)) << exec;
    // Two arguments prove that the space in the path did not split it.
    ASSERT_EQ(argc, 2) << exec;
    EXPECT_EQ(argv[0], path);
    EXPECT_STREQ(argv[1], "--hidden");
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(file);
  }
}

}  // namespace
}  // namespace veltrix::host
