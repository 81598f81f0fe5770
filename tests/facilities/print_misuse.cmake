# Compiles SOURCE with COMPILER (and the include directory INCLUDE) and
# passes if the compile fails with a message that matches EXPECTED.
execute_process(COMMAND ${COMPILER} -std=c++20 -fsyntax-only -I${INCLUDE} ${SOURCE}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} compiled, and should not have")
endif()
if(NOT output MATCHES "${EXPECTED}")
  message(FATAL_ERROR "the compiler's message does not say \"${EXPECTED}\":\n${output}")
endif()
