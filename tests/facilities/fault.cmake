# Runs the fault program (under the emulator, if any) for one misuse and fails
# unless the process ends abnormally with the expected fault on standard error
# (FAULT "none": with no fault of the runtime at all) and, if STATUS is given,
# with that status.
#   cmake -DPROGRAM=<path> [-DEMULATOR=<path>] -DMISUSE=<name> [-DCAPACITY=<n>] -DFAULT=<text>
#         [-DSTATUS=<status>] -DTIME_LIMIT=<seconds> -P fault.cmake
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} ${MISUSE} ${CAPACITY}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  TIMEOUT ${TIME_LIMIT})
if(status MATCHES "timeout")
  message(FATAL_ERROR "hung after ${TIME_LIMIT} s and was killed; replay: ${EMULATOR} ${PROGRAM} ${MISUSE} ${CAPACITY}")
endif()
if(status STREQUAL "0" OR status STREQUAL "2")
  message(FATAL_ERROR "the misuse went unnoticed: status '${status}', standard error: ${errors}")
endif()
if(DEFINED STATUS AND NOT status STREQUAL STATUS)
  message(FATAL_ERROR "expected status '${STATUS}', got '${status}' and: ${errors}")
endif()
string(FIND "${errors}" "conc runtime fault: ${FAULT}" found)
if(FAULT STREQUAL "none")
  string(FIND "${errors}" "conc runtime fault" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "expected no fault of the runtime, got status '${status}' and: ${errors}")
  endif()
elseif(found EQUAL -1)
  message(FATAL_ERROR "expected the fault '${FAULT}' on standard error, got status '${status}' and: ${errors}")
endif()
