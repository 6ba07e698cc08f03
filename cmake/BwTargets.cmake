# Our libraries compile as unity builds (BW_UNITY), a few files to a translation unit: most of a file's
# compile time is spent on the headers and templates it shares with its neighbours. The files of a batch
# share one translation unit, so their top-level names (anonymous namespaces too) must differ across the
# whole library, since the batches move as files come and go. The ThreadSanitizer tree turns them off
# (BW_UNITY=OFF) and compiles each file on its own, so a file that relies on a neighbour's includes fails.
option(BW_UNITY "Compile our libraries and tests as unity builds" ON)
set(BW_UNITY_BATCH 8 CACHE STRING "Source files a unity source of one of our libraries combines")
function(bw_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${BW_UNITY} UNITY_BUILD_BATCH_SIZE ${BW_UNITY_BATCH})
endfunction()

# bw_add_library(NAME [EXCLUDE files...] [LIBS ...]): a library of every .cpp/.c in the current directory
# but those excluded (which another library of the folder builds), as a unity build.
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
  bw_unity(${name})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(${name} PRIVATE ${BW_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# Tests: one GoogleTest executable per test folder, or per group of a folder's suite files that need
# other libraries or set up the process their own way (install a main queue, set the environment or
# need a display, all at load time). Each executable links the large libraries (QuickJS, GTK, WebKit,
# assimp) once, and compiles as a unity build, which parses the headers its files share once: the
# files of an executable share one translation unit, so their top-level names (anonymous namespaces
# too) must differ, none says `using namespace` at file scope (it would reach every later file), and a
# helper two of them need goes in a header of the folder.
# ctest runs every case in a process of its own under its own name (`ctest -R Suite`), or with
# BW_TEST_PROCESS_PER_FILE (as scripts/test does) each suite file's cases in one process, under the
# file's name; a suite file's tests are named by the filter "@File" (tests/TestMain.cpp):
# `engine_tests --gtest_filter=@HostCallTest`. A TEST_P in a header belongs to the file that instantiates
# it (BW_INSTANTIATE_TEST_SUITE_P, tests/TestFiles.h); the test TestFilesClaimEveryTest fails when an
# executable holds a test that no suite file's entry runs.
# The build writes tests/suite-files.txt, "File executable" a line, for scripts that take a file's name.

# bw_add_tests([NAME name] [SOURCES files...] [EXCLUDE files...] LIBS ... [PROPERTIES ...]): one test
# executable of every *Test.cpp in the current folder but those excluded (which another group of the
# folder builds), or of SOURCES. NAME defaults to the folder's path under tests/: hosting_renderer_tests.
# PROPERTIES are set on every test case in it.
function(bw_add_tests)
  cmake_parse_arguments(ARG "" "NAME" "SOURCES;EXCLUDE;LIBS;PROPERTIES" ${ARGN})
  if(NOT ARG_NAME)
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_CURRENT_SOURCE_DIR}")
    string(REPLACE "/" "_" ARG_NAME "${folder}_tests")
  endif()
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE tests)
  else()
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*Test.cpp")
  endif()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM tests "${CMAKE_CURRENT_SOURCE_DIR}/${excluded}")
  endforeach()
  if(tests)
    bw_add_test(${ARG_NAME} ${tests} LIBS ${ARG_LIBS} PROPERTIES ${ARG_PROPERTIES})
  endif()
endfunction()

