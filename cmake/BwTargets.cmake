# bw_add_library(NAME [EXCLUDE files...] [LIBS ...]): a library of every .cpp/.c in the current
# directory but those excluded (which another library of the folder builds).
function(bw_add_library name)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(NOT sources)
    # Headers only so far: dependants can still link it.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${BW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# bw_add_tests([EXCLUDE files...] LIBS ... [PROPERTIES ...]): one GoogleTest executable for each
# *Test.cpp in the current directory but those excluded (which the folder adds itself, with other
# libraries); PROPERTIES are set on every test case found in them.
function(bw_add_tests)
  cmake_parse_arguments(ARG "" "" "EXCLUDE;LIBS;PROPERTIES" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp")
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM tests "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  foreach(test ${tests})
    get_filename_component(name ${test} NAME_WE)
    bw_add_test(${name} ${test} LIBS ${ARG_LIBS} PROPERTIES ${ARG_PROPERTIES})
  endforeach()
endfunction()

# bw_add_test(NAME SOURCES... LIBS ... [PROPERTIES ...]): one GoogleTest executable.
function(bw_add_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${BW_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main)
  if(BW_TEST_OPTIMIZATION)
    target_compile_options(${name} PRIVATE ${BW_TEST_OPTIMIZATION})
  endif()
  if(BW_FUZZ)
    # A tree with fuzz targets instruments the libraries for coverage; tests never need it.
    target_compile_options(${name} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" PROPERTIES ${ARG_PROPERTIES})
endfunction()

# bw_add_benchmark(NAME SOURCES... LIBS ...): a Google Benchmark executable (not run by tests).
function(bw_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${BW_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# bw_add_fuzzer(NAME SOURCES... LIBS ...): a libFuzzer target (BW_FUZZ builds only), with a test that
# replays its seeds and then tries a few hundred mutations. The seeds are corpus/NAME/ next to the
# target's CMakeLists.txt, or corpus/ itself for a folder's only target; a target without seeds of its
# own is refused, since mutations from nothing rarely get past its input's first checks.
# New inputs go to a scratch folder in the build tree (cmake/FuzzReplay.cmake), never into the seeds.
set(BW_FUZZ_REPLAY_RUNS 300 CACHE STRING "Mutations each fuzz replay test tries after its seeds")
function(bw_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  # corpus/ serves as the seeds only while it holds files and no folders: with folders it is shared,
  # and libFuzzer would read every other target's seeds from it.
  set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
  if(NOT IS_DIRECTORY "${corpus}")
    set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus")
    file(GLOB shared LIST_DIRECTORIES true "${corpus}/*")
    foreach(entry ${shared})
      if(IS_DIRECTORY "${entry}")
        set(corpus "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
        break()
      endif()
    endforeach()
  endif()
  file(GLOB seeds LIST_DIRECTORIES false "${corpus}/*")
  if(NOT seeds)
    file(RELATIVE_PATH where "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name}")
    message(FATAL_ERROR "fuzz target ${name} has no seeds: put a few small inputs that reach its main "
                        "paths in ${where}/")
  endif()

  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${BW_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(bw_fuzzers ${name})

  add_test(NAME fuzz.${name}
    COMMAND "${CMAKE_COMMAND}" "-DFUZZER=$<TARGET_FILE:${name}>" "-DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/${name}.found"
            "-DCORPUS=${corpus}" "-DRUNS=${BW_FUZZ_REPLAY_RUNS}" -P "${CMAKE_SOURCE_DIR}/cmake/FuzzReplay.cmake")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()
