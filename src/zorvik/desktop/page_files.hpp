// The page's files as the window's "zorvik" scheme and browser mode serve
// them: which file a request path names, and its content type.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorvik {

// The page's file for a request path ("/index.html", percent-encoded as
// received, a query or fragment ignored; "/" is the index), or nothing when
// the path is empty or broken, holds a NUL byte or backslash, has an empty,
// "." or "..", or hidden (dot-led) segment, plain or encoded, leaves the root
// through a link, or names no regular file.
std::optional<std::filesystem::path> page_file(const std::filesystem::path& root, std::string_view path);

// The Content-Type of a page file, by its extension.
std::string page_content_type(const std::filesystem::path& file);

}  // namespace zorvik
