// What a tool call will do, in the form an approval shows it: the command
// line with its working folder and shell, the addresses of a fetch, the
// server and tool of an MCP call, or the pending change behind an apply (a
// previewer the registry was given). Every preview carries "preview_hash",
// the SHA-256 of its JSON form, so that approving binds to what was shown.
#pragma once

#include <string>
#include <string_view>

#include "zorvik/platform/json_fwd.hpp"

namespace zorvik {

struct Settings;

// The preview of a call without a registered previewer: "kind" is
// "command", "fetch", "mcp" or "generic" (see the cpp for the fields).
Json default_call_preview(std::string_view tool, const Json& arguments, const Settings& settings);

// `preview` with "preview_hash" set over the rest of it.
Json with_preview_hash(Json preview);

// The text with control characters, bidirectional controls and other
// invisible format characters written as ⟨U+XXXX⟩ (line feed and tab as
// ⟨\n⟩ and ⟨\t⟩), so a command cannot look other than it is.
std::string visible_controls(std::string_view text);

}  // namespace zorvik
