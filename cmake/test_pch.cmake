# Under clang the test programs and their simulators compile against one precompiled header: the
# standard library, GoogleTest, fmt and nlohmann's JSON, which nearly every test unit includes and
# otherwise parses afresh (about a quarter of the sanitizer build's test compile time). GCC's
# precompiled headers are loaded whole, which costs about as much as it saves here, so GCC parses as
# before. It holds only headers every test target may see (none of src/): a test sees no more of the
# layers than the libraries it links. A precompiled header serves only the flags it was made with,
# so the fuzz targets (optimised) parse their own. CMAKE_DISABLE_PRECOMPILE_HEADERS turns it off, to
# check that each file includes what it uses.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
  return()
endif()
set(corvane_test_pch_source ${CMAKE_BINARY_DIR}/test_pch.cpp)
file(CONFIGURE OUTPUT ${corvane_test_pch_source} CONTENT "// Makes the tests' precompiled header.\n")
add_library(corvane_test_pch OBJECT ${corvane_test_pch_source})
corvane_target_defaults(corvane_test_pch)
target_link_libraries(corvane_test_pch PRIVATE GTest::gtest fmt::fmt nlohmann_json::nlohmann_json)
# Clang records -pthread in the header, and GLib's flags hand it on to some test targets: every unit
# that uses the header compiles with it.
target_compile_options(corvane_test_pch PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
# The tests' own compile options (CORVANE_TEST_FLAGS) are the header's too.
target_compile_options(corvane_test_pch PRIVATE ${CORVANE_TEST_FLAGS})
set(corvane_test_pch_headers
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstdlib>
  <cstring> <deque> <filesystem> <fstream> <functional> <future> <map> <memory> <mutex> <optional>
  <set> <span> <sstream> <stdexcept> <string> <string_view> <thread> <utility> <variant> <vector>
  <gtest/gtest.h> <fmt/format.h> <nlohmann/json.hpp>)
list(TRANSFORM corvane_test_pch_headers REPLACE "(.+)" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
target_precompile_headers(corvane_test_pch PRIVATE ${corvane_test_pch_headers})

# Every target under `dir` that compiles C++.
function(corvane_reuse_test_pch dir)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    corvane_reuse_test_pch(${sub})
  endforeach()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(sources ${target} SOURCES)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY|SHARED_LIBRARY)$" AND sources MATCHES "\\.(cpp|cc|cxx)(;|$)")
      target_precompile_headers(${target} REUSE_FROM corvane_test_pch)
      target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
    endif()
  endforeach()
endfunction()
# The test folders, each added by the top CMakeLists.txt; not the fuzz targets.
get_property(corvane_test_pch_dirs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
foreach(dir IN LISTS corvane_test_pch_dirs)
  string(FIND "${dir}" "${PROJECT_SOURCE_DIR}/tests/" at)
  if(at EQUAL 0 AND NOT dir STREQUAL "${PROJECT_SOURCE_DIR}/tests/fuzz")
    corvane_reuse_test_pch(${dir})
  endif()
endforeach()
