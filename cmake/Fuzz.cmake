# VORNAKE_FUZZ: a clang tree for the libFuzzer targets of tests/fuzz. Every
# library in the tree is instrumented for coverage and built with
# AddressSanitizer and UndefinedBehaviorSanitizer; only the fuzz targets link
# libFuzzer's driver. The gcc trees never see any of this.
option(VORNAKE_FUZZ "Build the libFuzzer targets (clang only)" OFF)
if(VORNAKE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORNAKE_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  if(NOT VORNAKE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VORNAKE_FUZZ brings its own sanitizers; leave VORNAKE_SANITIZE empty")
  endif()
  # The list's digest on the command line: a changed list rebuilds the tree
  # (neither ninja nor ccache reads the list's contents otherwise).
  set(ignorelist ${CMAKE_SOURCE_DIR}/cmake/fuzz-ignorelist.txt)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ignorelist})
  file(SHA1 ${ignorelist} ignorelist_digest)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fsanitize-ignorelist=${ignorelist} -DVORNAKE_FUZZ_IGNORELIST=${ignorelist_digest})
  add_link_options(-fsanitize=address,undefined)
endif()

# vornake_fuzz(<name> LIBS <targets...>)
# The target fuzz_<name> from tests/fuzz/<name>.cpp, which defines
# LLVMFuzzerTestOneInput; its seed corpus lives in tests/fuzz/corpus/<name>/.
function(vornake_fuzz name)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  add_executable(fuzz_${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
  target_link_libraries(fuzz_${name} PRIVATE ${F_LIBS})
  target_include_directories(fuzz_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
