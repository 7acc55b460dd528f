# Warnings are errors; they are fixed, never silenced.
add_compile_options(-Wall -Wextra -Wpedantic -Werror)
# Call stacks are rendered from frame addresses: keep frames and line tables.
# Line tables and function names (-g1) are all the rendering and the
# sanitizers' reports read, at three quarters of the compile time of full
# debug information; a tree for a debugger sets VORNAKE_DEBUG_INFO=-g.
set(VORNAKE_DEBUG_INFO "-g1" CACHE STRING "Debug information: -g1 (line tables) or -g (full)")
add_compile_options(${VORNAKE_DEBUG_INFO} -fno-omit-frame-pointer -fno-optimize-sibling-calls)
