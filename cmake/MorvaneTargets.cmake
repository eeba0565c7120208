# Helpers shared by every library of the project.

# Warnings for the project's own targets (never for third-party code).
function(morvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O2 and above (GCC bug 105329).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
    # When optimising, it also takes an Asio coroutine frame's own operator delete for a mismatch
    # with its operator new (a false -Wmismatched-new-delete, in any file with coroutines).
    target_compile_options(${target} PRIVATE -Wno-mismatched-new-delete)
    # At -O3 it takes "literal" + std::string for a memcpy past the largest object (GCC bug
    # 105651). Those two warnings stay shown in an optimised build, but do not fail it.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Wno-error=stringop-overflow>
                                             $<$<CONFIG:Release>:-Wno-error=array-bounds>)
  endif()
  if(MORVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# libfuzzer: the libraries and the fuzz targets are built with coverage callbacks for libFuzzer
# (tests/fuzz; only the fuzz targets link, see the fuzz preset).
set(MORVANE_FUZZ_ENGINE "replay" CACHE STRING "Fuzz targets: replay (a corpus replay main) or libfuzzer")
set_property(CACHE MORVANE_FUZZ_ENGINE PROPERTY STRINGS replay libfuzzer)
set(MORVANE_FUZZ_COVERAGE -fsanitize-coverage=trace-pc,trace-cmp)

# Precompiled headers: the heavy headers that most files include (the standard library's common
# ones, fmt, nlohmann json and the model's JSON forms, Boost.Asio with its coroutines; for the
# tests GoogleTest and GoogleMock too) are compiled once per kind of target, by a small object
# library of their own (morvane_pch_library, morvane_pch_tests), and every target of that kind
# reuses that one header. GCC takes a precompiled header only where the macros it saw are
# defined alike, so each user gets the two that some of the pkg-config packages add (-pthread
# defines _REENTRANT, GMime defines _LARGEFILE64_SOURCE); a header that GCC would not take is
# then a -Winvalid-pch warning, and an error under MORVANE_WERROR, never a quietly slower build.
# The compiler cache needs its own settings for this (the launcher above).
option(MORVANE_PCH "Precompile the heavy headers, once per kind of target" ON)
# CMake marks its precompiled header as a system header, which would hide the warnings of the
# project's own headers in it; the third-party ones are system headers already.
set(CMAKE_PCH_PROLOGUE "")
set(MORVANE_PCH_FLAGS -pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  list(APPEND MORVANE_PCH_FLAGS -fpch-preprocess)
endif()
set(MORVANE_PCH_DEFINITIONS _LARGEFILE64_SOURCE)
set(MORVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <expected> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <span> <sstream> <string> <string_view> <thread>
  <utility> <variant> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp> <morvane/model/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp>
  <boost/asio/experimental/awaitable_operators.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp>
  <boost/asio/strand.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/use_future.hpp>)

# morvane_define_precompiled_headers(): the makers of the two headers, once the packages they
# need are found.
function(morvane_define_precompiled_headers)
  if(NOT MORVANE_PCH)
    return()
  endif()
  set(kinds library)
  if(MORVANE_BUILD_TESTS)
    list(APPEND kinds tests)
  endif()
  foreach(kind ${kinds})
    add_library(morvane_pch_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
    target_include_directories(morvane_pch_${kind} PRIVATE ${PROJECT_SOURCE_DIR}/core/model/include)
    target_link_libraries(morvane_pch_${kind} PRIVATE fmt::fmt nlohmann_json::nlohmann_json Boost::headers
                          Threads::Threads)
    target_compile_options(morvane_pch_${kind} PRIVATE ${MORVANE_PCH_FLAGS})
    target_compile_definitions(morvane_pch_${kind} PRIVATE ${MORVANE_PCH_DEFINITIONS})
    target_precompile_headers(morvane_pch_${kind} PRIVATE ${MORVANE_PCH_HEADERS})
    morvane_warnings(morvane_pch_${kind})
  endforeach()
  if(MORVANE_FUZZ_ENGINE STREQUAL "libfuzzer")
    target_compile_options(morvane_pch_library PRIVATE ${MORVANE_FUZZ_COVERAGE})
  endif()
  if(NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  target_link_libraries(morvane_pch_tests PRIVATE GTest::gtest GTest::gmock)
  target_precompile_headers(morvane_pch_tests PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
endfunction()

# morvane_precompiled_headers(<target> <kind>): the target takes the precompiled header of its
# kind, made by morvane_pch_<kind> (library, tests, or a library's tests); a later call replaces
# an earlier one.
function(morvane_precompiled_headers target kind)
  if(NOT MORVANE_PCH)
    return()
  endif()
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM morvane_pch_${kind})
  add_dependencies(${target} morvane_pch_${kind})
  target_compile_options(${target} PRIVATE ${MORVANE_PCH_FLAGS})
  target_compile_definitions(${target} PRIVATE ${MORVANE_PCH_DEFINITIONS})
endfunction()

# morvane_tests_precompiled_headers(<kind> HEADERS ... LIBS ...): the same for a library's tests,
# a kind of its own (morvane_pch_<kind>): the tests' headers and these, found through LIBS.
function(morvane_tests_precompiled_headers kind)
  if(NOT MORVANE_PCH OR NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "HEADERS;LIBS" ${ARGN})
  add_library(morvane_pch_${kind} OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(morvane_pch_${kind} PRIVATE ${ARG_LIBS} fmt::fmt nlohmann_json::nlohmann_json
                        Boost::headers Threads::Threads GTest::gtest GTest::gmock)
  target_compile_options(morvane_pch_${kind} PRIVATE ${MORVANE_PCH_FLAGS})
  target_compile_definitions(morvane_pch_${kind} PRIVATE ${MORVANE_PCH_DEFINITIONS})
  target_precompile_headers(morvane_pch_${kind} PRIVATE ${MORVANE_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
                            ${ARG_HEADERS})
  morvane_warnings(morvane_pch_${kind})
endfunction()

# morvane_library(<name> SOURCES ... DEPS ... [PCH_HEADERS ...]): core/<name> as morvane_<name>,
# alias morvane::<name>. PCH_HEADERS: for a library whose own headers most of its files include,
# a precompiled header of its own: the libraries' headers and these.
function(morvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;PCH_HEADERS" ${ARGN})
  add_library(morvane_${name} ${ARG_SOURCES})
  add_library(morvane::${name} ALIAS morvane_${name})
  target_include_directories(morvane_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(morvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  morvane_warnings(morvane_${name})
  if(NOT ARG_PCH_HEADERS)
    morvane_precompiled_headers(morvane_${name} library)
  elseif(MORVANE_PCH)
    target_compile_options(morvane_${name} PRIVATE ${MORVANE_PCH_FLAGS})
    target_compile_definitions(morvane_${name} PRIVATE ${MORVANE_PCH_DEFINITIONS})
    target_precompile_headers(morvane_${name} PRIVATE ${MORVANE_PCH_HEADERS} ${ARG_PCH_HEADERS})
  endif()
  if(MORVANE_FUZZ_ENGINE STREQUAL "libfuzzer")
    target_compile_options(morvane_${name} PRIVATE ${MORVANE_FUZZ_COVERAGE})
  endif()
endfunction()

# morvane_tests(<label> SOURCES ... DEPS ...): one test executable per library, every test
# labelled with the library's folder name. (gtest_discover_tests flattens a list of labels, so
# tests that need a second label, such as integration, are added with gtest_add_tests and
# set_tests_properties instead.)
# Helpers shared by the tests and benchmarks of every library (header-only).
add_library(morvane_testing INTERFACE)
add_library(morvane::testing ALIAS morvane_testing)
target_include_directories(morvane_testing INTERFACE ${PROJECT_SOURCE_DIR}/tests/support)

function(morvane_tests label)
  if(NOT MORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(exe ${label}_tests)
  add_executable(${exe} ${ARG_SOURCES})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} morvane::testing GTest::gtest GTest::gmock GTest::gtest_main)
  morvane_warnings(${exe})
  morvane_precompiled_headers(${exe} tests)
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
endfunction()

# Paths and other build-time values for a target's code, as `const char NAME[]` defined in one
# generated source file (declared `extern const char NAME[];` where used):
#   morvane_build_paths(<target> NAME value [NAME value ...])
# As -D definitions these values (absolute paths of the checkout and build tree, keys made at
# configure time) would differ between two checkouts and make every file of the target miss the
# compiler cache; here only the generated file does. Values may hold generator expressions.
function(morvane_build_paths target)
  set(names ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_build_paths.cpp)
  set(content "// Generated by CMake (morvane_build_paths) for ${target}; do not edit.\n")
  list(LENGTH names count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "morvane_build_paths(${target}) takes NAME value pairs")
  endif()
  while(names)
    list(POP_FRONT names name value)
    if(NOT name MATCHES "^[A-Z_][A-Z0-9_]*$" OR value MATCHES "[\"\\\\\n]")
      message(FATAL_ERROR "morvane_build_paths(${target}): bad name or value: ${name} ${value}")
    endif()
    string(APPEND content "extern const char ${name}[];\nconst char ${name}[] = \"${value}\";\n")
  endwhile()
  file(GENERATE OUTPUT ${out} CONTENT "${content}")
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
endfunction()
