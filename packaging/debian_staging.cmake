# Runs in CPack after the files are staged, before each Debian package is
# packed: every package gets its copyright and changelog files, the programs
# and libraries lose the relative library search path that an install under
# any prefix needs (the packages install into /usr, which the loader searches
# anyway), and the server's unit starts the program where the package puts it.
foreach(component ${CPACK_COMPONENTS_ALL})
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  if(NOT IS_DIRECTORY ${root})
    continue()
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false ${root}/*)
  foreach(file ${files})
    if(IS_SYMLINK ${file} OR NOT (file MATCHES "/bin/" OR file MATCHES "\\.so(\\.[0-9.]+)?$"))
      continue()
    endif()
    file(RPATH_REMOVE FILE ${file})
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
  configure_file(${CPACK_VEQ_PACKAGING_DIR}/copyright ${doc}/copyright COPYONLY)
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
