# Every target of ours compiles with the same strict warnings.
add_library(veltrix_warnings INTERFACE)
target_compile_options(veltrix_warnings INTERFACE -Wall -Wextra -Werror)
if(EMSCRIPTEN)
  # Exceptions carry device errors across coroutine frames in the page too.
  target_compile_options(veltrix_warnings INTERFACE -fexceptions)
  target_link_options(veltrix_warnings INTERFACE -fexceptions)
  # Its clang 14 only has the Coroutines TS header; coroutine.hpp maps it.
  target_compile_options(veltrix_warnings INTERFACE -Wno-deprecated-experimental-coroutine)
endif()
