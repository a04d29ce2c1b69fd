/*
 * Lets coroutines on the executor's thread use the HID service without stalling it, and brings the
 * service's input back to that thread. Listing, choosing and opening go through OffThread, which
 * starts a worker, keeps the result in the suspended coroutine and posts its resumption; closing
 * and writing call the service in place. Events go the other way: the service calls Emit, which
 * posts a task that looks up the registered handler. Teardown silences events first, then joins
 * the workers, and lets the service go last.
 */
#include "veltrix/native_bridge/hid_service_bridge.hpp"

#include <atomic>
#include <thread>

namespace veltrix::native_bridge {

// Shared with the emitter threads; outlives the bridge while they finish.
struct HidServiceBridge::Events final : hid::HidEventSink, std::enable_shared_from_this<Events> {
  explicit Events(async::Executor& ex) : executor(ex) {}
  async::Executor& executor;
  // Guards alive, read and host, which emitter threads, the executor's thread and the bridge's
  // owner all touch.
  std::mutex mu;
  bool alive = true;
  std::function<void(std::int32_t, std::string)> read;
  std::function<void(std::int32_t, std::string)> host;

  void Emit(const std::string& event, const Json& payload) override {
    // The last colon splits the name: "hid-host-event:7" has it at offset 14, the 14 characters
    // before it match, and handle 7 goes to the host handler. Other prefixes go to the read
    // handler.
    const auto colon = event.rfind(':');
    if (colon == std::string::npos || !payload.is_string()) return;
    const bool hostEvent = event.compare(0, colon, "hid-host-event") == 0;
    const auto handle = static_cast<std::int32_t>(std::stol(event.substr(colon + 1)));
    std::lock_guard lock(mu);
    // The lock stays held through Post, so once the destructor has cleared alive no event reaches
    // the executor.
    if (!alive) return;
    // Delivered on the device layer's thread, in arrival order.
    executor.Post([self = shared_from_this(), hostEvent, handle, text = payload.get<std::string>()]() mutable {
      std::function<void(std::int32_t, std::string)> fn;
      {
        // The event may have been queued before the bridge went, hence the second check. The
        // handler is copied and called after unlocking, so it can register another one without
        // deadlocking on mu.
        std::lock_guard lock(self->mu);
        if (!self->alive) return;
        fn = hostEvent ? self->host : self->read;
      }
      if (fn) fn(handle, std::move(text));
    });
  }
};

namespace {}  // namespace

// Worker threads of calls that may block. Finished ones are joined as new
// ones start, so long runs do not pile them up; the rest are joined before
// the bridge goes, so none still touches the executor when its owner tears it
// down.
struct HidServiceBridge::Workers {
  struct Worker {
    std::thread thread;
    // Set by the thread as its last step; shared, so the flag stays put while entries move inside
    // the vector.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;
  std::vector<Worker> threads;
  void Start(std::function<void()> fn) {
    std::vector<std::thread> finished;
    {
      std::lock_guard lock(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      threads.push_back({std::thread([fn = std::move(fn), done] {
                           fn();
                           done->store(true);
                         }),
                         done});
    }
    // Joined outside the lock; these have already set done, so the wait is short.
    for (auto& t : finished) t.join();
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return threads.size();
  }
  ~Workers() {
    for (auto& w : threads) w.thread.join();
  }
};

namespace {

// Runs a call that may block (enumeration, open) on a worker thread and
// resumes the awaiting coroutine on the executor with its result.
template <typename T>
async::Task<T> OffThread(async::Executor& ex, HidServiceBridge::Workers& workers, std::function<T()> fn) {
  struct Awaiter {
    async::Executor& ex;
    HidServiceBridge::Workers& workers;
    std::function<T()> fn;
    std::optional<T> value{};
    std::exception_ptr error{};
    bool await_ready() { return false; }
    void await_suspend(coro::coroutine_handle<> h) {
      // The awaiter lives in OffThread's coroutine frame, which stays suspended until the post
      // below, so the worker can write through `this`.
      workers.Start([this, h]() mutable {
        try {
          value.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        // Must come last: once posted, the coroutine may resume and destroy the awaiter while this
        // thread is still returning.
        ex.Post([h]() mutable { h.resume(); });
      });
    }
    T await_resume() {
      if (error) std::rethrow_exception(error);
      return std::move(*value);
    }
  };
  Awaiter awaiter{ex, workers, std::move(fn)};
  co_return co_await awaiter;
}

}  // namespace

HidServiceBridge::HidServiceBridge(std::shared_ptr<hid::HidBackend> backend, async::Executor& executor)
    : executor_(executor), events_(std::make_shared<Events>(executor)), workers_(std::make_unique<Workers>()) {
  service_ = std::make_unique<hid::HidService>(std::move(backend), events_);
}

HidServiceBridge::~HidServiceBridge() {
  {
    std::lock_guard lock(events_->mu);
    events_->alive = false;
  }
  // Joined by hand because members are destroyed in reverse order: service_ would go before
  // workers_, while workers still hold a raw pointer to it.
  workers_.reset();
}

std::size_t HidServiceBridge::WorkerThreadCount() { return workers_->Count(); }

async::Task<std::string> HidServiceBridge::get_hid_devices() {
  auto* service = service_.get();
  // Named, not a temporary: g++ 12 destroys by-value coroutine arguments made
  // from temporaries twice.
  std::function<std::string()> list = [service] { return service->ListDevices().dump(); };
  co_return co_await OffThread<std::string>(executor_, *workers_, std::move(list));
}

async::Task<std::optional<std::string>> HidServiceBridge::request_hid_device(std::string filtersJson) {
  auto* service = service_.get();
  std::function<std::string()> request = [service, filtersJson] { return service->RequestDevice(filtersJson).dump(); };
  const std::string chosen = co_await OffThread<std::string>(executor_, *workers_, std::move(request));
  // The service's JSON null, dumped as text, means no device was chosen.
  if (chosen == "null") co_return std::nullopt;
  co_return chosen;
}

async::Task<std::int32_t> HidServiceBridge::open_hid_session(std::string stableId) {
  auto* service = service_.get();
  // Opening and starting the listener share one worker trip, so an exception from either is
  // rethrown at the co_await.
  std::function<std::int32_t()> open = [service, stableId] {
    const auto handle = service->OpenSession(stableId);
    service->StartInputListener(handle);
    return handle;
  };
  co_return co_await OffThread<std::int32_t>(executor_, *workers_, std::move(open));
}

async::Task<void> HidServiceBridge::close_hid_session(std::int32_t handle) {
  service_->CloseSession(handle);
  co_return;
}

async::Task<void> HidServiceBridge::write_hid_report(std::int32_t handle, std::string base64Bytes) {
  service_->WriteReport(handle, base64Bytes);
  co_return;
}

void HidServiceBridge::register_global_read_handler(std::function<void(std::int32_t, std::string)> handler) {
  // The handler is looked up at delivery, so a new one also receives events already queued. An
  // empty one drops them.
  std::lock_guard lock(events_->mu);
  events_->read = std::move(handler);
}

void HidServiceBridge::register_global_host_event_handler(std::function<void(std::int32_t, std::string)> handler) {
  std::lock_guard lock(events_->mu);
  events_->host = std::move(handler);
}

}  // namespace veltrix::native_bridge
