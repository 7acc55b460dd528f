# vornake_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>]
#              [ARGS <arguments...>])
# One GoogleTest executable registered as one CTest test, run with ARGS. The
# label "concurrency" marks the tests that CI also runs under ThreadSanitizer.
#
# vornake_test_run(<name> <test> [LABELS <labels...>] [ARGS <arguments...>])
# Registers one more run of the executable of vornake_test <test>, e.g. a
# slow part of it split off (--gtest_filter) so that ctest runs it beside the
# rest.
#
# VORNAKE_TEST_LABELS limits a tree to the tests carrying one of these labels
# (empty: every test). The others stay buildable by name but are neither
# built by default nor registered, so a tree that runs some tests only pays
# for compiling those.
set(VORNAKE_TEST_LABELS "" CACHE STRING "Make only the tests with one of these labels (empty: all)")

function(vornake_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  set(wanted TRUE)
  if(VORNAKE_TEST_LABELS)
    set(wanted FALSE)
    foreach(label IN LISTS T_LABELS)
      if(label IN_LIST VORNAKE_TEST_LABELS)
        set(wanted TRUE)
      endif()
    endforeach()
  endif()
  if(wanted)
    add_executable(${name} ${T_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  if(wanted)
    vornake_register_run(${name} ${name} "${T_LABELS}" ${T_ARGS})
  endif()
endfunction()

function(vornake_test_run name test)
  cmake_parse_arguments(T "" "" "LABELS;ARGS" ${ARGN})
  get_target_property(excluded ${test} EXCLUDE_FROM_ALL)
  if(NOT excluded)
    vornake_register_run(${name} ${test} "${T_LABELS}" ${T_ARGS})
  endif()
endfunction()

function(vornake_register_run name executable labels)
  add_test(NAME ${name} COMMAND ${executable} ${ARGN})
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT 600
    ENVIRONMENT "VORNAKE_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
