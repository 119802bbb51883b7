# Compiles through ccache when it is installed (MMR_CCACHE=OFF turns it off): the test script
# builds the same sources in several presets and clones, and scripts/test points ccache's
# base directory at the checkout so that a fresh clone finds what an earlier one compiled.
option(MMR_CCACHE "Compile through ccache when it is installed" ON)
if(MMR_CCACHE)
  find_program(MMR_CCACHE_PROGRAM ccache)
  if(MMR_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER ${MMR_CCACHE_PROGRAM})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${MMR_CCACHE_PROGRAM})
  endif()
endif()
