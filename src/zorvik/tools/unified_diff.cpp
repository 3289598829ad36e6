#include "zorvik/tools/unified_diff.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace zorvik::diff {

namespace {

// Beyond this many edits the middle of the texts is shown as one replaced
// block: the search keeps one row of positions per edit, so its memory grows
// with the square of the edit count.
constexpr std::size_t MAX_EDIT_DISTANCE = 2000;

enum class Tag { Equal, Replace, Delete, Insert };

struct Opcode {
  Tag tag;
  std::size_t i1, i2, j1, j2;
};

enum class Step { Keep, Remove, Add };

// Length of the line end at the start of `rest`, or 0 when it does not start
// with one.
std::size_t line_end_length(std::string_view rest) {
  const unsigned char c = static_cast<unsigned char>(rest[0]);
  if (c == '\r') return rest.size() > 1 && rest[1] == '\n' ? 2 : 1;
  if (c == '\n' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  if (rest.starts_with("\xC2\x85")) return 2;
  if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) return 3;
  return 0;
}

std::vector<int> line_ids(const std::vector<std::string_view>& lines, std::unordered_map<std::string_view, int>& ids) {
  std::vector<int> out;
  out.reserve(lines.size());
  for (const std::string_view line : lines) {
    out.push_back(ids.emplace(line, static_cast<int>(ids.size())).first->second);
  }
  return out;
}

// The furthest position reached on each diagonal k = x - y after d edits,
// for k from -d to d.
class Frontier {
 public:
  explicit Frontier(long d) : d_(d), x_(static_cast<std::size_t>(2 * d + 1), 0) {}
  long& at(long k) { return x_[static_cast<std::size_t>(k + d_)]; }
  long at(long k) const { return x_[static_cast<std::size_t>(k + d_)]; }
  // Whether the best path onto diagonal k comes down from k + 1 (an added
  // line) rather than across from k - 1 (a removed line).
  bool comes_down(long k, long d) const { return k == -d || (k != d && at(k - 1) < at(k + 1)); }

 private:
  long d_;
  std::vector<long> x_;
};

// Walks back from (n, m) through the frontiers of every round.
std::vector<Step> walk_back(const std::vector<Frontier>& rounds, long n, long m) {
  std::vector<Step> steps;
  long x = n, y = m;
  for (long d = static_cast<long>(rounds.size()) - 1; d > 0; --d) {
    const Frontier& before = rounds[static_cast<std::size_t>(d - 1)];
    const long k = x - y;
    const bool down = before.comes_down(k, d);
    const long previous_k = down ? k + 1 : k - 1;
    const long previous_x = before.at(previous_k);
    const long snake_start = down ? previous_x : previous_x + 1;
    while (x > snake_start) steps.push_back(Step::Keep), --x, --y;
    steps.push_back(down ? Step::Add : Step::Remove);
    x = previous_x;
    y = previous_x - previous_k;
  }
  while (x > 0) steps.push_back(Step::Keep), --x;
  std::reverse(steps.begin(), steps.end());
  return steps;
}

// The shortest edit script turning a into b (the greedy Myers search, every
// round's frontier kept for the walk back), or nothing when it needs more
// than MAX_EDIT_DISTANCE edits.
std::optional<std::vector<Step>> shortest_edit_script(const int* a, long n, const int* b, long m) {
  const long limit = std::min<long>(n + m, MAX_EDIT_DISTANCE);
  std::vector<Frontier> rounds;
  for (long d = 0; d <= limit; ++d) {
    Frontier current(d);
    for (long k = -d; k <= d; k += 2) {
      long x = 0;
      if (d > 0) {
        const Frontier& previous = rounds.back();
        x = previous.comes_down(k, d) ? previous.at(k + 1) : previous.at(k - 1) + 1;
      }
      long y = x - k;
      while (x < n && y < m && a[x] == b[y]) ++x, ++y;
      current.at(k) = x;
      if (x >= n && y >= m) {
        rounds.push_back(std::move(current));
        return walk_back(rounds, n, m);
      }
    }
    rounds.push_back(std::move(current));
  }
  return std::nullopt;
}

std::vector<Opcode> opcodes(const std::vector<int>& a, const std::vector<int>& b) {
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) {
    ++suffix;
  }
  const long n = static_cast<long>(a.size() - prefix - suffix);
  const long m = static_cast<long>(b.size() - prefix - suffix);
  std::vector<Step> steps(prefix, Step::Keep);
  auto middle = shortest_edit_script(a.data() + prefix, n, b.data() + prefix, m);
  if (!middle) {
    middle.emplace(static_cast<std::size_t>(n), Step::Remove);
    middle->insert(middle->end(), static_cast<std::size_t>(m), Step::Add);
  }
  steps.insert(steps.end(), middle->begin(), middle->end());
  steps.insert(steps.end(), suffix, Step::Keep);

