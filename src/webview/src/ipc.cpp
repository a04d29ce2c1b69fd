/*
 * Runs named commands on behalf of windows and bounds the nesting of JSON text. Dispatcher::Invoke
 * looks a command up, checks the window's grant and the declared arguments, then runs the handler
 * on the calling thread or posts it to a Lane, a small thread pool. Run turns what the handler
 * returns or throws into an Outcome, which reaches the caller through done. One mutex in
 * Dispatcher::Impl covers the command, grant and lane tables and the count Drain waits on;
 * handlers run without it.
 */
#include "veltrix/webview/ipc.hpp"

#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace veltrix::ipc {

std::string UnknownCommandText(const std::string& command) { return "unknown command `" + command + "`"; }
std::string MissingArgText(const std::string& command, const std::string& arg) {
  return "missing argument `" + arg + "` for command `" + command + "`";
}
std::string InvalidArgText(const std::string& command, const std::string& arg, const std::string& why) {
  return "invalid argument `" + arg + "` for command `" + command + "`: " + why;
}
std::string NotAllowedText(const std::string& command, const std::string& window) {
  return "command `" + command + "` is not allowed on window `" + window + "`";
}

std::string TooDeepJsonText() { return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

// Syntax errors leave as the parser's own exceptions. The depth verdict comes after the whole text
// is read, so text that is both too deep and malformed reports the syntax error.
Json ParseUntrustedJson(std::string_view text) {
  bool tooDeep = false;
  // The parser itself does not recurse; it drops whatever the callback
  // refuses, so nothing below the bound is ever built.
  Json value = Json::parse(text, [&](int depth, Json::parse_event_t event, Json&) {
    // The outermost bracket has depth 0, so depth kMaxJsonDepth is the first level over the bound.
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
      tooDeep = true;
      return false;
    }
    return true;
  });
  // The parser drops a refused value silently, so only the flag reveals it. The error carries what
  // was kept, from which a caller can still read fields such as a request's id.
  if (tooDeep) throw JsonTooDeepError(std::move(value));
  return value;
}

// Counts levels without building a value, so its error carries null instead of an outline.
void CheckJsonDepth(std::string_view text) {
  // Brackets outside strings; the parser that reads the text judges the rest.
  std::size_t depth = 0;
  bool inString = false, escaped = false;
  for (const char c : text) {
    if (inString) {
      // The character after a backslash is passed over, so an escaped quote does not end the
      // string.
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) throw JsonTooDeepError(nullptr);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps a stray closing bracket from wrapping the unsigned count.
      --depth;
    }
  }
}

namespace {

std::string Shown(const Json& v) {
  if (v.is_string()) return "string " + v.dump();
  // Floats are tested first, as is_number is true for them as well.
  if (v.is_number_float()) return "floating point " + v.dump();
  if (v.is_number()) return "integer " + v.dump();
  if (v.is_boolean()) return "boolean " + v.dump();
  if (v.is_array()) return "an array";
  if (v.is_object()) return "an object";
  return "null";
}

// Unsigned values are compared with hi only, so lo must not be positive. Floats fail even when
// whole: 1.0 is refused.
bool IntegerIn(const Json& v, long double lo, long double hi) {
  if (v.is_number_unsigned()) return static_cast<long double>(v.get<std::uint64_t>()) <= hi;
  if (v.is_number_integer()) {
    const auto x = static_cast<long double>(v.get<std::int64_t>());
    return x >= lo && x <= hi;
  }
  return false;
}

}  // namespace

// Returns nullopt when the value fits and otherwise the reason, for example "expected a string,
// got integer 5". A null pointer means the argument is absent. Only Any and OptionalString accept
// that, so the caller must have ruled it out for the other types.
std::optional<std::string> CheckArg(ArgType type, const Json* value) {
  auto expect = [&](const char* what) -> std::optional<std::string> {
    return std::string("expected ") + what + ", got " + (value ? Shown(*value) : "nothing");
  };
  switch (type) {
    case ArgType::Any:
      return std::nullopt;
    case ArgType::OptionalString:
      if (value == nullptr || value->is_null() || value->is_string()) return std::nullopt;
      return expect("a string or null");
    case ArgType::String:
      if (value->is_string()) return std::nullopt;
      return expect("a string");
    case ArgType::Bool:
      if (value->is_boolean()) return std::nullopt;
      return expect("a boolean");
    case ArgType::U16:
      if (IntegerIn(*value, 0, 65535)) return std::nullopt;
      return expect("an unsigned 16-bit integer");
    case ArgType::I32:
      if (IntegerIn(*value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()))
        return std::nullopt;
      return expect("a signed 32-bit integer");
    case ArgType::I64:
      // The library reports unsigned values as integers too; those from 9223372036854775808 up
      // would not fit a signed 64-bit integer.
      if (value->is_number_integer() &&
          !(value->is_number_unsigned() &&
            value->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max())))
        return std::nullopt;
      return expect("a signed 64-bit integer");
    case ArgType::USize:
    case ArgType::Channel:
      if (value->is_number_unsigned() || (value->is_number_integer() && value->get<std::int64_t>() >= 0))
        return std::nullopt;
      return expect(type == ArgType::Channel ? "a channel id" : "an unsigned integer");
  }
  return std::nullopt;
}

