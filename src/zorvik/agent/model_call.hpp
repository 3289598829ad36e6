// The agent's provider call: one attempt asks one provider for one reply.
// When the provider can stream, the reply is read as a stream; while no tools
// are offered its text is published as it grows, in batches, as
// "answer.delta" events; tool-call fragments are merged into whole calls; and
// a stream that fails before any text arrived is replaced by one complete
// request to the same provider (unless the server refused a capability the
// model lacks: that request would be refused the same way). The result has the shape of a complete
// reply, so the turn loop does not care how it was obtained.
//
// This sits at the agent's level of core/ and includes models/. The free
// function is safe to call from any thread; the helper classes are plain
// values used by one call at a time.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/core/events.hpp"
#include "zorvik/core/schemas.hpp"
#include "zorvik/models/provider.hpp"

namespace zorvik {

// A batch of streamed text is published once it holds this many characters
// (code points) or once this long has passed since the last publication.
inline constexpr std::size_t DELTA_BATCH_CHARS = 80;
inline constexpr std::chrono::milliseconds DELTA_BATCH_INTERVAL{120};

// Collects streamed text into batches. The check runs only when a piece
// arrives, so a quiet stream publishes nothing until its next piece.
class DeltaBatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // `start` counts as the last publication.
  explicit DeltaBatcher(Clock::time_point start) : last_publication_(start) {}

  // Adds a piece (possibly empty) arriving at `now`; returns the batch to
  // publish when the pending text is not empty and holds enough characters
  // or enough time has passed.
  std::optional<std::string> add(std::string_view piece, Clock::time_point now);
  // The pending text, if any, once the stream is over.
  std::optional<std::string> finish();

 private:
  std::string pending_;
  std::size_t pending_chars_ = 0;
  Clock::time_point last_publication_;
};

// Merges streamed tool-call fragments by their index into whole calls: ids
// and names are joined, a type replaces the stored one, argument text is
// joined while an argument object replaces what was stored.
class ToolCallMerger {
 public:
  // One chunk's fragments; a fragment without an integer "index" takes its
  // position in the list.
  void add(const std::vector<Json>& fragments);
  // The calls in ascending index order, each {"id", "type", "function":
  // {"name", "arguments"}}; a call that never received an id has no "id".
  std::vector<Json> calls() const;

 private:
  std::map<long long, Json> calls_;
};

// Asks `provider` for one reply to `messages` with `tools` offered. Publishes
// "answer.delta" events for `conversation_id` on `bus` while the reply
// streams and no tools are offered (text already published is not withdrawn
// if the stream fails later). Throws the provider's ProviderError when the
// attempt fails, CancelledError when `stop` fired. The text of every
// published delta is also appended to `published` when given, so that a turn
// stopped midway knows exactly what was shown.
ModelReply call_provider(const ModelProvider& provider, const std::string& model,
                         const std::vector<Message>& messages, const std::vector<ToolSpec>& tools,
                         const std::optional<std::string>& conversation_id, EventBus& bus,
                         std::stop_token stop = {}, std::string* published = nullptr);

}  // namespace zorvik