  std::vector<Opcode> codes;
  std::size_t i = 0, j = 0, s = 0;
  while (s < steps.size()) {
    const std::size_t i1 = i, j1 = j;
    if (steps[s] == Step::Keep) {
      while (s < steps.size() && steps[s] == Step::Keep) ++i, ++j, ++s;
      codes.push_back({Tag::Equal, i1, i, j1, j});
      continue;
    }
    while (s < steps.size() && steps[s] != Step::Keep) (steps[s++] == Step::Remove ? i : j)++;
    const Tag tag = i == i1 ? Tag::Insert : (j == j1 ? Tag::Delete : Tag::Replace);
    codes.push_back({tag, i1, i, j1, j});
  }
  return codes;
}

// Hunks: changes with up to `context` equal lines around them, merged when
// the equal run between two changes is at most twice that long.
std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes, std::size_t context) {
  std::vector<std::vector<Opcode>> groups;
  if (codes.empty()) return groups;
  if (codes.front().tag == Tag::Equal) {
    Opcode& first = codes.front();
    first.i1 = std::max(first.i1, first.i2 > context ? first.i2 - context : 0);
    first.j1 = std::max(first.j1, first.j2 > context ? first.j2 - context : 0);
  }
  if (codes.back().tag == Tag::Equal) {
    Opcode& last = codes.back();
    last.i2 = std::min(last.i2, last.i1 + context);
    last.j2 = std::min(last.j2, last.j1 + context);
  }
  std::vector<Opcode> group;
  for (Opcode code : codes) {
    if (code.tag == Tag::Equal && code.i2 - code.i1 > 2 * context) {
      group.push_back(
          {Tag::Equal, code.i1, std::min(code.i2, code.i1 + context), code.j1, std::min(code.j2, code.j1 + context)});
      groups.push_back(std::move(group));
      group.clear();
      code.i1 = std::max(code.i1, code.i2 - context);
      code.j1 = std::max(code.j1, code.j2 - context);
    }
    group.push_back(code);
  }
  if (!group.empty() && !(group.size() == 1 && group.front().tag == Tag::Equal)) groups.push_back(std::move(group));
  return groups;
}

// "start,length" of a hunk side, 1-based; a single line is just "start" and
// an empty side names the line before it.
std::string range_text(std::size_t start, std::size_t stop) {
  const std::size_t length = stop - start;
  if (length == 1) return std::to_string(start + 1);
  return std::to_string(length == 0 ? start : start + 1) + "," + std::to_string(length);
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = line_end_length(text.substr(at));
    if (end == 0) {
      ++at;
      continue;
    }
    at += end;
    lines.push_back(text.substr(start, at - start));
    start = at;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

UnifiedDiff unified_diff(std::string_view old_text, std::string_view new_text, std::string_view old_name,
                         std::string_view new_name, std::size_t context) {
  const std::vector<std::string_view> a = split_lines(old_text);
  const std::vector<std::string_view> b = split_lines(new_text);
  std::unordered_map<std::string_view, int> ids;
  const std::vector<int> a_ids = line_ids(a, ids);
  const std::vector<int> b_ids = line_ids(b, ids);

  UnifiedDiff result;
  for (const std::vector<Opcode>& group : grouped(opcodes(a_ids, b_ids), context)) {
    if (result.text.empty()) {
      result.text.append("--- ").append(old_name).append("\n+++ ").append(new_name).append("\n");
    }
    result.text.append("@@ -" + range_text(group.front().i1, group.back().i2) + " +" +
                       range_text(group.front().j1, group.back().j2) + " @@\n");
    for (const Opcode& code : group) {
      if (code.tag == Tag::Equal) {
        for (std::size_t i = code.i1; i < code.i2; ++i) result.text.append(" ").append(a[i]);
        continue;
      }
      for (std::size_t i = code.i1; i < code.i2; ++i) result.text.append("-").append(a[i]);
      for (std::size_t j = code.j1; j < code.j2; ++j) result.text.append("+").append(b[j]);
      result.removed_lines += code.i2 - code.i1;
      result.added_lines += code.j2 - code.j1;
    }
  }
  return result;
}

}  // namespace zorvik::diff
