// Starts build/bin/veltrix (VELTRIX_EXE) and talks JSON lines to it.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "veltrix/common/json.hpp"

// POSIX leaves this declaration to the program; passing it on gives the child the test's own
// environment.
extern char** environ;

namespace veltrix::testing {

using namespace std::chrono_literals;

// Owns the child process and the test's ends of its three pipes. Meant for one thread: reading
// fills `buffer_` and `events` without a lock.
class HostProcess {
 public:
  explicit HostProcess(std::vector<std::string> args) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The child closes the six originals after the dup2 calls. If it kept in[1], its own stdin
    // would never reach its end, and CloseInput would have no effect.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    args.insert(args.begin(), VELTRIX_EXE);
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, VELTRIX_EXE, &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // For the same reason the parent drops the child's ends: with out[1] still open here, Next
    // would not see end of output when the child exits.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~HostProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !exited_) {
      // A child that was not waited for is killed, and waitpid then collects it so that no zombie
      // stays behind.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  void Send(const Json& request) {
    const std::string line = request.dump() + "\n";
    ASSERT_EQ(write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  void CloseInput() {
    close(in_);
    in_ = -1;
  }

  // The next line on stdout, or null after `limit`.
  Json Next(std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // One read may bring several lines or part of one; the rest stays in `buffer_` for the next
      // call.
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return Json::parse(line);
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char buf[4096];
      auto n = read(out_, buf, sizeof buf);
      // End of output gives null just like the time limit, so a crashed child fails a test at
      // once.
      if (n <= 0) return nullptr;
      buffer_.append(buf, n);
    }
  }
  // Lines until the reply with `id`; events seen on the way are kept.
  Json ReplyTo(int id) {
    // Replies with another id and channel messages are dropped, so requests should not overlap.
    // The time limit starts anew with each line.
    for (;;) {
      Json line = Next();
      if (line.is_null()) return nullptr;
      if (line.contains("id") && line["id"] == id) return line;
      if (line.contains("event")) events.push_back(line);
    }
  }
  Json Call(int id, const std::string& cmd, Json args = Json::object()) {
    Send(Json{{"id", id}, {"cmd", cmd}, {"args", std::move(args)}});
    return ReplyTo(id);
  }
  // Exit code, or -1 if it did not end within `limit`.
  int Wait(std::chrono::milliseconds limit = 15s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) return -1;
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Stderr() {
    std::string s;
    char buf[4096];
    // Non-blocking, so the loop ends when the pipe is empty even if the child still runs.
    fcntl(err_, F_SETFL, O_NONBLOCK);
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) s.append(buf, n);
    return s;
  }

  std::vector<Json> events;

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

}  // namespace veltrix::testing
