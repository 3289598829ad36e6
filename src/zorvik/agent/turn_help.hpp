// What a person can do about a turn that failed, and what a first run still
// needs: each as a locale key with its values ({"key", "params"}), so the
// page renders it in its language and the terminal in the settings'.
#pragma once

#include <exception>
#include <stop_token>
#include <string_view>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

class ZorvikAgent;
struct Settings;

// The key and values for a turn's failure: the local model server not
// answering ("errors.model_server_down": server, address, command), its
// model missing ("errors.no_model": server, model, command), a path outside
// the file roots ("errors.path_outside_roots": roots), else
// "errors.turn_failed" with the failure's message. Probes the configured
// local server for the first two.
Json turn_failure(const ZorvikAgent& agent, const std::exception& error, std::stop_token stop = {});

// For a message that refuses a path outside the file roots (a tool's
// failed result, a turn's error): "errors.path_outside_roots" with the
// roots it had to lie in (the write roots for a write, else the read
// roots). Null for any other message.
Json outside_roots_failure(const Settings& settings, std::string_view message);

// {"ready", "needs": [{"item", "key", "params", "fix": {"key", "params"}}]}
// for what is missing, in this order: "model_server" (the configured local
// server does not answer), "model" (it answers without the configured
// model), "roots" (no file roots).
Json first_run_status(const ZorvikAgent& agent, std::stop_token stop = {});

// The command that starts the provider's server, or "".
const char* start_command(std::string_view provider_id);

}  // namespace zorvik
