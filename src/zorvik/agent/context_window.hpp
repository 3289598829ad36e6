// Fits a turn's message list into a character budget: the system prompt is
// kept (possibly cut), the newest messages are kept whole, and the older ones
// are replaced by an extractive summary whose lines carry a fingerprint of
// each summarised message. Characters are code points of the contents.
// Stateless and thread-safe.
#pragma once

#include <vector>

#include "zorvik/core/schemas.hpp"

namespace zorvik {

struct ContextStats {
  long long original_chars = 0;
  long long final_chars = 0;
  long long omitted_messages = 0;
  bool operator==(const ContextStats&) const = default;
};

struct CompactedContext {
  std::vector<Message> messages;
  ContextStats stats;
};

class ContextWindowManager {
 public:
  // The compacted copy of `messages` under `char_budget`; the input is not
  // changed. A list within the budget comes back as it is.
  CompactedContext compact(const std::vector<Message>& messages, long long char_budget) const;
};

}  // namespace zorvik
