# QuickJS-ng, built from the sources that scripts/setup fetched (never vendored), with our patch series
# applied to a copy of them in the build tree (the fetched folder is shared and stays as fetched).
set(bw_qjs_fetched "${BW_DEPS_DIR}/quickjs-ng")
if(NOT EXISTS "${bw_qjs_fetched}/quickjs.c")
  message(FATAL_ERROR "QuickJS-ng sources not found in ${bw_qjs_fetched}: run scripts/setup first")
endif()
# The stamp holds the Debian package's version (e.g. 0.18.0-3~bpo13+1); the series and every text
# that names the engine go by its upstream part. Fetches from before revisions were stamped hold
# that part alone.
file(READ "${bw_qjs_fetched}/VERSION" BW_QJS_PACKAGE_VERSION)
string(STRIP "${BW_QJS_PACKAGE_VERSION}" BW_QJS_PACKAGE_VERSION)
string(REGEX REPLACE "^[0-9]+:" "" BW_QJS_VERSION "${BW_QJS_PACKAGE_VERSION}")
string(REGEX REPLACE "-[^-]*$" "" BW_QJS_VERSION "${BW_QJS_VERSION}")
message(STATUS "QuickJS-ng ${BW_QJS_VERSION} (qjs-src ${BW_QJS_PACKAGE_VERSION})")

# The patches are made for exact versions, one folder each: a version without its folder stops the
# configure step here instead of applying part of the series, or all of it in the wrong places.
set(bw_qjs_patch_root "${CMAKE_SOURCE_DIR}/cmake/quickjs-patches")
file(GLOB bw_qjs_patch_versions RELATIVE "${bw_qjs_patch_root}" "${bw_qjs_patch_root}/[0-9]*")
set(bw_qjs_patch_dir "${bw_qjs_patch_root}/${BW_QJS_VERSION}")
file(GLOB bw_qjs_patches CONFIGURE_DEPENDS "${bw_qjs_patch_dir}/[0-9][0-9][0-9][0-9]-*.patch")
list(SORT bw_qjs_patches)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${bw_qjs_patches} "${bw_qjs_fetched}/VERSION" "${bw_qjs_fetched}/quickjs.c")
if(NOT IS_DIRECTORY "${bw_qjs_patch_dir}" OR NOT bw_qjs_patches)
  string(REPLACE ";" ", " bw_qjs_known "${bw_qjs_patch_versions}")
  message(FATAL_ERROR "QuickJS-ng ${BW_QJS_VERSION} was fetched, but cmake/quickjs-patches has series "
    "for ${bw_qjs_known} only. Without them array built-ins ignore the script deadlines, "
    "memory refusals can read as a thrown null and the engine's blocks bypass its heap. Port the series to "
    "${BW_QJS_VERSION} into cmake/quickjs-patches/${BW_QJS_VERSION}/ (scripts/port-quickjs-patches) and check it, "
    "or fetch a supported version (scripts/fetch-quickjs).")
endif()
# Every folder carries the whole series: a patch that another version's folder has and this one lacks
# (added while only that version was built) stops the configure step instead of being left out.
file(GLOB bw_qjs_all_patches CONFIGURE_DEPENDS RELATIVE "${bw_qjs_patch_root}"
  "${bw_qjs_patch_root}/*/[0-9][0-9][0-9][0-9]-*.patch")
set(bw_qjs_missing "")
foreach(patch ${bw_qjs_all_patches})
  get_filename_component(patch_name "${patch}" NAME)
  get_filename_component(patch_version "${patch}" DIRECTORY)
  if(NOT EXISTS "${bw_qjs_patch_dir}/${patch_name}")
    list(APPEND bw_qjs_missing "${patch_name} (in ${patch_version})")
  endif()
endforeach()
if(bw_qjs_missing)
  list(REMOVE_DUPLICATES bw_qjs_missing)
  string(REPLACE ";" ", " bw_qjs_missing "${bw_qjs_missing}")
  message(FATAL_ERROR "cmake/quickjs-patches/${BW_QJS_VERSION}/ lacks patches that another version's series has: "
    "${bw_qjs_missing}. Port them to ${BW_QJS_VERSION} (scripts/port-quickjs-patches) before building it.")
