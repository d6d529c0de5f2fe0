# Runs vcomsim for ctest and checks what it did:
#   cmake -DVCOMSIM=<program> -DARGUMENTS=probe|--config|<file> -DEXIT_CODE=0
#         [-DOUTPUT_0=<regex> -DOUTPUT_1=... ] [-DERROR_0=<regex> ...]
#         [-DABSENT_0=<regex> ...] [-DSTDOUT_TO=<file> | -DTERMINAL=1] [-DPCAP=<file>] [-DROUNDTRIP=<file>]
#         -P run_vcomsim.cmake
# ARGUMENTS separates the arguments with '|'. Every OUTPUT_n must match
# standard output, every ERROR_n standard error, and no ABSENT_n standard
# output. With STDOUT_TO, standard output goes to that file (/dev/full, say);
# with TERMINAL, vcomsim runs on a terminal and OUTPUT is what it shows there. With PCAP, the capture
# vcomsim wrote there is decoded with tshark, which must find no malformed
# packet; without tshark the test reports itself skipped. With ROUNDTRIP, the
# output is a configuration: written there and read back with `vcomsim config`,
# it must print the same again.
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
if(DEFINED TERMINAL)
  # On a terminal, as a user runs it: `script` gives vcomsim a pseudo-terminal,
  # and what it shows there (both streams) is the output.
  find_program(SCRIPT script)
  if(NOT SCRIPT)
    message("SKIPPED: script (util-linux) is not installed")
    return()
  endif()
  list(JOIN arguments " " command)
  execute_process(COMMAND ${SCRIPT} -qec "${VCOMSIM} ${command}" /dev/null
                  RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE error)
elseif(DEFINED STDOUT_TO)
  execute_process(COMMAND ${VCOMSIM} ${arguments} RESULT_VARIABLE code OUTPUT_FILE "${STDOUT_TO}" ERROR_VARIABLE error)
  set(output "")
else()
  execute_process(COMMAND ${VCOMSIM} ${arguments} RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE error)
endif()
set(context "vcomsim ${arguments}\n--- standard output:\n${output}\n--- standard error:\n${error}")
if(NOT code STREQUAL "${EXIT_CODE}")
  message(FATAL_ERROR "exit status ${code}, expected ${EXIT_CODE}\n${context}")
endif()
foreach(index RANGE 0 9)
  if(DEFINED OUTPUT_${index} AND NOT output MATCHES "${OUTPUT_${index}}")
    message(FATAL_ERROR "standard output does not match '${OUTPUT_${index}}'\n${context}")
  endif()
  if(DEFINED ERROR_${index} AND NOT error MATCHES "${ERROR_${index}}")
    message(FATAL_ERROR "standard error does not match '${ERROR_${index}}'\n${context}")
  endif()
  if(DEFINED ABSENT_${index} AND output MATCHES "${ABSENT_${index}}")
    message(FATAL_ERROR "standard output should not match '${ABSENT_${index}}'\n${context}")
  endif()
endforeach()

if(DEFINED PCAP)
  find_program(TSHARK tshark)
  if(NOT TSHARK)
    file(REMOVE "${PCAP}")
    message("SKIPPED: tshark is not installed")
    return()
  endif()
  execute_process(COMMAND ${TSHARK} -r "${PCAP}" -V
                  RESULT_VARIABLE decoded_code OUTPUT_VARIABLE decoded ERROR_VARIABLE decoded_error)
  file(REMOVE "${PCAP}")
  if(NOT decoded_code EQUAL 0)
    message(FATAL_ERROR "tshark failed (${decoded_code}): ${decoded_error}")
  endif()
  foreach(problem "Malformed" "Expert Info")
    string(FIND "${decoded}" "${problem}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "tshark reports '${problem}':\n${decoded}")
    endif()
  endforeach()
  foreach(expected "DEVICE DESCRIPTOR" "CONFIGURATION DESCRIPTOR" "URB_BULK" "SET CONFIGURATION")
    string(FIND "${decoded}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "tshark did not decode '${expected}':\n${decoded}")
    endif()
  endforeach()
endif()

if(DEFINED ROUNDTRIP)
  file(WRITE "${ROUNDTRIP}" "${output}")
  execute_process(COMMAND ${VCOMSIM} config --config "${ROUNDTRIP}"
                  RESULT_VARIABLE again_code OUTPUT_VARIABLE again ERROR_VARIABLE again_error)
  file(REMOVE "${ROUNDTRIP}")
  if(NOT again_code EQUAL 0 OR NOT again STREQUAL output)
    message(FATAL_ERROR "read back, the configuration changed (${again_code}):\n${again}${again_error}\n--- first:\n${output}")
  endif()
endif()
