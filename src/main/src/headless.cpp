/*
 * Serves commands over text streams, one JSON object per line each way. A reader thread turns
 * input lines into tasks on a queue, and the thread inside Run takes them off one by one and hands
 * them to the dispatcher. Answers, events and channel messages all leave through WriteLine. One
 * mutex guards the task queue and another the output, so a slow write does not hold up posting.
 */
#include "veltrix/host/headless.hpp"

#include <thread>

#include "veltrix/common/base64.hpp"

namespace veltrix::host {

HeadlessFrontEnd::HeadlessFrontEnd(std::ostream& out, std::function<void()> exit) : out_(out), exit_(std::move(exit)) {}

void HeadlessFrontEnd::PostToUi(std::function<void()> task) {
  std::lock_guard lock(m_);
  tasks_.push_back(std::move(task));
  cv_.notify_one();
}

// Text is built before the lock is taken, and text and newline go out under one lock, so lines
// from different threads cannot mix. Line breaks inside strings are escaped by the dump, which
// keeps one message on one line.
void HeadlessFrontEnd::WriteLine(const Json& line) {
  // Invalid UTF-8 from a handler must not kill the stream: replace it.
  const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::lock_guard lock(outMutex_);
  out_ << text << '\n';
  // Flushed per line, since a program reading through a pipe would otherwise wait for a full
  // buffer.
  out_.flush();
}

void HeadlessFrontEnd::SendToChannel(std::int64_t channel, const Json& message) {
  WriteLine(Json{{"channel", channel}, {"message", message}});
}

void HeadlessFrontEnd::Emit(const std::string& event, const Json& payload) {
  WriteLine(Json{{"event", event}, {"payload", payload}});
}

void HeadlessFrontEnd::Exit() {
  {
    // Held only for the flush, so the exit callback can still write a line without deadlock.
    std::lock_guard lock(outMutex_);
    out_.flush();
  }
  exit_();
  std::_Exit(0);
}

void HeadlessFrontEnd::HandleLine(ipc::Dispatcher& dispatcher, const std::string& line) {
  // Blank lines get no answer; the carriage return covers input with Windows line ends.
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  Json request;
  try {
    request = ipc::ParseUntrustedJson(line);
  } catch (const ipc::JsonTooDeepError& e) {
    // The outline still names the request, so its caller gets the answer.
    const Json& outline = e.Outline();
    const bool named = outline.is_object() && outline.contains("id") && outline["id"].is_number_integer();
    WriteLine(
        Json{{"id", named ? outline["id"] : Json(nullptr)}, {"err", std::string("invalid request: ") + e.what()}});
    return;
  } catch (const std::exception& e) {
    // Syntax errors and numbers out of range alike: one error line, and on.
    WriteLine(Json{{"id", nullptr}, {"err", std::string("invalid request: ") + e.what()}});
    return;
  }
  if (!request.is_object() || !request.contains("id") || !request["id"].is_number_integer() ||
      !request.contains("cmd") || !request["cmd"].is_string()) {
    // Whatever id was sent is echoed, even one of the wrong type, so the caller can match the
    // error to its request.
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
    WriteLine(
        Json{{"id", id}, {"err", "invalid request: expected {\"id\": <int>, \"cmd\": <string>, \"args\": {...}}"}});
    return;
  }
  // Copied into the callback, because the answer may come after this call has returned and the
  // request is gone.
  const Json id = request["id"];
  Json args = request.contains("args") ? request["args"] : Json::object();
  dispatcher.Invoke(ipc::kMainWindow, request["cmd"].get<std::string>(), std::move(args), *this,
                    [this, id](ipc::Outcome o) {
                      if (auto* ok = std::get_if<Json>(&o)) {
                        WriteLine(Json{{"id", id}, {"ok", *ok}});
                      } else if (auto* bytes = std::get_if<Bytes>(&o)) {
                        WriteLine(Json{{"id", id}, {"bytes", base64::Encode(*bytes)}});
                      } else {
                        WriteLine(Json{{"id", id}, {"err", std::get<ipc::ErrorReply>(o).message}});
                      }
                    });
}

int HeadlessFrontEnd::Run(ipc::Dispatcher& dispatcher, std::istream& in) {
  // Needs no atomic: the reader only posts the task that sets it, and the loop thread both runs
  // that task and reads the flag.
  bool ended = false;
  std::thread reader([&] {
    std::string line;
    while (std::getline(in, line)) {
      PostToUi([this, &dispatcher, line] { HandleLine(dispatcher, line); });
    }
    // Posted after the last line, so the lines read before the end of input are handled first.
    PostToUi([&ended] { ended = true; });
  });
  // This thread is the UI loop: UI commands run here, in order.
  while (!ended) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return !tasks_.empty(); });
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the queue unlocked, so a task may itself post another.
    task();
  }
  reader.join();
  // Drained before the final flush, so that answers written meanwhile are included.
  dispatcher.Drain();
  std::lock_guard lock(outMutex_);
  out_.flush();
  return 0;
}

}  // namespace veltrix::host
