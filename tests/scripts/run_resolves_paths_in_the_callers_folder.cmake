# The README's walk-through from a folder outside the checkout: the
# configuration printed into a file there is read back from there, and the
# capture lands there too. Standard output is vcomsim's alone.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(run ${CMAKE_COMMAND} -E env BUILD_DIR=${BUILD_DIR} BUILD_TYPE=${BUILD_TYPE} bash ${SOURCE_DIR}/scripts/run.sh)

execute_process(COMMAND ${run} config WORKING_DIRECTORY "${SCRATCH}"
                RESULT_VARIABLE code OUTPUT_FILE "${SCRATCH}/my.json" ERROR_VARIABLE error)
file(READ "${SCRATCH}/my.json" configuration)
if(NOT code EQUAL 0 OR NOT configuration MATCHES "^{.*\"devices\"")
  message(FATAL_ERROR "run.sh config > my.json: exit ${code}\n${configuration}\n${error}")
endif()

execute_process(COMMAND ${run} probe --config my.json --bytes 64 --capture bus.pcap WORKING_DIRECTORY "${SCRATCH}"
                RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE error)
if(NOT code EQUAL 0)
  message(FATAL_ERROR "run.sh probe --config my.json: exit ${code}\n${output}\n${error}")
endif()
if(NOT EXISTS "${SCRATCH}/bus.pcap")
  message(FATAL_ERROR "the capture is not in the caller's folder\n${output}")
endif()
if(EXISTS "${SOURCE_DIR}/bus.pcap")
  message(FATAL_ERROR "the capture landed in the checkout")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