endif()
find_program(BW_PATCH patch REQUIRED)

# The whole series goes into a staging copy first; only a copy that took every patch replaces the build's
# sources, file by file and only where a file changed, so a reconfigure does not rebuild the engine.
set(BW_QJS_DIR "${CMAKE_BINARY_DIR}/quickjs-ng")
set(bw_qjs_staging "${CMAKE_BINARY_DIR}/quickjs-ng.staging")
file(REMOVE_RECURSE "${bw_qjs_staging}")
file(COPY "${bw_qjs_fetched}/" DESTINATION "${bw_qjs_staging}")
foreach(patch ${bw_qjs_patches})
  get_filename_component(patch_name "${patch}" NAME)
  execute_process(COMMAND "${BW_PATCH}" -d "${bw_qjs_staging}" -p1 --batch --forward --fuzz=0 --silent
                          --no-backup-if-mismatch -r - -i "${patch}"
                  RESULT_VARIABLE patch_result OUTPUT_VARIABLE patch_output ERROR_VARIABLE patch_output)
  if(NOT patch_result EQUAL 0)
    file(REMOVE_RECURSE "${bw_qjs_staging}")
    message(FATAL_ERROR "QuickJS-ng ${BW_QJS_VERSION}: cmake/quickjs-patches/${BW_QJS_VERSION}/${patch_name} does not apply, "
      "so none of the series is used:\n${patch_output}")
  endif()
endforeach()
file(MAKE_DIRECTORY "${BW_QJS_DIR}")
file(GLOB bw_qjs_files RELATIVE "${bw_qjs_staging}" "${bw_qjs_staging}/*")
foreach(name ${bw_qjs_files})
  file(COPY_FILE "${bw_qjs_staging}/${name}" "${BW_QJS_DIR}/${name}" ONLY_IF_DIFFERENT)
endforeach()
file(REMOVE_RECURSE "${bw_qjs_staging}")
list(LENGTH bw_qjs_patches bw_qjs_patch_count)
message(STATUS "QuickJS-ng: ${bw_qjs_patch_count} patches applied in ${BW_QJS_DIR}")

# Both builds (native and boxed) must configure the engine alike for bytecode to be portable.
set(BW_QJS_DEFINITIONS _GNU_SOURCE)

add_library(quickjs STATIC
  "${BW_QJS_DIR}/quickjs.c"
  "${BW_QJS_DIR}/libregexp.c"
  "${BW_QJS_DIR}/libunicode.c"
  "${BW_QJS_DIR}/dtoa.c")
target_include_directories(quickjs SYSTEM PUBLIC "${BW_QJS_DIR}")
target_compile_definitions(quickjs PRIVATE ${BW_QJS_DEFINITIONS})
# Position-independent for the shared libraries that link it, but never interposed: calls between the
# engine's own functions (its allocation and value release above all) may be inlined.
target_compile_options(quickjs PRIVATE -w -fno-semantic-interposition)
# The sanitizer trees test our code around the engine: -O1 compiles the instrumented engine in two
# thirds of the time, and is the longest single step of their builds.
if(BW_SANITIZE OR BW_TSAN OR BW_FUZZ)
  target_compile_options(quickjs PRIVATE -O1)
else()
  # Loop heads aligned to 32 bytes: a hot built-in's inner loop that came to straddle two cache lines
  # after an unrelated change elsewhere cost a quarter of a benchmark. 64 bytes, as in the box, cost
  # the host calls 6% in instruction-cache misses.
  target_compile_options(quickjs PRIVATE -O2 -falign-loops=32)
endif()
if(BW_SANITIZE)
  # The null, alignment and pointer-overflow checks on the interpreter's every access made the
  # instrumented engine the longest compile of the tree (76 s; 48 s without them). A bad pointer still
  # meets AddressSanitizer, and the other undefined-behaviour checks stay.
  target_compile_options(quickjs PRIVATE -fno-sanitize=null,alignment,pointer-overflow)
endif()
# Fuzzing steers by the coverage of our own code (BW_NO_FUZZ_COVERAGE); the engine's own branches
# would only swamp it.
set_target_properties(quickjs PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON BW_NO_FUZZ_COVERAGE ON)
target_link_libraries(quickjs PUBLIC m Threads::Threads)
