# Runs the blocked-tasks program (under the emulator, if any) for one
# scenario.  With FAULT "none" it must finish normally; otherwise it must end
# with that fault from abort and, on standard error, one line per blocked
# task: exactly the lines of DETAILS (separated by '|'), in any order.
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
string(FIND "${errors}" "conc runtime fault: ${FAULT}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "expected 'conc runtime fault: ${FAULT}' on standard error, got: ${errors}")
endif()
# Exactly the blocked tasks, in any order: a task that has ended, listed as
# blocked, is as wrong as a blocked task left out.
string(REPLACE "|" ";" expected "${DETAILS}")
string(REGEX MATCHALL "(^|\n)  [^\n]*" listed "${errors}")
list(TRANSFORM listed STRIP)
list(TRANSFORM expected STRIP)
list(SORT listed)
list(SORT expected)
if(NOT listed STREQUAL expected)
  message(FATAL_ERROR "expected the blocked tasks '${expected}', got '${listed}' in: ${errors}")
endif()
