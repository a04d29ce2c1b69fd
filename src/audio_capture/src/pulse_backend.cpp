#include <pulse/error.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <string_view>

#include "veltrix/audio_capture/audio_capture.hpp"

namespace veltrix::audio {

namespace {

constexpr std::uint32_t kRate = 44100;
constexpr std::uint8_t kChannels = 2;
// About 10 ms per delivered buffer: sound reaches the ring with little delay.
constexpr std::size_t kFramesPerRead = 441;

struct Output {
  std::string shown;  // what the page lists
  std::string sink;   // the server's name
};

// The sinks in the server's order, shown by their descriptions made unique.
// Throws AudioError when no server answers.
std::vector<Output> QuerySinks(const std::string& server) {
  pa_mainloop* loop = pa_mainloop_new();
  pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "Veltrix");
  struct State {
    std::vector<std::pair<std::string, std::string>> sinks;  // name, description
    bool listed = false;
  } state;
  std::string failure;
  auto cleanup = [&] {
    pa_context_disconnect(ctx);
    pa_context_unref(ctx);
    pa_mainloop_free(loop);
  };
  if (pa_context_connect(ctx, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    failure = pa_strerror(pa_context_errno(ctx));
    cleanup();
    throw AudioError(failure);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  pa_operation* op = nullptr;
  while (!state.listed) {
    if (std::chrono::steady_clock::now() > until) {
      failure = "Timeout";
      break;
    }
    pa_mainloop_iterate(loop, 0, nullptr);
    const auto s = pa_context_get_state(ctx);
    if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) {
      failure = pa_strerror(pa_context_errno(ctx));
      break;
    }
    if (s == PA_CONTEXT_READY && op == nullptr) {
      op = pa_context_get_sink_info_list(
          ctx,
          [](pa_context*, const pa_sink_info* info, int eol, void* data) {
            auto* st = static_cast<State*>(data);
            if (eol != 0) {
              st->listed = true;
              return;
            }
            st->sinks.emplace_back(info->name, info->description != nullptr ? info->description : info->name);
          },
          &state);
    }
    if (!state.listed) pa_mainloop_iterate(loop, 1, nullptr);
  }
  if (op != nullptr) pa_operation_unref(op);
  cleanup();
  if (!state.listed) throw AudioError(failure);
  std::vector<Output> outputs;
  std::map<std::string, int> seen;
  for (auto& [name, description] : state.sinks) {
    const int n = ++seen[description];
    outputs.push_back({n == 1 ? description : description + " (" + std::to_string(n) + ")", name});
  }
  return outputs;
}

// A record stream on its own client thread (the library's threaded loop):
// each delivered fragment goes to the intake; destroying it disconnects at once.
class PulseStream final : public CaptureStream {
 public:
  // `followDefault`: the stream moves to the monitor of each new default output.
  PulseStream(const std::string& server, const std::string& device, bool followDefault, SampleIntake intake,
              StreamErrorSink onError)
      : intake_(std::move(intake)), onError_(std::move(onError)) {
    loop_ = pa_threaded_mainloop_new();
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Veltrix");
    pa_context_set_state_callback(ctx_, &PulseStream::OnState, this);
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      const std::string why = pa_strerror(pa_context_errno(ctx_));
      Free();
      throw AudioError(why);
    }
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      Free();
      throw AudioError("the sound library's thread did not start");
    }
    std::string failure;
    // Connected, then the stream created and recording (or failed).
    for (;;) {
      const auto state = pa_context_get_state(ctx_);
      if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        failure = pa_strerror(pa_context_errno(ctx_));
        break;
      }
      if (state == PA_CONTEXT_READY && stream_ == nullptr) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, kChannels};
        stream_ = pa_stream_new(ctx_, "Audio spectrum", &spec, nullptr);
        pa_stream_set_state_callback(stream_, &PulseStream::OnState, this);
        pa_stream_set_read_callback(stream_, &PulseStream::OnRead, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(kFramesPerRead * kChannels * sizeof(float));
        if (pa_stream_connect_record(stream_, device.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
          failure = pa_strerror(pa_context_errno(ctx_));
          break;
        }
      }
      if (stream_ != nullptr) {
        const auto s = pa_stream_get_state(stream_);
        if (s == PA_STREAM_READY) break;
        if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED) {
          failure = pa_strerror(pa_context_errno(ctx_));
          break;
        }
      }
      pa_threaded_mainloop_wait(loop_);
    }
    started_ = failure.empty();
    if (started_ && followDefault) {
      // The server announces a new default output as a change of itself.
      pa_context_set_subscribe_callback(ctx_, &PulseStream::OnServerEvent, this);
      if (pa_operation* op = pa_context_subscribe(ctx_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) {
        pa_operation_unref(op);
      }
    }
    pa_threaded_mainloop_unlock(loop_);
    if (!started_) {
      Stop();
      throw AudioError(failure);
    }
  }
  ~PulseStream() override { Stop(); }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

 private:
  static void OnState(pa_context*, void* self) { Signal(self); }
  static void OnState(pa_stream* s, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (self->started_ && pa_stream_get_state(s) == PA_STREAM_FAILED) {
      self->onError_(pa_strerror(pa_context_errno(self->ctx_)));
    }
    Signal(self);
  }
  static void Signal(void* self) { pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->loop_, 0); }

  static void OnRead(pa_stream* s, std::size_t, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    const void* bytes = nullptr;
    std::size_t n = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &n) < 0) {
        self->onError_(pa_strerror(pa_context_errno(self->ctx_)));
        return;
      }
      if (n == 0) break;
      // A hole in the stream (bytes null) is skipped, not read as samples.
      if (bytes != nullptr) self->intake_({static_cast<const float*>(bytes), n / sizeof(float)}, kChannels);
      pa_stream_drop(s);
    }
  }

  // Runs on the library's thread, as do the two answers below.
  static void OnServerEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* data) {
    if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
    if (pa_operation* op = pa_context_get_server_info(c, &PulseStream::OnServerInfo, data)) pa_operation_unref(op);
  }
  static void OnServerInfo(pa_context* c, const pa_server_info* info, void* data) {
    if (info == nullptr || info->default_sink_name == nullptr) return;
    pa_operation* op = pa_context_get_sink_info_by_name(c, info->default_sink_name, &PulseStream::OnDefaultSink, data);
    if (op != nullptr) pa_operation_unref(op);
  }
  static void OnDefaultSink(pa_context* c, const pa_sink_info* info, int eol, void* data) {
    auto* self = static_cast<PulseStream*>(data);
    if (eol != 0 || info == nullptr || info->monitor_source_name == nullptr || self->stream_ == nullptr) return;
    const char* current = pa_stream_get_device_name(self->stream_);
    if (current != nullptr && std::string_view(current) == info->monitor_source_name) return;
    pa_operation* op = pa_context_move_source_output_by_name(
        c, pa_stream_get_index(self->stream_), info->monitor_source_name,
        [](pa_context* ctx, int success, void* d) {
          if (success == 0) static_cast<PulseStream*>(d)->onError_(pa_strerror(pa_context_errno(ctx)));
        },
        self);
    if (op != nullptr) pa_operation_unref(op);
  }

  void Stop() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_stop(loop_);
    Free();
  }
  void Free() {
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    if (ctx_ != nullptr) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    if (loop_ != nullptr) {
      pa_threaded_mainloop_free(loop_);
      loop_ = nullptr;
    }
  }

  SampleIntake intake_;
  StreamErrorSink onError_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
};

