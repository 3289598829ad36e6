// Rules about single path segments that file systems read differently from
// how they are spelled: the names under which a folder named ".git" can be
// reached (Windows drops trailing dots and spaces, answers to the 8.3 short
// name and to a stream suffix; macOS ignores some invisible code points and
// letter case), and the spellings of Windows' null device. Pure functions,
// tested on every platform, thread-safe.
#pragma once

#include <string_view>

namespace zorvik::path_names {

// True when the segment (one name, no separators) reaches a ".git" entry on
// some file system this program runs on: ".git" in any letter case, with
// trailing dots or spaces, with a ":stream" suffix, with code points that
// macOS ignores (zero-width joiners, direction marks, U+FEFF) inside, or as
// the 8.3 short name "GIT~N".
bool is_git_alias(std::string_view segment);

// True when the segment opens Windows' null device: "NUL" in any letter case,
// with or without an extension, trailing dots or spaces, or a ":" suffix.
bool is_null_device_name(std::string_view segment);

}  // namespace zorvik::path_names
