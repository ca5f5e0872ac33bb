# veq_test(NAME SOURCES file... [LIBS target...] [DEFINITIONS def...] [DEPENDS target...])
#
# One GoogleTest program: the sources, the libraries it links (GTest::gtest_main
# or GTest::gtest among them), our warnings, and the GoogleTest headers from one
# precompiled header shared by every test program of the build. Discovery stays
# with the caller, since tests differ in how they must be run.

# The sanitizer and Windows variants compile the test programs' own code
# without optimisation: the code under test, in the libraries, keeps the
# variant's level, and the test code, mostly GoogleTest's macros, compiles
# much faster (an ASan build takes a third less CPU time). The plain variant
# builds everything as shipped.
if(VEQ_SANITIZE STREQUAL "none" AND NOT WIN32)
  set(VEQ_TEST_OPTIMIZATION "")
else()
  set(VEQ_TEST_OPTIMIZATION -O0)
endif()

# The precompiled header is built once, by a program of its own, with the same
# flags as every test program (an executable: -fPIE, not a library's -fPIC).
add_executable(veq_test_pch ${CMAKE_CURRENT_LIST_DIR}/../tests/pch/pch_main.cc)
target_link_libraries(veq_test_pch PRIVATE GTest::gtest_main)
target_precompile_headers(veq_test_pch PRIVATE <gtest/gtest.h>)
# Some test programs get -pthread from the libraries they link and some do
# not; the header is only used where the flags match, so all of them take it.
target_compile_options(veq_test_pch PRIVATE -pthread ${VEQ_TEST_OPTIMIZATION})

# Each test program's sources compile together, eight to a translation unit
# (unity build), so that the shared headers and GoogleTest's templates are
# compiled once per program rather than once per file. A name at file scope,
# in an anonymous namespace too, must then be unique within its program;
# what several test files share belongs in a header of their folder. The
# generated files include the sources by their path in the tree, not by an
# absolute one (as CMake's own unity builds do), so that ccache finds them
# again from a clone elsewhere.
option(VEQ_UNITY_TESTS "Compile each test program's sources together" ON)
set(VEQ_UNITY_BATCH 8)

# veq_unity_sources(VAR NAME SOURCE...): in VAR, the sources to compile for
# test program NAME: its .cc files of the tree in generated files of eight,
# everything else as it is.
function(veq_unity_sources var name)
  set(result "")
  set(batch "")
  set(count 0)
  set(index 0)
  foreach(source IN LISTS ARGN)
    set(relative "")
    if(source MATCHES "\\.cc$" AND NOT source MATCHES "^\\$<")
      get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${path}")
      if(relative MATCHES "^\\.\\.")
        set(relative "")
      endif()
    endif()
    if(relative STREQUAL "")
      list(APPEND result "${source}")
      continue()
    endif()
    string(APPEND batch "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL VEQ_UNITY_BATCH)
      set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/unity_${index}.cc")
      file(GENERATE OUTPUT "${file}" CONTENT "${batch}")
      list(APPEND result "${file}")
      set(batch "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_unity/unity_${index}.cc")
    file(GENERATE OUTPUT "${file}" CONTENT "${batch}")
    list(APPEND result "${file}")
  endif()
  set(${var} "${result}" PARENT_SCOPE)
endfunction()

function(veq_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "" "" "SOURCES;LIBS;DEFINITIONS;DEPENDS")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "veq_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  set(sources ${T_SOURCES})
  if(VEQ_UNITY_TESTS)
    veq_unity_sources(sources ${name} ${T_SOURCES})
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS})
  if(T_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${T_DEFINITIONS})
  endif()
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  target_compile_options(${name} PRIVATE -pthread ${VEQ_TEST_OPTIMIZATION})
  target_precompile_headers(${name} REUSE_FROM veq_test_pch)
  veq_warnings(${name})
endfunction()
