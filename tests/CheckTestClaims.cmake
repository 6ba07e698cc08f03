# Fails when a test executable holds enabled tests that no suite file's ctest entry runs: with one
# process per suite file, such tests would never run. CLAIMS names a file of lines
# "EXECUTABLE|EMULATOR|@File:@File..." (tests/CMakeLists.txt); each executable lists the tests its
# files' filters leave out, which must be none.
file(STRINGS "${CLAIMS}" lines)
# Listing is no run: what GTK and WebKit keep from load time is not a leak to report here.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
# Nor does it need the display that tests/hosting/UnderDisplay.h would start with xvfb-run -a, whose
# pick of a display races with other tests'.
set(ENV{BW_UNDER_XVFB} 1)
set(unclaimed_total 0)
foreach(line ${lines})
  if(NOT line MATCHES "^([^|]+)\\|([^|]*)\\|(.+)$")
    message(FATAL_ERROR "${CLAIMS}: unreadable line \"${line}\"")
  endif()
  set(executable "${CMAKE_MATCH_1}")
  set(emulator "${CMAKE_MATCH_2}")
  set(claims "${CMAKE_MATCH_3}")
  get_filename_component(dir "${executable}" DIRECTORY)
  execute_process(COMMAND ${emulator} "${executable}" --gtest_list_tests "--gtest_filter=*-${claims}"
    WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE listed ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(SEND_ERROR "${executable} failed to list its tests (${status}):\n${errors}")
    continue()
  endif()
  # gtest lists "Suite." lines, each followed by its tests indented ("  Name  # GetParam() = ...").
  string(REPLACE "\n" ";" listed "${listed}")
  set(unclaimed)
  foreach(entry ${listed})
    if(entry MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
    elseif(entry MATCHES "^  ([^ ]+)")
      set(test "${CMAKE_MATCH_1}")
      if(NOT suite MATCHES "(^|/)DISABLED_" AND NOT test MATCHES "^DISABLED_")
        list(APPEND unclaimed "${suite}.${test}")
      endif()
    endif()
  endforeach()
  if(unclaimed)
    list(LENGTH unclaimed count)
    math(EXPR unclaimed_total "${unclaimed_total} + ${count}")
    get_filename_component(name "${executable}" NAME)
    list(JOIN unclaimed "\n  " unclaimed)
    message("${name}: ${count} tests that no suite file's entry (${claims}) runs:\n  ${unclaimed}")
  endif()
endforeach()
if(unclaimed_total GREATER 0)
  message(FATAL_ERROR "${unclaimed_total} tests are claimed by no suite file: a TEST_P defined in a header "
                      "is instantiated with BW_INSTANTIATE_TEST_SUITE_P (tests/TestFiles.h), which gives its "
                      "tests to the instantiating file")
endif()
