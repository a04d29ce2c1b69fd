// A private sound server for tests: a null output "Speakers" playing a 1 kHz
// tone, a second silent null output also described "Speakers", and a 5 kHz
// sine source as the default input (the "microphone").
#pragma once
#include <pulse/pulseaudio.h>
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

  // Makes the output `sink` (its server name) the default, as a desktop's
  // sound settings do; players that were not moved by hand follow it.
  bool SetDefaultSink(const std::string& sink) const {
    return Ask([&](pa_context* c, pa_context_success_cb_t done, void* r) {
      return pa_context_set_default_sink(c, sink.c_str(), done, r);
    });
  }
  // Moves the tone to `sink` by hand, so that it stays there when the default changes.
  bool PinTone(const std::string& sink) const {
    return Ask([&](pa_context* c, pa_context_success_cb_t done, void* r) {
      return pa_context_move_sink_input_by_name(c, 0, sink.c_str(), done, r);  // the server's first player
    });
  }

 private:
  // One request to the server; true once it has been done.
  template <typename Request>
  bool Ask(Request request) const {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "veltrix-test");
    int result = -1;  // -1 pending, 0 refused, 1 done
    pa_operation* op = nullptr;
    if (pa_context_connect(ctx, Server().c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
      for (int i = 0; i < 2000 && result < 0; ++i) {
        const auto state = pa_context_get_state(ctx);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) break;
        if (state == PA_CONTEXT_READY && op == nullptr) {
          op = request(
              ctx, [](pa_context*, int ok, void* r) { *static_cast<int*>(r) = ok != 0 ? 1 : 0; }, &result);
        }
        pa_mainloop_iterate(loop, 1, nullptr);
      }
    }
    if (op != nullptr) pa_operation_unref(op);
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return result == 1;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace veltrix::testing
