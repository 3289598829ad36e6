// Wall-clock timestamps in the program's one text form, and the monotonic
// clock used for durations. Thread-safe.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace zorvik::time {

using SystemTime = std::chrono::system_clock::time_point;

// ISO 8601 in UTC with microseconds and "+00:00"; the fraction is left out
// when the microseconds are zero ("2026-01-02T03:04:05.123456+00:00").
std::string iso_utc(SystemTime when);
std::string now_iso();

// The moment in the machine's local time, written with strftime's `format`.
std::string format_local(SystemTime when, const char* format);

// Reads the form written by iso_utc (and the common variants: "Z", other
// offsets, no fraction, a space for "T"). Nothing when the text is not such
// a timestamp.
std::optional<SystemTime> parse_iso(std::string_view text);

// Waits for the given seconds unless the stop token fires first; returns
// false when it was stopped.
bool sleep_for(double seconds, std::stop_token stop = {});

// Seconds on the monotonic clock, for measuring durations.
double monotonic_seconds();

}  // namespace zorvik::time
