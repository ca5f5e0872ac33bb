# Checks that a shared library's defined dynamic symbols are exactly the
# expected ones. Run with -DLIBRARY=<path> -DNM=<nm> -DEXPECTED=<a,b,...>.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE listing RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(found "")
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; the name may carry a version suffix.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
string(REPLACE "," ";" wanted "${EXPECTED}")
list(SORT wanted)
if(NOT found STREQUAL wanted)
  message(FATAL_ERROR "dynamic exports of ${LIBRARY}:\n  found:    ${found}\n  expected: ${wanted}")
endif()
message(STATUS "exports of ${LIBRARY}: ${found}")
