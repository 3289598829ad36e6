// Regular expressions over UTF-8 text, backed by PCRE2.
//
// Every pattern is compiled once, in UTF mode with Unicode properties, so
// `\b`, `\w`, `\s`, `\d` and case-insensitive matching follow Unicode: word
// characters are letters, digits and the underscore of any script. Subjects
// that are not valid UTF-8 never fail a call: a bad byte simply matches no
// character class and no literal.
//
// A compiled `Regex` is immutable and may be shared by any number of threads;
// each call allocates its own match data. Offsets in a `RegexMatch` are byte
// offsets into the subject.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zorvik/platform/error.hpp"

namespace zorvik {

// A pattern that does not compile, or a match that PCRE2 had to abandon
// (its match or depth limit). The message names the pattern's problem.
class RegexError : public ValidationError {
 public:
  explicit RegexError(const std::string& message) : ValidationError(message) {}
  std::string_view type_name() const override { return "RegexError"; }
};

struct RegexOptions {
  bool ignore_case = false;
  // "." also matches line breaks.
  bool dot_all = false;
  // "^" and "$" also match at every line break inside the subject.
  bool multiline = false;
};

// One successful match: group 0 is the whole match. Owns copies of its
// groups, so it stays valid after the subject and the pattern are gone.
class RegexMatch {
 public:
  // The text of group `index`, or nothing when it did not take part (or
  // does not exist).
  std::optional<std::string> group(std::size_t index = 0) const;
  // The text of a named group, or nothing when it did not take part or the
  // pattern has no group of that name.
  std::optional<std::string> group(std::string_view name) const;
  // group(index), or empty text.
  std::string str(std::size_t index = 0) const;

  // Byte offsets of group 0 in the subject.
  std::size_t begin() const { return spans_.front().first; }
  std::size_t end() const { return spans_.front().second; }
  // Number of groups, group 0 included.
  std::size_t size() const { return groups_.size(); }

 private:
  friend class Regex;
  std::vector<std::optional<std::string>> groups_;
  std::vector<std::pair<std::size_t, std::size_t>> spans_;
  std::vector<std::pair<std::string, std::size_t>> names_;
};

class Regex {
 public:
  // Compiles the pattern; throws RegexError when it is not a valid pattern.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // The first match at or after byte offset `start`, anywhere in the subject.
  std::optional<RegexMatch> search(std::string_view subject, std::size_t start = 0) const;
  // A match that begins exactly at the start of the subject.
  std::optional<RegexMatch> match(std::string_view subject) const;
  // search(subject).has_value(), without copying groups.
  bool contains(std::string_view subject) const;

  const std::string& pattern() const { return pattern_; }

 private:
  struct Code;
  std::optional<RegexMatch> run(std::string_view subject, std::size_t start, bool anchored) const;

  std::string pattern_;
  std::unique_ptr<Code> code_;
  std::vector<std::pair<std::string, std::size_t>> names_;
};

}  // namespace zorvik
