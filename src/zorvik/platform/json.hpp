// JSON reading and writing with the program's rules: non-ASCII characters are
// written as they are, bytes that are not UTF-8 are replaced instead of
// failing the write, and a lone UTF-16 surrogate escape (which servers send
// when they split an emoji across stream chunks) reads as U+FFFD instead of
// failing the document. Pure functions, thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "zorvik/platform/error.hpp"
#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

class JsonParseError : public ValidationError {
 public:
  explicit JsonParseError(const std::string& message) : ValidationError(message) {}
  std::string_view type_name() const override { return "JSONDecodeError"; }
};

namespace json {

// Parses a JSON document; throws JsonParseError when it is not JSON.
Json parse(std::string_view text);

// Parses a JSON document; nothing when it is not JSON.
std::optional<Json> try_parse(std::string_view text);

// Parses a JSON document as written: nothing when it is not JSON or not
// UTF-8 (try_parse repairs bad bytes and lone surrogates; this refuses
// them). For input from callers, which gets refused rather than guessed at.
std::optional<Json> try_parse_strict(std::string_view text);

// Compact form ("," and ":" without spaces).
std::string dump(const Json& value);

// Indented form with `indent` spaces and ": " after keys.
std::string dump_indented(const Json& value, int indent = 2);

// The form with ", " between members and ": " after keys on one line, as
// the tool result envelope and other texts written for models use.
std::string dump_spaced(const Json& value);

// The text of a rewritten JSON file: indented by two spaces, final line feed.
std::string file_text(const Json& value);

// The UTF-16 unit of a "\uXXXX" escape starting at `pos` (the backslash),
// or -1 when there is none; and the two surrogate ranges. For readers that
// take JSON string escapes apart themselves.
int unicode_escape_at(std::string_view text, std::size_t pos);
inline bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Small readers that tolerate absent or mistyped members.
std::string string_or(const Json& object, std::string_view key, std::string_view fallback = "");
long long integer_or(const Json& object, std::string_view key, long long fallback = 0);
double number_or(const Json& object, std::string_view key, double fallback = 0.0);
bool boolean_or(const Json& object, std::string_view key, bool fallback = false);

}  // namespace json
}  // namespace zorvik
