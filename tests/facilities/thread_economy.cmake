# Runs the thread-economy program (under the emulator, if any) on one
# processor or on all, and fails unless it added at most one thread per
# processor besides the main thread, and none on one processor.
#   cmake -DPROGRAM=<path> [-DEMULATOR=<path>] -DPROCESSORS=one|all -DTIME_LIMIT=<seconds> -P thread_economy.cmake
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} ${PROCESSORS}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE output
  ERROR_VARIABLE errors
  TIMEOUT ${TIME_LIMIT})
message(STATUS "standard output: ${output}")
if(NOT status STREQUAL "0" OR NOT errors STREQUAL "")
  message(FATAL_ERROR "expected status 0 and an empty standard error, got '${status}': ${errors}")
endif()
if(NOT output MATCHES "processors=([0-9]+) added threads=(-?[0-9]+)")
  message(FATAL_ERROR "no thread count in the output")
endif()
set(processors ${CMAKE_MATCH_1})
set(added ${CMAKE_MATCH_2})
math(EXPR allowed "${processors} - 1")
if(added GREATER allowed)
  message(FATAL_ERROR "${added} threads added on ${processors} processors; at most ${allowed} allowed")
endif()
if(PROCESSORS STREQUAL "one" AND NOT processors STREQUAL "1")
  message(FATAL_ERROR "the program did not run on one processor")
endif()
