/*
 * Wraps nlohmann's ordered JSON. Parsing first tries the text as given; try_parse and parse then
 * retry after text::sanitize_utf8 and repair_surrogates. Writing uses the replace error handler,
 * so invalid UTF-8 in strings does not throw. dump_spaced walks the value itself to put spaces
 * after separators. The *_or readers return the fallback for a non-object, a missing key or a
 * member of the wrong type.
 */
#include "zorvik/platform/json.hpp"

#include "zorvik/platform/text.hpp"

namespace zorvik::json {
namespace {

// With this handler, dump substitutes U+FFFD for invalid UTF-8 instead of throwing.
constexpr auto REPLACE = nlohmann::detail::error_handler_t::replace;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Rewrites surrogate escapes that do not form a pair as "\ufffd", leaving
// everything else (including escaped backslashes) untouched.
std::string repair_surrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Escapes are examined only inside strings. Outside them each character is copied as it is, and
  // a quote opens a string.
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char c = text[pos];
    if (!in_string) {
      in_string = c == '"';
      out.push_back(c);
      ++pos;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++pos;
      continue;
    }
    if (c != '\\') {
      out.push_back(c);
      ++pos;
      continue;
    }
    const int unit = unicode_escape_at(text, pos);
    if (unit < 0) {
      // Any other escape is copied as two characters, so "\\" and "\"" never end the string or
      // start a new escape.
      out.append(text.substr(pos, 2));
      pos += 2;
      continue;
    }
    if (is_high_surrogate(unit) && is_low_surrogate(unicode_escape_at(text, pos + 6))) {
      out.append(text.substr(pos, 12));
      pos += 12;
      continue;
    }
    out.append(is_high_surrogate(unit) || is_low_surrogate(unit) ? std::string_view("\\ufffd") : text.substr(pos, 6));
    pos += 6;
  }
  return out;
}

void write_spaced(std::string& out, const Json& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.append(", ");
      first = false;
      // Keys go through dump so that quotes and control characters in them are escaped.
      // {"a":[1,2]} comes out as {"a": [1, 2]}.
      out.append(Json(key).dump(-1, ' ', false, REPLACE));
      out.append(": ");
      write_spaced(out, member);
    }
    out.push_back('}');
    return;
  }
  if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.append(", ");
      first = false;
      write_spaced(out, element);
    }
    out.push_back(']');
    return;
  }
  out.append(value.dump(-1, ' ', false, REPLACE));
}

}  // namespace

int unicode_escape_at(std::string_view text, std::size_t pos) {
  if (pos + 6 > text.size() || text[pos] != '\\' || text[pos + 1] != 'u') return -1;
  int value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hex_value(text[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::optional<Json> try_parse(std::string_view text) {
  // With exceptions off, this overload returns a discarded value on error instead of throwing.
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (!value.is_discarded()) return value;
  const std::string repaired = repair_surrogates(text::sanitize_utf8(text));
  value = Json::parse(repaired, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<Json> try_parse_strict(std::string_view text) {
  Json value = Json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

Json parse(std::string_view text) {
  auto value = try_parse(text);
  if (value) return std::move(*value);
  try {
    // Parses again with the throwing overload so the library's error message can be passed into
    // JsonParseError.
    const Json strict = Json::parse(repair_surrogates(text::sanitize_utf8(text)));
  } catch (const std::exception& error) {
    throw JsonParseError(error.what());
  }
  throw JsonParseError("invalid JSON");
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, REPLACE); }

std::string dump_indented(const Json& value, int indent) {
  return value.dump(indent, ' ', false, REPLACE);
}

std::string dump_spaced(const Json& value) {
  std::string out;
  write_spaced(out, value);
  return out;
}

std::string file_text(const Json& value) { return dump_indented(value, 2) + "\n"; }

std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_string()) return std::string(fallback);
  return found->get<std::string>();
}

long long integer_or(const Json& object, std::string_view key, long long fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(std::string(key));
  // A float gives the fallback even when it is integral, so 2.0 is not read as 2.
  if (found == object.end() || !found->is_number() || found->is_number_float()) return fallback;
  return found->get<long long>();
}

double number_or(const Json& object, std::string_view key, double fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(std::string(key));
  // Integers are accepted here too and converted to double.
  if (found == object.end() || !found->is_number()) return fallback;
  return found->get<double>();
}

bool boolean_or(const Json& object, std::string_view key, bool fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(std::string(key));
  if (found == object.end() || !found->is_boolean()) return fallback;
  return found->get<bool>();
}

}  // namespace zorvik::json
