# The unit tests of the Windows build, run through wine by ctest. Each folder's
# own CMakeLists.txt is for POSIX; this file names the test programs that
# Windows builds and the tests it leaves out.
#
# Left out, POSIX by nature:
# - platform: SharedMemory.NothingReachesTheSystemOrAnotherProcess (fork, /dev/shm).
# - audio: audio_packet_tests (guard pages with mmap).
# - p2p: PunchWorkerTest.WorkerThatEndsIsReapedWhileItsClientLives (counts
#   threads and mapped memory in /proc).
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

# The DLL exports exactly the entry points and CVEQPhone's members under
# MSVC's names, and needs only Windows' own DLLs.
set(VEQ_DLL_EXPORTS "CreatePhone,GetPhone,??0CVEQPhone@@QAE@XZ,??4CVEQPhone@@QAEAAV0@ABV0@@Z")
set(VEQ_SYSTEM_DLLS "kernel32.dll,user32.dll,msvcrt.dll,ws2_32.dll,iphlpapi.dll,bcrypt.dll")
find_program(VEQ_OBJDUMP NAMES ${VEQ_MINGW_PREFIX}-objdump objdump)
foreach(library VEQPhone VEQPhoneLab)
  add_test(NAME dll_exports_${library}
           COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:${library}> -DOBJDUMP=${VEQ_OBJDUMP}
                   "-DEXPORTS=${VEQ_DLL_EXPORTS}" -DIMPORTS=${VEQ_SYSTEM_DLLS}
                   -P ${VEQ_TESTS}/windows/check_dll.cmake)
endforeach()

# Every boundary interface has the same table under MSVC as in this build.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
find_program(VEQ_CLANG NAMES clang++ clang)
add_test(NAME abi_vtable_layouts
         COMMAND Python3::Interpreter ${VEQ_TESTS}/windows/vtable_layouts.py
                 --clang ${VEQ_CLANG} --root ${CMAKE_SOURCE_DIR})
set_tests_properties(abi_vtable_layouts PROPERTIES SKIP_RETURN_CODE 77)

# The library as hosts load it: by name, with LoadLibrary, after the test
# components DLL. The phone's own tests: a call binds the P2P UDP port.
foreach(test phone_library msvc_host)
  if(test STREQUAL phone_library)
    add_executable(${test}_tests ${VEQ_TESTS}/phone/phone_library_test.cc)
  else()
    add_executable(${test}_tests ${VEQ_TESTS}/windows/msvc_host_test.cc)
  endif()
  target_compile_definitions(${test}_tests PRIVATE
    VEQ_LIBRARY_PATH="$<TARGET_FILE:VEQPhone>"
    VEQ_TEST_COMPONENTS_PATH="$<TARGET_FILE:veq_test_components>")
  target_link_libraries(${test}_tests PRIVATE veq_platform GTest::gtest_main)
  add_dependencies(${test}_tests VEQPhone veq_test_components)
  veq_windows_tests(${test}_tests PROPERTIES RESOURCE_LOCK veq_udp_ports)
endforeach()

# Tests of the layers that need nothing of POSIX, built from their folders'
# sources.
add_library(veq_channel_fakes STATIC
  ${VEQ_TESTS}/channel/fake_p2p_client.cc ${VEQ_TESTS}/channel/fake_p2p_client.h
  ${VEQ_TESTS}/channel/recording_events.h)
target_link_libraries(veq_channel_fakes PUBLIC veq_channel)
veq_warnings(veq_channel_fakes)

veq_test(host_registry_tests
  SOURCES ${VEQ_TESTS}/host/registry_test.cc
  LIBS veq_registry GTest::gtest_main)
veq_test(p2p_message_tests
  SOURCES ${VEQ_TESTS}/p2p/tlv_message_test.cc
  LIBS veq_p2p GTest::gtest_main)
veq_test(veq_phone_message_tests
  SOURCES ${VEQ_TESTS}/phone/event_names_test.cc ${VEQ_TESTS}/phone/invitation_markup_test.cc
    ${VEQ_TESTS}/phone/invitation_reader_test.cc ${VEQ_TESTS}/phone/phone_message_test.cc
    ${VEQ_TESTS}/phone/phone_messages_test.cc
  LIBS veq_phone GTest::gtest_main)
veq_test(veq_channel_tests
  SOURCES ${VEQ_TESTS}/channel/pair_key_test.cc ${VEQ_TESTS}/channel/connector_test.cc
    ${VEQ_TESTS}/channel/channel_manager_test.cc ${VEQ_TESTS}/channel/channel_threads_test.cc
  LIBS veq_channel_fakes veq_channel veq_rendezvous_default GTest::gtest_main)
veq_test(veq_phone_call_tests
  SOURCES ${VEQ_TESTS}/phone/phone_fixture.cc ${VEQ_TESTS}/phone/phone_fakes.cc
    ${VEQ_TESTS}/phone/phone_life_test.cc
    ${VEQ_TESTS}/phone/call_flow_test.cc ${VEQ_TESTS}/phone/call_faults_test.cc
    ${VEQ_TESTS}/phone/call_outcomes_test.cc ${VEQ_TESTS}/phone/reentry_test.cc
  LIBS veq_phone veq_channel_fakes veq_rendezvous_default veq_test_components GTest::gtest_main)
