// The outline of one source file for the repository index: the symbols it
// declares and its import (and, for Python, call) edges.
//
// Three readers: the tree-sitter grammars linked into the program (one table
// of node rows per language), the Python reader on the tree-sitter Python
// grammar (scopes, calls, signatures from the parameter list), and a pattern
// reader for everything else, also used when a grammar finds nothing in a
// non-empty file. Lines count line feeds only, 1-based. Tree walks keep
// their own stack, so deeply nested input never exhausts the thread's.
//
// Thread-safe: every call builds its own parser.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorvik {

struct SourceSymbol {
  std::string name;
  std::string kind;
  long long line = 1;
  long long end_line = 1;
  std::string signature;
};

struct SourceEdge {
  std::string source;
  std::string target;
  std::string kind;  // "import" or "call"
  long long line = 1;
};

struct SourceOutline {
  std::vector<SourceSymbol> symbols;
  std::vector<SourceEdge> edges;
  bool empty() const { return symbols.empty() && edges.empty(); }
};

// Names and signatures are cut to this many characters.
inline constexpr std::size_t OUTLINE_TEXT_LIMIT = 300;

// The outline of `content` in `language` (an id of the extension table).
// `extension` (case-folded, with its dot) picks a grammar's dialect: ".tsx"
// reads TypeScript with JSX, ".h" is read as C++ when C finds errors.
SourceOutline extract_outline(std::string_view language, std::string_view content, std::string_view extension = {});

// Python source: a file with a syntax error gives an empty outline.
SourceOutline extract_python(std::string_view content);

// The pattern reader: declarations and imports found by regular expressions.
SourceOutline extract_patterns(std::string_view content);

// The grammars linked into the program, by name ("python", "tsx", "c_sharp"...).
std::vector<std::string_view> grammar_names();

// True when the named grammar loads into a parser of this runtime.
bool grammar_loads(std::string_view grammar);

}  // namespace zorvik
