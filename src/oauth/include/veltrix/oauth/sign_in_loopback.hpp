#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "veltrix/common/json.hpp"

namespace veltrix::oauth {

// Any request that is not the redirect (a browser's icon request).
inline constexpr std::string_view kShortPage = R"(<!doctype html><meta charset="utf-8"><body>OK</body>)";
inline constexpr std::string_view kSignedInPage =
    R"(<!doctype html><meta charset="utf-8"><title>Veltrix</title><body style="font-family:system-ui,sans-serif;background:#111;color:#eee;text-align:center;padding-top:15vh"><h2>登录成功</h2><p>可以关闭此页面，返回 Veltrix。</p><script>setTimeout(function(){window.close()},800)</script></body>)";
// The identity server sent an error instead of a code: the page reports the reason.
inline constexpr std::string_view kFailedPage =
    R"(<!doctype html><meta charset="utf-8"><title>Veltrix</title><body style="font-family:system-ui,sans-serif;background:#111;color:#eee;text-align:center;padding-top:15vh"><h2>登录失败</h2><p>请返回 Veltrix 查看原因。</p></body>)";

// The raw query of the request line's target (after its first '?'), or "".
std::string RequestQuery(std::string_view request);
// The page a request gets: kShortPage unless its query carries "code=" or
// "error="; kFailedPage when it has an `error` parameter.
std::string_view PageFor(std::string_view query);
bool IsCallback(std::string_view query);
// The whole HTTP answer for `page`.
std::string Answer(std::string_view page);

struct LoopbackLimits {
  std::chrono::milliseconds deadline{300'000};
  std::chrono::milliseconds poll{120};
  std::chrono::milliseconds receive{2'000};
};

// One-shot listeners on 127.0.0.1 for the browser's redirect. Each lives on
// its own thread until the callback ("oauth-callback" with the raw query),
// its deadline ("oauth-callback-timeout") or an accept failure, and frees
// its port on every end.
class SignInLoopbacks {
 public:
  using Emit = std::function<void(const std::string& event, const Json& payload)>;
  explicit SignInLoopbacks(Emit emit, LoopbackLimits limits = {});
  // Ends the listeners still waiting (without events) and waits for their threads.
  ~SignInLoopbacks();
  SignInLoopbacks(const SignInLoopbacks&) = delete;
  SignInLoopbacks& operator=(const SignInLoopbacks&) = delete;

  // Returns once bound; throws std::runtime_error with the text for the page.
  void Start(std::uint16_t port);

 private:
  struct Listener {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Run(int fd, const std::shared_ptr<std::atomic<bool>>& done);
  void Serve(int connection, std::string& query);

  Emit emit_;
  LoopbackLimits limits_;
  std::atomic<bool> closing_{false};
  std::mutex m_;
  std::vector<Listener> listeners_;
};

}  // namespace veltrix::oauth
