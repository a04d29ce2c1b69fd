/*
 * Runs the headless host inside the test process, with string streams in place of stdin and
 * stdout, and checks the JSON lines it writes. A test builds a HeadlessFrontEnd and a Dispatcher,
 * registers commands, feeds request lines to Run and then parses the collected output. Replies to
 * good requests may come in another order than the requests, so they are looked up by id. Further
 * tests cover command line parsing with the simulated devices it selects, the WebKit environment
 * variable and the autostart entry; the last two change the environment of the whole test process.
 */
#include <gtest/gtest.h>

#include <set>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "veltrix/hid/echo_model.hpp"
#include "veltrix/hid/simulated_backend.hpp"
#include "veltrix/host/commands.hpp"
#include "veltrix/host/compose.hpp"
#include "veltrix/host/headless.hpp"
#include "veltrix/host/options.hpp"

namespace veltrix::host {
namespace {

// Also a check of the format: Json::parse throws on a line that is not JSON, an empty one
// included, and that fails the test.
std::vector<Json> Lines(const std::string& text) {
  std::vector<Json> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(Json::parse(line));
  return out;
}

// The pointer leads into `lines` and is valid only as long as that vector. Lines without an id,
// such as events and channel messages, are passed over; nullptr means no reply came.
const Json* ById(const std::vector<Json>& lines, int id) {
  for (const auto& l : lines)
    if (l.contains("id") && l["id"] == id) return &l;
  return nullptr;
}

TEST(Headless, AnswersEveryRequestLineAndExitsAtEndOfInput) {
  std::ostringstream out;
  HeadlessFrontEnd front(out, [] {});
  ipc::Dispatcher d(2);
  auto bus = std::make_shared<hid::SimulatedBackend>();
  bus->AddDevice(std::make_shared<hid::EchoDeviceModel>(hid::EchoDeviceModel::DefaultDescriptor()));
  auto host = ComposeHost(HostConfig{bus, HttpAllowlist({})}, d, front);
  // A Bytes reply is written as base64 under "bytes" instead of "ok": DE AD is 110111 101010 1101
  // in groups of six bits, the last filled up with 00, so 55, 42, 52, which gives "3q0=".
  d.Register({"test_bytes", ipc::RunsOn::Runtime, {}, "", [](const ipc::Call&) -> ipc::Reply {
                return Bytes{0xDE, 0xAD};
              }});
  d.Register({"test_progress",
              ipc::RunsOn::Runtime,
              {{"onProgress", ipc::ArgType::Channel}},
              "",
              [](const ipc::Call& c) -> ipc::Reply {
                // The request passes 77 for onProgress, and the message must come out under that
                // number as {"channel":77,"message":{"done":1}}, apart from the null reply.
                c.Channel("onProgress").Send(Json{{"done", 1}});
                return Json(nullptr);
              }});

  std::istringstream in(R"({"id":1,"cmd":"hid_list_devices","args":{}})"
                        "\n"
                        R"({"id":2,"cmd":"hid_has_keyboard_collection","args":{"vendorId":65536,"productId":1}})"
                        "\n"
                        R"({"id":3,"cmd":"hid_write_report","args":{"sessionHandle":"1","base64Bytes":"AA=="}})"
                        "\n"
                        R"({"id":4,"cmd":"test_bytes"})"
                        "\n"
                        R"({"id":5,"cmd":"test_progress","args":{"onProgress":77}})"
                        "\n"
                        "not json\n"
                        "\n"
                        R"({"id":6,"cmd":"window_minimize","args":{}})"
                        "\n"
                        R"({"id":7,"cmd":"event_emit","args":{"event":"ping","payload":{"a":1}}})"
                        "\n"
                        R"({"id":8,"cmd":"app_version"})"
                        "\n");
  // The output is read right after Run, so Run may return only when the replies of commands still
  // at work have been written.
  EXPECT_EQ(front.Run(d, in), 0);
  const auto lines = Lines(out.str());
  ASSERT_NE(ById(lines, 1), nullptr);
  EXPECT_EQ((*ById(lines, 1))["ok"][0]["stableId"], "VID_5D3E&PID_EC00&SN_ECHO0001");
  EXPECT_NE((*ById(lines, 2))["err"].get<std::string>().find("`vendorId`"), std::string::npos);
  EXPECT_NE((*ById(lines, 3))["err"].get<std::string>().find("`sessionHandle`"), std::string::npos);
  EXPECT_EQ((*ById(lines, 4))["bytes"], "3q0=");
  EXPECT_EQ((*ById(lines, 5))["ok"], nullptr);
  EXPECT_EQ((*ById(lines, 6))["err"], ipc::UnknownCommandText("window_minimize"));
  EXPECT_EQ((*ById(lines, 8))["ok"], "1.1.29");
  bool sawChannel = false, sawEvent = false, sawInvalid = false;
  for (const auto& l : lines) {
    // Each flag takes the result of the comparison, not just true, so a line of the right kind
    // with wrong content leaves it false.
    if (l.contains("channel")) sawChannel = l == Json{{"channel", 77}, {"message", {{"done", 1}}}};
    if (l.contains("event")) sawEvent = l == Json{{"event", "ping"}, {"payload", {{"a", 1}}}};
    // The line that is not JSON has no id to give back, so its error carries a null one. The test
    // for "err" goes first because [] on a const Json needs the key to exist.
    if (l.contains("err") && l["id"].is_null()) sawInvalid = true;
  }
  EXPECT_TRUE(sawChannel);
  EXPECT_TRUE(sawEvent);
  EXPECT_TRUE(sawInvalid);
  // The exact count also proves that the empty input line gets no answer at all.
  EXPECT_EQ(lines.size(), 11u);  // eight replies, one rejected line, one event, one channel message
}

// Nested(2) is "[[]]": `depth` arrays inside each other, valid JSON at any depth.
std::string Nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Headless, EveryBadLineGetsAnErrorLineAndTheHostGoesOn) {
  struct Case {
    std::string line;
    Json id;  // of the error line
    std::string fragment;
  };
  // The request object and args are two levels themselves, so kMaxJsonDepth - 2 arrays reach the
  // limit exactly and pass, while kMaxJsonDepth arrays exceed it by two. The expected id is null
  // even where the text shows one, if the line fails to parse (1e999 does not fit a double); the
  // string id "4" is refused but still given back.
  const Case cases[] = {
      {R"({"id":1,"cmd":"x","args":{"a":1e999}})", nullptr, "number overflow"},
      {R"({"id":2,"cmd":"app_name","args":{"v":)" + Nested(ipc::kMaxJsonDepth) + "}}", 2, ipc::TooDeepJsonText()},
      {Nested(200000), nullptr, ipc::TooDeepJsonText()},
      {R"({"id":3,"cmd":)", nullptr, "parse error"},
      {"\xff\xfe", nullptr, "invalid request"},
      {R"({"id":"4","cmd":"app_name"})", "4", "invalid request"},
      {R"({"id":5,"cmd":"app_name","args":{"v":)" + Nested(ipc::kMaxJsonDepth - 2) + "}}", 5,
       ""},  // deep, not too deep
  };
  std::ostringstream out;
  HeadlessFrontEnd front(out, [] {});
  ipc::Dispatcher d(2);
  RegisterAppCommands(d, HttpAllowlist({}));
  // This test does without ComposeHost, so it registers the app commands and grants the main
  // window's groups by hand.
  d.Grant("main", MainWindowGroups());
  std::string input;
  for (const auto& c : cases) input += c.line + "\n";
  input += R"({"id":9,"cmd":"app_name"})"
           "\n";
  std::istringstream in(input);
  EXPECT_EQ(front.Run(d, in), 0);

  const auto lines = Lines(out.str());
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  // Stops before the last case, which is accepted: its reply and that of id 9 may come in either
  // order and are looked up by id below. The 7 cases and id 9 make 8 lines, the first 6 of them
  // errors. The substr calls keep the line of 400000 brackets out of a failure message.
  for (std::size_t i = 0; i + 1 < std::size(cases); ++i) {  // rejections are written in input order
    EXPECT_EQ(lines[i]["id"], cases[i].id) << cases[i].line.substr(0, 60);
    EXPECT_NE(lines[i].value("err", "").find(cases[i].fragment), std::string::npos) << lines[i].dump().substr(0, 200);
  }
  EXPECT_EQ((*ById(lines, 5))["ok"], "Veltrix");
  EXPECT_EQ((*ById(lines, 9))["ok"], "Veltrix");
}

TEST(Options, HiddenMustMatchExactlyAndDemoListsItsModels) {
  // Takes the strings by value because argv needs writable char pointers; they point into `args`
  // and end with this call.
  auto parse = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    argv.reserve(args.size());
    for (auto& a : args) argv.push_back(a.data());
    return ParseOptions(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_TRUE(parse({"veltrix", "--x", "--hidden"}).hidden);
  EXPECT_FALSE(parse({"veltrix", "--hidden=1"}).hidden);
  EXPECT_FALSE(parse({"veltrix", "--HIDDEN"}).hidden);
  EXPECT_FALSE(parse({"veltrix", "--hiddenx"}).hidden);
  // Three different states: a bare --demo means the default v3, "--demo=" an empty list, and no
  // flag at all no list. Empty names between commas are dropped.
  EXPECT_EQ(parse({"veltrix", "--demo"}).demoModels, (std::vector<std::string>{"v3"}));
  EXPECT_EQ(parse({"veltrix", "--demo=echo,,v2"}).demoModels, (std::vector<std::string>{"echo", "v2"}));
  EXPECT_EQ(parse({"veltrix", "--demo="}).demoModels, std::vector<std::string>{});
  EXPECT_FALSE(parse({"veltrix"}).demoModels);

  try {
    MakeBackend(parse({"veltrix", "--demo=v9"}));
    ADD_FAILURE() << "an unknown demo model was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("`v9` is not available"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("echo, orlo, v2, v2-se-gen1, v2-se-gen2, v3"), std::string::npos) << e.what();
  }
  // Two simulated V3s and an Orlo: three distinct devices on the bus (each
  // shows a keyboard collection, each V3 a command and a stream interface).
  std::set<std::string> serials;
  const auto interfaces = MakeBackend(parse({"veltrix", "--demo=v3,v3,orlo"}))->Enumerate();
  for (const auto& i : interfaces) serials.insert(i.serialNumber);
  // Three interfaces for each V3 and two for the Orlo: 3 + 3 + 2 = 8. The serials show that two
  // devices of the same model stay distinct.
  EXPECT_EQ(interfaces.size(), 8u);
  EXPECT_EQ(serials.size(), 3u);
  EXPECT_EQ(MakeBackend(parse({"veltrix", "--demo=echo,echo"}))->Enumerate().size(), 2u);
  EXPECT_TRUE(MakeBackend(parse({"veltrix", "--demo="}))->Enumerate().empty());
}

TEST(Environment, DmabufRendererIsDisabledOnlyWhenUnset) {
  // A null `before` stands for an unset variable. An empty string counts as set and must be kept,
  // as must "0", so that a user's own choice wins.
  const std::pair<const char*, const char*> cases[] = {{nullptr, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}};
  for (const auto& [before, after] : cases) {
    if (before == nullptr) {
      unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    } else {
      setenv("WEBKIT_DISABLE_DMABUF_RENDERER", before, 1);
    }
    ApplyWebKitEnvironment();
    const char* now = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ASSERT_NE(now, nullptr);
    EXPECT_STREQ(now, after);
  }
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("veltrix-autostart-" + std::to_string(getpid()));
  // Must come before the first command: it sends the entry into the temporary directory, so the
  // autostart settings of whoever runs the test stay untouched.
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  std::ostringstream out;
  HeadlessFrontEnd front(out, [] {});
  ipc::Dispatcher d(2);
  RegisterAppCommands(d, HttpAllowlist({}));
  d.Grant("main", MainWindowGroups());
  for (const char* request : {R"({"id":1,"cmd":"autostart_is_enabled"})", R"({"id":2,"cmd":"autostart_enable"})"}) {
    std::istringstream step(std::string(request) + "\n");
    front.Run(d, step);
  }
  const auto entry = dir / "autostart" / "studio.halvik.veltrix.desktop";
  ASSERT_TRUE(std::filesystem::exists(entry));
  std::ifstream file(entry);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The quote ends the quoted program path, and the line must end right after --hidden, since
  // ParseOptions accepts that flag only in its exact form.
  EXPECT_NE(text.find("\" --hidden\n"), std::string::npos) << text;
  // Runtime commands run concurrently: one Run per step keeps them in order.
  for (const char* request : {R"({"id":3,"cmd":"autostart_is_enabled"})", R"({"id":4,"cmd":"autostart_disable"})",
                              R"({"id":5,"cmd":"autostart_is_enabled"})"}) {
    std::istringstream step(std::string(request) + "\n");
    front.Run(d, step);
  }
  // `out` has collected the replies of all five Run calls, so the states before enabling, after it
  // and after disabling can be compared here.
  const auto lines = Lines(out.str());
  EXPECT_EQ((*ById(lines, 1))["ok"], false);
  EXPECT_EQ((*ById(lines, 3))["ok"], true);
  EXPECT_EQ((*ById(lines, 5))["ok"], false);
  EXPECT_FALSE(std::filesystem::exists(entry));
  std::filesystem::remove_all(dir);
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace veltrix::host
