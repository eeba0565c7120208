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

# morvane_library(<name> SOURCES ... DEPS ...): core/<name> as morvane_<name>, alias morvane::<name>.
function(morvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(morvane_${name} ${ARG_SOURCES})
  add_library(morvane::${name} ALIAS morvane_${name})
  target_include_directories(morvane_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(morvane_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  morvane_warnings(morvane_${name})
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
  gtest_discover_tests(${exe}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES LABELS ${label}
    DISCOVERY_TIMEOUT 60)
endfunction()
