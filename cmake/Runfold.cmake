# Build conventions shared by every target of the project.

add_compile_options(-Wall -Wextra)
# Warnings fail the release and clang builds. Sanitizer instrumentation makes
# GCC's flow analysis report false positives in library headers
# (maybe-uninitialized in std::regex, stringop-overflow in boost), so GCC's
# sanitizer builds only show warnings; clang's fail on them as well.
if(RUNFOLD_WERROR AND (RUNFOLD_SANITIZE STREQUAL "" OR CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
  add_compile_options(-Werror)
endif()
add_compile_definitions(RUNFOLD_SOFTWARE_VERSION="${PROJECT_VERSION}")
# Messages name source files from below the source tree
# ("infra/crypto/digest.cc"), not by the build machine's path.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/src/host/=)
# A compiler cache with a base directory hands the compiler sources by their
# path relative to the build folder ("../src/host/..."): those get the same
# names.
file(RELATIVE_PATH RUNFOLD_SOURCE_FROM_BUILD ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
string(REGEX REPLACE "/$" "" RUNFOLD_SOURCE_FROM_BUILD "${RUNFOLD_SOURCE_FROM_BUILD}")
if(RUNFOLD_SOURCE_FROM_BUILD)
  add_compile_options(-fmacro-prefix-map=${RUNFOLD_SOURCE_FROM_BUILD}/=
                      -fmacro-prefix-map=${RUNFOLD_SOURCE_FROM_BUILD}/src/host/=)
endif()

# ccache (the launcher developers set, CMAKE_<LANG>_COMPILER_LAUNCHER) caches a
# source compiled with a precompiled header only when told that the header's
# definitions and time macros need not be hashed; without that, every source
# using one is compiled afresh. Nothing here uses __DATE__ or __TIME__.
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_COMPILER_LAUNCHER AND DEFINED ENV{CMAKE_${lang}_COMPILER_LAUNCHER})
    set(CMAKE_${lang}_COMPILER_LAUNCHER "$ENV{CMAKE_${lang}_COMPILER_LAUNCHER}")
  endif()
  if(CMAKE_${lang}_COMPILER_LAUNCHER)
    list(GET CMAKE_${lang}_COMPILER_LAUNCHER 0 launcher)
    get_filename_component(launcher ${launcher} NAME)
    if(launcher STREQUAL "ccache")
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
          ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
  endif()
endforeach()

# Linking takes a large share of a build: hundreds of test programs, with
# line tables in the sanitizer builds. mold links them in a fraction of the
# system linker's time (most of which goes to waiting on input, not CPU).
# RUNFOLD_LINKER names another linker for -fuse-ld (bfd, lld, ...); empty
# keeps the compiler's own.
find_program(RUNFOLD_MOLD ld.mold)
if(RUNFOLD_MOLD)
  set(RUNFOLD_LINKER mold CACHE STRING "Linker for -fuse-ld, empty for the compiler's default")
else()
  set(RUNFOLD_LINKER "" CACHE STRING "Linker for -fuse-ld, empty for the compiler's default")
endif()
if(RUNFOLD_LINKER)
  add_link_options(-fuse-ld=${RUNFOLD_LINKER})
endif()

if(RUNFOLD_SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(RUNFOLD_SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT RUNFOLD_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RUNFOLD_SANITIZE must be empty, asan or tsan")
endif()

# Fuzz flavour: every object of the project carries libFuzzer's coverage
# instrumentation, so the fuzzer is steered by the branches of the code under
# test, not only by those of its harness. The fuzzer runtime (and its main)
# is linked into the harnesses alone, see runfold_fuzz.
if(RUNFOLD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RUNFOLD_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Programs other than the harnesses (the runfold executable, built in this
  # flavour for the lock-annotation check) link the coverage hooks too.
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

if(RUNFOLD_THREAD_SAFETY)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "RUNFOLD_THREAD_SAFETY needs clang")
  endif()
  add_compile_options(-Wthread-safety)
endif()

# Include roots: headers are named from src/host ("infra/util/...") or from
# the repository root ("read_compression/...", "object_transfer/...").
set(RUNFOLD_INCLUDE_ROOTS ${PROJECT_SOURCE_DIR}/src/host ${PROJECT_SOURCE_DIR})

# Libraries share one precompiled header of the standard headers most of
# their sources include (GCC builds: about a sixth less compile time per
# source in the sanitizer builds). It is made by a static library of its own
# so that it carries the libraries' code-model flags; GCC accepts it
# whatever extra definitions a library adds, as none of these headers look
# at them. Clang refuses a header whose definitions differ from the
# source's, so its builds (fuzz, clang-tsa) go without.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_library(runfold_lib_pch STATIC ${CMAKE_CURRENT_LIST_DIR}/lib_pch_anchor.cc)
  target_precompile_headers(runfold_lib_pch PRIVATE
    <algorithm> <atomic> <chrono> <cstdint> <cstdio> <cstdlib> <cstring> <functional> <map> <memory>
    <mutex> <sstream> <string> <thread> <utility> <vector>)
endif()

# runfold_c_sources_without_pch(<files...>): the shared precompiled headers
# exist for C++ only; a C source among a target's sources that reuses one
# would make CMake look for a C header that was never made.
function(runfold_c_sources_without_pch)
  foreach(src ${ARGN})
    if(src MATCHES "\\.c$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

# runfold_library(NAME <target> [DIRS <folders...>] [DEPS <targets...>] [EXCLUDE <files...>])
# One library per area: compiles every .cc/.c of the listed folders (relative
# to the calling folder, default ".") and of their internal/ subfolders. A
# library without sources yet becomes an INTERFACE target, so dependents can
# name it before its code lands.
function(runfold_library)
  cmake_parse_arguments(A "" "NAME" "DIRS;DEPS;EXCLUDE" ${ARGN})
  if(NOT A_DIRS)
    set(A_DIRS .)
  endif()
  set(srcs)
  foreach(d ${A_DIRS})
    # Normalised, so that EXCLUDE paths (folder + file name) match the glob's.
    get_filename_component(base ${CMAKE_CURRENT_SOURCE_DIR}/${d} ABSOLUTE)
    file(GLOB found CONFIGURE_DEPENDS ${base}/*.cc ${base}/*.c ${base}/internal/*.cc ${base}/internal/*.c)
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${A_NAME} STATIC ${srcs})
    if(TARGET runfold_lib_pch)
      target_precompile_headers(${A_NAME} REUSE_FROM runfold_lib_pch)
      runfold_c_sources_without_pch(${srcs})
    endif()
    target_include_directories(${A_NAME} PUBLIC ${RUNFOLD_INCLUDE_ROOTS})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${RUNFOLD_INCLUDE_ROOTS})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

# runfold_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# Registers one GoogleTest program with CTest. Labels pick the CI tier
# (scripts/test.sh); every test runs in at least one:
#   unit    - fast unit tests, run in the ASan+UBSan build
#   tsan    - concurrency tests, run in the ASan+UBSan and ThreadSanitizer
#             builds
#   e2e     - end-to-end runs of the runfold binary (release build)
#   release - a unit test with checks that only an optimised build without
#             sanitizers makes (such as the allocator's throw), so the
#             release tier runs it as well
# The release tier runs what carries neither unit nor tsan, and the release
# label: the sanitizer tiers run the rest, so CI compiles it only there.
#
# TIMEOUT is the test's time limit in an optimised build, default 60 s: a few
# times what the test takes there on two busy cores, so that a test that
# hangs fails within minutes instead of holding a CI slot. The sanitizer
# builds run the code several times slower and multiply the limit
# (RUNFOLD_TEST_TIME_SCALE).
#
# Test programs share one precompiled header of the test framework and the
# standard library (runfold_test_pch, tests/support) and are compiled at -O1
# even in optimised builds: they check results, not speed, and most of CI's
# time goes into compiling them. The code under test keeps its own flags.
set(RUNFOLD_TEST_COMPILE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo>:-O1>)
if(RUNFOLD_SANITIZE STREQUAL "asan")
  set(RUNFOLD_TEST_TIME_SCALE 3)
elseif(RUNFOLD_SANITIZE STREQUAL "tsan")
  set(RUNFOLD_TEST_TIME_SCALE 4)
else()
  set(RUNFOLD_TEST_TIME_SCALE 1)
endif()
function(runfold_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${RUNFOLD_TEST_COMPILE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM runfold_test_pch)
  runfold_c_sources_without_pch(${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 60)
  endif()
  math(EXPR A_TIMEOUT "${A_TIMEOUT} * ${RUNFOLD_TEST_TIME_SCALE}")
  # The limit doubles as the cost CTest orders a fresh build's tests by: the
  # slow ones start first instead of last, where one of them would run alone
  # on a two-core machine while the other slot idles.
  set_tests_properties(${name} PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} COST ${A_TIMEOUT}
    ENVIRONMENT "RUNFOLD_TEST_DATA=${PROJECT_SOURCE_DIR}/tests/data;RUNFOLD_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# runfold_bench(<name> SOURCES <files...> LIBS <targets...>)
function(runfold_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark Threads::Threads)
  add_dependencies(benchmarks ${name})
endfunction()

# runfold_subdirectories(): adds every direct subfolder that has a CMakeLists.txt,
# so a new test or bench folder needs no edit of its parent. Folders named
# after EXCLUDE were added by the caller already.
function(runfold_subdirectories)
  cmake_parse_arguments(A "" "" "EXCLUDE" ${ARGN})
  file(GLOB children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(child ${children})
    get_filename_component(base ${child} NAME)
    if(base IN_LIST A_EXCLUDE)
      continue()
    endif()
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# runfold_fuzz(<name> LIBS <targets...>): one libFuzzer program from <name>.cc
# in the calling folder (clang fuzz build only). Its code is instrumented like
# every other object of the flavour; only the link adds the fuzzer runtime.
function(runfold_fuzz name)
  cmake_parse_arguments(A "" "" "LIBS" ${ARGN})
  add_executable(${name} ${name}.cc)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()
