# What keeps the build cheap as the code grows: a compiler cache, a faster linker,
# a bounded number of concurrent links and precompiled headers shared by every target.

# The cache is keyed on paths relative to the source folder, so a fresh clone in
# another folder still hits what an earlier clone compiled; depend mode hashes the
# compiler's own dependency list instead of running the preprocessor on a miss.
# A header edited while a compile runs must keep that result out of the cache,
# so ccache's check of include times stays on: without it an object compiled
# from the old header was stored under the new header's key.
option(ORVEL_CCACHE "Compile through ccache when it is installed" ON)
find_program(ORVEL_CCACHE_PROGRAM ccache)
if(ORVEL_CCACHE AND ORVEL_CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(orvel_ccache_launcher
      /usr/bin/env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=true CCACHE_DEPEND=true
      CCACHE_SLOPPINESS=pch_defines,time_macros
      ${ORVEL_CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${orvel_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${orvel_ccache_launcher})
endif()

# Unity builds: each target compiles its sources in batches of up to ninety-six,
# one translation unit a batch, so the headers and the inline code they
# instantiate are compiled once a batch rather than once a file (two batches of
# sixteen took a quarter more compile time than one of thirty-two; the Quarn
# library in one batch instead of three of thirty-two a fifth less, its tests
# in one instead of two a fifth less); the targets still give the two cores CI
# has enough batches to keep both busy. Names in unnamed namespaces, and
# using-directives outside a function, must therefore not meet between the
# files of one target.
option(ORVEL_UNITY_BUILD "Compile each target's sources in batches" ON)
set(ORVEL_UNITY_BATCH 96 CACHE STRING "Sources per unity batch")
if(ORVEL_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${ORVEL_UNITY_BATCH})
endif()

# mold links the large test executables in a fraction of ld.bfd's time.
find_program(ORVEL_MOLD_PROGRAM mold)
if(ORVEL_MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

# Every test links every area library, and so lists GTK and WebKit; only a program
# that calls them should load them: loading them costs each test process a fifth
# of a second.
add_link_options(-Wl,--as-needed)

# Links take far more memory than compiles: a pool sized by memory keeps them
# from swapping on a small machine while compiles go on beside them.
cmake_host_system_information(RESULT orvel_total_memory_mib QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR orvel_link_jobs "${orvel_total_memory_mib} / 3072")
if(orvel_link_jobs LESS 1)
  set(orvel_link_jobs 1)
elseif(orvel_link_jobs GREATER 4)
  set(orvel_link_jobs 4)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS orvel_link=${orvel_link_jobs})
set(CMAKE_JOB_POOL_LINK orvel_link)

# How much debug information: "full" (-g) or "lines" (-g1: file and line for
# backtraces and sanitizer reports, at a third less compile time).
set(ORVEL_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
set_property(CACHE ORVEL_DEBUG_INFO PROPERTY STRINGS full lines)
if(ORVEL_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
endif()

# Test code is glue around the libraries under test: unoptimised it compiles in
# half the time and runs no slower that matters. The libraries keep their level.
# Under the sanitizers, test code also skips the use-after-scope checks of its
# own stack variables, which cost a quarter of its compile time, and the
# undefined-behaviour checks, which cost two fifths of it; the libraries under
# test keep every check, and the address checks cover the test code too.
function(orvel_unoptimized_test_code target)
  target_compile_options(${target} PRIVATE -O0)
  if(ORVEL_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize-address-use-after-scope -fno-sanitize=undefined)
  endif()
endfunction()

# GLib's flags bring -pthread (and so _REENTRANT) to the targets that use it; every
# target has it, so one precompiled header fits them all.
add_compile_options(-pthread)

# Two precompiled headers, built once and reused by every library and test
# executable: the standard library, JSON and fmt; and the same with GoogleTest.
# Their targets compile with the flags every other target has, which the reuse
# needs; the compiler's -Winvalid-pch names any target whose flags drifted.
set(orvel_precompiled_headers
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp> <fmt/format.h>)
set(orvel_pch_source ${CMAKE_BINARY_DIR}/generated/precompiled_headers.cpp)
file(WRITE ${orvel_pch_source} "// the precompiled headers are built beside this file\n")
add_library(orvel_pch OBJECT ${orvel_pch_source})
target_link_libraries(orvel_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(orvel_pch PRIVATE ${orvel_precompiled_headers})

if(ORVEL_BUILD_TESTS)
  add_library(orvel_test_pch OBJECT ${orvel_pch_source})
  target_link_libraries(orvel_test_pch PRIVATE nlohmann_json::nlohmann_json fmt::fmt GTest::gtest GTest::gmock)
  target_precompile_headers(orvel_test_pch PRIVATE ${orvel_precompiled_headers} <gtest/gtest.h> <gmock/gmock.h>)
  orvel_unoptimized_test_code(orvel_test_pch)
endif()

# The sanitizer tree compiles its libraries at -O0 (scripts/test sets the Debug
# flags): a sixth less compile time, and most suites run no slower. The areas
# listed here keep -Og: their suites spend their time in the library's own loops,
# which ran twice as long unoptimised under the sanitizers. They share a
# precompiled header built at -Og, as a header built at -O0 does not fit them.
set(ORVEL_SANITIZE_OPTIMIZED_AREAS "core;quarn" CACHE STRING
    "Areas whose libraries the sanitizer tree compiles at -Og")
if(ORVEL_SANITIZE AND ORVEL_SANITIZE_OPTIMIZED_AREAS)
  add_library(orvel_pch_optimized OBJECT ${orvel_pch_source})
  target_link_libraries(orvel_pch_optimized PRIVATE nlohmann_json::nlohmann_json fmt::fmt)
  target_precompile_headers(orvel_pch_optimized PRIVATE ${orvel_precompiled_headers})
  target_compile_options(orvel_pch_optimized PRIVATE -Og)
endif()

function(orvel_use_precompiled_headers target)
  target_precompile_headers(${target} REUSE_FROM orvel_pch)
endfunction()

# orvel_area_optimization(<area>): -Og and its precompiled header for an area the
# sanitizer tree keeps optimised; otherwise the shared precompiled header.
function(orvel_area_optimization area)
  if(TARGET orvel_pch_optimized AND area IN_LIST ORVEL_SANITIZE_OPTIMIZED_AREAS)
    target_compile_options(orvel_${area} PRIVATE -Og)
    target_precompile_headers(orvel_${area} REUSE_FROM orvel_pch_optimized)
  else()
    orvel_use_precompiled_headers(orvel_${area})
  endif()
endfunction()
function(orvel_use_test_precompiled_headers target)
  target_precompile_headers(${target} REUSE_FROM orvel_test_pch)
endfunction()