// A missing name reads as null. OptionalString relies on that, while the typed getters throw the
// library's type error, which Run turns into an error reply.
const Json& Call::Raw(const std::string& name) const {
  static const Json kNull;
  auto it = args_.find(name);
  return it == args_.end() ? kNull : *it;
}
std::string Call::String(const std::string& name) const { return Raw(name).get<std::string>(); }
std::optional<std::string> Call::OptionalString(const std::string& name) const {
  const Json& v = Raw(name);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}
std::uint16_t Call::U16(const std::string& name) const { return Raw(name).get<std::uint16_t>(); }
std::int32_t Call::I32(const std::string& name) const { return Raw(name).get<std::int32_t>(); }
std::int64_t Call::I64(const std::string& name) const { return Raw(name).get<std::int64_t>(); }
std::uint64_t Call::USize(const std::string& name) const { return Raw(name).get<std::uint64_t>(); }
bool Call::Bool(const std::string& name) const { return Raw(name).get<bool>(); }
ProgressChannel Call::Channel(const std::string& name) const {
  return ProgressChannel(front_, static_cast<std::int64_t>(Raw(name).get<std::uint64_t>()));
}

namespace {

// A FIFO of jobs served by at most `cap` threads, started when a job finds no
// idle one. Going away drops queued jobs and waits for running ones.
class Lane {
 public:
  // A cap of 0 would leave jobs with no thread to run them.
  explicit Lane(std::size_t cap) : cap_(cap == 0 ? 1 : cap) {}
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;
  ~Lane() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(m_);
      stopping_ = true;
      // Swapped out so that the dropped jobs' captures are destroyed as the destructor ends, after
      // the joins and without m_ held.
      dropped.swap(jobs_);
      cv_.notify_all();
    }
    // Joined without m_, which each waiting thread must retake before it can see stopping_ and
    // return.
    for (auto& t : threads_) t.join();
  }

  // With a cap of 2 and no thread going idle, the first two posts start one thread each and a
  // third job waits in jobs_.
  void Post(std::function<void()> job) {
    std::lock_guard lock(m_);
    jobs_.push_back(std::move(job));
    // Idle threads (woken or not yet) each take one job; start one more only
    // when they cannot cover the queue.
    if (jobs_.size() > idle_ && threads_.size() < cap_) threads_.emplace_back([this] { Serve(); });
    cv_.notify_one();
  }

 private:
  // A job must not throw, since an exception leaving a thread's function ends the process.
  void Serve() {
    std::unique_lock lock(m_);
    for (;;) {
      // A notified thread still counts as idle until it retakes the lock, just as its job still
      // counts in jobs_; Post compares the two.
      ++idle_;
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // The destructor has emptied jobs_ by now, so this must come before front() is touched.
      if (stopping_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // Frees the job's captures before m_ is retaken, so their destructors do not run under the
      // lane's lock.
      job = nullptr;
      lock.lock();
    }
  }

  const std::size_t cap_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

struct Dispatcher::Impl {
  Impl(std::size_t threads, std::size_t laneThreads) : laneThreads(laneThreads), quick(threads) {}
  mutable std::mutex m;
  std::map<std::string, std::shared_ptr<const Command>> commands;
  std::map<std::string, std::set<std::string>> grants;
  std::condition_variable idle;
  std::size_t running = 0;
  const std::size_t laneThreads;
  // Lanes go before the tables above: their threads still finish calls.
  std::map<std::string, std::unique_ptr<Lane>> lanes;  // made on first use
  Lane quick;

  // The caller holds m, since lanes may grow here. Lanes are not removed while Impl lives, so the
  // reference outlasts the lock.
  Lane& LaneOf(const Command& command) {
    if (command.runsOn != RunsOn::Blocking) return quick;
    auto& lane = lanes[command.lane];
    if (!lane) lane = std::make_unique<Lane>(laneThreads);
    return *lane;
  }
};

Dispatcher::Dispatcher(std::size_t runtimeThreads, std::size_t laneThreads)
    : impl_(std::make_unique<Impl>(runtimeThreads, laneThreads)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
Dispatcher::~Dispatcher() = default;

// Replaces an earlier command of the same name; calls already accepted keep the old one through
// their shared_ptr.
void Dispatcher::Register(Command command) {
  std::lock_guard lock(impl_->m);
  // Copied first, because the right-hand side below moves command before the key is evaluated.
  auto name = command.name;
  impl_->commands[name] = std::make_shared<const Command>(std::move(command));
}

bool Dispatcher::Has(const std::string& name) const {
  std::lock_guard lock(impl_->m);
  return impl_->commands.count(name) != 0;
}

std::vector<std::string> Dispatcher::Names() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::string> out;
  for (auto& [name, _] : impl_->commands) out.push_back(name);
  return out;
}

// Replaces the window's whole set of groups rather than adding to it.
void Dispatcher::Grant(const std::string& window, std::set<std::string> groups) {
  std::lock_guard lock(impl_->m);
  impl_->grants[window] = std::move(groups);
}

namespace {

// Whatever the handler throws becomes an ErrorReply here, so it does not escape into a worker
// thread.
Outcome Run(const Command& command, const Json& args, const std::string& window, FrontEnd& front) {
  try {
    Call call(args, window, &front);
    Reply reply = command.handler(call);
    if (auto* bytes = std::get_if<Bytes>(&reply)) return std::move(*bytes);
    return std::get<Json>(std::move(reply));
  } catch (const std::exception& e) {
    return ErrorReply{e.what()};
  } catch (...) {
    return ErrorReply{"command `" + command.name + "` failed"};
  }
}

}  // namespace

void Dispatcher::Invoke(const std::string& window, const std::string& name, Json args, FrontEnd& front,
                        std::function<void(Outcome)> done) {
  std::shared_ptr<const Command> command;
  {
    std::lock_guard lock(impl_->m);
    auto it = impl_->commands.find(name);
    if (it != impl_->commands.end()) command = it->second;
    if (command && !command->group.empty()) {
      auto g = impl_->grants.find(window);
      if (g == impl_->grants.end() || g->second.count(command->group) == 0) {
        done(ErrorReply{NotAllowedText(name, window)});
        return;
      }
    }
  }
  if (!command) {
    done(ErrorReply{UnknownCommandText(name)});
    return;
  }
  // Null stands for "no arguments", so a command that declares none can be called without an
  // object.
  if (args.is_null()) args = Json::object();
  if (!args.is_object()) {
    done(ErrorReply{InvalidArgText(name, "args", "expected an object")});
    return;
  }
  for (const auto& spec : command->args) {
    auto it = args.find(spec.name);
    const Json* value = it == args.end() ? nullptr : &*it;
    // CheckArg dereferences the value for the other types, so absence has to be settled first.
    if (value == nullptr && spec.type != ArgType::OptionalString && spec.type != ArgType::Any) {
      done(ErrorReply{MissingArgText(name, spec.name)});
      return;
    }
    if (auto why = CheckArg(spec.type, value)) {
      done(ErrorReply{InvalidArgText(name, spec.name, *why)});
      return;
    }
  }

  // done runs before Invoke returns, and the call is not counted in running, so Drain does not
  // wait for it.
  if (command->runsOn == RunsOn::Ui) {
    done(Run(*command, args, window, front));
    return;
  }
  Lane* lane = nullptr;
  {
    std::lock_guard lock(impl_->m);
    // Counted before posting, so Drain also waits for calls still in a queue.
    ++impl_->running;
    lane = &impl_->LaneOf(*command);
  }
  // The job owns args, window and done, but holds front and the dispatcher by reference; both must
  // outlive the call.
  lane->Post([this, command, args = std::move(args), window, &front, done = std::move(done)] {
    done(Run(*command, args, window, front));
    // Counted down only after done has returned, so Drain comes back once the last outcome has
    // been delivered.
    std::lock_guard lock(impl_->m);
    if (--impl_->running == 0) impl_->idle.notify_all();
  });
}

void Dispatcher::Drain() {
  std::unique_lock lock(impl_->m);
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace veltrix::ipc