# bw_tests_not_built(FILES...): suite files of the current folder that this configuration leaves out on
# purpose; every other C++ file under tests/ must belong to a target (tests/CMakeLists.txt).
function(bw_tests_not_built)
  list(TRANSFORM ARGN PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/" OUTPUT_VARIABLE files)
  set_property(GLOBAL APPEND PROPERTY BW_TEST_FILES_NOT_BUILT ${files})
endfunction()

# A tree that runs only some suite files (the ThreadSanitizer pass: those labelled threads) compiles only
# those: an executable holding any of them is built of them alone, and one holding none is left out of
# bw_tests and ctest.
set(BW_TEST_FILES_ONLY "" CACHE STRING "Suite files the test executables are limited to (empty: all)")
set(BW_TEST_LABEL_ONLY "" CACHE STRING "Only the suite files with this ctest label (empty: all)")

# bw_add_test(NAME SOURCES... LIBS ... [PROPERTIES ...]): one GoogleTest executable of these suite files.
function(bw_add_test name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  set(sources ${ARG_UNPARSED_ARGUMENTS})
  add_executable(${name} ${sources})
  target_compile_options(${name} PRIVATE ${BW_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock bw_test_main)
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${BW_UNITY} UNITY_BUILD_BATCH_SIZE ${BW_TEST_UNITY_BATCH}
    BW_TEST_PROPERTIES "${ARG_PROPERTIES}" BW_TEST_SOURCES "${sources}")
  if(BW_TEST_OPTIMIZATION)
    target_compile_options(${name} PRIVATE ${BW_TEST_OPTIMIZATION})
  endif()
  # Which files the tree keeps, and their ctest entries, wait for the folder's bw_test_properties calls,
  # which may come later in it and label a file.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL bw_discover_tests [[${name}]])")
endfunction()

# bw_test_properties(EXECUTABLE FILE PROPERTIES...): ctest properties for the cases of one suite file
# of a test executable, on top of the executable's own. A file whose code runs threads takes
# LABELS threads: the ThreadSanitizer tree builds and runs those alone (`ctest -L threads`).
# FILE must be one of the executable's suite files: a misspelt name would leave the real file
# without its label, and so out of the ThreadSanitizer tree, without a word.
function(bw_test_properties name file)
  get_filename_component(file "${file}" NAME_WE)
  get_target_property(sources ${name} BW_TEST_SOURCES)
  set(files)
  foreach(source ${sources})
    get_filename_component(source "${source}" NAME_WE)
    list(APPEND files ${source})
  endforeach()
  if(NOT file IN_LIST files)
    list(JOIN files " " files)
    message(FATAL_ERROR "bw_test_properties(${name} ${file} ...): ${file} is no suite file of ${name}, "
                        "whose files are: ${files}")
  endif()
  set_property(TARGET ${name} APPEND PROPERTY BW_TEST_OWN_FILES ${file})
  set_property(TARGET ${name} PROPERTY BW_TEST_PROPERTIES_${file} ${ARGN})
endfunction()

# Whether the ctest properties PROPERTIES ("NAME VALUE..." pairs) give the label LABEL.
function(_bw_labelled properties label out)
  set(labelled FALSE)
  set(previous)
  foreach(item ${properties})
    if(previous STREQUAL "LABELS" AND item STREQUAL label)
      set(labelled TRUE)
    endif()
    set(previous "${item}")
  endforeach()
  set(${out} ${labelled} PARENT_SCOPE)
endfunction()

# bw_add_file_test(EXECUTABLE FILE PROPERTIES...): one ctest test, named after the suite file, that runs
# all of the file's cases in one process.
function(bw_add_file_test name file)
  add_test(NAME ${file} COMMAND ${name} --gtest_filter=@${file} --gtest_brief=1
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  if(ARGN)
    set_tests_properties(${file} PROPERTIES ${ARGN})
  endif()
endfunction()

function(bw_discover_tests name)
  get_target_property(properties ${name} BW_TEST_PROPERTIES)
  if(NOT properties)
    set(properties)
  endif()
  get_target_property(sources ${name} BW_TEST_SOURCES)
  get_target_property(own ${name} BW_TEST_OWN_FILES)
  if(NOT own)
    set(own)
  endif()
  # The files this tree keeps; the others stay in the target but are not compiled.
  set(files)
  foreach(source ${sources})
    get_filename_component(file "${source}" NAME_WE)
    get_target_property(file_properties ${name} BW_TEST_PROPERTIES_${file})
    if(NOT file_properties)
      set(file_properties)
    endif()
    set(kept TRUE)
    if(BW_TEST_FILES_ONLY AND NOT file IN_LIST BW_TEST_FILES_ONLY)
      set(kept FALSE)
    endif()
    if(BW_TEST_LABEL_ONLY)
      _bw_labelled("${properties};${file_properties}" "${BW_TEST_LABEL_ONLY}" labelled)
      if(NOT labelled)
        set(kept FALSE)
      endif()
    endif()
    if(kept)
      list(APPEND files ${file})
      set_property(GLOBAL APPEND PROPERTY BW_TEST_SUITE_FILES "${file} $<TARGET_FILE:${name}>")
    else()
      set_source_files_properties(${source} PROPERTIES HEADER_FILE_ONLY ON)
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES BW_TEST_FILES "${files}")
  if(NOT files)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  set_property(GLOBAL APPEND PROPERTY BW_TEST_EXECUTABLES ${name})

  list(TRANSFORM files PREPEND "@" OUTPUT_VARIABLE claims)
  list(JOIN claims ":" claims)
  set_property(GLOBAL APPEND PROPERTY BW_TEST_CLAIMS
    "$<TARGET_FILE:${name}>|$<TARGET_PROPERTY:${name},CROSSCOMPILING_EMULATOR>|${claims}")

  if(BW_TEST_PROCESS_PER_FILE)
    foreach(file ${files})
      get_target_property(file_properties ${name} BW_TEST_PROPERTIES_${file})
      if(NOT file_properties)
        set(file_properties)
      endif()
      bw_add_file_test(${name} ${file} ${properties} ${file_properties})
    endforeach()
    return()
  endif()
  set(excluded)
  foreach(file ${own})
    if(NOT file IN_LIST files)
      continue()
    endif()
    get_target_property(file_properties ${name} BW_TEST_PROPERTIES_${file})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "@${file}"
      TEST_LIST ${name}_${file} WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" PROPERTIES ${properties} ${file_properties})
    list(APPEND excluded "@${file}")
  endforeach()
  set(filter "*")
  if(excluded)
    list(JOIN excluded ":" excluded)
    set(filter "*-${excluded}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${filter}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" PROPERTIES ${properties})
endfunction()

# bw_add_benchmark(NAME SOURCES... LIBS ...): a Google Benchmark executable (not run by tests).
function(bw_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${BW_WARNINGS})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
endfunction()

# bw_fuzz_coverage(TARGETS...): these libraries and every library of ours they link, however
# indirectly, compile with the fuzzer's coverage, once; a library marked BW_NO_FUZZ_COVERAGE and what
# only it links stay without.
function(bw_fuzz_coverage)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      continue()
    endif()
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      set(target ${aliased})
    endif()
    get_target_property(imported ${target} IMPORTED)
    get_target_property(done ${target} BW_FUZZ_COVERED)
    get_target_property(excluded ${target} BW_NO_FUZZ_COVERAGE)
    if(imported OR done OR excluded)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES BW_FUZZ_COVERED ON)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    foreach(list links interface)
      if(${list})
        bw_fuzz_coverage(${${list}})
      endif()
    endforeach()
  endforeach()
endfunction()

# bw_add_fuzzer(NAME SOURCES... LIBS ...): a libFuzzer target (BW_FUZZ builds only), with a test that
# replays its seeds and then tries a few hundred mutations. A folder's targets compile together into
# one executable, FOLDER_fuzzers, linked once (fuzz/FuzzTarget.h); NAME is a link to it that starts
# that target. The seeds are corpus/NAME/ next to the target's CMakeLists.txt, or corpus/ itself for a
# folder's only target; a target without seeds of its own is refused, since mutations from nothing
# rarely get past its input's first checks.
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

  get_directory_property(targets BW_FUZZ_TARGETS)
  if(NOT targets)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL bw_link_fuzzers)")
  endif()
  set_property(DIRECTORY APPEND PROPERTY BW_FUZZ_TARGETS ${name})
  list(TRANSFORM ARG_UNPARSED_ARGUMENTS PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  set_property(DIRECTORY APPEND PROPERTY BW_FUZZ_SOURCES ${ARG_UNPARSED_ARGUMENTS})
  set_property(DIRECTORY APPEND PROPERTY BW_FUZZ_LIBS ${ARG_LIBS})

  add_test(NAME fuzz.${name}
    COMMAND "${CMAKE_COMMAND}" "-DFUZZER=${CMAKE_CURRENT_BINARY_DIR}/${name}" "-DSCRATCH=${CMAKE_CURRENT_BINARY_DIR}/${name}.found"
            "-DCORPUS=${corpus}" "-DRUNS=${BW_FUZZ_REPLAY_RUNS}" -P "${CMAKE_SOURCE_DIR}/cmake/FuzzReplay.cmake")
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
endfunction()

# The folder's fuzz executable, as one unity source (the targets' top-level names must differ), and a
# link named after each target beside it.
function(bw_link_fuzzers)
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}/fuzz" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" executable "${folder}_fuzzers")
  get_directory_property(targets BW_FUZZ_TARGETS)
  get_directory_property(sources BW_FUZZ_SOURCES)
  get_directory_property(libs BW_FUZZ_LIBS)
  list(REMOVE_DUPLICATES libs)
  add_executable(${executable} ${sources} "${CMAKE_SOURCE_DIR}/fuzz/FuzzMain.cpp")
  set_target_properties(${executable} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  target_compile_options(${executable} PRIVATE ${BW_WARNINGS} -fsanitize=fuzzer-no-link)
  target_include_directories(${executable} PRIVATE "${CMAKE_SOURCE_DIR}")
  target_link_libraries(${executable} PRIVATE ${libs})
  target_link_options(${executable} PRIVATE -fsanitize=fuzzer)
  bw_fuzz_coverage(${libs})
  foreach(name ${targets})
    add_custom_command(TARGET ${executable} POST_BUILD
      COMMAND "${CMAKE_COMMAND}" -E create_symlink "$<TARGET_FILE_NAME:${executable}>" "${CMAKE_CURRENT_BINARY_DIR}/${name}")
  endforeach()
  add_dependencies(bw_fuzzers ${executable})
endfunction()
