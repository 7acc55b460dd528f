# Compiles through ccache when it is installed, with paths made relative to
# the source tree: every clone and worktree of the project, wherever it lies,
# shares one cache (a clean clone in CI compiles only what changed).
# VORNAKE_CCACHE=OFF compiles directly.
option(VORNAKE_CCACHE "Compile through ccache when it is installed" ON)
find_program(VORNAKE_CCACHE_PROGRAM ccache)
if(VORNAKE_CCACHE AND VORNAKE_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} CCACHE_NOHASHDIR=true
               ${VORNAKE_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()
