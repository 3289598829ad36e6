// Shared inside the repository index module: the database connection and
// the rows the index and the search both read. Not for other modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/persistence/database.hpp"

namespace zorvik::repository_rows {

// A connection to the application database (five-second busy wait).
Database connect(const std::filesystem::path& database);

// The repository's index generation, or nothing when it has no state row.
std::optional<std::int64_t> generation(Database& database, std::string_view repository);

// Total characters of the stored contents: the state row's count, else
// counted from the contents.
std::int64_t characters(Database& database, std::string_view repository);

// Parses the stored term map (`{"term": count, ...}`) in its order.
std::vector<std::pair<std::string, std::int64_t>> parse_terms(std::string_view json_text);

// Splits at line feeds (a CR before the feed is dropped); a final line feed
// ends the last line rather than starting another.
std::vector<std::string_view> split_lines(std::string_view content);

}  // namespace zorvik::repository_rows
