# Debian packages from the same build: cpack -G DEB in the build folder.
#
#   libveqphone0       the library, the platform runtime, the components modules
#   libveqphone-dev    the headers, the development links, pkg-config and CMake files
#   veq-rendezvous     the rendezvous server and its systemd unit (it needs the
#                      platform runtime of libveqphone0)
#   veq-tools          veq-host, veq-chat-relay and veq-trace
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME veqphone)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The VEQPhone developers")
# The licence, Apache-2.0: LICENSE at the top of the tree; each package's
# copyright file states it and names the licences of the libraries it links.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT "VEQPhone developers <veqphone@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development server tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libveqphone${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
# The loader's cache is renewed by dpkg's ldconfig trigger.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/triggers)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libveqphone-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_SERVER_PACKAGE_NAME veq-rendezvous)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME veq-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# The programs need libVEQPlatform.so.0 of libveqphone0: dpkg-shlibdeps finds it
# in that package's staging folder, beside the one it works in.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ../runtime${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
# Architecture-independent files have no shared-library dependencies to find.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)

# Copyright and changelog files and the removal of the relative library search
# path are done on the staged files, just before they are packed.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/debian_staging.cmake)
set(CPACK_VEQ_PACKAGING_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_VEQ_CONFIGURED_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})

include(CPack)

cpack_add_component(runtime DISPLAY_NAME "VEQPhone library"
  DESCRIPTION "peer-to-peer voice calls for an instant-messaging host
libVEQPhone.so is loaded by an instant-messaging host into its own process.
Phones signal each other with chat texts that the host carries, register each
call with a UDP rendezvous server and send encoded audio over a direct path
punched through NAT. The package holds the library, its platform runtime and
the components modules that give it capture, codec and render.")
cpack_add_component(development DISPLAY_NAME "VEQPhone development files" DEPENDS runtime
  DESCRIPTION "development files of the VEQPhone voice-call library
The host interface header, the platform runtime's message loop header, the
development links, a pkg-config file (veqphone) and a CMake package
(find_package(VEQPhone CONFIG)) for building a host against libVEQPhone.")
cpack_add_component(server DISPLAY_NAME "VEQPhone rendezvous server" DEPENDS runtime
  DESCRIPTION "UDP rendezvous server for VEQPhone calls
veq-rendezvous registers the P2P clients of VEQPhone calls and pairs an
invitee with its inviter so that both can punch a direct path through NAT.
A systemd unit runs it as a service.")
cpack_add_component(tools DISPLAY_NAME "VEQPhone tools" DEPENDS runtime
  DESCRIPTION "reference host, chat relay and trace viewer for VEQPhone
veq-host is a host for libVEQPhone driven by commands on standard input,
veq-chat-relay carries chat texts between such hosts, and veq-trace shows the
progress lines that phones send to their local trace channel.")
