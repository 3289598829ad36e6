/*
 * Tests hedged_request, which races a primary call against a fallback started after a delay in
 * seconds. The first success wins and the other call is stopped. A primary failure starts the
 * fallback at once, and when both calls fail the later failure is thrown. FakeRequest builds each
 * racing call from a duration, a fail flag and a name, and records whether the call started and
 * whether it saw a stop.
 */
#include "zorvik/agent/hedged.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace zorvik {
namespace {

using namespace std::chrono_literals;

// A request that answers (or fails) after a while unless it is stopped first.
struct FakeRequest {
  std::chrono::milliseconds takes;
  bool fails = false;
  std::string name;
  // Atomic because the racing thread sets these flags while the test thread reads them.
  std::atomic<bool> started{false};
  std::atomic<bool> saw_stop{false};

  HedgedCall<std::string> call() {
    return [this](std::stop_token stop) {
      started = true;
      // sleep_for returns false when the stop arrives before `takes` elapses; the call then ends
      // as cancelled.
      if (!time::sleep_for(std::chrono::duration<double>(takes).count(), stop)) {
        saw_stop = true;
        throw CancelledError();
      }
      if (fails) throw std::runtime_error(name + " failed");
      return name;
    };
  }
};

// Runs `run` and returns its exception message, or a marker when nothing was thrown.
std::string failure_of(const std::function<void()>& run) {
  try {
    run();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(no failure)";
}

TEST(HedgedTest, FastPrimaryWinsAndTheFallbackNeverStarts) {
  FakeRequest primary{50ms, false, "primary"};
  FakeRequest fallback{10ms, false, "fallback"};
  // The primary answers at 50 ms, well before the 2 s hedge delay.
  const auto result = hedged_request(primary.call(), fallback.call(), 2.0);
  EXPECT_EQ(result.value, "primary");
  EXPECT_EQ(result.winner, 0);
  EXPECT_FALSE(fallback.started);
}

TEST(HedgedTest, QuickPrimaryFailureStartsTheFallbackAtOnce) {
  FakeRequest primary{20ms, true, "primary"};
  FakeRequest fallback{20ms, false, "fallback"};
  const auto result = hedged_request(primary.call(), fallback.call(), 30.0);
  EXPECT_EQ(result.winner, 1);
  EXPECT_EQ(result.value, "fallback");
  // Without the early start the fallback would only begin after 30 s.
  EXPECT_LT(result.elapsed_seconds, 10.0);  // not after the 30 second delay
}

TEST(HedgedTest, SlowPrimaryLosesToTheFallbackAndIsStopped) {
  FakeRequest primary{5000ms, false, "primary"};
  FakeRequest fallback{50ms, false, "fallback"};
  // The fallback starts at 0.2 s and answers around 0.25 s, while the primary needs 5 s.
  const auto result = hedged_request(primary.call(), fallback.call(), 0.2);
  EXPECT_EQ(result.winner, 1);
  // The loser was told to stop and had ended before the result came back.
  EXPECT_TRUE(primary.saw_stop);
}

TEST(HedgedTest, FallbackFailureLeavesThePrimaryToFinish) {
  FakeRequest primary{400ms, false, "primary"};
  FakeRequest fallback{20ms, true, "fallback"};
  // The fallback starts at 0.1 s and fails at about 0.12 s; the primary still answers at 0.4 s.
  const auto result = hedged_request(primary.call(), fallback.call(), 0.1);
  EXPECT_EQ(result.winner, 0);
  EXPECT_GE(result.elapsed_seconds, 0.35);
}

TEST(HedgedTest, BothFailingReportsTheLaterFailure) {
  FakeRequest primary{300ms, true, "primary"};
  FakeRequest fallback{20ms, true, "fallback"};
  // The fallback fails at about 0.12 s and the primary at 0.3 s, so the primary's failure is the
  // later one.
  EXPECT_EQ(failure_of([&] { hedged_request(primary.call(), fallback.call(), 0.1); }), "primary failed");
  FakeRequest early{150ms, true, "early"};
  FakeRequest late{300ms, true, "late"};
  // Here the early call fails at 0.15 s and the late call, started at 0.1 s, fails at about 0.4 s.
  EXPECT_EQ(failure_of([&] { hedged_request(early.call(), late.call(), 0.1); }), "late failed");
}

TEST(HedgedTest, CancellingTheCallerStopsAndAwaitsBoth) {
  FakeRequest primary{5000ms, false, "primary"};
  FakeRequest fallback{5000ms, false, "fallback"};
  std::stop_source stop;
  std::jthread canceller([&] {
    while (!fallback.started) std::this_thread::sleep_for(5ms);
    stop.request_stop();
  });
  EXPECT_THROW(hedged_request(primary.call(), fallback.call(), 0.05, stop.get_token()), CancelledError);
  EXPECT_TRUE(primary.saw_stop);
  EXPECT_TRUE(fallback.saw_stop);
}

TEST(HedgedTest, TheRacingThreadsKeepTheFlowsTaskId) {
  TaskIdScope scope("task-h");
  const HedgedCall<std::string> primary = [](std::stop_token) { return current_task_id().value_or("none"); };
  // The same callable serves as both racers; either way it must see the caller's task id.
  EXPECT_EQ(hedged_request<std::string>(primary, primary, 1.0).value, "task-h");
}

}  // namespace
}  // namespace zorvik
