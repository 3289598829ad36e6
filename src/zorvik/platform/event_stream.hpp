// Server-sent events: the `text/event-stream` framing that HTTP servers use
// to stream messages. Cuts a byte stream into events (`data`, `event`, `id`
// and `retry` fields, comment lines, events ended by a blank line) as the
// HTML standard describes it.
//
// Thread-safety: one parser belongs to one reader.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zorvik/platform/http.hpp"

namespace zorvik::http {

struct ServerSentEvent {
  std::string type = "message";  // the `event` field
  std::string data;              // the `data` lines joined by "\n"
  std::string id;                // the last event id in force when it came
};

// An event (or a line still waiting for its end) larger than the parser's
// limit.
class EventTooLargeError : public Error {
 public:
  explicit EventTooLargeError(std::size_t limit);
};

class EventStreamParser {
 public:
  using EventHandler = std::function<void(const ServerSentEvent& event)>;

  // `max_event_bytes` bounds one event's data and any one line (0: no limit);
  // past it feed() throws EventTooLargeError. `last_event_id` continues a
  // stream that was resumed.
  explicit EventStreamParser(EventHandler on_event, std::size_t max_event_bytes = 0, std::string last_event_id = {});

  // Takes the next piece of the stream; complete events go to the handler
  // (an exception it throws propagates).
  void feed(std::string_view data);
  // The stream ended: an event without its closing blank line is dropped.
  void finish();

  // The id of the last event seen (kept from event to event until a new
  // `id` field), for resuming the stream with Last-Event-ID.
  const std::string& last_event_id() const { return last_event_id_; }
  // The reconnection time the server asked for with `retry`, if it did.
  std::optional<std::chrono::milliseconds> retry() const { return retry_; }

 private:
  void take_line(std::string_view line);
  void dispatch();

  EventHandler on_event_;
  std::size_t max_event_bytes_;
  LineSplitter lines_;
  std::string data_;
  std::string type_;
  bool has_data_ = false;
  bool started_ = false;
  std::string last_event_id_;
  std::optional<std::chrono::milliseconds> retry_;
};

}  // namespace zorvik::http
