/*
 * Drives a real Dispatcher through InvokeAndWait, with TestFront recording what handlers send to
 * the page. The fixture registers small commands that echo an argument, return bytes, throw, or
 * report their thread, so each test can look at one rule of Invoke. Later tests hold handlers at a
 * gate to show that threads and lanes do not block one another, and the last one covers the JSON
 * depth bound.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "veltrix/webview/ipc.hpp"

namespace veltrix::ipc {
namespace {

// Runs UI tasks at once on the calling thread. The mutex is needed because handlers on worker
// threads reach the recording methods.
class TestFront final : public FrontEnd {
 public:
  void PostToUi(std::function<void()> task) override { task(); }
  void SendToChannel(std::int64_t channel, const Json& message) override {
    std::lock_guard lock(m);
    channels.emplace_back(channel, message);
  }
  void Emit(const std::string& event, const Json& payload) override {
    std::lock_guard lock(m);
    events.emplace_back(event, payload);
  }
  // A noreturn function may not come back, so a handler that calls this ends in an exception
  // instead of ending the test process.
  [[noreturn]] void Exit() override { throw std::logic_error("exit"); }
  std::mutex m;
  std::vector<std::pair<std::int64_t, Json>> channels;
  std::vector<std::pair<std::string, Json>> events;
};

// Works for both kinds of command: a UI command has set the promise before Invoke returns, a
// posted one sets it later. The callback refers to the local p, which stays in place because get()
// blocks until the outcome is set.
Outcome InvokeAndWait(Dispatcher& d, FrontEnd& f, const std::string& cmd, Json args,
                      const std::string& window = "main") {
  std::promise<Outcome> p;
  d.Invoke(window, cmd, std::move(args), f, [&](Outcome o) { p.set_value(std::move(o)); });
  return p.get_future().get();
}

// Gives "<ok>" for a reply that is no error, so a failed comparison reads clearly.
std::string Err(const Outcome& o) {
  auto* e = std::get_if<ErrorReply>(&o);
  return e ? e->message : "<ok>";
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Returns the argument unconverted, so a refusal can only come from the check made before the
    // handler.
    auto echo = [](const Call& c) -> Reply { return c.Raw("v"); };
    for (auto [name, type] : std::vector<std::pair<std::string, ArgType>>{{"u16", ArgType::U16},
                                                                          {"i32", ArgType::I32},
                                                                          {"usize", ArgType::USize},
                                                                          {"str", ArgType::String},
                                                                          {"optstr", ArgType::OptionalString},
                                                                          {"boolean", ArgType::Bool}}) {
      d.Register({name, RunsOn::Runtime, {{"v", type}}, "", echo});
    }
    d.Register({"bytes", RunsOn::Runtime, {}, "", [](const Call&) -> Reply { return Bytes{1, 2, 3}; }});
    d.Register({"fails", RunsOn::Runtime, {}, "", [](const Call&) -> Reply { throw CommandError("设备忙"); }});
    d.Register({"where", RunsOn::Ui, {}, "", [](const Call&) -> Reply {
                  // A thread id has no JSON form, so its hash stands for it.
                  return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                }});
    d.Register({"where_rt", RunsOn::Runtime, {}, "", [](const Call&) -> Reply {
                  return Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
                }});
    // The group "window" makes this command depend on a grant; the commands with an empty group
    // are open to every window.
    d.Register({"window_minimize", RunsOn::Ui, {}, "window", [](const Call&) -> Reply { return Json(true); }});
    d.Register({"progress", RunsOn::Runtime, {{"onProgress", ArgType::Channel}}, "", [](const Call& c) -> Reply {
                  auto ch = c.Channel("onProgress");
                  ch.Send(Json{{"event", "Progress"}});
                  return Json(nullptr);
                }});
    // Only main gets the grant, which leaves other window names to show the refusal.
    d.Grant("main", {"window"});
  }
  Dispatcher d{2};
  TestFront front;
};

// Values sit on and just past each range: 65535 fits u16 and 65536 does not. A string of digits, a
// fraction, or 0 for a boolean is refused rather than converted.
TEST_F(DispatcherTest, ChecksArgumentTypesBeforeTheHandler) {
  struct Case {
    const char* cmd;
    Json value;
    bool ok;
  };
  const Case cases[] = {
      {"u16", 65535, true},
      {"u16", 65536, false},
      {"u16", -1, false},
      {"u16", 1.5, false},
      {"u16", "12", false},
      {"u16", 0, true},
      {"i32", -2147483648LL, true},
      {"i32", 2147483648LL, false},
      {"i32", "7", false},
      {"i32", 7, true},
      {"usize", -1, false},
      {"usize", 18446744073709551615ULL, true},
      {"str", 5, false},
      {"str", "", true},
      {"optstr", nullptr, true},
      {"optstr", 3, false},
      {"boolean", 0, false},
      {"boolean", false, true},
  };
  for (const auto& c : cases) {
    auto o = InvokeAndWait(d, front, c.cmd, Json{{"v", c.value}});
    if (c.ok) {
      ASSERT_TRUE(std::holds_alternative<Json>(o)) << c.cmd << " " << c.value.dump() << ": " << Err(o);
      EXPECT_EQ(std::get<Json>(o), c.value);
    } else {
      // With an empty reason InvalidArgText yields just the start of the message, and rfind from
      // position 0 returning 0 means "starts with it". The reason itself is left open.
      EXPECT_EQ(Err(o).rfind(InvalidArgText(c.cmd, "v", ""), 0), 0u)
          << c.cmd << " " << c.value.dump() << ": " << Err(o);
    }
  }
}

TEST_F(DispatcherTest, MissingArgumentsAndUnknownCommandsAreNamed) {
  EXPECT_EQ(Err(InvokeAndWait(d, front, "str", Json::object())), MissingArgText("str", "v"));
  // Null arguments are treated as an empty object, so the report names v instead of complaining
  // about args.
  EXPECT_EQ(Err(InvokeAndWait(d, front, "u16", nullptr)), MissingArgText("u16", "v"));
  // An absent optional argument passes the check, and the echo then reads it through Raw as null.
  EXPECT_EQ(std::get<Json>(InvokeAndWait(d, front, "optstr", Json::object())), nullptr);
  EXPECT_EQ(Err(InvokeAndWait(d, front, "hid_nope", Json::object())), UnknownCommandText("hid_nope"));
  // An array is not converted, so the fault is reported under the name args.
  EXPECT_EQ(Err(InvokeAndWait(d, front, "str", Json::array({1}))), InvalidArgText("str", "args", "expected an object"));
}

TEST_F(DispatcherTest, RepliesCarryJsonBytesOrOneErrorString) {
  // The empty braces make a null Json, which Invoke turns into an empty object.
  EXPECT_EQ(std::get<Bytes>(InvokeAndWait(d, front, "bytes", {})), (Bytes{1, 2, 3}));
  EXPECT_EQ(Err(InvokeAndWait(d, front, "fails", {})), "设备忙");
  EXPECT_EQ(std::get<Json>(InvokeAndWait(d, front, "progress", Json{{"onProgress", 12}})), nullptr);
  // The handler sends before it returns, so the message is recorded by the time the outcome
  // arrives.
  ASSERT_EQ(front.channels.size(), 1u);
  EXPECT_EQ(front.channels[0].first, 12);
}

TEST_F(DispatcherTest, UiCommandsRunOnTheCallerAndRuntimeCommandsElsewhere) {
  const auto here = Json(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  // Holds because a UI command runs inside Invoke itself, on the thread of this test.
  EXPECT_EQ(std::get<Json>(InvokeAndWait(d, front, "where", {})), here);
  EXPECT_NE(std::get<Json>(InvokeAndWait(d, front, "where_rt", {})), here);
}

TEST_F(DispatcherTest, FrameworkGroupsNeedAGrantForTheWindow) {
  EXPECT_EQ(std::get<Json>(InvokeAndWait(d, front, "window_minimize", {})), true);
  EXPECT_EQ(Err(InvokeAndWait(d, front, "window_minimize", {}, "other")), NotAllowedText("window_minimize", "other"));
  // A command without a group needs no grant, even on a window that was never given one.
  EXPECT_TRUE(std::holds_alternative<Json>(InvokeAndWait(d, front, "str", Json{{"v", "x"}}, "other")));
}

TEST_F(DispatcherTest, ABlockedRuntimeCommandDoesNotHoldUpOthers) {
  std::promise<void> release;
  // A shared future can be copied, which std::function requires of the closure that captures it.
  auto gate = release.get_future().share();
  d.Register({"block", RunsOn::Runtime, {}, "", [gate](const Call&) -> Reply {
                gate.wait();
                return Json(1);
              }});
  std::promise<Outcome> blocked;
  d.Invoke("main", "block", {}, front, [&](Outcome o) { blocked.set_value(std::move(o)); });
  // The fixture has two runtime threads: one is held at the gate, so the other has to serve this
  // call.
  EXPECT_EQ(std::get<Json>(InvokeAndWait(d, front, "str", Json{{"v", "x"}})), "x");
  // Has to come before the fixture goes away, as the dispatcher's destructor joins the thread held
  // at the gate.
  release.set_value();
  EXPECT_EQ(std::get<Json>(blocked.get_future().get()), 1);
  // The outcome is delivered before the call is counted as finished; Drain waits for that last
  // step too.
  d.Drain();
}

// Blocking commands wait in lanes of their own: a full lane holds up neither
// the quick pool nor another lane, and its cap bounds its threads.
TEST(DispatcherLanes, AFullLaneDelaysNeitherQuickCommandsNorOtherLanes) {
  // Two threads for the quick pool and three for each blocking lane.
  Dispatcher d(2, 3);
  TestFront front;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> inside{0};
  auto wait = [&, gate](const Call&) -> Reply {
    // Counts handlers that have started, before they wait, so inside shows how many threads the
    // lane is using.
    ++inside;
    gate.wait();
    return Json("a");
  };
  // The last field names the lane; this command and in_b use different ones, so they share no
  // threads.
  d.Register({"wait_a", RunsOn::Blocking, {}, "", wait, "a"});
  d.Register({"in_b", RunsOn::Blocking, {}, "", [](const Call&) -> Reply { return Json("b"); }, "b"});
  d.Register({"quick", RunsOn::Runtime, {}, "", [](const Call&) -> Reply { return Json("q"); }});

  std::vector<std::future<Outcome>> waiting;
  for (int i = 0; i < 4; ++i) {  // one more than the lane's cap
    // The promise can only be moved, while std::function needs a callable that can be copied,
    // hence the shared pointer.
    auto p = std::make_shared<std::promise<Outcome>>();
    waiting.push_back(p->get_future());
    d.Invoke("main", "wait_a", {}, front, [p](Outcome o) { p->set_value(std::move(o)); });
  }
  while (inside.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // By now all three threads of lane a are held, so this answer and the next must come from other
  // threads.
  EXPECT_EQ(std::get<Json>(InvokeAndWait(d, front, "quick", {})), "q");
  EXPECT_EQ(std::get<Json>(InvokeAndWait(d, front, "in_b", {})), "b");
  // Gives a fourth handler time to start if the cap did not hold; without the pause the check
  // could pass too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(inside.load(), 3);  // the fourth call queues behind the cap
  release.set_value();
  for (auto& w : waiting) EXPECT_EQ(std::get<Json>(w.get()), "a");
  // Once the gate opens, a thread of the lane takes the queued fourth job, so it was delayed and
  // not lost.
  EXPECT_EQ(inside.load(), 4);
  d.Drain();
}

TEST(UntrustedJson, NestingBeyondTheBoundIsRefusedWithTheRequestOutline) {
  // nested(3) gives [[[]]], with the deepest bracket at level 3.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly kMaxJsonDepth levels are still allowed; the outer array holds one element, so nothing
  // was dropped.
  EXPECT_EQ(ParseUntrustedJson(nested(kMaxJsonDepth)).size(), 1u);
  EXPECT_NO_THROW(CheckJsonDepth(nested(kMaxJsonDepth)));

  // The request and its args object wrap brackets that already fill the bound, so the innermost
  // ones go over it. id and cmd sit on the first level and must survive in the outline.
  const std::string deep = R"({"id":7,"cmd":"x","args":{"v":)" + nested(kMaxJsonDepth) + "}}";  // one level too many
  try {
    (void)ParseUntrustedJson(deep);
    ADD_FAILURE() << "too deep a value was parsed";
  } catch (const JsonTooDeepError& e) {
    EXPECT_EQ(e.what(), TooDeepJsonText());
    EXPECT_EQ(e.Outline()["id"], 7);
    EXPECT_EQ(e.Outline()["cmd"], "x");
  }
  EXPECT_THROW(CheckJsonDepth(deep), JsonTooDeepError);
  // Far beyond the bound, this also shows that neither function needs stack space for each level.
  EXPECT_THROW(CheckJsonDepth(nested(100000)), JsonTooDeepError);
  EXPECT_THROW((void)ParseUntrustedJson(nested(100000)), JsonTooDeepError);

  // Brackets inside strings are text, escaped quotes included.
  const std::string text = R"({"s":")" + std::string(600, '[') + R"(\"{"})";
  // The 600 brackets and the brace after the escaped quote are all inside the string, so only the
  // outer object counts as a level.
  EXPECT_NO_THROW(CheckJsonDepth(text));
  // 600 brackets, the unescaped quote and the brace make 602 characters.
  EXPECT_EQ(ParseUntrustedJson(text)["s"].get<std::string>().size(), 602u);

  // 1e999 exceeds the range of a double, which the parser reports as an error instead of storing
  // infinity.
  EXPECT_THROW((void)ParseUntrustedJson(R"({"a":1e999})"), Json::exception);
  EXPECT_THROW((void)ParseUntrustedJson("{"), Json::exception);
}

}  // namespace
}  // namespace veltrix::ipc
