# Section 1 man pages of the installed programs, made at build time by
# help2man from each program's own --help and --version, so that they follow
# the programs' flags; gzipped as Debian installs them. Without help2man (or
# Python) the build says so and makes none.
find_program(VEQ_HELP2MAN help2man)
find_package(Python3 COMPONENTS Interpreter)
if(NOT VEQ_HELP2MAN OR NOT Python3_Interpreter_FOUND)
  message(STATUS "help2man or Python 3 not found: no man pages")
  return()
endif()

set(VEQ_HELP_FOR_MAN ${CMAKE_CURRENT_SOURCE_DIR}/help_for_man.py)
set(VEQ_MAN_PAGES)

# veq_man_page(PROGRAM COMPONENT NAME-LINE): PROGRAM.1.gz, installed with
# the install component that holds the program.
function(veq_man_page program component description)
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${program}.1)
  add_custom_command(OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${VEQ_HELP2MAN} --no-info --section 1 --source VEQPhone
            --name ${description} --output ${page}
            "'${Python3_EXECUTABLE}' '${VEQ_HELP_FOR_MAN}' '$<TARGET_FILE:${program}>'"
    COMMAND gzip -9nf ${page}
    DEPENDS ${program} ${VEQ_HELP_FOR_MAN}
    COMMENT "man page of ${program}" VERBATIM)
  install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  set(VEQ_MAN_PAGES ${VEQ_MAN_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

veq_man_page(veq-rendezvous server "UDP rendezvous server of VEQPhone calls")
veq_man_page(veq-host tools "reference host of the VEQPhone library, driven by commands")
veq_man_page(veq-chat-relay tools "carries chat texts between veq-host processes")
veq_man_page(veq-trace tools "shows the progress lines of VEQPhone phones")
add_custom_target(veq_man_pages ALL DEPENDS ${VEQ_MAN_PAGES})
