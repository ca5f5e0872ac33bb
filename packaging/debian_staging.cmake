# Runs in CPack after the files are staged, before each Debian package is
# packed: every package gets its copyright file (Apache-2.0, naming the
# licences of the libraries its files link) and changelog file, the programs
# and libraries lose the relative library search path that an install under
# any prefix needs (the packages install into /usr, which the loader searches
# anyway), and the server's unit starts the program where the package puts it.
# The licences of linked libraries, from packaging/linked_licences.txt:
# veq_licence_<name> and veq_project_<name> for each library name.
file(STRINGS ${CPACK_VEQ_PACKAGING_DIR}/linked_licences.txt table REGEX "^[^#]")
foreach(row ${table})
  string(REPLACE "|" ";" fields "${row}")
  list(TRANSFORM fields STRIP)
  list(GET fields 0 name)
  list(GET fields 1 veq_licence_${name})
  list(GET fields 2 veq_project_${name})
endforeach()

# The Comment of a package's copyright file: each shared library that its
# files link, outside this project and the C and C++ runtime, with its licence.
function(veq_linked_comment files out)
  set(linked)
  foreach(file ${files})
    execute_process(COMMAND readelf -d --wide ${file} OUTPUT_VARIABLE dynamic
                    RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
      continue()  # not an ELF file
    endif()
    string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" entries "${dynamic}")
    foreach(entry ${entries})
      string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" soname "${entry}")
      list(APPEND linked ${soname})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES linked)
  list(SORT linked)
  set(lines)
  foreach(soname ${linked})
    string(REGEX REPLACE "\\.so.*$" "" name "${soname}")
    if(NOT DEFINED veq_licence_${name})
      message(FATAL_ERROR "${soname} is linked, but packaging/linked_licences.txt does not "
                          "name its licence")
    endif()
    if(NOT veq_licence_${name} STREQUAL "-")
      list(APPEND lines " ${soname} (${veq_project_${name}}): ${veq_licence_${name}}")
    endif()
  endforeach()
  if(lines)
    list(JOIN lines "\n" joined)
    set(${out} "The files of this package link these shared libraries, each under\n"
               " its own licence, given in the copyright file of its Debian package:\n"
               "${joined}" PARENT_SCOPE)
  else()
    set(${out} "The files of this package link no shared library beyond this\n"
               " project's own and the system's C and C++ runtime." PARENT_SCOPE)
  endif()
endfunction()

foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    continue()
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  set(binaries)
  foreach(file ${files})
    if(IS_SYMLINK ${file} OR NOT (file MATCHES "/bin/" OR file MATCHES "\\.so(\\.[0-9.]+)?$"))
      continue()
    endif()
    file(RPATH_REMOVE FILE ${file})
    list(APPEND binaries ${file})
  endforeach()

  set(unit ${root}/lib/systemd/system/veq-rendezvous.service)
  if(EXISTS ${unit})
    file(READ ${unit} text)
    string(REPLACE "${CPACK_VEQ_CONFIGURED_BINDIR}/" "${CPACK_PACKAGING_INSTALL_PREFIX}/bin/"
           text "${text}")
    file(WRITE ${unit} "${text}")
  endif()

  set(doc ${root}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  veq_linked_comment("${binaries}" comment)
  string(REPLACE ";" "" VEQ_LINKED "${comment}")
  configure_file(${CPACK_VEQ_PACKAGING_DIR}/copyright.in ${doc}/copyright @ONLY)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  file(WRITE ${doc}/changelog.Debian
       "${package} (${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
       "  * Built from the project's tree.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n")
  execute_process(COMMAND gzip -9nf ${doc}/changelog.Debian RESULT_VARIABLE zipped)
  if(NOT zipped EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${doc}/changelog.Debian")
  endif()
endforeach()
