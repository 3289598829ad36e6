#include "zorvik/coding/source_outline.hpp"

#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "zorvik/platform/regex.hpp"
#include "zorvik/platform/text.hpp"

extern "C" {
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_tsx();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_java();
const TSLanguage* tree_sitter_kotlin();
const TSLanguage* tree_sitter_c_sharp();
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_ruby();
}

namespace zorvik {
namespace {

// Where a declaration's name is found.
enum class NameFrom {
  Field,       // the child in field "name"
  Declarator,  // the end of the C/C++ "declarator" chain
  Child,       // the first named child of the row's name type (grammars without fields)
};

struct SymbolRow {
  std::string_view node_type;
  std::string_view kind;
  NameFrom name_from = NameFrom::Field;
  std::string_view name_type = {};
  bool needs_body = false;  // a forward declaration (`struct s;`) declares nothing
};

struct Grammar {
  std::string_view name;
  const TSLanguage* (*language)();
  std::vector<SymbolRow> symbols;
  std::vector<std::string_view> imports;
};

const std::vector<SymbolRow>& script_rows() {
  static const std::vector<SymbolRow> rows{
      {"class_declaration", "class"},           {"abstract_class_declaration", "class"},
      {"interface_declaration", "interface"},   {"enum_declaration", "enum"},
      {"function_declaration", "function"},     {"generator_function_declaration", "function"},
      {"method_definition", "method"},
  };
  return rows;
}

const std::vector<Grammar>& grammars() {
  static const std::vector<Grammar> table{
      {"python", tree_sitter_python, {}, {}},
      {"javascript", tree_sitter_javascript, script_rows(), {"import_statement"}},
      {"typescript", tree_sitter_typescript, script_rows(), {"import_statement"}},
      {"tsx", tree_sitter_tsx, script_rows(), {"import_statement"}},
      {"php",
       tree_sitter_php,
       {{"class_declaration", "class"},
        {"interface_declaration", "interface"},
        {"trait_declaration", "trait"},
        {"enum_declaration", "enum"},
        {"function_definition", "function"},
        {"method_declaration", "method"}},
       {"namespace_use_declaration"}},
      {"go",
       tree_sitter_go,
       {{"function_declaration", "function"}, {"method_declaration", "method"}, {"type_spec", "type"}},
       {"import_spec"}},
      {"rust",
       tree_sitter_rust,
       {{"function_item", "function"},
        {"struct_item", "class"},
        {"enum_item", "enum"},
        {"trait_item", "interface"}},
       {"use_declaration"}},
      {"java",
       tree_sitter_java,
       {{"class_declaration", "class"},
        {"record_declaration", "class"},
        {"interface_declaration", "interface"},
        {"enum_declaration", "enum"},
        {"method_declaration", "method"},
        {"constructor_declaration", "method"}},
       {"import_declaration"}},
      {"kotlin",
       tree_sitter_kotlin,
       {{"class_declaration", "class", NameFrom::Child, "type_identifier"},
        {"object_declaration", "class", NameFrom::Child, "type_identifier"},
        {"function_declaration", "function", NameFrom::Child, "simple_identifier"}},
       {"import_header"}},
      {"c_sharp",
       tree_sitter_c_sharp,
       {{"class_declaration", "class"},
        {"struct_declaration", "class"},
        {"record_declaration", "class"},
        {"interface_declaration", "interface"},
        {"enum_declaration", "enum"},
        {"method_declaration", "method"},
        {"constructor_declaration", "method"}},
       {"using_directive"}},
      {"c",
       tree_sitter_c,
       {{"function_definition", "function", NameFrom::Declarator},
        {"struct_specifier", "class", NameFrom::Field, {}, true}},
       {"preproc_include"}},
      {"cpp",
       tree_sitter_cpp,
       {{"function_definition", "function", NameFrom::Declarator},
        {"class_specifier", "class", NameFrom::Field, {}, true},
        {"struct_specifier", "class", NameFrom::Field, {}, true}},
       {"preproc_include"}},
      {"ruby",
       tree_sitter_ruby,
       {{"class", "class"}, {"module", "module"}, {"method", "method"}, {"singleton_method", "method"}},
       {}},
  };
  return table;
}

const Grammar* find_grammar(std::string_view name) {
  for (const Grammar& grammar : grammars()) {
    if (grammar.name == name) return &grammar;
  }
  return nullptr;
}

// --- Tree-sitter handles ---

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using ParserHandle = std::unique_ptr<TSParser, ParserDeleter>;
using TreeHandle = std::unique_ptr<TSTree, TreeDeleter>;

class Cursor {
 public:
  explicit Cursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
  ~Cursor() { ts_tree_cursor_delete(&cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;
  TSTreeCursor* get() { return &cursor_; }

 private:
  TSTreeCursor cursor_;
};

// The runtime keeps a tree's depth in 16 bits: past 65535 open brackets it
// corrupts its heap. No hand-written source nests anywhere near this deep, so
// such files are left to the patterns (Python's own parser refuses them too).
constexpr long long MAX_NESTING = 2048;

bool nests_too_deep(std::string_view content) {
  long long depth = 0;
  for (const char c : content) {
    if (c == '(' || c == '[' || c == '{') {
      if (++depth > MAX_NESTING) return true;
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

TreeHandle parse(const Grammar& grammar, std::string_view content) {
  if (nests_too_deep(content)) return nullptr;
  ParserHandle parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), grammar.language())) return nullptr;
  return TreeHandle(ts_parser_parse_string(parser.get(), nullptr, content.data(), static_cast<uint32_t>(content.size())));
}

std::string_view node_text(TSNode node, std::string_view content) {
  const uint32_t start = std::min<uint32_t>(ts_node_start_byte(node), static_cast<uint32_t>(content.size()));
  const uint32_t end = std::min<uint32_t>(ts_node_end_byte(node), static_cast<uint32_t>(content.size()));
  return content.substr(start, end > start ? end - start : 0);
}

long long first_line(TSNode node) { return static_cast<long long>(ts_node_start_point(node).row) + 1; }
long long last_line(TSNode node) { return static_cast<long long>(ts_node_end_point(node).row) + 1; }

std::vector<TSNode> children_of(TSNode node) {
  std::vector<TSNode> children;
  Cursor cursor(node);
  if (!ts_tree_cursor_goto_first_child(cursor.get())) return children;
  do {
    children.push_back(ts_tree_cursor_current_node(cursor.get()));
  } while (ts_tree_cursor_goto_next_sibling(cursor.get()));
  return children;
}

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<uint32_t>(name.size()));
}

bool has_type(TSNode node, std::string_view type) { return !ts_node_is_null(node) && ts_node_type(node) == type; }

// A name that error recovery made up (a zero-width missing node) would match
// every query; such declarations are left out.
std::optional<std::string> usable_name(TSNode name_node, std::string_view content) {
  if (ts_node_is_null(name_node) || ts_node_is_missing(name_node)) return std::nullopt;
  std::string name = text::cut(text::sanitize_utf8(node_text(name_node, content)), OUTLINE_TEXT_LIMIT);
  if (text::trim(name).empty()) return std::nullopt;
  return name;
}

std::string signature_of(TSNode node, std::string_view content) {
  std::string head = text::sanitize_utf8(node_text(node, content).substr(0, OUTLINE_TEXT_LIMIT));
  const std::size_t brace = head.find('{');
  if (brace != std::string::npos) head.resize(brace);
  return text::trim(head);
}

// --- The tables' reader ---

// The end of a C or C++ declarator chain: `int *(*f)(void)` names f,
// `Foo::bar` and `~Foo` name methods.
TSNode declarator_name(TSNode node) {
  TSNode current = field(node, "declarator");
  for (int depth = 0; depth < 64 && !ts_node_is_null(current); ++depth) {
    const std::string_view type = ts_node_type(current);
    if (type == "identifier" || type == "field_identifier" || type == "qualified_identifier" ||
        type == "destructor_name" || type == "operator_name" || type == "type_identifier") {
      return current;
    }
    TSNode next = field(current, "declarator");
    if (ts_node_is_null(next) && ts_node_named_child_count(current) > 0) {
      next = ts_node_named_child(current, ts_node_named_child_count(current) - 1);
    }
    current = next;
  }
  return TSNode{};
}

TSNode first_child_of_type(TSNode node, std::string_view type) {
  for (const TSNode child : children_of(node)) {
    if (has_type(child, type)) return child;
  }
  return TSNode{};
}

bool has_keyword(TSNode node, std::string_view keyword) {
  for (const TSNode child : children_of(node)) {
    if (!ts_node_is_named(child) && ts_node_type(child) == keyword) return true;
  }
  return false;
}

std::string_view kind_of(const SymbolRow& row, TSNode node, TSNode name) {
  if (row.node_type == "type_spec") {
    const TSNode type = field(node, "type");
    if (has_type(type, "interface_type")) return "interface";
    if (has_type(type, "struct_type")) return "class";
    return "type";
  }
  if (row.name_from == NameFrom::Child && row.node_type == "class_declaration" && has_keyword(node, "interface")) {
    return "interface";
  }
  if (row.name_from == NameFrom::Declarator) {
    const std::string_view name_type = ts_node_type(name);
    if (name_type == "field_identifier" || name_type == "qualified_identifier" || name_type == "destructor_name") {
      return "method";
    }
  }
  return row.kind;
}

const SymbolRow* row_for(const Grammar& grammar, std::string_view type) {
  for (const SymbolRow& row : grammar.symbols) {
    if (row.node_type == type) return &row;
  }
  return nullptr;
}

bool is_import(const Grammar& grammar, TSNode node, std::string_view content) {
  const std::string_view type = ts_node_type(node);
  if (std::find(grammar.imports.begin(), grammar.imports.end(), type) != grammar.imports.end()) return true;
  if (grammar.name != "ruby" || type != "call") return false;
  const TSNode method = field(node, "method");
  if (ts_node_is_null(method) || !ts_node_is_null(field(node, "receiver"))) return false;
  const std::string_view called = node_text(method, content);
  return called == "require" || called == "require_relative";
}

void read_node(const Grammar& grammar, TSNode node, std::string_view content, SourceOutline& outline) {
  if (const SymbolRow* row = row_for(grammar, ts_node_type(node))) {
    if (row->needs_body && ts_node_is_null(field(node, "body"))) return;
    TSNode name_node;
    switch (row->name_from) {
      case NameFrom::Field: name_node = field(node, "name"); break;
      case NameFrom::Declarator: name_node = declarator_name(node); break;
      case NameFrom::Child: name_node = first_child_of_type(node, row->name_type); break;
    }
    const std::optional<std::string> name = usable_name(name_node, content);
    if (!name) return;
    outline.symbols.push_back(
        {*name, std::string(kind_of(*row, node, name_node)), first_line(node), last_line(node), signature_of(node, content)});
    return;
  }
  if (is_import(grammar, node, content)) {
    std::string target = text::trim(text::cut(text::sanitize_utf8(node_text(node, content)), OUTLINE_TEXT_LIMIT));
    if (!target.empty()) outline.edges.push_back({"<module>", std::move(target), "import", first_line(node)});
  }
}

// Pre-order over the whole tree with the cursor's own stack.
void read_tree(const Grammar& grammar, TSNode root, std::string_view content, SourceOutline& outline) {
  Cursor cursor(root);
  for (;;) {
    read_node(grammar, ts_tree_cursor_current_node(cursor.get()), content, outline);
    if (ts_tree_cursor_goto_first_child(cursor.get())) continue;
    while (!ts_tree_cursor_goto_next_sibling(cursor.get())) {
      if (!ts_tree_cursor_goto_parent(cursor.get())) return;
    }
  }
}

struct TreeResult {
  SourceOutline outline;
  bool has_error = false;
};

std::optional<TreeResult> extract_with(std::string_view grammar_name, std::string_view content) {
  const Grammar* grammar = find_grammar(grammar_name);
  if (grammar == nullptr) return std::nullopt;
  const TreeHandle tree = parse(*grammar, content);
  if (!tree) return std::nullopt;
  TreeResult result;
  const TSNode root = ts_tree_root_node(tree.get());
  result.has_error = ts_node_has_error(root);
  read_tree(*grammar, root, content, result.outline);
  return result;
}

std::size_t item_count(const SourceOutline& outline) { return outline.symbols.size() + outline.edges.size(); }

bool looks_like_cpp(std::string_view content) {
  for (const std::string_view marker : {"class ", "namespace ", "template <", "template<", "public:", "::"}) {
    if (content.find(marker) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<SourceOutline> extract_tree_sitter(std::string_view language, std::string_view content,
                                                 std::string_view extension) {
  std::string_view grammar = language;
  if (language == "csharp") grammar = "c_sharp";
  if (language == "typescript" && extension == ".tsx") grammar = "tsx";
  // A header may be C or C++: one that plainly is C++ goes to that grammar
  // at once, one whose C reading finds errors is read again as C++.
  const bool header = extension == ".h";
  if (header && looks_like_cpp(content)) grammar = "cpp";
  std::optional<TreeResult> result = extract_with(grammar, content);
  if (!result) return std::nullopt;
  if (result->has_error && header && grammar == "c") {
    std::optional<TreeResult> as_cpp = extract_with("cpp", content);
    if (as_cpp && (!as_cpp->has_error || item_count(as_cpp->outline) >= item_count(result->outline))) {
      result = std::move(as_cpp);
    }
  }
  return std::move(result->outline);
}

// --- Python ---

class PythonReader {
 public:
  explicit PythonReader(std::string_view content) : content_(content) {}

  SourceOutline read(TSNode root) {
    // A work list instead of recursion: the scope is popped by a marker.
    pending_.push_back({root, false});
    while (!pending_.empty()) {
      const Work work = pending_.back();
      pending_.pop_back();
      if (work.pop_scope) {
        scopes_.pop_back();
        continue;
      }
      visit(work.node);
    }
    return std::move(outline_);
  }

 private:
  struct Work {
    TSNode node;
    bool pop_scope = false;
  };

  // Schedules the nodes to be visited in the given order.
  void schedule(const std::vector<TSNode>& nodes) {
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      if (!ts_node_is_null(*it)) pending_.push_back({*it, false});
    }
  }

  void visit(TSNode node) {
    const std::string_view type = ts_node_type(node);
    if (type == "class_definition" || type == "function_definition") return definition(node, type);
    if (type == "decorated_definition") return schedule({field(node, "definition")});
    if (type == "import_statement") import_modules(node);
    if (type == "import_from_statement") import_from(node);
    if (type == "call") call(node);
    schedule(children_of(node));
  }

  // Children as the syntax tree orders a definition's fields: bases or
  // parameters, the body, the decorators, then a return annotation; the
  // definition's name is the scope of all of them.
  void definition(TSNode node, std::string_view type) {
    const std::optional<std::string> name = usable_name(field(node, "name"), content_);
    if (!name) return schedule(children_of(node));
    const bool is_class = type == "class_definition";
    const std::string kind = is_class ? "class" : (has_keyword(node, "async") ? "async_function" : "function");
    const std::string signature =
        is_class ? text::cut("class " + *name, OUTLINE_TEXT_LIMIT)
                 : text::cut(*name + "(" + parameter_names(field(node, "parameters")) + ")", OUTLINE_TEXT_LIMIT);
    outline_.symbols.push_back({*name, kind, first_line(node), end_line(node), signature});
    std::vector<TSNode> order = {field(node, "type_parameters"), field(node, is_class ? "superclasses" : "parameters"),
                                 field(node, "body")};
    const TSNode parent = ts_node_parent(node);
    if (has_type(parent, "decorated_definition")) {
      for (const TSNode child : children_of(parent)) {
        if (has_type(child, "decorator")) order.push_back(child);
      }
    }
    order.push_back(field(node, "return_type"));
    pending_.push_back({TSNode{}, true});
    scopes_.push_back(*name);
    schedule(order);
  }

  // A block ends after its last line's line feed, at column 0 of the next row.
  static long long end_line(TSNode node) {
    const TSPoint end = ts_node_end_point(node);
    if (end.column == 0 && end.row > ts_node_start_point(node).row) return end.row;
    return static_cast<long long>(end.row) + 1;
  }

  // The ordinary parameters: not positional-only (before "/"), variadic or
  // keyword-only (after "*" or "*args").
  std::string parameter_names(TSNode parameters) const {
    std::vector<std::string> names;
    if (ts_node_is_null(parameters)) return {};
    for (const TSNode child : children_of(parameters)) {
      const std::string_view type = ts_node_type(child);
      if (type == "positional_separator") {
        names.clear();
        continue;
      }
      if (type == "keyword_separator" || type == "list_splat_pattern") break;
      TSNode name_node{};
      if (type == "identifier") name_node = child;
      if (type == "default_parameter" || type == "typed_default_parameter") name_node = field(child, "name");
      if (type == "typed_parameter" && ts_node_named_child_count(child) > 0) {
        const TSNode first = ts_node_named_child(child, 0);
        if (has_type(first, "list_splat_pattern")) break;
        if (has_type(first, "identifier")) name_node = first;
      }
      if (!ts_node_is_null(name_node)) names.emplace_back(node_text(name_node, content_));
    }
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
  }

  void add_edge(std::string target, std::string_view kind, TSNode node) {
    outline_.edges.push_back({scopes_.back(), std::move(target), std::string(kind), first_line(node)});
  }

  static std::string without_spaces(std::string_view dotted) {
    std::string result;
    for (const char c : dotted) {
      if (!text::is_space(static_cast<unsigned char>(c))) result += c;
    }
    return result;
  }

  void import_modules(TSNode node) {
    Cursor cursor(node);
    if (!ts_tree_cursor_goto_first_child(cursor.get())) return;
    do {
      const char* field_name = ts_tree_cursor_current_field_name(cursor.get());
      if (field_name == nullptr || std::string_view(field_name) != "name") continue;
      TSNode module = ts_tree_cursor_current_node(cursor.get());
      if (has_type(module, "aliased_import")) module = field(module, "name");
      if (!ts_node_is_null(module)) add_edge(without_spaces(node_text(module, content_)), "import", node);
    } while (ts_tree_cursor_goto_next_sibling(cursor.get()));
  }

  void import_from(TSNode node) {
    const TSNode module = field(node, "module_name");
    std::string target = ts_node_is_null(module) ? std::string() : without_spaces(node_text(module, content_));
    target.erase(0, target.find_first_not_of('.') == std::string::npos ? target.size() : target.find_first_not_of('.'));
    add_edge(std::move(target), "import", node);
  }

  void call(TSNode node) {
    const TSNode callee = field(node, "function");
    if (has_type(callee, "identifier")) return add_edge(std::string(node_text(callee, content_)), "call", node);
    if (has_type(callee, "attribute")) {
      const TSNode attribute = field(callee, "attribute");
      if (!ts_node_is_null(attribute)) add_edge(std::string(node_text(attribute, content_)), "call", node);
    }
  }

  std::string_view content_;
  std::vector<Work> pending_;
  std::vector<std::string> scopes_{"<module>"};
  SourceOutline outline_;
};

// --- Patterns ---

// The possessive forms and (*SKIP) keep both patterns linear: a run of
// blank lines or of modifier lines is scanned once, not once per line start
// inside it, and every match is the one the backtracking form finds.
constexpr std::string_view SYMBOL_PATTERN =
    R"(^\s*+(*SKIP)(?:(?:export|public|private|protected|static|async|final)\s++)*+(*SKIP))"
    R"((?P<kind>class|interface|trait|enum|function|func|def|fn)\s++(?P<name>[A-Za-z_$][\w$]*+))";
constexpr std::string_view IMPORT_PATTERN =
    R"(^\s*+(*SKIP)(?:from\s++([\w.]++)\s++import|import\s++([\w.]++)|use\s++([\w:]++)|require\s*+\(['"]([^'"]++)))";

// 1 + the line feeds before `offset`, counted on from the previous call.
class LineCounter {
 public:
  explicit LineCounter(std::string_view content) : content_(content) {}
  long long at(std::size_t offset) {
    if (offset < position_) {
      position_ = 0;
      line_ = 1;
    }
    line_ += std::count(content_.begin() + static_cast<std::ptrdiff_t>(position_),
                        content_.begin() + static_cast<std::ptrdiff_t>(offset), '\n');
    position_ = offset;
    return line_;
  }

 private:
  std::string_view content_;
  std::size_t position_ = 0;
  long long line_ = 1;
};

void pattern_symbols(std::string_view content, SourceOutline& outline) {
  static const Regex pattern(SYMBOL_PATTERN, {.multiline = true});
  LineCounter lines(content);
  for (std::size_t start = 0; start <= content.size();) {
    const std::optional<RegexMatch> match = pattern.search(content, start);
    if (!match) break;
    const long long line = lines.at(match->begin());
    const long long end_line = lines.at(match->end());
    outline.symbols.push_back({text::cut(match->group("name").value_or(""), OUTLINE_TEXT_LIMIT),
                               match->group("kind").value_or(""), line, end_line,
                               text::cut(text::trim(match->str()), OUTLINE_TEXT_LIMIT)});
    start = std::max(match->end(), match->begin() + 1);
  }
}

void pattern_imports(std::string_view content, SourceOutline& outline) {
  static const Regex pattern(IMPORT_PATTERN, {.multiline = true});
  LineCounter lines(content);
  for (std::size_t start = 0; start <= content.size();) {
    const std::optional<RegexMatch> match = pattern.search(content, start);
    if (!match) break;
    std::string target;
    for (std::size_t group = 1; group < match->size() && target.empty(); ++group) target = match->group(group).value_or("");
    outline.edges.push_back({"<module>", text::cut(target, OUTLINE_TEXT_LIMIT), "import", lines.at(match->begin())});
    start = std::max(match->end(), match->begin() + 1);
  }
}

}  // namespace

SourceOutline extract_patterns(std::string_view content) {
  SourceOutline outline;
  pattern_symbols(content, outline);
  pattern_imports(content, outline);
  return outline;
}

SourceOutline extract_python(std::string_view content) {
  const TreeHandle tree = parse(*find_grammar("python"), content);
  if (!tree) return {};
  const TSNode root = ts_tree_root_node(tree.get());
  if (ts_node_has_error(root)) return {};
  return PythonReader(content).read(root);
}

SourceOutline extract_outline(std::string_view language, std::string_view content, std::string_view extension) {
  if (language == "python") return extract_python(content);
  std::optional<SourceOutline> outline = extract_tree_sitter(language, content, extension);
  // A grammar that finds nothing in a non-empty file (an unfamiliar dialect,
  // a file it cannot parse) leaves the file to the patterns.
  if (outline && (!outline->empty() || content.empty())) return std::move(*outline);
  return extract_patterns(content);
}

std::vector<std::string_view> grammar_names() {
  std::vector<std::string_view> names;
  for (const Grammar& grammar : grammars()) names.push_back(grammar.name);
  return names;
}

bool grammar_loads(std::string_view name) {
  const Grammar* grammar = find_grammar(name);
  if (grammar == nullptr) return false;
  ParserHandle parser(ts_parser_new());
  return ts_parser_set_language(parser.get(), grammar->language());
}

}  // namespace zorvik
