#include "zorvik/tools/unified_diff.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

namespace zorvik::diff {

namespace {

// The search may examine this many diagonal positions in all; past it the
// parts still unsearched are shown as replaced blocks, so that two wholly
// different large files cost a bounded time. A scattered edit of a large
// file stays far below it.
constexpr long long SEARCH_BUDGET = 50'000'000;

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

struct Point {
  long x = 0;
  long y = 0;
};

// The part of the edit graph between two corners: lines [left, right) of
// the old text against lines [top, bottom) of the new one.
struct Box {
  long left, top, right, bottom;
  long width() const { return right - left; }
  long height() const { return bottom - top; }
  long delta() const { return width() - height(); }
};

// A shortest edit script in linear space: Myers' search run from both ends
// at once finds a middle snake, which splits the problem in two halves that
// are solved the same way. Memory grows with the texts, time with their
// length times the edits.
class LinearSpaceDiff {
 public:
  LinearSpaceDiff(const std::vector<int>& a, const std::vector<int>& b) : a_(a), b_(b) {}

  std::vector<Step> steps() {
    steps_.reserve(a_.size() + b_.size());
    solve({0, 0, static_cast<long>(a_.size()), static_cast<long>(b_.size())});
    return std::move(steps_);
  }

 private:
  void solve(Box box) {
    while (box.left < box.right && box.top < box.bottom && a_[box.left] == b_[box.top]) {
      steps_.push_back(Step::Keep);
      ++box.left, ++box.top;
    }
    long common_suffix = 0;
    while (box.left < box.right && box.top < box.bottom && a_[box.right - 1] == b_[box.bottom - 1]) {
      ++common_suffix;
      --box.right, --box.bottom;
    }
    if (box.width() == 0 || box.height() == 0 || budget_ <= 0) {
      replace(box);
    } else if (const auto snake = middle_snake(box)) {
      solve({box.left, box.top, snake->first.x, snake->first.y});
      walk(snake->first, snake->second);
      solve({snake->second.x, snake->second.y, box.right, box.bottom});
    } else {
      replace(box);
    }
    steps_.insert(steps_.end(), static_cast<std::size_t>(common_suffix), Step::Keep);
  }

  // The whole box as removed lines, then added ones.
  void replace(const Box& box) {
    steps_.insert(steps_.end(), static_cast<std::size_t>(box.width()), Step::Remove);
    steps_.insert(steps_.end(), static_cast<std::size_t>(box.height()), Step::Add);
  }

  // The steps of a snake: equal lines, at most one edit, equal lines.
  void walk(Point from, Point to) {
    const auto diagonal = [&] {
      while (from.x < to.x && from.y < to.y && a_[from.x] == b_[from.y]) {
        steps_.push_back(Step::Keep);
        ++from.x, ++from.y;
      }
    };
    diagonal();
    if (to.x - from.x > to.y - from.y) {
      steps_.push_back(Step::Remove);
      ++from.x;
    } else if (to.y - from.y > to.x - from.x) {
      steps_.push_back(Step::Add);
      ++from.y;
    }
    diagonal();
  }

  // The middle snake of a box whose first and last lines differ, or nothing
  // when the search budget ran out first.
  std::optional<std::pair<Point, Point>> middle_snake(const Box& box) {
    const long most = (box.width() + box.height() + 1) / 2;
    const long offset = most + 1;
    forward_.assign(static_cast<std::size_t>(2 * most + 3), 0);
    backward_.assign(static_cast<std::size_t>(2 * most + 3), 0);
    forward_[static_cast<std::size_t>(offset + 1)] = box.left;
    backward_[static_cast<std::size_t>(offset + 1)] = box.bottom;
    for (long d = 0; d <= most; ++d) {
      if (auto snake = forward_step(box, d, offset)) return snake;
      if (auto snake = backward_step(box, d, offset)) return snake;
      budget_ -= 2 * (d + 1);
      if (budget_ <= 0) return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<std::pair<Point, Point>> forward_step(const Box& box, long d, long offset) {
    const auto at = [&](long k) -> long& { return forward_[static_cast<std::size_t>(k + offset)]; };
    for (long k = d; k >= -d; k -= 2) {
      const long c = k - box.delta();
      long x = 0;
      long start_x = 0;
      if (k == -d || (k != d && at(k - 1) < at(k + 1))) {
        start_x = x = at(k + 1);
      } else {
        start_x = at(k - 1);
        x = start_x + 1;
      }
      long y = box.top + (x - box.left) - k;
      const long start_y = (d == 0 || x != start_x) ? y : y - 1;
      while (x < box.right && y < box.bottom && a_[x] == b_[y]) ++x, ++y;
      at(k) = x;
      const bool odd = (box.delta() & 1) != 0;
      if (odd && c >= -(d - 1) && c <= d - 1 && y >= backward_[static_cast<std::size_t>(c + offset)]) {
        return std::pair{Point{start_x, start_y}, Point{x, y}};
      }
    }
    return std::nullopt;
  }

  std::optional<std::pair<Point, Point>> backward_step(const Box& box, long d, long offset) {
    const auto at = [&](long c) -> long& { return backward_[static_cast<std::size_t>(c + offset)]; };
    for (long c = d; c >= -d; c -= 2) {
      const long k = c + box.delta();
      long y = 0;
      long start_y = 0;
      if (c == -d || (c != d && at(c - 1) > at(c + 1))) {
        start_y = y = at(c + 1);
      } else {
        start_y = at(c - 1);
        y = start_y - 1;
      }
      long x = box.left + (y - box.top) + k;
      const long start_x = (d == 0 || y != start_y) ? x : x + 1;
      while (x > box.left && y > box.top && a_[x - 1] == b_[y - 1]) --x, --y;
      at(c) = y;
      const bool even = (box.delta() & 1) == 0;
      if (even && k >= -d && k <= d && x <= forward_[static_cast<std::size_t>(k + offset)]) {
        return std::pair{Point{x, y}, Point{start_x, start_y}};
      }
    }
    return std::nullopt;
  }

  const std::vector<int>& a_;
  const std::vector<int>& b_;
  std::vector<Step> steps_;
  std::vector<long> forward_;
  std::vector<long> backward_;
  long long budget_ = SEARCH_BUDGET;
};

std::vector<Opcode> opcodes(const std::vector<int>& a, const std::vector<int>& b) {
  const std::vector<Step> steps = LinearSpaceDiff(a, b).steps();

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
