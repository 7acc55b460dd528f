# Imported targets for the Debian packages the units use.
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/reader.h REQUIRED)
add_library(rapidjson INTERFACE)
target_include_directories(rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

# gcc ships libbacktrace as a static archive beside its own headers.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libbacktrace.a
                OUTPUT_VARIABLE LIBBACKTRACE_ARCHIVE OUTPUT_STRIP_TRAILING_WHITESPACE)
add_library(backtrace STATIC IMPORTED)
set_target_properties(backtrace PROPERTIES IMPORTED_LOCATION ${LIBBACKTRACE_ARCHIVE})
# Its header sits among gcc's own headers, which clang must not see: the tree
# gets a copy of just that header.
get_filename_component(LIBBACKTRACE_DIR ${LIBBACKTRACE_ARCHIVE} DIRECTORY)
if(NOT EXISTS ${LIBBACKTRACE_DIR}/include/backtrace.h)
  execute_process(COMMAND g++ -print-file-name=libbacktrace.a
                  OUTPUT_VARIABLE gcc_backtrace OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(LIBBACKTRACE_DIR ${gcc_backtrace} DIRECTORY)
endif()
foreach(h backtrace.h backtrace-supported.h)
  configure_file(${LIBBACKTRACE_DIR}/include/${h} ${CMAKE_BINARY_DIR}/backtrace-include/${h} COPYONLY)
endforeach()
set_target_properties(backtrace PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/backtrace-include)

if(VORNAKE_TESTS)
  find_package(GTest REQUIRED)
endif()
