/*
 * Compacts a message list in three parts. The system message is kept but cut to a share of the
 * budget. Walking back from the newest message, as many whole recent messages are kept as a
 * separate recent budget allows. Everything between the system message and the kept messages is
 * folded into one system message of fingerprinted excerpts. compact derives both budgets from the
 * caller's one, and summary_lines fills whatever is left after the system part, the kept messages
 * and a fixed reserve. The input is only read; the result is built from copies.
 */
#include "zorvik/agent/context_window.hpp"

#include <algorithm>

#include "zorvik/platform/hashing.hpp"
#include "zorvik/platform/text.hpp"

namespace zorvik {
namespace {

// Floors for the system and recent budgets; for small budgets they win over the caller's budget,
// so final_chars may then come out above it.
constexpr long long MIN_SYSTEM_BUDGET = 800;
constexpr long long MIN_RECENT_BUDGET = 500;
constexpr double RECENT_SHARE = 0.58;
// Characters held back from the summary, on top of what the system part and the kept messages use.
constexpr long long SUMMARY_RESERVE = 120;
constexpr std::size_t EXCERPT_CHARS = 180;
constexpr std::size_t DIGEST_CHARS = 10;
constexpr const char* SUMMARY_HEADER = "ملخص استخراجي متدرج للسياق الأقدم مع بصمات تحقق:";

long long length_of(const Message& message) { return static_cast<long long>(text::length(message.content)); }

long long total_length(const std::vector<Message>& messages) {
  long long total = 0;
  for (const auto& message : messages) total += length_of(message);
  return total;
}

std::string summary_line(const Message& message) {
  // The first ten hex digits of the content's SHA-256 identify the summarised message; the excerpt
  // is its first 180 characters after collapsing whitespace.
  const std::string digest = hashing::sha256_hex(message.content).substr(0, DIGEST_CHARS);
  const std::string excerpt = text::cut(text::collapse_whitespace(message.content), EXCERPT_CHARS);
  return "- " + std::string(role_name(message.role)) + " [" + digest + "]: " + excerpt;
}

// The summary lines of the omitted messages, oldest first, as long as they
// fit the summary budget together (each line counted with its line feed).
std::vector<std::string> summary_lines(const std::vector<Message>& omitted, long long budget) {
  std::vector<std::string> lines;
  long long used = 0;
  for (const auto& message : omitted) {
    std::string line = summary_line(message);
    const long long length = static_cast<long long>(text::length(line));
    // The first line that does not fit ends the list, so later, shorter lines are not tried; the
    // test leaves out this line's own line feed, which is charged only once the line is taken.
    if (used + length > budget) break;
    used += length + 1;
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

CompactedContext ContextWindowManager::compact(const std::vector<Message>& messages, long long budget) const {
  const long long original = total_length(messages);
  if (original <= budget) return {messages, {original, original, 0}};

  const bool has_system = !messages.empty() && messages.front().role == Role::System;
  const std::size_t body_start = has_system ? 1 : 0;
  // Example: a budget of 2000 gives the system message at most max(800, 666) = 800 characters and
  // the recent messages 2000 × 0.58 = 1160; a budget of 600 still gives 800 and 500.
  const long long system_budget =
      has_system ? std::min(length_of(messages.front()), std::max(MIN_SYSTEM_BUDGET, budget / 3)) : 0;
  const long long recent_budget =
      std::max(MIN_RECENT_BUDGET, static_cast<long long>(static_cast<double>(budget) * RECENT_SHARE));

  // Newest first; the newest is always kept, older ones while they fit.
  std::vector<Message> kept;
  long long kept_total = 0;
  std::size_t oldest_kept = messages.size();
  for (std::size_t index = messages.size(); index > body_start; --index) {
    const Message& message = messages[index - 1];
    const long long length = length_of(message);
    // The first message that would overflow stops the walk, so the kept messages are always one
    // contiguous run ending at the newest.
    if (!kept.empty() && kept_total + length > recent_budget) break;
    Message copy = message;
    // Only the newest message can exceed the recent budget here; it keeps its last recent_budget
    // characters.
    if (length > recent_budget) copy.content = text::tail(message.content, static_cast<std::size_t>(recent_budget));
    kept_total += length_of(copy);
    kept.push_back(std::move(copy));
    oldest_kept = index - 1;
  }
  std::reverse(kept.begin(), kept.end());
  const std::vector<Message> omitted(messages.begin() + static_cast<std::ptrdiff_t>(body_start),
                                     messages.begin() + static_cast<std::ptrdiff_t>(oldest_kept));

  // Example: budget 2000, system cut to 800, kept 900 characters: the summary gets 2000 − 800 −
  // 900 − 120 = 180; when the other parts use up the budget it gets 0.
  const long long summary_budget = std::max(0LL, budget - system_budget - kept_total - SUMMARY_RESERVE);
  std::vector<Message> output;
  if (has_system) {
    Message system = messages.front();
    system.content = text::cut(system.content, static_cast<std::size_t>(system_budget));
    output.push_back(std::move(system));
  }
  if (!omitted.empty()) {
    std::string summary = SUMMARY_HEADER;
    summary += "\n";
    const auto lines = summary_lines(omitted, summary_budget);
    for (std::size_t i = 0; i < lines.size(); ++i) summary += (i > 0 ? "\n" : "") + lines[i];
    // This cut also covers the header, which summary_lines did not count, so the last line can
    // come out shortened.
    output.push_back(Message::system(text::cut(summary, static_cast<std::size_t>(summary_budget))));
  }
  for (auto& message : kept) output.push_back(std::move(message));

  const long long final_chars = total_length(output);
  // omitted_messages counts every message folded into the summary, whether or not it got a line.
  return {std::move(output), {original, final_chars, static_cast<long long>(omitted.size())}};
}

}  // namespace zorvik
