# holvarn_add_gtest(NAME SOURCES file... LIBS target... LABELS label... [PREFIX text]
#                   [PROPERTIES name value...])
#
# A GoogleTest program NAME built from SOURCES with our warnings, linked with LIBS and gtest_main.
# Each TEST, TEST_F and TEST_P of SOURCES becomes a CTest test named PREFIX + "Suite.Name" with every
# label of LABELS and the further test PROPERTIES. The tests are read from the sources, and CMake
# runs again by itself when one of them changes, so a new TEST needs no other step.
include_guard(GLOBAL)
include(GoogleTest)

function(holvarn_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "PREFIX" "SOURCES;LIBS;LABELS;PROPERTIES")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "holvarn_add_gtest(${name}): unexpected arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES OR NOT ARG_LABELS)
    message(FATAL_ERROR "holvarn_add_gtest(${name}): SOURCES and LABELS are required")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest_main)
  holvarn_warnings(${name})
  gtest_add_tests(TARGET ${name} SOURCES ${ARG_SOURCES} TEST_PREFIX "${ARG_PREFIX}" TEST_LIST tests)
  if(NOT tests)
    message(FATAL_ERROR "holvarn_add_gtest(${name}): no tests found in ${ARG_SOURCES}")
  endif()
  # One quoted list, so that a test carries every label (a list passed through gtest_discover_tests'
  # PROPERTIES keeps only the first).
  set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}" ${ARG_PROPERTIES})
endfunction()
