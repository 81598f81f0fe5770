# Runs the blocked-tasks program (under the emulator, if any) for one
# scenario.  With FAULT "none" it must finish normally; otherwise it must end
# with that fault from abort and every line of DETAILS (separated by '|') on
# standard error.
#   cmake -DPROGRAM=<path> [-DEMULATOR=<path>] -DSCENARIO=<name> -DFAULT=<text> [-DDETAILS=<lines>]
#         -DTIME_LIMIT=<seconds> -P blocked.cmake
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} ${SCENARIO}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  TIMEOUT ${TIME_LIMIT})
if(status MATCHES "timeout")
  message(FATAL_ERROR "hung after ${TIME_LIMIT} s and was killed; replay: ${EMULATOR} ${PROGRAM} ${SCENARIO}")
endif()
if(FAULT STREQUAL "none")
  if(NOT status STREQUAL "0" OR NOT output MATCHES "finished")
    message(FATAL_ERROR "expected to finish normally, got status '${status}' and: ${errors}")
  endif()
  return()
endif()
if(NOT status STREQUAL "Subprocess aborted")
  message(FATAL_ERROR "expected an end from abort, got status '${status}' and: ${errors}")
endif()
string(REPLACE "|" ";" details "${DETAILS}")
foreach(expected IN ITEMS "conc runtime fault: ${FAULT}" LISTS details)
  string(FIND "${errors}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "expected '${expected}' on standard error, got: ${errors}")
  endif()
endforeach()
