# The boxed engine: QuickJS-ng, the helper layer, the allocator and the glue compiled for wasm32-wasi into
# the module "qjsbox", translated to C by wasm2c and compiled once per build tree into widget_qjsbox with
# the translator runtime and the host interface.

find_program(BW_WASM_CC clang-14 REQUIRED)
find_program(BW_WASM2C wasm2c REQUIRED)
find_program(BW_WASM_OBJDUMP wasm-objdump REQUIRED)
set(BW_WASI_SYSROOT_INCLUDE "/usr/include/wasm32-wasi" CACHE PATH "wasi-libc headers")
set(BW_WASI_SYSROOT_LIB "/usr/lib/wasm32-wasi" CACHE PATH "wasi-libc libraries")
set(BW_WASM2C_RUNTIME "/usr/src/wasm2c" CACHE PATH "wabt's wasm2c runtime sources")
foreach(need "${BW_WASI_SYSROOT_INCLUDE}/stdlib.h" "${BW_WASI_SYSROOT_LIB}/libc.a"
             "${BW_WASM2C_RUNTIME}/wasm-rt-impl.c")
  if(NOT EXISTS "${need}")
    message(FATAL_ERROR "box build: ${need} is missing (run scripts/setup)")
  endif()
endforeach()
execute_process(COMMAND "${BW_WASM_CC}" -print-resource-dir OUTPUT_VARIABLE bw_wasm_resource_dir
                OUTPUT_STRIP_TRAILING_WHITESPACE)

set(bw_box_dir "${CMAKE_CURRENT_BINARY_DIR}/qjsbox")
file(MAKE_DIRECTORY "${bw_box_dir}")

# Both engine builds get the same definitions, and the box three of its own that leave bytecode alike:
# localtime_r goes to the host through the glue, the engine calls the heap's block functions directly
# (an indirect call is dearer in the box), and NDEBUG, as in a release build of the native engine in every
# tree: without it the interpreter checks its trace flags before every instruction and the engine's
# assertions run: a fifth more instructions in a plain loop. Sign extension
# and saturating conversions save the instruction sequences that stand in for them.
set(bw_wasm_features -msign-ext -mnontrapping-fptoint)
set(bw_wasm_flags --target=wasm32-wasi -O2 ${bw_wasm_features} -nostdinc
    -isystem "${bw_wasm_resource_dir}/include" -isystem "${BW_WASI_SYSROOT_INCLUDE}"
    -I "${BW_QJS_DIR}" -I "${CMAKE_SOURCE_DIR}")
foreach(def ${BW_QJS_DEFINITIONS} localtime_r=qjsbox_localtime_r JS_EMBEDDER_BLOCKS NDEBUG)
  list(APPEND bw_wasm_flags "-D${def}")
endforeach()

# The interpreter's dispatch: clang turns its table of label addresses into a table of branch numbers in the
# box's memory, read before every instruction's jump; built as a plain switch, the branch goes straight from
# the opcode. The engine chooses that form only for the targets it names, so the box compiles a copy with
# the choice made.
set(bw_box_quickjs_c "${bw_box_dir}/quickjs_switch_dispatch.c")
set(bw_dispatch_choice "^#if defined(EMSCRIPTEN) || defined(_MSC_VER)$")
add_custom_command(OUTPUT "${bw_box_quickjs_c}"
  COMMAND grep -q "${bw_dispatch_choice}" "${BW_QJS_DIR}/quickjs.c"
  COMMAND "${CMAKE_COMMAND}" -E copy "${BW_QJS_DIR}/quickjs.c" "${bw_box_quickjs_c}"
  COMMAND sed -i -e "s@${bw_dispatch_choice}@#if 1 // switch dispatch in the box@" "${bw_box_quickjs_c}"
  DEPENDS "${BW_QJS_DIR}/quickjs.c"
  COMMENT "wasm32: the engine with switch dispatch" VERBATIM)
set(bw_wasm_engine_sources
  "${bw_box_quickjs_c}" "${BW_QJS_DIR}/libregexp.c" "${BW_QJS_DIR}/libunicode.c" "${BW_QJS_DIR}/dtoa.c")
set(bw_wasm_own_sources ${support} "${CMAKE_CURRENT_SOURCE_DIR}/qjsbox_glue.c"
  "${CMAKE_CURRENT_SOURCE_DIR}/qjsbox_memory.c")

# The same objects in every build tree: through the compiler cache when the build has one, the other
# trees of a run take them from the first.
set(bw_wasm_launcher)
if(CMAKE_C_COMPILER_LAUNCHER)
  set(bw_wasm_launcher ${CMAKE_C_COMPILER_LAUNCHER})
