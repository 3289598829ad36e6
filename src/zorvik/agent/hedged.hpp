// Hedged requests: the primary request starts at once; only if it has not
// finished after a delay does the fallback start too, and the first success
// wins. The loser is told to stop through its stop token and is joined before
// the result is returned. Generic over the result type; knows nothing of
// models.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>

#include "zorvik/core/task_context.hpp"
#include "zorvik/platform/error.hpp"
#include "zorvik/platform/time.hpp"

namespace zorvik {

template <typename T>
struct HedgeResult {
  T value;
  int winner = 0;  // 0: the primary, 1: the fallback
  double elapsed_seconds = 0.0;
};

// One request: runs on a thread of its own and should stop soon after its
// stop token fires.
template <typename T>
using HedgedCall = std::function<T(std::stop_token)>;

inline constexpr const char* HEDGE_NO_DETAILS = "فشلت طلبات التحوط دون تفاصيل";

// Races `primary` and, after `delay_seconds` without an answer, `fallback`.
// Each is called at most once. Returns the first success; throws the error
// of the request that failed last when both fail, and CancelledError when
// `stop` fires (after both requests have ended).
template <typename T>
HedgeResult<T> hedged_request(HedgedCall<T> primary, HedgedCall<T> fallback, double delay_seconds,
                              std::stop_token stop = {}) {
  struct Slot {
    bool done = false;
    bool examined = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  std::mutex mutex;
  std::condition_variable_any changed;
  Slot slots[2];
  const double started = time::monotonic_seconds();
  const auto elapsed = [&] { return time::monotonic_seconds() - started; };

  const auto launch = [&](int index, HedgedCall<T>& call) {
    return start_thread([&, index](std::stop_token own_stop) {
      std::optional<T> value;
      std::exception_ptr error;
      try {
        value.emplace(call(own_stop));
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex);
        slots[index].value = std::move(value);
        slots[index].error = error;
        slots[index].done = true;
      }
      changed.notify_all();
    });
  };

  std::jthread threads[2];
  // Every exit stops and joins what still runs, before the slots go.
  struct StopAll {
    std::jthread* threads;
    ~StopAll() {
      for (int i = 0; i < 2; ++i) {
        threads[i].request_stop();
        if (threads[i].joinable()) threads[i].join();
      }
    }
  } stop_all{threads};

  threads[0] = launch(0, primary);
  {
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(delay_seconds));
    changed.wait_until(lock, stop, deadline, [&] { return slots[0].done; });
    if (stop.stop_requested()) throw CancelledError("the hedged request was cancelled");
    if (slots[0].done) {
      if (slots[0].value) return {std::move(*slots[0].value), 0, elapsed()};
      lock.unlock();
      T value = fallback(stop);
      return {std::move(value), 1, elapsed()};
    }
  }

  threads[1] = launch(1, fallback);
  std::exception_ptr last_error;
  std::unique_lock lock(mutex);
  for (int pending = 2; pending > 0;) {
    changed.wait(lock, stop, [&] {
      return (slots[0].done && !slots[0].examined) || (slots[1].done && !slots[1].examined);
    });
    if (stop.stop_requested()) throw CancelledError("the hedged request was cancelled");
    for (int index = 0; index < 2; ++index) {
      Slot& slot = slots[index];
      if (!slot.done || slot.examined) continue;
      slot.examined = true;
      --pending;
      if (slot.value) {
        T value = std::move(*slot.value);
        const double taken = elapsed();
        lock.unlock();
        threads[1 - index].request_stop();
        return {std::move(value), index, taken};
      }
      last_error = slot.error;
    }
  }
  if (last_error) std::rethrow_exception(last_error);
  throw std::runtime_error(HEDGE_NO_DETAILS);
}

}  // namespace zorvik
