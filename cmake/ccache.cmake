# Compiles through ccache when it is installed (MMR_CCACHE=OFF turns it off): the test script
# builds the same sources in several presets and clones, and scripts/test points ccache's
# base directory at the checkout so that a fresh clone finds what an earlier one compiled.
option(MMR_CCACHE "Compile through ccache when it is installed" ON)
if(MMR_CCACHE)
  find_program(MMR_CCACHE_PROGRAM ccache)
  if(MMR_CCACHE_PROGRAM)
    # The test binaries' precompiled header is cacheable only with this sloppiness (no
    # source here uses __DATE__ or __TIME__).
    set(mmr_ccache ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${MMR_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${mmr_ccache})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${mmr_ccache})
  endif()
endif()
