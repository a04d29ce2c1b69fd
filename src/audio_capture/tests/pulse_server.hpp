// A private sound server for tests: a null output "Speakers" playing a 1 kHz
// tone, a second silent null output also described "Speakers", and a 5 kHz
// sine source as the default input (the "microphone").
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace veltrix::testing {

class PrivatePulse {
 public:
  // False (and nothing started) when the pulseaudio binary is absent.
  static bool Installed() { return std::system("command -v pulseaudio >/dev/null 2>&1") == 0; }

  PrivatePulse() {
    char tmpl[] = "/tmp/veltrix-pulse-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--use-pid-file=no",
                                     "--exit-idle-time=-1",
                                     "--log-target=stderr",
                                     "--log-level=error",
                                     "-L",
                                     "module-native-protocol-unix socket=" + dir_ + "/native auth-anonymous=1",
                                     "-L",
                                     "module-null-sink sink_name=speakers sink_properties=device.description=Speakers",
                                     "-L",
                                     "module-null-sink sink_name=spare sink_properties=device.description=Speakers",
                                     "-L",
                                     "module-sine sink=speakers frequency=1000",
                                     "-L",
                                     "module-sine-source source_name=mic rate=44100 frequency=5000"};
    std::vector<std::string> env = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "PULSE_RUNTIME_PATH=" + dir_,
                                    "PULSE_STATE_PATH=" + dir_, "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    using namespace std::chrono_literals;
    for (int i = 0; i < 500 && !std::filesystem::exists(dir_ + "/native"); ++i) std::this_thread::sleep_for(10ms);
  }
  ~PrivatePulse() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  bool Running() const { return pid_ > 0 && std::filesystem::exists(dir_ + "/native"); }
  std::string Server() const { return "unix:" + dir_ + "/native"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace veltrix::testing