endif()

set(bw_wasm_objects)
foreach(src ${bw_wasm_engine_sources} ${bw_wasm_own_sources})
  get_filename_component(stem "${src}" NAME_WE)
  set(obj "${bw_box_dir}/${stem}.o")
  if(src MATCHES "/qjsbox_memory\\.c$")
    set(warn -Wall -Wextra -Werror -mbulk-memory)
  elseif(src MATCHES "/qjsbox_[^/]*\\.c$")
    set(warn -Wall -Wextra -Werror)
  elseif(src IN_LIST bw_wasm_own_sources)
    set(warn ${BW_WARNINGS})
  else()
    set(warn -w)
  endif()
  add_custom_command(OUTPUT "${obj}"
    COMMAND ${bw_wasm_launcher} "${BW_WASM_CC}" ${bw_wasm_flags} ${warn} -MD -MF "${obj}.d" -c "${src}" -o "${obj}"
    DEPENDS "${src}" DEPFILE "${obj}.d"
    COMMENT "wasm32: ${stem}.c" VERBATIM)
  list(APPEND bw_wasm_objects "${obj}")
endforeach()

# The module's stack comes first in its memory, then its data and heap. The initial memory ends about where
# a new box's runtime and context do (they end 240 KiB past the stack with QuickJS-ng 0.18): the host puts
# in its pages above the stack at once, and those of each later grow as it is made, instead of taking a
# page fault for each page as the heap first touches it.
set(bw_box_stack_bytes 1048576)
math(EXPR bw_box_initial_bytes "${bw_box_stack_bytes} + 256 * 1024")
set(bw_box_wasm "${bw_box_dir}/qjsbox.wasm")
add_custom_command(OUTPUT "${bw_box_wasm}"
  COMMAND "${BW_WASM_CC}" --target=wasm32-wasi ${bw_wasm_features} -mexec-model=reactor -nostdlib++
          "-L${BW_WASI_SYSROOT_LIB}" -Wl,--no-entry
          -Wl,--stack-first -Wl,-z,stack-size=${bw_box_stack_bytes}
          -Wl,--initial-memory=${bw_box_initial_bytes} -Wl,--max-memory=270532608
          -Wl,--export-table
          -o "${bw_box_wasm}" ${bw_wasm_objects}
  DEPENDS ${bw_wasm_objects}
  COMMENT "wasm32: linking the qjsbox module" VERBATIM)

# Translate, then give every translated function the prologue of qjsbox_rt.h (the native stack-pointer guard
# and a local view of the memory) and have its loads and stores go through that view. The translator pins
# every load's value in a register with an empty asm, so that a load whose value is never used still traps
# when out of bounds; that barrier on every load keeps the compiler from dropping, merging or scheduling
# loads, which the interpreter and the host-call path pay for. Without it, a load the compiler drops reads
# nothing, and every load that is made is still caught by the guard pages. The module's memcpy, memmove and
# memset (one bulk-memory instruction each) are inlined where the engine calls them: as calls, their
# prologue and the call itself cost about as much as copying the short strings the engine mostly copies.
set(bw_box_c "${bw_box_dir}/qjsbox.c")
set(bw_box_h "${bw_box_dir}/qjsbox.h")
add_custom_command(OUTPUT "${bw_box_c}" "${bw_box_h}"
  COMMAND "${BW_WASM2C}" -n qjsbox "${bw_box_wasm}" -o "${bw_box_c}"
  COMMAND sed -i -e "s/^#define FUNC_PROLOGUE$/#define FUNC_PROLOGUE QJSBOX_FUNC_PROLOGUE()/"
          -e "s/\\([if]\\(32\\|64\\)_\\(load\\|store\\)[0-9su_]*\\)(&instance->w2c_memory, /\\1(\\&qjsbox_memory, /g"
          -e "s/^#define wasm_asm __asm__$/#define wasm_asm(X)/"
          -e "s/^  wasm_rt_allocate_memory(&instance->w2c_memory, /  qjsbox_allocate_memory(\\&instance->w2c_memory, /"
          -e "s/^static u32 w2c_\\(memcpy\\|memmove\\|memset\\)(Z_qjsbox_instance_t\\* instance, /static inline __attribute__((always_inline)) u32 w2c_\\1(Z_qjsbox_instance_t* instance, /"
          "${bw_box_c}"
  COMMAND sh -c "grep -c '^static inline __attribute__((always_inline)) u32 w2c_mem' \"$1\" | grep -qx 3" sh "${bw_box_c}"
  COMMAND grep -q "^#define FUNC_PROLOGUE QJSBOX_FUNC_PROLOGUE()$" "${bw_box_c}"
  COMMAND sh -c "! grep -q '^#define wasm_asm __asm__$' \"$1\"" sh "${bw_box_c}"
  COMMAND grep -q "i32_load(&qjsbox_memory, " "${bw_box_c}"
  COMMAND grep -q "^  qjsbox_allocate_memory(&instance->w2c_memory, " "${bw_box_c}"
  DEPENDS "${bw_box_wasm}"
  COMMENT "wasm2c: translating qjsbox" VERBATIM)