foreach(program host_registry_tests p2p_message_tests veq_phone_message_tests
        veq_channel_tests veq_phone_call_tests)
  gtest_discover_tests(${program} DISCOVERY_TIMEOUT 120)
endforeach()

# The trace channel, the UDP engine and the phone's pending requests with its
# tick, against peers and a trace listener on the system's own sockets.
add_library(veq_transport_testing STATIC
  ${VEQ_TESTS}/transport/udp_peer.h ${VEQ_TESTS}/transport/udp_peer.cc
  ${VEQ_TESTS}/transport/recording_sink.h ${VEQ_TESTS}/transport/recording_sink.cc)
target_link_libraries(veq_transport_testing PUBLIC veq_transport ws2_32)
veq_warnings(veq_transport_testing)
veq_test(veq_transport_tests
  SOURCES ${VEQ_TESTS}/transport/frame_header_test.cc ${VEQ_TESTS}/transport/udp_engine_test.cc
  LIBS veq_transport_testing GTest::gtest_main)
gtest_discover_tests(veq_transport_tests DISCOVERY_TIMEOUT 120)

set(VEQ_TRACE_LISTENER ${VEQ_TESTS}/support/trace_listener.h ${VEQ_TESTS}/support/trace_listener.cc)
veq_test(veq_support_tests
  SOURCES ${VEQ_TESTS}/support/identifier_test.cc ${VEQ_TESTS}/support/trace_channel_test.cc
    ${VEQ_TRACE_LISTENER}
  LIBS veq_support GTest::gtest_main)
veq_test(veq_phone_pending_tests
  SOURCES ${VEQ_TESTS}/phone/pending_table_test.cc ${VEQ_TESTS}/phone/pending_expiry_test.cc
    ${VEQ_TESTS}/phone/tick_timer_test.cc ${VEQ_TRACE_LISTENER}
  LIBS veq_phone GTest::gtest_main)
# Tests that listen on the fixed trace port run one at a time.
gtest_discover_tests(veq_support_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "-TraceChannelTest.*")
gtest_discover_tests(veq_support_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "TraceChannelTest.*"
                     PROPERTIES RUN_SERIAL TRUE)
gtest_discover_tests(veq_phone_pending_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "-*Trace*")
gtest_discover_tests(veq_phone_pending_tests DISCOVERY_TIMEOUT 120 TEST_FILTER "*Trace*"
                     PROPERTIES RUN_SERIAL TRUE)

# The P2P client: unit tests and the process-wide client on real sockets
# (UDP 3030 and a fake rendezvous server on 127.0.0.1:6060).
add_library(p2p_test_support STATIC ${VEQ_TESTS}/p2p/p2p_test_support.h
  ${VEQ_TESTS}/p2p/p2p_test_support.cc $<TARGET_OBJECTS:veq_rendezvous_default>)
target_link_libraries(p2p_test_support PUBLIC veq_p2p GTest::gtest)
veq_warnings(p2p_test_support)
veq_test(p2p_unit_tests
  SOURCES ${VEQ_TESTS}/p2p/tracked_list_test.cc ${VEQ_TESTS}/p2p/p2p_logs_test.cc
    ${VEQ_TESTS}/p2p/local_addresses_test.cc ${VEQ_TESTS}/p2p/registration_test.cc
    ${VEQ_TESTS}/p2p/dispatcher_test.cc ${VEQ_TESTS}/p2p/receive_queue_test.cc
    ${VEQ_TESTS}/p2p/punch_worker_test.cc ${VEQ_TESTS}/p2p/release_test.cc
  LIBS p2p_test_support GTest::gtest_main)
gtest_discover_tests(p2p_unit_tests DISCOVERY_TIMEOUT 120)
veq_test(p2p_loopback_tests
  SOURCES ${VEQ_TESTS}/p2p/loopback_test.cc
  LIBS p2p_test_support ws2_32 GTest::gtest_main)
gtest_discover_tests(p2p_loopback_tests DISCOVERY_TIMEOUT 120 PROPERTIES RESOURCE_LOCK veq_udp_ports)

# The audio wrappers against the test components DLL, loaded by the tests' main.
veq_test(audio_wrapper_tests
  SOURCES ${VEQ_TESTS}/audio/components.h ${VEQ_TESTS}/audio/components_main.cc
    ${VEQ_TESTS}/audio/audio_codec_test.cc ${VEQ_TESTS}/audio/audio_capture_test.cc
    ${VEQ_TESTS}/audio/render_pool_test.cc ${VEQ_TESTS}/audio/components_api_test.cc
  LIBS veq_audio GTest::gtest
  DEFINITIONS VEQ_TEST_COMPONENTS_PATH="$<TARGET_FILE:veq_test_components>"
  DEPENDS veq_test_components)
gtest_discover_tests(audio_wrapper_tests DISCOVERY_TIMEOUT 120)
