# Runs the process-end program (under the emulator, if any) and fails unless
# it ends at once with status 0 and an empty standard error.
#   cmake -DPROGRAM=<path> [-DEMULATOR=<path>] -DTIME_LIMIT=<seconds> -P process_end.cmake
# The time limit is far below the program's hour-long sleep.
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  TIMEOUT ${TIME_LIMIT})
if(status MATCHES "timeout")
  message(FATAL_ERROR "hung after ${TIME_LIMIT} s and was killed; replay: ${EMULATOR} ${PROGRAM}")
endif()
message(STATUS "standard output: ${output}")
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "expected status 0, got '${status}'; standard error: ${errors}")
endif()
if(NOT errors STREQUAL "")
  message(FATAL_ERROR "expected nothing on standard error, got: ${errors}")
endif()
if(NOT output MATCHES "main returns with 5 tasks live; the longest sleep goes on")
  message(FATAL_ERROR "expected the program to report 5 live tasks, the longest sleeper among them, before returning")
endif()
