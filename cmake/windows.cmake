# The Windows build (cmake/mingw-i686.cmake): VEQPhone.dll, the test
# components DLL, veq-host.exe and the unit tests that do not need POSIX.
if(NOT VEQ_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "The Windows build has no sanitizer runtime: use VEQ_SANITIZE=none")
endif()

# Windows 7 and later; <windows.h> without its rarely used parts and without
# the min and max macros, in every source alike.
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0601)

# Every program and DLL carries the C++ runtime, libgcc and the threads
# library, so that it needs only Windows' own DLLs.
add_link_options(-static)

# GoogleTest from the sources Debian installs, built with this toolchain.
set(VEQ_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
if(NOT EXISTS ${VEQ_GTEST_SOURCE}/googletest/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources at ${VEQ_GTEST_SOURCE} (scripts/install-deps-windows.sh)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${VEQ_GTEST_SOURCE}/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
# (it defines GTest::gtest and GTest::gtest_main itself)

# Tests are listed when ctest runs, through the emulator, not while building.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)

# Programs run through wine with a prefix of this build tree, so that a
# build's tests never share a wine server with another build's (the server
# owns the sockets, in the network namespace where it was started).
set(VEQ_WINEPREFIX ${CMAKE_BINARY_DIR}/wine-prefix CACHE PATH "The wine prefix of the Windows tests")
if(VEQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEPREFIX=${VEQ_WINEPREFIX} WINEDEBUG=-all ${VEQ_WINE})
endif()

# Programs and DLLs side by side, where Windows looks for a program's DLLs.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
