/*
 * Checks that operations are found by name through the sync and async paths, and that positional
 * JSON arguments are converted or refused with a message naming them. The async cases run on a
 * ManualExecutor, so a delay moves the executor's clock instead of holding up the test. The
 * argument cases need no table: they call the conversion helpers directly on parsed arrays.
 */
#include <gtest/gtest.h>

#include "veltrix/async/delay.hpp"
#include "veltrix/async/manual_executor.hpp"
#include "veltrix/exports/arguments.hpp"
#include "veltrix/exports/runtime_exports.hpp"

namespace veltrix::exports {
namespace {

using namespace std::chrono_literals;

TEST(OperationTable, DispatchesByNameAndDescribesItself) {
  async::ManualExecutor ex;
  OperationTable t;
  RegisterRuntimeExports(t);
  // The handler holds the executor by reference and returns its clock, so the result itself proves
  // that the delay elapsed: 25 ms reads back as exactly 25,000,000 ns.
  t.AddAsync("HidExports", "WaitAsync", [&ex](const Args& args) -> async::Task<Json> {
    co_await async::Delay(ex, std::chrono::milliseconds(ArgInt(args, 0, "ms")));
    co_return Json(ex.Now().count());
  });
  EXPECT_EQ(t.CallSync("Ping", Json::array()), kRuntimePingReply);
  EXPECT_EQ(async::RunUntilComplete(ex, t.CallAsync("WaitAsync", Json::array({25}))),
            std::chrono::nanoseconds(25ms).count());
  // Sync operations may also be called through the async path.
  EXPECT_EQ(async::RunUntilComplete(ex, t.CallAsync("Ping", Json::array())), kRuntimePingReply);
  EXPECT_THROW(async::RunUntilComplete(ex, t.CallAsync("Nope", Json::array())), UnknownOperation);
  // An async operation is refused on the sync path with the same exception as a name that does not
  // exist.
  EXPECT_THROW(t.CallSync("WaitAsync", Json::array()), UnknownOperation);
  // Names are unique across groups: "Ping" collides although the group "X" is new.
  EXPECT_THROW(t.AddSync("X", "Ping", [](const Args&) { return Json(); }), std::logic_error);

  const auto d = t.Describe();
  // Two entries also show that the refused duplicate left nothing behind. ASSERT stops here on a
  // mismatch, before d[0] and d[1] are indexed.
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].dump(), R"({"group":"RuntimeExports","name":"Ping","sync":true})");
  EXPECT_EQ(d[1]["sync"], false);
}

TEST(Arguments, ConversionsAndRangeErrorsNameTheArgument) {
  const auto args = Json::parse(R"([5, 256, true, "abc", null, 3.0, 2.5, "7"])");
  EXPECT_EQ(ArgInt(args, 0, "a"), 5);
  EXPECT_EQ(ArgInt(args, 5, "f"), 3);  // integral doubles from JS are integers
  EXPECT_TRUE(ArgBool(args, 2, "b"));
  EXPECT_EQ(ArgString(args, 3, "s"), "abc");
  EXPECT_EQ(ArgString(args, 4, "n"), "");   // null reads as empty text
  EXPECT_EQ(ArgString(args, 99, "m"), "");  // so does a missing trailing one

  const struct {
    std::size_t index;
    const char* name;
    const char* fragment;
  } bad[] = {
      {1, "macroIndex", "argument macroIndex out of range: 256"},
      {6, "profile", "argument profile must be an integer"},
      {7, "reportId", "argument reportId must be an integer"},
      {9, "idx", "missing argument idx"},
  };
  // The array has eight elements, so index 9 is missing, while 256 is one past the upper bound.
  // The string "7" is not parsed as a number. Exceptions other than ArgumentError escape the catch
  // and fail the test.
  for (const auto& c : bad) {
    try {
      ArgIntInRange(args, c.index, c.name, 0, 255);
      ADD_FAILURE() << c.name;
    } catch (const ArgumentError& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  EXPECT_THROW(ArgBool(args, 0, "enabled"), ArgumentError);
  EXPECT_THROW(ArgString(args, 0, "text"), ArgumentError);
}

// Doubles outside int64 are refused before any cast (the cast itself would be
// undefined, and traps in wasm).
TEST(Arguments, DoublesOutsideInt64AreNotIntegers) {
  // The third value is 2^63, one above INT64_MAX, and must be refused; the fourth is -2^63, which
  // is exactly INT64_MIN and must pass.
  const auto args = Json::parse(R"([1e300, -1e300, 9223372036854775808.0, -9223372036854775808.0, 4.5e15])");
  for (std::size_t i : {0u, 1u, 2u}) {
    EXPECT_THROW(ArgInt(args, i, "n"), ArgumentError) << i;
  }
  EXPECT_EQ(ArgInt(args, 3, "n"), INT64_MIN);
  EXPECT_EQ(ArgInt(args, 4, "n"), 4'500'000'000'000'000);
}

TEST(Arguments, TimeLimitsInMilliseconds) {
  const auto args = Json::parse(R"([0, -5, 250, 9000000000000000])");
  // Zero and negative values mean no limit; a value that is too long is cut to kLongestTimeoutMs,
  // not refused.
  EXPECT_EQ(ArgTimeoutMs(args, 0, "t"), std::nullopt);
  EXPECT_EQ(ArgTimeoutMs(args, 1, "t"), std::nullopt);
  EXPECT_EQ(ArgTimeoutMs(args, 2, "t"), std::optional<async::Duration>(std::chrono::milliseconds(250)));
  EXPECT_EQ(ArgTimeoutMs(args, 3, "t"), std::optional<async::Duration>(std::chrono::milliseconds(kLongestTimeoutMs)));
}

TEST(OperationTable, ErrorMessagesCrossUnchanged) {
  EXPECT_EQ(MessageOf(std::make_exception_ptr(std::runtime_error("会话 3 未打开"))), "会话 3 未打开");
  // A thrown value that is not a std::exception carries no text, so a fixed message replaces it.
  EXPECT_EQ(MessageOf(std::make_exception_ptr(42)), "unknown error");
}

}  // namespace
}  // namespace veltrix::exports
