# Installs the runtime from the build tree BUILD into PREFIX and builds the
# consumer project SOURCE against it in CONSUMER, with the build's compiler,
# toolchain, build type and link flags, and nothing else.
#   cmake -DBUILD=<dir> -DPREFIX=<dir> -DSOURCE=<dir> -DCONSUMER=<dir> -DGENERATOR=<name>
#         -DMAKE_PROGRAM=<path> -DCOMPILER=<path> [-DTOOLCHAIN=<file>] [-DBUILD_TYPE=<type>]
#         [-DLINK_FLAGS=<flags>] -P build_consumer.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${CONSUMER})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX})
set(options -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_CXX_COMPILER=${COMPILER} -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM}
            -DCMAKE_BUILD_TYPE=${BUILD_TYPE} "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}")
if(TOOLCHAIN)
  list(APPEND options -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${CONSUMER} -G ${GENERATOR} ${options})
run(${CMAKE_COMMAND} --build ${CONSUMER})
