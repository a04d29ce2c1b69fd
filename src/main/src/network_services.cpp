/*
 * Builds the network-facing services and registers their commands: the GSI receiver, the ADC
 * bridge, the sign-in loopback, the credential store and the updater. The three listeners live in
 * one shared struct that the returned group owns, while their handlers hold only weak pointers to
 * it. Their events reach the page through one shared emit function. Credential and update work
 * runs in blocking lanes, the rest as quick commands.
 */
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "veltrix/adc_bridge/adc_bridge.hpp"
#include "veltrix/gsi/gsi_receiver.hpp"
#include "veltrix/host/compose.hpp"
#include "veltrix/oauth/credential_store.hpp"
#include "veltrix/oauth/sign_in_loopback.hpp"
#include "veltrix/updater/updater.hpp"

namespace veltrix::host {

using ipc::ArgType;
using ipc::Call;
using ipc::CommandError;
using ipc::RunsOn;

namespace {

// Everything the group owns; freed with the host, which closes the listeners.
struct NetworkServices {
  std::unique_ptr<gsi::GsiReceiver> gsi;
  std::unique_ptr<adc_bridge::AdcBridge> bridge;
  std::unique_ptr<oauth::SignInLoopbacks> signIn;
};

// Commands that outlive the host (a dispatcher kept by a test) find nothing to run.
std::shared_ptr<NetworkServices> Alive(const std::weak_ptr<NetworkServices>& weak) {
  // The returned pointer keeps the services alive until the caller's statement ends, so a host
  // closing meanwhile cannot free them in the middle of a call.
  auto services = weak.lock();
  if (!services) throw CommandError("the host is shutting down");
  return services;
}

// Failures whose text is already the one the page shows.
template <class F>
auto Reported(F f) {
  // Exceptions not derived from runtime_error pass through unchanged.
  try {
    return f();
  } catch (const std::runtime_error& e) {
    throw CommandError(e.what());
  }
}

// Bind failures reach the page as the system's own text ("Address already in use").
template <class F>
void Binding(F f) {
  try {
    f();
  } catch (const std::system_error& e) {
    // The code's message is used because what() may carry extra context in front of it.
    throw CommandError(e.code().message());
  }
}

}  // namespace

ServiceGroup ComposeNetworkServices(ipc::Dispatcher& d, const std::shared_ptr<FrontEndEventSink>& events,
                                    const NetworkServicesConfig& config) {
  auto services = std::make_shared<NetworkServices>();
  // Holds the sink by shared pointer, so copies of this function kept by the services keep it
  // alive.
  auto emit = [events](const std::string& event, const Json& payload) { events->Emit(event, payload); };
  net::LoopbackServer::Limits listener;
  // The receiver and the bridge get the same connection limit.
  listener.maxConnections = config.maxConnections;

  // Starting and stopping a listener waits only for its own loop thread.
  auto add = [&](std::string name, RunsOn runsOn, std::string lane, std::vector<ipc::ArgSpec> args,
                 ipc::Handler handler) {
    d.Register({std::move(name), runsOn, std::move(args), "", std::move(handler), std::move(lane)});
  };
  constexpr RunsOn kQuick = RunsOn::Runtime;

  services->gsi = std::make_unique<gsi::GsiReceiver>(emit, gsi::GsiLimits{config.requestDeadline, listener});
  // A shared pointer in the handlers would let the dispatcher keep the listeners open after the
  // host is gone.
  std::weak_ptr<NetworkServices> weak = services;
  add("gsi_start", kQuick, "", {{"port", ArgType::U16}}, [weak](const Call& c) -> ipc::Reply {
    Binding([&] { Alive(weak)->gsi->Start(c.U16("port")); });
    return Json(nullptr);
  });
  add("gsi_stop", kQuick, "", {}, [weak](const Call&) -> ipc::Reply {
    Alive(weak)->gsi->Stop();
    return Json(nullptr);
  });

  adc_bridge::BridgeLimits bridgeLimits;
  bridgeLimits.answerTimeout = config.bridgeAnswerTimeout;
  // The time allowed for a request to the receiver also bounds the bridge's handshake.
  bridgeLimits.handshakeTimeout = config.requestDeadline;
  bridgeLimits.maxMessageBytes = config.bridgeMaxMessageBytes;
  bridgeLimits.listener = listener;
  services->bridge = std::make_unique<adc_bridge::AdcBridge>(emit, bridgeLimits);
  add("adc_bridge_start", kQuick, "", {{"port", ArgType::U16}}, [weak](const Call& c) -> ipc::Reply {
    Binding([&] { Alive(weak)->bridge->Start(c.U16("port")); });
    return Json(nullptr);
  });
  add("adc_bridge_stop", kQuick, "", {}, [weak](const Call&) -> ipc::Reply {
    Alive(weak)->bridge->Stop();
    return Json(nullptr);
  });
  add("adc_bridge_status", kQuick, "", {}, [weak](const Call&) -> ipc::Reply {
    // Taken as one copy, so the three fields of the reply come from the same call.
    const auto s = Alive(weak)->bridge->State();
    return Json{{"running", s.running}, {"port", s.port}, {"clients", s.clients}};
  });
  add("adc_bridge_respond", kQuick, "", {{"id", ArgType::I64}, {"json", ArgType::String}},
      [weak](const Call& c) -> ipc::Reply {
        const auto id = c.I64("id");
        // Ids of zero or below are ignored and still answered with null. Cast to unsigned, -1
        // would become a huge id.
        if (id > 0) Alive(weak)->bridge->Respond(static_cast<std::uint64_t>(id), c.String("json"));
        return Json(nullptr);
      });

  oauth::LoopbackLimits signInLimits;
  signInLimits.deadline = config.signInTimeout;
  services->signIn = std::make_unique<oauth::SignInLoopbacks>(emit, signInLimits);
  add("oauth_start_loopback", kQuick, "", {{"port", ArgType::U16}}, [weak](const Call& c) -> ipc::Reply {
    Reported([&] { Alive(weak)->signIn->Start(c.U16("port")); });
    return Json(nullptr);
  });

  // The store may wait for the Secret Service over D-Bus: its own lane, never the UI loop.
  const auto store = [directory = config.configDirectory, keyring = config.keyring] {
    // A store is made for each call, so a failure to find the directory surfaces inside the
    // command and not while the host is being composed. A configured directory takes precedence
    // over the default one.
    return oauth::CredentialStore(directory.empty() ? oauth::ConfigDirectory(kIdentifier) : directory, keyring);
  };
  constexpr RunsOn kWaits = RunsOn::Blocking;
  add("auth_store_get", kWaits, "keyring", {{"key", ArgType::String}}, [store](const Call& c) -> ipc::Reply {
    try {
      const auto value = store().Get(c.String("key"));
      // A key without a value gives null, not an error.
      return value ? Json(*value) : Json(nullptr);
    } catch (const std::runtime_error&) {
      return Json(nullptr);  // no configuration directory: nothing stored
    }
  });
  add("auth_store_set", kWaits, "keyring", {{"key", ArgType::String}, {"value", ArgType::String}},
      [store](const Call& c) -> ipc::Reply {
        Reported([&] { store().Set(c.String("key"), c.String("value")); });
        return Json(nullptr);
      });
  add("auth_store_delete", kWaits, "keyring", {{"key", ArgType::String}}, [store](const Call& c) -> ipc::Reply {
    Reported([&] { store().Delete(c.String("key")); });
    return Json(nullptr);
  });

  // Downloads take as long as the network does: a lane of their own.
  updater::UpdaterLimits updates;
  updates.tempRoot = config.updateDirectory;
  updates.allowed = config.updateAllowed;
  updates.caFile = config.caFile;
  // Downloads in flight, each with its cancel flag; install_update_cancel raises them all.
  struct Running {
    // Guards the set, which the update lane and the cancel command use from different threads.
    std::mutex m;
    std::set<std::shared_ptr<std::atomic<bool>>> flags;
  };
  // Shared by both handlers, since they outlive this function.
  auto running = std::make_shared<Running>();
  add("install_update", kWaits, "update",
      {{"url", ArgType::String}, {"sha256", ArgType::OptionalString}, {"onProgress", ArgType::Channel}},
      [updates, running](const Call& c) -> ipc::Reply {
        const auto channel = c.Channel("onProgress");
        const auto progress = [&channel](std::uint64_t downloaded, std::uint64_t total) {
          channel.Send(Json{{"downloaded", downloaded}, {"total", total}});
        };
        // A copy for each download: the captured limits serve later calls too, and each download
        // needs a flag of its own.
        auto limits = updates;
        limits.cancelled = std::make_shared<std::atomic<bool>>(false);
        {
          // Registered before the download begins, so a cancel can reach it from its first moment.
          std::lock_guard lock(running->m);
          running->flags.insert(limits.cancelled);
        }
        struct Leave {
          Running& r;
          std::shared_ptr<std::atomic<bool>> flag;
          // Runs on success and on exceptions alike, so a finished download never stays in the
          // set.
          ~Leave() {
            std::lock_guard lock(r.m);
            r.flags.erase(flag);
          }
        } leave{*running, limits.cancelled};
        return Json(Reported([&] {
          return updater::InstallUpdate(c.String("url"), c.OptionalString("sha256").value_or(""), progress, limits);
        }));
      });
  // Kept out of the update lane, where it could end up waiting behind the download it is meant to
  // stop.
  add("install_update_cancel", kQuick, "", {}, [running](const Call&) -> ipc::Reply {
    std::lock_guard lock(running->m);
    // Reaches only downloads registered by now; one started later has a fresh flag and is not
    // affected.
    for (const auto& flag : running->flags) flag->store(true);
    return Json(nullptr);
  });

  // Hands over the owning pointer. Once the group lets go of it, the weak pointers in the handlers
  // no longer lock.
  return {{}, services};
}

}  // namespace veltrix::host
