# Warnings are errors; they are fixed, never silenced.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
# Call stacks are rendered from frame addresses: keep frames and line tables.
# Line tables and function names (-g1) are all the rendering and the
# sanitizers' reports read, at three quarters of the compile time of full
# debug information; a tree for a debugger sets VORNAKE_DEBUG_INFO=-g.
set(VORNAKE_DEBUG_INFO "-g1" CACHE STRING "Debug information: -g1 (line tables) or -g (full)")
add_compile_options(${VORNAKE_DEBUG_INFO} -fno-omit-frame-pointer -fno-optimize-sibling-calls)
# Source paths in the debug information, and so in rendered call stacks, read
# /usr/src/vornake/... whichever clone was built: objects are alike across
# clones, so the compiler cache shares them (Ccache.cmake), which hands the
# compiler paths relative to the build tree.
file(RELATIVE_PATH source_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
add_compile_options(-fdebug-prefix-map=${CMAKE_SOURCE_DIR}=/usr/src/vornake)
if(source_from_build)
  add_compile_options(-fdebug-prefix-map=${source_from_build}=/usr/src/vornake)
endif()
