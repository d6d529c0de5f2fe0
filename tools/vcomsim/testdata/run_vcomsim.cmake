# Runs vcomsim for ctest and checks what it did:
#   cmake -DVCOMSIM=<program> -DARGUMENTS=probe|--config|<file> -DEXIT_CODE=0
#         [-DOUTPUT_0=<regex> -DOUTPUT_1=... ] [-DERROR_0=<regex> ...]
#         [-DABSENT_0=<regex> ...] [-DSTDOUT_TO=<file> | -DTERMINAL=1] [-DGAPLESS=1]
#         [-DSAME_WITHOUT=<argument>] [-DFILE=<file> -DIN_FILE_0=<regex> -DNOT_IN_FILE_0=<regex> ...]
#         [-DPCAP=<file>] [-DROUNDTRIP=<file>] [-DJSON_CHECK_0=<python expression> ...]
#         -P run_vcomsim.cmake
# ARGUMENTS separates the arguments with '|'. Every OUTPUT_n must match
# standard output, every ERROR_n standard error, and no ABSENT_n standard
# output. With STDOUT_TO, standard output goes to that file (/dev/full, say);
# with TERMINAL, vcomsim runs on a terminal and OUTPUT is what it shows there.
# With GAPLESS, the request numbers (#n) on standard error run from 1 without
# a gap. With SAME_WITHOUT, a second run without that argument must print
# the same standard output and end with the same status. With FILE, the
# file the run wrote must match every IN_FILE_n and no NOT_IN_FILE_n. With PCAP, the capture
# vcomsim wrote there is decoded with tshark, which must find no malformed
# packet, and the packets must carry the wall-clock time of the run; without
# tshark the test reports itself skipped. With ROUNDTRIP, the
# output is a configuration: written there and read back with `vcomsim config`,
# it must print the same again. With JSON_CHECK_n, standard output must be one
# JSON document, and each Python expression, with the document as `d`, true.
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

if(DEFINED FILE)
  # A file the run wrote: every IN_FILE_n must match it, no NOT_IN_FILE_n.
  file(READ "${FILE}" written)
  file(REMOVE "${FILE}")
  foreach(index RANGE 0 9)
    if(DEFINED IN_FILE_${index} AND NOT written MATCHES "${IN_FILE_${index}}")
      message(FATAL_ERROR "${FILE} does not match '${IN_FILE_${index}}'\n${written}")
    endif()
    if(DEFINED NOT_IN_FILE_${index} AND written MATCHES "${NOT_IN_FILE_${index}}")
      message(FATAL_ERROR "${FILE} should not match '${NOT_IN_FILE_${index}}'\n${written}")
    endif()
  endforeach()
endif()

if(DEFINED GAPLESS)
  # Every request number from #1 to the highest appears on standard error.
  string(REGEX MATCHALL " #[0-9]+ " numbers "${error}")
  list(TRANSFORM numbers REPLACE "[ #]" "")
  list(REMOVE_DUPLICATES numbers)
  list(LENGTH numbers count)
  foreach(number RANGE 1 ${count})
    list(FIND numbers ${number} at)
    if(at EQUAL -1)
      message(FATAL_ERROR "request #${number} is missing from the ${count} numbered\n${context}")
    endif()
  endforeach()
endif()

if(DEFINED SAME_WITHOUT)
  # The run without that argument prints the same report: the option
  # changes nothing of what runs.
  list(REMOVE_ITEM arguments ${SAME_WITHOUT})
  execute_process(COMMAND ${VCOMSIM} ${arguments} RESULT_VARIABLE plain_code OUTPUT_VARIABLE plain)
  if(NOT plain_code STREQUAL code OR NOT plain STREQUAL output)
    message(FATAL_ERROR "without ${SAME_WITHOUT} the run differs (${plain_code}):\n${plain}\n--- with it:\n${output}")
  endif()
endif()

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
  # The packets carry the wall-clock time of the run, not the first seconds of 1970.
  string(REGEX MATCH "Epoch (Arrival )?Time: ([0-9]+)" epoch "${decoded}")
  if(NOT CMAKE_MATCH_2 OR CMAKE_MATCH_2 LESS 1600000000)
    message(FATAL_ERROR "the first packet's time is not the time of the run: '${epoch}'")
  endif()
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

if(DEFINED JSON_CHECK_0)
  find_program(PYTHON3 python3 PATHS /usr/bin)
  if(NOT PYTHON3)
    message("SKIPPED: python3 is not installed")
    return()
  endif()
  string(RANDOM LENGTH 8 tag)
  set(document "${CMAKE_CURRENT_BINARY_DIR}/vcomsim_report_${tag}.json")
  file(WRITE "${document}" "${output}")
  set(checks "")
  foreach(index RANGE 0 19)
    if(DEFINED JSON_CHECK_${index})
      list(APPEND checks "${JSON_CHECK_${index}}")
    endif()
  endforeach()
  execute_process(COMMAND ${PYTHON3} -c
                    "import json, sys\nd = json.load(open(sys.argv[1]))\nfor check in sys.argv[2:]:\n    if not eval(check, {'d': d}):\n        sys.exit('not true: ' + check)"
                    "${document}" ${checks}
                  RESULT_VARIABLE checked_code ERROR_VARIABLE checked_error)
  file(REMOVE "${document}")
  if(NOT checked_code EQUAL 0)
    message(FATAL_ERROR "the JSON report fails a check: ${checked_error}\n${context}")
  endif()
endif()