set(bw_box_rt_definitions
  WASM_RT_MEMCHECK_SIGNAL_HANDLER=1 WASM_RT_SKIP_SIGNAL_RECOVERY=1 WASM_RT_USE_STACK_DEPTH_COUNT=0
  WASM_RT_TRAP_HANDLER=qjsbox_wasm_trap)

# The translated module is the largest compile of a tree and the same in all of them: one compiler (the
# native build's, which the benchmarks measure) and one command line everywhere, run through the compiler
# cache, so that a run's other trees (sanitizer ones included) take the first tree's object.
find_program(BW_BOX_CC NAMES gcc cc REQUIRED)
set(bw_box_obj "${bw_box_dir}/qjsbox.native.o")
# Loop heads start a 64-byte line: the interpreter's dispatch (44 bytes, run before every instruction) is
# one. At the compiler's 16-byte alignment it straddled two lines or not depending on where the linker
# happened to put the module's code, and a change anywhere in the executable moved the boxed loop script's
# time by a sixth.
set(bw_box_cflags -std=gnu11 -O2 -falign-loops=64 -g0 -w -DNDEBUG)
foreach(def ${bw_box_rt_definitions})
  list(APPEND bw_box_cflags "-D${def}")
endforeach()
add_custom_command(OUTPUT "${bw_box_obj}"
  COMMAND ${bw_wasm_launcher} "${BW_BOX_CC}" ${bw_box_cflags} -I "${CMAKE_SOURCE_DIR}" -isystem "${bw_box_dir}"
          -isystem "${BW_WASM2C_RUNTIME}" -include "${CMAKE_CURRENT_SOURCE_DIR}/qjsbox_rt.h"
          -MD -MF "${bw_box_obj}.d" -c "${bw_box_c}" -o "${bw_box_obj}"
  DEPENDS "${bw_box_c}" "${CMAKE_CURRENT_SOURCE_DIR}/qjsbox_rt.h" DEPFILE "${bw_box_obj}.d"
  COMMENT "Compiling the translated qjsbox module" VERBATIM)

add_library(widget_qjsbox STATIC
  "${bw_box_obj}"
  "${BW_WASM2C_RUNTIME}/wasm-rt-impl.c"
  "${CMAKE_CURRENT_SOURCE_DIR}/qjsbox_host.c")
target_include_directories(widget_qjsbox PUBLIC "${CMAKE_SOURCE_DIR}")
# The translated module's header is public for the tests that drive its exports directly.
target_include_directories(widget_qjsbox SYSTEM PUBLIC "${bw_box_dir}" "${BW_WASM2C_RUNTIME}")
target_compile_definitions(widget_qjsbox PRIVATE ${bw_box_rt_definitions})
set_source_files_properties("${CMAKE_CURRENT_SOURCE_DIR}/qjsbox_host.c" PROPERTIES
  COMPILE_DEFINITIONS "QJSBOX_QUICKJS_VERSION=\"${BW_QJS_VERSION}\";QJSBOX_STACK_BYTES=${bw_box_stack_bytes}"
  COMPILE_OPTIONS "${BW_WARNINGS}")
# The translator runtime, like the module: always optimised (a -O0 translation is unusably slow), without warnings or
# sanitizers (the translated module is instrumented by nothing; its memory is the box's own).
set_source_files_properties("${BW_WASM2C_RUNTIME}/wasm-rt-impl.c" PROPERTIES
  COMPILE_OPTIONS "-O2;-g0;-w;-fno-sanitize=all;-include;${CMAKE_CURRENT_SOURCE_DIR}/qjsbox_rt.h")
target_link_libraries(widget_qjsbox PUBLIC Threads::Threads)
set_target_properties(widget_qjsbox PROPERTIES C_STANDARD 11)

set(BW_QJSBOX_WASM "${bw_box_wasm}" CACHE INTERNAL "the qjsbox module, for the module-shape test")
set(BW_WASM_OBJDUMP "${BW_WASM_OBJDUMP}" CACHE INTERNAL "")
