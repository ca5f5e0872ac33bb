# The one-definition check: every source of libVEQPhone and of the platform
# runtime compiled once more with link-time optimisation (at -O0, no debug
# information: only the types matter) and linked into one shared object with
# -Werror=odr. Two different classes of one name anywhere in the library then
# fail the build, which a plain link would accept and a Debug build could
# turn into a call of the wrong destructor. GCC's link-time type merging is
# what finds them, so the check is on by default in the plain GCC build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND VEQ_SANITIZE STREQUAL "none" AND NOT WIN32
   AND NOT VEQ_FUZZ)
  set(VEQ_ODR_CHECK_DEFAULT ON)
else()
  set(VEQ_ODR_CHECK_DEFAULT OFF)
endif()
option(VEQ_ODR_CHECK "Link the library's sources with -flto -Werror=odr (GCC)" ${VEQ_ODR_CHECK_DEFAULT})

set(VEQ_ODR_FLAGS -O0 -g0 -flto -fno-fat-lto-objects)
set(VEQ_ODR_LINK_FLAGS -O0 -flto -Werror=odr -Werror=lto-type-mismatch)

if(VEQ_ODR_CHECK)
  set(sources)
  foreach(target veq_platform veq_support veq_registry veq_transport veq_p2p
                 veq_rendezvous_default veq_audio veq_channel veq_phone_messages
                 veq_phone_pending veq_phone VEQPhone)
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(list ${target} SOURCES)
    foreach(source IN LISTS list)
      if(source MATCHES "\\.cc$")
        get_filename_component(source "${source}" ABSOLUTE BASE_DIR "${dir}")
        list(APPEND sources "${source}")
      endif()
    endforeach()
  endforeach()
  add_library(veq_odr_check SHARED ${sources})
  # What the library's own targets define for some of these sources; the same
  # for all of them here, so every translation unit sees the same types.
  target_compile_definitions(veq_odr_check PRIVATE VEQ_BUILDING_LIBRARY VEQ_BUILDING_PLATFORM
    VEQ_RENDEZVOUS_ADDRESS_TEXT="${VEQ_RENDEZVOUS_ADDRESS}")
  target_compile_options(veq_odr_check PRIVATE ${VEQ_ODR_FLAGS})
  target_link_options(veq_odr_check PRIVATE ${VEQ_ODR_LINK_FLAGS})
  target_link_libraries(veq_odr_check PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
endif()
