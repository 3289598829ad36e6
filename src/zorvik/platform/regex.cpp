/*
 * Wraps PCRE2's 8-bit API behind Regex and RegexMatch. The constructor compiles the pattern once
 * with the flags from compile_flags and caches the pattern's name table. search, match and
 * contains all go through run, which allocates fresh match data for each call, calls pcre2_match
 * and copies each group's text and byte span into a RegexMatch. The compiled code is only read
 * after construction. A RegexMatch carries its own strings and a copy of the name table, so it no
 * longer depends on the Regex or the subject.
 */
#include "zorvik/platform/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace zorvik {

namespace {

// These deleters let unique_ptr free PCRE2 objects on every return and throw path, including the
// throws in the constructor and in run.
struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using CodeHandle = std::unique_ptr<pcre2_code, CodeDeleter>;
using MatchDataHandle = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
  // pcre2_get_error_message returns a negative value for an unknown code or for a message that
  // does not fit the buffer, and then only the number is reported.
  if (length < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

uint32_t compile_flags(const RegexOptions& options) {
  // MATCH_INVALID_UTF lets subjects with bad bytes be searched instead of
  // failing the whole call; the bad bytes just never match.
  uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.dot_all) flags |= PCRE2_DOTALL;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  return flags;
}

// The pattern's name table as (name, group number) pairs.
std::vector<std::pair<std::string, std::size_t>> read_names(const pcre2_code* code) {
  uint32_t count = 0;
  uint32_t entry_size = 0;
  PCRE2_SPTR table = nullptr;
  pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &count);
  pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
  pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
  std::vector<std::pair<std::string, std::size_t>> names;
  for (uint32_t i = 0; i < count; ++i) {
    const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
    // Each entry is entry_size bytes long: a two-byte big-endian group number followed by the
    // NUL-terminated name. For example, bytes 0x00 0x03 then "year" give ("year", 3).
    const std::size_t number = (static_cast<std::size_t>(entry[0]) << 8) | entry[1];
    names.emplace_back(reinterpret_cast<const char*>(entry + 2), number);
  }
  return names;
}

}  // namespace

struct Regex::Code {
  CodeHandle handle;
};

std::optional<std::string> RegexMatch::group(std::size_t index) const {
  if (index >= groups_.size()) return std::nullopt;
  return groups_[index];
}

std::optional<std::string> RegexMatch::group(std::string_view name) const {
  // Duplicate names (allowed with (?J)) resolve to the first group that took
  // part, as PCRE2's own substring lookup does.
  for (const auto& [entry, index] : names_) {
    // A matching name whose group did not take part is passed over, so a later group with the same
    // name can still answer.
    if (entry == name && index < groups_.size() && groups_[index]) return groups_[index];
  }
  return std::nullopt;
}

std::string RegexMatch::str(std::size_t index) const { return group(index).value_or(std::string()); }

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern), code_(std::make_unique<Code>()) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  code_->handle.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                                    compile_flags(options), &error_code, &error_offset, nullptr));
  // A failed compile leaves the handle null, and error_offset then gives the byte position in the
  // pattern where compiling stopped.
  if (!code_->handle) {
    throw RegexError("invalid regular expression at offset " + std::to_string(error_offset) + ": " +
                     error_text(error_code));
  }
  names_ = read_names(code_->handle.get());
}

// These are defaulted here, where Code is complete, so that unique_ptr<Code> can destroy it. A
// moved-from Regex holds a null code_ and must not be searched.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t start) const {
  return run(subject, start, false);
}

std::optional<RegexMatch> Regex::match(std::string_view subject) const { return run(subject, 0, true); }

bool Regex::contains(std::string_view subject) const { return run(subject, 0, false).has_value(); }

std::optional<RegexMatch> Regex::run(std::string_view subject, std::size_t start, bool anchored) const {
  // A start equal to the subject's size is still run, so a pattern that can match empty text finds
  // that match at the very end.
  if (start > subject.size()) return std::nullopt;
  // The match data is sized from the pattern, so the ovector has a pair for every capture group.
  // Making a new block per call keeps a shared Regex free of mutable state.
  MatchDataHandle data(pcre2_match_data_create_from_pattern(code_->handle.get(), nullptr));
  if (!data) throw RegexError("out of memory for a regular expression match");
  const int result = pcre2_match(code_->handle.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                                 start, anchored ? PCRE2_ANCHORED : 0, data.get(), nullptr);
  if (result == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Any other negative result, such as reaching a match or depth limit, throws rather than reading
  // as no match.
  if (result < 0) throw RegexError("regular expression match failed: " + error_text(result));

  const uint32_t pairs = pcre2_get_ovector_count(data.get());
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  RegexMatch found;
  found.names_ = names_;
  // For example, "(a)|(b)" against "b" yields result 3 and three pairs. Group 1 is unset and
  // becomes nothing with span (0,0), and group 2 is "b" with span (0,1).
  for (uint32_t i = 0; i < pairs; ++i) {
    const PCRE2_SIZE first = offsets[2 * i];
    const PCRE2_SIZE last = offsets[2 * i + 1];
    // Groups beyond `result` did not take part and hold PCRE2_UNSET.
    if (static_cast<int>(i) >= result || first == PCRE2_UNSET || last < first) {
      found.groups_.emplace_back(std::nullopt);
      found.spans_.emplace_back(0, 0);
      continue;
    }
    found.groups_.emplace_back(std::string(subject.substr(first, last - first)));
    found.spans_.emplace_back(first, last);
  }
  return found;
}

}  // namespace zorvik
