// The catalogue of built-in tools: the 47 tools every registry knows, with
// the names, descriptions, parameter schemas and risks that models read, in
// the order in which they are registered and offered.
//
// The catalogue is data only. A tool reaches a registry together with its
// handler, so a model is never offered a tool that cannot run: each back end
// registers the tools whose handlers it provides through
// `register_builtin_tools`. Everything here is immutable and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zorvik/core/schemas.hpp"
#include "zorvik/tools/tool_registry.hpp"

namespace zorvik {

inline constexpr std::size_t BUILTIN_TOOL_COUNT = 47;

// Every built-in tool's ToolSpec, in catalogue order. Built once.
const std::vector<ToolSpec>& builtin_tool_specs();

// The catalogue's ToolSpec for that tool, or nothing for a name that is
// not built in.
std::optional<ToolSpec> builtin_tool_spec(std::string_view name);

// Handlers by tool name.
using ToolHandlers = std::map<std::string, ToolHandler, std::less<>>;

// Registers, in catalogue order, every built-in tool that has a handler in
// the map, with the catalogue's ToolSpec. Throws ValidationError for a
// handler whose name is not in the catalogue (a typo would otherwise leave
// the tool silently unregistered).
void register_builtin_tools(ToolRegistry& registry, const ToolHandlers& handlers);

}  // namespace zorvik
