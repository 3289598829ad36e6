# The syntax grammars of the repository index: the C sources that the npm
# packages in vendor/grammars ship (installed by scripts/install-deps.sh),
# compiled once into one static library. The tree-sitter runtime is Debian's
# (0.20.7), which loads grammars of language version 13 and 14 only, so the
# build stops on any other version rather than failing at run time.
enable_language(C)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER "${CCACHE_PROGRAM}")
endif()
pkg_check_modules(TREE_SITTER REQUIRED IMPORTED_TARGET tree-sitter)

set(ZORVIK_GRAMMAR_ROOT ${PROJECT_SOURCE_DIR}/vendor/grammars/node_modules)
# package folder | source folder inside it
set(ZORVIK_GRAMMARS
  "tree-sitter-python|src" "tree-sitter-javascript|src" "tree-sitter-typescript|typescript/src"
  "tree-sitter-typescript|tsx/src" "tree-sitter-php|php/src" "tree-sitter-go|src" "tree-sitter-rust|src"
  "tree-sitter-java|src" "tree-sitter-kotlin|src" "tree-sitter-c-sharp|src" "tree-sitter-c|src"
  "tree-sitter-cpp|src" "tree-sitter-ruby|src")

set(grammar_sources)
set(grammar_packages)
foreach(entry IN LISTS ZORVIK_GRAMMARS)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 package)
  list(GET parts 1 folder)
  set(source_folder ${ZORVIK_GRAMMAR_ROOT}/${package}/${folder})
  if(NOT EXISTS ${source_folder}/parser.c)
    message(FATAL_ERROR "${source_folder}/parser.c is missing: run scripts/install-deps.sh")
  endif()
  file(STRINGS ${source_folder}/parser.c version_line REGEX "^#define LANGUAGE_VERSION [0-9]+" LIMIT_COUNT 1)
  string(REGEX REPLACE "^#define LANGUAGE_VERSION ([0-9]+).*" "\\1" version "${version_line}")
  if(NOT version STREQUAL "13" AND NOT version STREQUAL "14")
    message(FATAL_ERROR "${package}/${folder}/parser.c declares language version '${version}'; "
                        "the tree-sitter runtime loads 13 and 14 only")
  endif()
  set(sources ${source_folder}/parser.c)
  if(EXISTS ${source_folder}/scanner.c)
    list(APPEND sources ${source_folder}/scanner.c)
  endif()
  # Each grammar finds its own copy of the tree_sitter/ headers, also from
  # shared files outside its source folder.
  set_source_files_properties(${sources} PROPERTIES INCLUDE_DIRECTORIES ${source_folder})
  list(APPEND grammar_sources ${sources})
  list(APPEND grammar_packages ${package})
endforeach()

add_library(zorvik_grammars STATIC ${grammar_sources})
set_target_properties(zorvik_grammars PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
# Generated tables: optimised even in debug builds (the index parses whole
# repositories), and their warnings are not ours.
target_compile_options(zorvik_grammars PRIVATE -O2 -g0 -w)
target_link_libraries(zorvik_grammars PUBLIC PkgConfig::TREE_SITTER)

# The grammars' licences travel with the program.
list(REMOVE_DUPLICATES grammar_packages)
foreach(package IN LISTS grammar_packages)
  configure_file(${ZORVIK_GRAMMAR_ROOT}/${package}/LICENSE
    ${PROJECT_BINARY_DIR}/licenses/grammars/${package}.LICENSE COPYONLY)
endforeach()
