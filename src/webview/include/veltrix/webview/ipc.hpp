#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltrix/common/bytes.hpp"
#include "veltrix/common/json.hpp"

namespace veltrix::ipc {

// The window the page lives in (the headless caller counts as it too).
inline constexpr const char* kMainWindow = "main";

// Argument types the dispatcher checks before a handler runs.
enum class ArgType {
  String,
  OptionalString,  // string or null (missing counts as null)
  U16,
  I32,
  I64,
  USize,  // unsigned, pointer width
  Bool,
  Channel,  // a progress channel id made by the page
  Any,      // any JSON value, null when missing
};

struct ArgSpec {
  std::string name;
  ArgType type;
};

// Where a handler runs. Ui: synchronously on the UI loop. Runtime: the quick
// pool, for work that never waits on a device lock held by a refresh, the
// network or a child process. Blocking: the command's lane (see
// Command::lane), for work that may wait for seconds.
enum class RunsOn { Ui, Runtime, Blocking };

// A failure reaching the page as one string.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ErrorReply {
  std::string message;
};
using Reply = std::variant<Json, Bytes>;
using Outcome = std::variant<Json, Bytes, ErrorReply>;

// What the dispatcher needs from a front end (GTK window, headless, tests).
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual void PostToUi(std::function<void()> task) = 0;
  virtual void SendToChannel(std::int64_t channel, const Json& message) = 0;
  virtual void Emit(const std::string& event, const Json& payload) = 0;
  // Ends the process with exit code 0 (quit_app, tray quit).
  [[noreturn]] virtual void Exit() = 0;
};

class ProgressChannel {
 public:
  ProgressChannel(FrontEnd* front, std::int64_t id) : front_(front), id_(id) {}
  void Send(const Json& message) const { front_->SendToChannel(id_, message); }
  std::int64_t Id() const { return id_; }

 private:
  FrontEnd* front_;
  std::int64_t id_;
};

// The arguments of one call, already checked against the command's specs.
class Call {
 public:
  Call(const Json& args, std::string window, FrontEnd* front)
      : args_(args), window_(std::move(window)), front_(front) {}
  const std::string& Window() const { return window_; }
  FrontEnd& Front() const { return *front_; }
  const Json& Raw(const std::string& name) const;
  std::string String(const std::string& name) const;
  std::optional<std::string> OptionalString(const std::string& name) const;
  std::uint16_t U16(const std::string& name) const;
  std::int32_t I32(const std::string& name) const;
  std::int64_t I64(const std::string& name) const;
  std::uint64_t USize(const std::string& name) const;
  bool Bool(const std::string& name) const;
  ProgressChannel Channel(const std::string& name) const;

 private:
  const Json& args_;
  std::string window_;
  FrontEnd* front_;
};

using Handler = std::function<Reply(const Call&)>;

struct Command {
  std::string name;
  RunsOn runsOn = RunsOn::Runtime;
  std::vector<ArgSpec> args;
  // Framework commands belong to a permission group; the program's own
  // commands have none and are open to every window.
  std::string group;
  Handler handler;
  // Blocking commands of one kind of wait share a lane with its own threads,
  // so a stall of one kind never delays another kind or the quick pool.
  std::string lane = "blocking";
};

// JSON text from outside the process (the page, standard input) nests at most
// this deep: copying or printing a value recurses once per level.
inline constexpr std::size_t kMaxJsonDepth = 512;
std::string TooDeepJsonText();

// A text nested too deep. `outline` is the value without its too-deep parts,
// so that a front end can still name the request it refuses.
class JsonTooDeepError : public std::invalid_argument {
 public:
  explicit JsonTooDeepError(Json outline) : std::invalid_argument(TooDeepJsonText()), outline_(std::move(outline)) {}
  const Json& Outline() const { return outline_; }

 private:
  Json outline_;
};

// Parses untrusted JSON text. Throws Json::exception (syntax, a number out of
// range) or JsonTooDeepError; a too-deep value is never built.
Json ParseUntrustedJson(std::string_view text);
// The same bound for a text parsed elsewhere: throws JsonTooDeepError (with
// an empty outline) when the text nests deeper than kMaxJsonDepth.
void CheckJsonDepth(std::string_view text);

// Texts of the dispatcher's own rejections.
std::string UnknownCommandText(const std::string& command);
std::string MissingArgText(const std::string& command, const std::string& arg);
std::string InvalidArgText(const std::string& command, const std::string& arg, const std::string& why);
std::string NotAllowedText(const std::string& command, const std::string& window);

// Checks one argument; returns the reason when it does not fit.
std::optional<std::string> CheckArg(ArgType type, const Json* value);

// Threads start on demand and stay: at most `runtimeThreads` for the quick
// pool and at most `laneThreads` per blocking lane.
class Dispatcher {
 public:
  explicit Dispatcher(std::size_t runtimeThreads = 8, std::size_t laneThreads = 8);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Register(Command command);
  bool Has(const std::string& name) const;
  std::vector<std::string> Names() const;
  // Groups of framework commands a window may call.
  void Grant(const std::string& window, std::set<std::string> groups);

  // Validates, then runs the handler where its command says; `done` is called
  // exactly once, on the UI thread for UI commands and on a worker otherwise
  // (queued calls still waiting when the dispatcher goes are dropped).
  // Must be called on the UI thread.
  void Invoke(const std::string& window, const std::string& command, Json args, FrontEnd& front,
              std::function<void(Outcome)> done);

  // Waits until every runtime call has finished (tests, shutdown of headless).
  void Drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrix::ipc
