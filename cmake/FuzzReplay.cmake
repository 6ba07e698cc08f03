# cmake -DFUZZER=... -DSCRATCH=... -DCORPUS=... -DRUNS=N -P FuzzReplay.cmake
# Runs a fuzz target over its seeds and then N mutations from a fixed seed. New inputs go to an emptied
# scratch folder, so that every replay starts from the seeds alone.
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(COMMAND "${FUZZER}" -seed=1 -runs=${RUNS} "${SCRATCH}" ${CORPUS} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${FUZZER} failed (${result})")
endif()
