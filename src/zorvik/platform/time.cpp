/*
 * Writes and reads the program's timestamp text and provides the monotonic clock and a stoppable
 * sleep. iso_utc splits a time point into whole seconds and microseconds, formats the seconds
 * through gmtime_r and appends the fraction only when it is non-zero. parse_iso walks the text
 * with two small cursor helpers that advance a shared position only on success, then builds the
 * moment from the calendar fields minus the offset. Everything works on local buffers, so calls
 * share no state.
 */
#include "zorvik/platform/time.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ctime>

namespace zorvik::time {
namespace {

// Takes exactly `count` ASCII digits; on failure `pos` does not move, although `value` may hold a
// partial number.
bool read_digits(std::string_view text, std::size_t& pos, int count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (int i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char wanted) {
  if (pos >= text.size() || text[pos] != wanted) return false;
  ++pos;
  return true;
}

}  // namespace

std::string iso_utc(SystemTime when) {
  using namespace std::chrono;
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Division truncates toward zero, so before the epoch the remainder is negative; borrowing one
  // second keeps the fraction in 0..999999. Example: -1500000 microseconds gives -1 and -500000,
  // then -2 and 500000, written as 23:59:58.500000 on the day before the epoch.
  long long seconds = micros / 1'000'000;
  long long fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const std::time_t whole = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&whole, &parts);
  char buffer[80];
  if (fraction == 0) {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  } else {
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00",
                  parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min,
                  parts.tm_sec, fraction);
  }
  return buffer;
}

std::string now_iso() { return iso_utc(std::chrono::system_clock::now()); }

std::optional<SystemTime> parse_iso(std::string_view text) {
  std::size_t pos = 0;
  int year, month, day, hour, minute, second;
  // Date and time must each be fixed-width two- and four-digit fields; "2026-1-02" fails.
  if (!read_digits(text, pos, 4, year) || !expect(text, pos, '-') || !read_digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  // Either "T" or a space may separate the date from the time.
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != ' ')) return std::nullopt;
  ++pos;
  if (!read_digits(text, pos, 2, hour) || !expect(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  long long micros = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the sixth are read but dropped, truncating to microseconds; ".5" is then
      // scaled up to 500000.
      if (digits < 6) micros = micros * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 6; ++i) micros *= 10;
  }
  int offset_minutes = 0;
  // An offset needs the "hh:mm" form with a colon; no zone at all is read as UTC.
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int offset_hours, offset_mins;
    if (!read_digits(text, pos, 2, offset_hours) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, offset_mins)) {
      return std::nullopt;
    }
    offset_minutes = sign * (offset_hours * 60 + offset_mins);
  }
  // Any trailing text makes the whole timestamp invalid.
  if (pos != text.size()) return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const sys_days date = year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day));
  // The offset is subtracted to reach UTC: "10:00:00+02:00" becomes 08:00:00 UTC.
  const auto moment = date + hours(hour) + minutes(minute) + seconds(second) + microseconds(micros) -
                      minutes(offset_minutes);
  return SystemTime(duration_cast<SystemTime::duration>(moment.time_since_epoch()));
}

bool sleep_for(double seconds, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  // The mutex is local and exists only because the condition variable wait needs a lock; no other
  // thread ever notifies it.
  std::unique_lock lock(mutex);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  // The predicate is never true, so the wait ends only at the deadline or on a stop request; a
  // default token can never be stopped, which makes this a plain sleep, and a negative duration
  // returns at once.
  wake.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string format_local(SystemTime when, const char* format) {
  const std::time_t whole = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  localtime_r(&whole, &parts);
  char text[128];
  // strftime returns 0 when the result would not fit in the 128-byte buffer, which yields an empty
  // string.
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  return std::string(text, length);
}

}  // namespace zorvik::time
