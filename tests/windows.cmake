# The unit tests of the Windows build, run through wine by ctest. Each folder's
# own CMakeLists.txt is for POSIX; this file names the test programs that
# Windows builds and the tests it leaves out.
#
# Left out, POSIX by nature:
# - platform: SharedMemory.NothingReachesTheSystemOrAnotherProcess (fork, /dev/shm).
# - the namespace lab and the end-to-end calls (network namespaces, root,
#   Python drivers of Linux programs), the rendezvous server and the P2P
#   driver (Linux programs), the audio components module (libopus, libsndfile
#   and PortAudio for Linux), benchmarks (Google Benchmark does not build for
#   mingw).

set(VEQ_TESTS ${CMAKE_CURRENT_SOURCE_DIR})

# Runs a test program's tests in wine, found when ctest starts.
function(veq_windows_tests target)
  veq_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 ${ARGN})
endfunction()

# The platform layer.
add_library(platform_section_module SHARED ${VEQ_TESTS}/platform/section_module.cc)
set_target_properties(platform_section_module PROPERTIES PREFIX "")
target_link_libraries(platform_section_module PRIVATE veq_platform)
veq_warnings(platform_section_module)

add_executable(platform_tests
  ${VEQ_TESTS}/platform/clock_test.cc
  ${VEQ_TESTS}/platform/event_test.cc
  ${VEQ_TESTS}/platform/message_loop_test.cc
  ${VEQ_TESTS}/platform/paths_test.cc
  ${VEQ_TESTS}/platform/shared_memory_test.cc
  ${VEQ_TESTS}/platform/socket_test.cc
  ${VEQ_TESTS}/platform/thread_test.cc)
target_link_libraries(platform_tests PRIVATE veq_platform GTest::gtest_main)
target_compile_definitions(platform_tests PRIVATE
  VEQ_SECTION_MODULE_PATH="$<TARGET_FILE_NAME:platform_section_module>")
add_dependencies(platform_tests platform_section_module)
veq_windows_tests(platform_tests TEST_PREFIX "platform." PROPERTIES TIMEOUT 60)
