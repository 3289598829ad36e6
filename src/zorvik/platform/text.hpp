// Unicode text helpers. Every length, cut, fold and white-space rule of the
// program goes through these functions: lengths count code points, never
// bytes, and no cut splits a UTF-8 sequence.
//
// Input that is not valid UTF-8 is read with each bad byte standing for one
// U+FFFD replacement character. All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorvik::text {

// Number of code points in the text.
std::size_t length(std::string_view text);

// The first `count` code points of the text (all of it when shorter).
std::string cut(std::string_view text, std::size_t count);

// The last `count` code points of the text (all of it when shorter).
std::string tail(std::string_view text, std::size_t count);

// The code points from `start` up to `start + count` (clipped to the text).
std::string substring(std::string_view text, std::size_t start, std::size_t count);

std::u32string decode(std::string_view text);
std::string encode(std::u32string_view code_points);
void append_code_point(std::string& out, char32_t code_point);

bool is_valid_utf8(std::string_view text);

// The text with every invalid byte replaced by U+FFFD.
std::string sanitize_utf8(std::string_view text);

// Unicode white space as the program counts it: tab, line breaks, the
// information separators U+001C..U+001F, space, U+0085 and the Unicode space
// separators and line/paragraph separators.
bool is_space(char32_t code_point);

// Two-letter Unicode general category ("Cc", "Lu", "Zs", ...).
std::string_view general_category(char32_t code_point);

// Full Unicode case folding, for caseless comparison.
std::string fold_case(std::string_view text);

// Lower-case mapping of each code point.
std::string to_lower(std::string_view text);

// Unicode normalisation form NFC.
std::string normalize_nfc(std::string_view text);

// Leading and trailing Unicode white space removed.
std::string trim(std::string_view text);

// Every run of Unicode white space replaced by one space, none kept at
// either end.
std::string collapse_whitespace(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

}  // namespace zorvik::text
