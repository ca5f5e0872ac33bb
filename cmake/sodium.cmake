# libsodium for sealed audio, as the target veq_sodium: Debian's libsodium-dev
# on Linux; for the Windows build the static library that
# scripts/install-deps-windows.sh builds from Debian's source package.
if(WIN32)
  set(VEQ_SODIUM_PREFIX /opt/veq-mingw/libsodium CACHE PATH "libsodium built for i686-w64-mingw32")
  if(NOT EXISTS ${VEQ_SODIUM_PREFIX}/lib/libsodium.a)
    message(FATAL_ERROR "No libsodium at ${VEQ_SODIUM_PREFIX} (scripts/install-deps-windows.sh)")
  endif()
  # Its random source, on bcrypt instead of advapi32, follows it on every link
  # line (platform/win32/system_random.cc).
  add_library(veq_sodium_random STATIC ${CMAKE_CURRENT_LIST_DIR}/../platform/win32/system_random.cc)
  target_link_libraries(veq_sodium_random PRIVATE bcrypt)
  add_library(veq_sodium STATIC IMPORTED GLOBAL)
  set_target_properties(veq_sodium PROPERTIES
    IMPORTED_LOCATION ${VEQ_SODIUM_PREFIX}/lib/libsodium.a
    INTERFACE_INCLUDE_DIRECTORIES ${VEQ_SODIUM_PREFIX}/include
    INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
    INTERFACE_LINK_LIBRARIES veq_sodium_random)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VEQ_LIBSODIUM REQUIRED IMPORTED_TARGET GLOBAL libsodium)
  add_library(veq_sodium ALIAS PkgConfig::VEQ_LIBSODIUM)
endif()