class PulseBackend final : public AudioBackend {
 public:
  explicit PulseBackend(std::string server) : server_(std::move(server)) {}

  std::vector<std::string> ListOutputs() override {
    std::vector<std::string> names;
    try {
      for (auto& o : QuerySinks(server_)) names.push_back(std::move(o.shown));
    } catch (const AudioError&) {
      // No sound server: nothing to list.
    }
    return names;
  }

  std::unique_ptr<CaptureStream> Open(const std::optional<std::string>& output, SampleIntake intake,
                                      StreamErrorSink onError) override {
    // What an output plays is its monitor source.
    // The default output's monitor, followed when the default changes.
    std::string device = "@DEFAULT_MONITOR@";
    if (output) {
      const auto sinks = QuerySinks(server_);
      auto it = std::find_if(sinks.begin(), sinks.end(), [&](const Output& o) { return o.shown == *output; });
      if (it == sinks.end()) throw AudioError(DeviceNotFoundText(*output));
      device = it->sink + ".monitor";
    }
    return std::make_unique<PulseStream>(server_, device, !output, std::move(intake), std::move(onError));
  }

 private:
  std::string server_;
};

}  // namespace

std::shared_ptr<AudioBackend> MakePulseBackend(std::string server) {
  return std::make_shared<PulseBackend>(std::move(server));
}

}  // namespace veltrix::audio
