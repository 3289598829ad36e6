// Settings for a test in a fresh home: the database, the audit log and the
// project root inside it, Ollama at the given address and the other local
// model servers at loopback ports where nothing listens.
#pragma once

#include <string>

#include "fakes/temp_home.hpp"
#include "zorvik/core/config.hpp"

namespace zorvik::testing {

// A loopback address where nothing listens (no path).
std::string dead_loopback_url();

Settings home_settings(const TempHome& home, const std::string& ollama_url);

}  // namespace zorvik::testing
