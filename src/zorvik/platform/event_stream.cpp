/*
 * Parses server-sent events. feed() strips a leading byte order mark and hands the bytes to a
 * LineSplitter, which calls take_line for each line. take_line gathers the data, event, id and
 * retry fields. A blank line makes dispatch() pass the finished event to the handler and reset the
 * fields still waiting. The size limit is checked twice: on the splitter's unfinished line and on
 * the data gathered so far.
 */
#include "zorvik/platform/event_stream.hpp"

#include <algorithm>

namespace zorvik::http {

EventTooLargeError::EventTooLargeError(std::size_t limit)
    : Error("an event of the stream is larger than " + std::to_string(limit) + " bytes", ErrorKind::Unavailable) {}

EventStreamParser::EventStreamParser(EventHandler on_event, std::size_t max_event_bytes, std::string last_event_id)
    : on_event_(std::move(on_event)),
      max_event_bytes_(max_event_bytes),
      lines_([this](std::string_view line) { take_line(line); }),
      last_event_id_(std::move(last_event_id)) {}

void EventStreamParser::feed(std::string_view data) {
  // A byte order mark may open the stream; it is not part of the first field.
  if (!started_ && !data.empty()) {
    started_ = true;
    // Only the first non-empty chunk is looked at, so the three mark bytes must arrive together in
    // that chunk to be removed.
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  }
  lines_.feed(data);
  // pending_bytes counts a line that has no end yet, so a single endless line also hits the limit
  // instead of growing without bound.
  if (max_event_bytes_ > 0 && lines_.pending_bytes() > max_event_bytes_) throw EventTooLargeError(max_event_bytes_);
}

void EventStreamParser::finish() {
  lines_.finish();
  data_.clear();
  type_.clear();
  has_data_ = false;
}

void EventStreamParser::take_line(std::string_view line) {
  if (line.empty()) {
    dispatch();
    return;
  }
  if (line.front() == ':') return;  // a comment, often sent to keep the connection open
  const auto colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = line.substr(colon + 1);
    // Only one space after the colon is dropped, so "data:  x" yields the value " x".
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
    if (max_event_bytes_ > 0 && data_.size() > max_event_bytes_) throw EventTooLargeError(max_event_bytes_);
  } else if (field == "event") {
    type_ = std::string(value);
  } else if (field == "id") {
    // An id that contains a NUL byte is ignored, and the previous id stays in force.
    if (value.find('\0') == std::string_view::npos) last_event_id_ = std::string(value);
  } else if (field == "retry") {
    // Nine digits at most fit std::stol even where long has 32 bits. Any other value, such as
    // "1.5", "-3" or an empty one, leaves retry_ unchanged.
    const bool digits = !value.empty() && value.size() <= 9 &&
                        std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) retry_ = std::chrono::milliseconds(std::stol(std::string(value)));
  }
}

void EventStreamParser::dispatch() {
  // An event without data (an id or retry alone, say) only updates the
  // stream's state.
  if (!has_data_) {
    type_.clear();
    return;
  }
  ServerSentEvent event;
  // After the moves, the members are cleared below so that the next event starts from empty
  // strings rather than moved-from ones.
  event.type = type_.empty() ? "message" : std::move(type_);
  event.data = std::move(data_);
  event.id = last_event_id_;
  data_.clear();
  type_.clear();
  has_data_ = false;
  on_event_(event);
}

}  // namespace zorvik::http
