# The seed campaign runner over a program with failures planted at seeds 17
# (a failed assertion) and 23 (an abort): three shards of seeds 10 to 29 run
# disjoint parts that together are the whole range; each planted failure is
# reported once with a replay command that fails again, and the tests the
# abort cut short still run; merge adds the shards up and tells a missing
# or doubled part.
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
set(campaign ${PYTHON} ${SOURCE_DIR}/scripts/campaign.py)
set(scenarios 4)

function(expect_match what text pattern)
  if(NOT text MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: expected to match '${pattern}'\n${text}")
  endif()
endfunction()

function(expect_equal what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    message(FATAL_ERROR "${what}: ${actual}, expected ${expected}")
  endif()
endfunction()

# shard, first seed, end, exit status, failures.
set(shards "1|10|16|0|0" "2|16|23|1|1" "3|23|30|1|1")
set(files)
foreach(shard IN LISTS shards)
  string(REPLACE "|" ";" fields "${shard}")
  list(GET fields 0 index)
  list(GET fields 1 first)
  list(GET fields 2 end)
  list(GET fields 3 status)
  list(GET fields 4 failed)
  execute_process(COMMAND ${campaign} run --binary ${PROGRAM} --first 10 --seeds 20 --shard ${index}/3 --jobs 2
                          --results shard${index}.json
                  WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE code OUTPUT_VARIABLE output ERROR_VARIABLE error)
  expect_equal("shard ${index}/3's exit status" "${code}" "${status}")
  file(READ "${SCRATCH}/shard${index}.json" result)
  string(JSON shard_first GET "${result}" shard first)
  string(JSON shard_end GET "${result}" shard end)
  string(JSON runs GET "${result}" runs)
  string(JSON failures LENGTH "${result}" failures)
  expect_equal("shard ${index}/3's first seed" "${shard_first}" "${first}")
  expect_equal("shard ${index}/3's end" "${shard_end}" "${end}")
  math(EXPR all "(${end} - ${first}) * ${scenarios}")
  expect_equal("shard ${index}/3's runs (every scenario at every seed, the abort's too)" "${runs}" "${all}")
  expect_equal("shard ${index}/3's failures" "${failures}" "${failed}")
  expect_match("shard ${index}/3's summary" "${output}" "^${all} runs \\(.* runs/s")
  list(APPEND files shard${index}.json)
endforeach()

# The one failure a shard's results file lists: its test, seed, replay
# command and output, in variables of those names.
function(read_failure file what expected_test expected_seed)
  file(READ "${SCRATCH}/${file}" result)
  foreach(field IN ITEMS test seed replay output)
    string(JSON value GET "${result}" failures 0 ${field})
    set(${field} "${value}" PARENT_SCOPE)
    set(found_${field} "${value}")
  endforeach()
  expect_equal("${what}'s test" "${found_test}" "${expected_test}")
  expect_equal("${what}'s seed" "${found_seed}" "${expected_seed}")
endfunction()

read_failure(shard3.json "the abort" PlantedFailures.AbortsTheProgramAtItsSeed 23)
expect_match("the abort's output" "${output}" "killed by signal SIGABRT")
read_failure(shard2.json "the failed assertion" PlantedFailures.FailsAtItsSeed 17)

# The replay command fails the same way on its own; the same command at
# the next seed passes, so it is the seed that the replay carries.
execute_process(COMMAND sh -c "${replay}" WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE code OUTPUT_VARIABLE output)
expect_match("the replay's exit status" "${code}" "^[1-9]")
expect_match("the replay's output" "${output}" "the planted failure.*seed 17.*1 FAILED TEST")
string(REPLACE "VCOMSIM_SEED=17" "VCOMSIM_SEED=18" next "${replay}")
execute_process(COMMAND sh -c "${next}" WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE code OUTPUT_VARIABLE output)
expect_equal("the replay at the next seed" "${code}" "0")

execute_process(COMMAND ${campaign} merge ${files} --output merged.json WORKING_DIRECTORY "${SCRATCH}"
                RESULT_VARIABLE code OUTPUT_VARIABLE output)
expect_equal("merge's exit status with failures" "${code}" "1")
expect_match("merge's report" "${output}"
             "FAILED PlantedFailures.FailsAtItsSeed at seed 17.*replay: VCOMSIM_SEED=17 .*"
             "FAILED PlantedFailures.AbortsTheProgramAtItsSeed at seed 23.*"
             "80 runs \\(20 seeds x 4 scenarios\\) in 3 shards, 2 failed")
if(output MATCHES "INCOMPLETE")
  message(FATAL_ERROR "three shards cover the seeds:\n${output}")
endif()
file(READ "${SCRATCH}/merged.json" merged)
string(JSON complete GET "${merged}" complete)
expect_equal("the merged results cover the campaign" "${complete}" "ON")

# A missing part and a part given twice are both told, by their seeds.
execute_process(COMMAND ${campaign} merge shard1.json shard3.json WORKING_DIRECTORY "${SCRATCH}"
                RESULT_VARIABLE code OUTPUT_VARIABLE output)
expect_match("merge without shard 2" "${code};${output}" "^1;.*INCOMPLETE seeds 16 to 22 are in no results file")
execute_process(COMMAND ${campaign} merge shard1.json shard1.json shard2.json shard3.json
                WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE code OUTPUT_VARIABLE output)
expect_match("merge with shard 1 twice" "${code};${output}" "^1;.*INCOMPLETE shard1.json: seeds 10 to 15 are counted twice")
file(REMOVE_RECURSE "${SCRATCH}")
