# VELTRIX_SANITIZE=address;undefined  or  thread
add_library(veltrix_sanitizers INTERFACE)
if(VELTRIX_SANITIZE AND NOT EMSCRIPTEN)
  string(REPLACE ";" "," _san "${VELTRIX_SANITIZE}")
  target_compile_options(veltrix_sanitizers INTERFACE -fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(veltrix_sanitizers INTERFACE -fsanitize=${_san})
endif()
# Applied to everything in the tree so that libraries and tests agree.
if(VELTRIX_SANITIZE AND NOT EMSCRIPTEN)
  add_compile_options(-fsanitize=${_san} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${_san})
endif()
if("undefined" IN_LIST VELTRIX_SANITIZE AND NOT EMSCRIPTEN)
  # An executable exports its copies of library inline functions that shared
  # libraries also use, and the dynamic linker binds those libraries to ours:
  # JavaScriptCore then ran our instrumented std::shared_ptr code on its own
  # objects, whose type UBSan cannot see, and the app stopped on a false "invalid
  # vptr". Hidden inline functions stay ours alone.
  add_compile_options(-fvisibility-inlines-hidden)
endif()
if(VELTRIX_SANITIZE STREQUAL "thread")
  # Boost.Asio's handler fences make g++ warn that TSan cannot model
  # atomic_thread_fence; its queues are mutex-protected, which TSan does see.
  add_compile_options(-Wno-tsan)
endif()
