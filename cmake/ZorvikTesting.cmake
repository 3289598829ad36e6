include(GoogleTest)

# zorvik_add_test_suite(NAME SOURCES ... [LABELS ...] [TIMEOUT seconds])
# One GoogleTest binary per folder; every test case becomes its own CTest test
# with the folder's label and a timeout, so a hang fails instead of blocking.
function(zorvik_add_test_suite name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE zorvik_core zorvik_fakes GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()
