# Every target of ours compiles with the same strict warnings.
add_library(veltrix_warnings INTERFACE)
target_compile_options(veltrix_warnings INTERFACE -Wall -Wextra -Werror)
if(EMSCRIPTEN)
  # Exceptions carry device errors across coroutine frames in the page too.
  # js (-fexceptions): Emscripten's unwinding through JS, every call that may
  # throw goes through an invoke_* trampoline. wasm (-fwasm-exceptions): native
  # wasm exception handling; the module is 28% smaller and faster under Node,
  # but in WebKitGTK 2.50, where the page runs, device operations are 1.3-7x
  # slower for the first 10-25 s of work while JSC optimises the try/catch
  # code, and each throw costs 1.5-5x more. And with this clang 14 one
  # kivo_v3_tests case ends in std::terminate under wasm (an exception leaves
  # a coroutine that catches everything). So js stays the default; figures and
  # the benchmark in bench/wasm_eh/README.md.
  set(VELTRIX_WASM_EXCEPTIONS "js" CACHE STRING "C++ exceptions in wasm: js (-fexceptions) or wasm (-fwasm-exceptions)")
  set_property(CACHE VELTRIX_WASM_EXCEPTIONS PROPERTY STRINGS js wasm)
  if(VELTRIX_WASM_EXCEPTIONS STREQUAL "wasm")
    set(_veltrix_eh -fwasm-exceptions)
  elseif(VELTRIX_WASM_EXCEPTIONS STREQUAL "js")
    set(_veltrix_eh -fexceptions)
  else()
    message(FATAL_ERROR "VELTRIX_WASM_EXCEPTIONS must be js or wasm, not '${VELTRIX_WASM_EXCEPTIONS}'")
  endif()
  target_compile_options(veltrix_warnings INTERFACE ${_veltrix_eh})
  target_link_options(veltrix_warnings INTERFACE ${_veltrix_eh})
  # For code built without veltrix_warnings (GoogleTest): one model per program.
  set(VELTRIX_WASM_EH_FLAG ${_veltrix_eh})
  # Its clang 14 only has the Coroutines TS header; coroutine.hpp maps it.
  target_compile_options(veltrix_warnings INTERFACE -Wno-deprecated-experimental-coroutine)
endif()
