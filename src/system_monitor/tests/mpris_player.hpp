// mpris_test_player as a child process, driven through its standard input.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace veltrix::testing {

class MprisPlayer {
 public:
  MprisPlayer(const std::string& address, const std::string& name, const std::string& status, const std::string& title,
              const std::string& artists) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard input and output become the pipe ends; dup2 has to run first, because
    // the next step closes all four original descriptors. A leftover copy of in[1] in the child
    // would keep its own input from ever reaching end of file.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<std::string> args = {MPRIS_TEST_PLAYER, address, name, status, title, artists};
    std::vector<char*> argv;
    // argv borrows the buffers of args, so args must stay alive and unchanged until posix_spawn
    // returns.
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, MPRIS_TEST_PLAYER, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
    // Kept from later children (a host started after it must see its own input end).
    fcntl(in_, F_SETFD, FD_CLOEXEC);
    fcntl(out_, F_SETFD, FD_CLOEXEC);
    // The child prints "ready" after its name request is answered, so tests can look for it at
    // once.
    EXPECT_EQ(Line(), "ready");
  }
  ~MprisPlayer() {
    // SIGKILL also ends a process stopped by Freeze(); waitpid then reaps it.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(in_);
    close(out_);
  }
  MprisPlayer(const MprisPlayer&) = delete;
  MprisPlayer& operator=(const MprisPlayer&) = delete;

  // Changes a property; returns once the player has announced it.
  void Set(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(Line(), "done");
  }
  void Freeze() { kill(pid_, SIGSTOP); }
  void Thaw() { kill(pid_, SIGCONT); }

 private:
  // Reads byte by byte, so nothing after the newline is consumed. The 5 s limit applies to each
  // byte; on timeout or end of file the text so far is returned, perhaps empty.
  std::string Line() {
    std::string line;
    char c = 0;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 5000) == 1 && read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

}  // namespace veltrix::testing
