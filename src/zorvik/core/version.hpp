// The program's version and release channel, in one place: the health
// report, the desktop and the web client's user agent read them here, and the
// build reads the version from this file.
#pragma once

#include <string_view>

namespace zorvik {

inline constexpr std::string_view VERSION = "2.0.0rc12";
inline constexpr std::string_view CHANNEL = "Release Candidate";

}  // namespace zorvik
