// The outline readers: every grammar loads, a golden table over one small
// file per language, the pattern reader (its matches equal the plain
// backtracking patterns' on hostile input), fallbacks, and input that would
// exhaust a small thread stack.
#include "zorvik/coding/source_outline.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zorvik/coding/repository_index.hpp"
#include "zorvik/platform/fs.hpp"
#include "zorvik/platform/regex.hpp"
#include "zorvik/source_paths.hpp"

namespace zorvik {
namespace {

const std::filesystem::path FIXTURE = std::filesystem::path(ZORVIK_SOURCE_ROOT) / "tests/coding/fixtures/polyglot";

// "kind name line-end_line" per symbol, "source > target kind line" per edge.
std::vector<std::string> symbol_rows(const SourceOutline& outline) {
  std::vector<std::string> rows;
  for (const SourceSymbol& s : outline.symbols) {
    rows.push_back(s.kind + " " + s.name + " " + std::to_string(s.line) + "-" + std::to_string(s.end_line));
  }
  return rows;
}

std::vector<std::string> edge_rows(const SourceOutline& outline) {
  std::vector<std::string> rows;
  for (const SourceEdge& e : outline.edges) {
    rows.push_back(e.source + " > " + e.target + " " + e.kind + " " + std::to_string(e.line));
  }
  return rows;
}

SourceOutline outline_of_fixture(const std::string& relative) {
  const std::filesystem::path path = FIXTURE / relative;
  const std::optional<std::string> language = repository_language(path.filename().string());
  EXPECT_TRUE(language) << relative;
  return extract_outline(language.value_or(""), fs::read_file(path), path.extension().string());
}

TEST(SourceOutline, EveryLinkedGrammarLoadsIntoTheRuntime) {
  const std::vector<std::string_view> names = grammar_names();
  EXPECT_EQ(names.size(), 13u);
  for (const std::string_view name : names) EXPECT_TRUE(grammar_loads(name)) << name;
}

struct Golden {
  std::string file;
  std::vector<std::string> symbols;
  std::vector<std::string> edges;
};

TEST(SourceOutline, GoldenTableOfOneFilePerLanguage) {
  const std::vector<Golden> table = {
      {"src/app.py",
       {"class Store 5-11", "function load 6-7", "async_function fetch 10-11"},
       {"<module> > os import 1", "<module> > json import 1", "<module> > util import 2",
        "load > json_load call 7", "load > join call 7", "fetch > helper call 11", "fetch > cached call 9",
        "fetch > size call 9"}},
      {"web/main.js",
       {"class Widget 3-5", "method draw 4-4", "function mount 7-9"},
       {"<module> > import { render } from \"./view.js\"; import 1"}},
      {"web/types.ts",
       {"interface Shape 3-5", "class Base 7-7", "function scale 9-11"},
       {"<module> > import type { Options } from \"./options\"; import 1"}},
      // The TSX dialect: the plain TypeScript grammar ends Card at line 4.
      {"web/view.tsx",
       {"function Card 3-5", "class Panel 7-9", "method render 8-8"},
       {"<module> > import React from \"react\"; import 1"}},
      {"src/site.php",
       {"interface Greets 6-6", "class Greeter 8-10", "method greet 9-9", "function helper_php 12-12"},
       {"<module> > use App\\Models\\User; import 4"}},
      {"src/server.go",
       {"class Server 8-8", "interface Handler 10-10", "method Start 12-12", "function main 14-14"},
       {"<module> > \"fmt\" import 4", "<module> > \"net/http\" import 5"}},
      {"src/lib.rs",
       {"class Cache 3-5", "interface Store 7-9", "function build 11-13"},
       {"<module> > use std::collections::HashMap; import 1"}},
      {"src/App.java",
       {"class App 5-9", "method App 6-6", "method count 8-8", "interface Named 11-13", "method name 12-12"},
       {"<module> > import java.util.List; import 3"}},
      {"src/Main.kt",
       {"interface Shape 5-5", "class Circle 7-9", "function area 8-8", "class Registry 11-11",
        "function largest 13-13"},
       {"<module> > import kotlin.math.max import 3"}},
      {"src/Program.cs",
       {"interface IRunner 6-6", "method Run 6-6", "class Program 8-12", "method Program 10-10", "method Run 11-11"},
       {"<module> > using System; import 1", "<module> > using System.IO; import 2"}},
      {"native/sum.c",
       {"class pair 4-4", "function first 6-6", "function sum 8-10"},
       {"<module> > #include <stdio.h> import 1", "<module> > #include \"sum.h\" import 2"}},
      // A header with a class: C finds errors, C++ reads it.
      {"native/sum.h", {"class Adder 5-8", "function add 7-7"}, {"<module> > #include <vector> import 2"}},
      {"native/vec.cpp",
       {"class Vec 3-3", "method Vec2::length 5-5", "method Vec2::~Vec2 7-7", "function dot 9-9"},
       {"<module> > #include \"vec.hpp\" import 1"}},
      {"src/tool.rb",
       {"module Tools 4-14", "class Runner 5-13", "method run 6-8", "method create 10-12"},
       {"<module> > require 'json' import 1", "<module> > require_relative 'helpers' import 2"}},
      {"README.md", {}, {}},
      {"config.toml", {}, {}},
  };
  for (const Golden& golden : table) {
    const SourceOutline outline = outline_of_fixture(golden.file);
    EXPECT_EQ(symbol_rows(outline), golden.symbols) << golden.file;
    EXPECT_EQ(edge_rows(outline), golden.edges) << golden.file;
  }
}

TEST(SourceOutline, SignaturesFollowTheirReader) {
  const SourceOutline python = outline_of_fixture("src/app.py");
  ASSERT_EQ(python.symbols.size(), 3u);
  EXPECT_EQ(python.symbols[0].signature, "class Store");
  // Ordinary parameters only: not "*rest" nor the keyword-only "strict".
  EXPECT_EQ(python.symbols[1].signature, "load(self, path, mode)");
  EXPECT_EQ(extract_python("def f(a, /, b, c=1, *, d): pass\n").symbols.at(0).signature, "f(b, c)");
  const SourceOutline go = outline_of_fixture("src/server.go");
  EXPECT_EQ(go.symbols.at(2).signature, "func (s *Server) Start() error");
}

TEST(SourceOutline, ErrorRecoveryNamesAreLeftOut) {
  // The second method's name is a zero-width node that error recovery made up.
  const SourceOutline outline = extract_outline("java", "class A { void (int x) {} void b() {} }", ".java");
  EXPECT_EQ(symbol_rows(outline), (std::vector<std::string>{"class A 1-1", "method b 1-1"}));
}

TEST(SourceOutline, PythonWithASyntaxErrorHasNoOutline) {
  const SourceOutline outline = extract_python("import os\ndef broken(:\n    os.getcwd()\n");
  EXPECT_TRUE(outline.empty());
}

TEST(SourceOutline, PatternsTakeOverWhenAGrammarFindsNothing) {
  // Not Go at all: the Go grammar yields nothing, the patterns find the def.
  const SourceOutline outline = extract_outline("go", "\n\ndef helper():\n    import os\n", ".go");
  // The leading blank lines belong to the match.
  EXPECT_EQ(symbol_rows(outline), (std::vector<std::string>{"def helper 1-3"}));
  EXPECT_EQ(edge_rows(outline), (std::vector<std::string>{"<module> > os import 4"}));
}

TEST(SourceOutline, LinesCountLineFeedsOnly) {
  // Form feed, lone CR, NEL and U+2028 are not line breaks here.
  const std::string breaks = "a = 1\f\r\xc2\x85\xe2\x80\xa8\n";
  EXPECT_EQ(symbol_rows(extract_python("x = 1  # \f\xc2\x85\xe2\x80\xa8\ndef f():\n    pass\n")),
            (std::vector<std::string>{"function f 2-3"}));
  EXPECT_EQ(symbol_rows(extract_outline("javascript", breaks + "function g() {}\n", ".js")),
            (std::vector<std::string>{"function g 2-2"}));
  EXPECT_EQ(symbol_rows(extract_patterns("x\f\r\xe2\x80\xa8\nclass K\n")), (std::vector<std::string>{"class K 2-2"}));
}

// The patterns as first written, with backtracking; their matches are the
// reference for the linear forms.
std::vector<std::string> backtracking_symbols(const std::string& content) {
  static const Regex pattern(
      R"(^\s*(?:(?:export|public|private|protected|static|async|final)\s+)*(?P<kind>class|interface|trait|enum|function|func|def|fn)\s+(?P<name>[A-Za-z_$][\w$]*))",
      {.multiline = true});
  std::vector<std::string> rows;
  for (std::size_t start = 0; start <= content.size();) {
    const auto match = pattern.search(content, start);
    if (!match) break;
    rows.push_back(match->group("kind").value_or("") + " " + match->group("name").value_or("") + " @" +
                   std::to_string(match->begin()) + "-" + std::to_string(match->end()));
    start = std::max(match->end(), match->begin() + 1);
  }
  return rows;
}

TEST(SourceOutline, LinearPatternsMatchWhatTheBacktrackingOnesMatch) {
  const std::vector<std::string> inputs = {
      std::string(2000, '\n') + "  class A\n",
      "public\npublic\npublic static\n  public final class B extends C\n",
      "export async function  go() {}\n\n\t\nstatic\n\nfn  run\npublic\n",
      "classy x\nfunc\nfunction\ndef 9x\ndef _ok\ninterface $I\ntrait T\nenum  E\n",
      "  \r\n\f\n  def  spaced\n",
      "public public public def\n",
      "export export\nclass\tTabbed\n",
  };
  for (const std::string& input : inputs) {
    const SourceOutline outline = extract_patterns(input);
    std::vector<std::string> rows;
    // Rebuild the same rows from the linear reader through its line and
    // signature: compare kinds and names in order, and count.
    for (const SourceSymbol& symbol : outline.symbols) rows.push_back(symbol.kind + " " + symbol.name);
    std::vector<std::string> expected;
    for (const std::string& row : backtracking_symbols(input)) expected.push_back(row.substr(0, row.find(" @")));
    EXPECT_EQ(rows, expected) << input.substr(0, 60);
  }
}

TEST(SourceOutline, PatternReaderLinesAndLongNames) {
  const std::string long_name(400, 'n');
  const SourceOutline outline =
      extract_patterns("\n\n  \n  public static function " + long_name + "()\nfrom a.b import c\nrequire('x/y')\n");
  ASSERT_EQ(outline.symbols.size(), 1u);
  // The leading blank lines belong to the match, as the pattern says.
  EXPECT_EQ(outline.symbols[0].line, 1);
  EXPECT_EQ(outline.symbols[0].end_line, 4);
  EXPECT_EQ(outline.symbols[0].name, std::string(300, 'n'));
  EXPECT_EQ(edge_rows(outline),
            (std::vector<std::string>{"<module> > a.b import 5", "<module> > x/y import 6"}));
}

// Runs `body` on a thread with a 1 MiB stack (the default on Windows).
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 1 << 20);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(SourceOutline, DeepNestingFitsASmallStackAndTheRuntime) {
  const std::string balanced = std::string(100000, '[') + std::string(100000, ']');
  const std::string unclosed(200000, '{');
  std::vector<std::vector<std::string>> outlines;
  on_small_stack([&] {
    outlines.push_back(symbol_rows(extract_outline("javascript", "x = " + balanced + ";\nfunction f() {}\n", ".js")));
    outlines.push_back(symbol_rows(extract_outline("c", "int x[] = " + unclosed + "\nint g(void) { return 0; }\n", ".c")));
    outlines.push_back(symbol_rows(extract_outline("python", "x = " + balanced + "\ndef f(): pass\n", ".py")));
    // Deep but within bounds: the grammar reads it.
    outlines.push_back(symbol_rows(
        extract_outline("javascript", "x = " + std::string(2000, '[') + std::string(2000, ']') + ";\nfunction h() {}\n", ".js")));
  });
  ASSERT_EQ(outlines.size(), 4u);
  EXPECT_EQ(outlines[0], (std::vector<std::string>{"function f 2-2"}));  // the patterns' reading
  EXPECT_EQ(outlines[1], std::vector<std::string>{});
  EXPECT_EQ(outlines[2], std::vector<std::string>{});  // too deep for Python as for its own parser
  EXPECT_EQ(outlines[3], (std::vector<std::string>{"function h 2-2"}));
}

}  // namespace
}  // namespace zorvik
