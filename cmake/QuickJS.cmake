# QuickJS-ng, built from the sources that scripts/setup fetched (never vendored).
set(BW_QJS_DIR "${BW_DEPS_DIR}/quickjs-ng")
if(NOT EXISTS "${BW_QJS_DIR}/quickjs.c")
  message(FATAL_ERROR "QuickJS-ng sources not found in ${BW_QJS_DIR}: run scripts/setup first")
endif()
file(READ "${BW_QJS_DIR}/VERSION" BW_QJS_VERSION)
string(STRIP "${BW_QJS_VERSION}" BW_QJS_VERSION)
message(STATUS "QuickJS-ng ${BW_QJS_VERSION}")

# Both builds (native and boxed) must configure the engine alike for bytecode to be portable.
set(BW_QJS_DEFINITIONS _GNU_SOURCE)

add_library(quickjs STATIC
  "${BW_QJS_DIR}/quickjs.c"
  "${BW_QJS_DIR}/libregexp.c"
  "${BW_QJS_DIR}/libunicode.c"
  "${BW_QJS_DIR}/dtoa.c")
target_include_directories(quickjs SYSTEM PUBLIC "${BW_QJS_DIR}")
target_compile_definitions(quickjs PRIVATE ${BW_QJS_DEFINITIONS})
target_compile_options(quickjs PRIVATE -w -O2)
if(BW_FUZZ)
  # Fuzzing steers by the coverage of our own code; the engine's own branches would only swamp it.
  target_compile_options(quickjs PRIVATE -fno-sanitize=fuzzer-no-link)
endif()
set_target_properties(quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)
target_link_libraries(quickjs PUBLIC m Threads::Threads)
