# veltrix_add_test(NAME [THREADED] SOURCES ... LIBS ...)
# One GoogleTest executable; natively each case becomes a CTest test, under
# Emscripten the whole executable runs in Node.
include(GoogleTest)

if(EMSCRIPTEN)
  # Debian's libgtest-dev ships the sources; build them with emcc.
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_googletest EXCLUDE_FROM_ALL)
    # Our exception model (gtest asks for -fexceptions itself): code built for
    # -fwasm-exceptions cannot link with code built for the JS-based model.
    target_compile_options(gtest PRIVATE ${VELTRIX_WASM_EH_FLAG})
    target_compile_options(gtest_main PRIVATE ${VELTRIX_WASM_EH_FLAG})
  endif()
  set(VELTRIX_GTEST_LIBS gtest gtest_main)
else()
  find_package(GTest REQUIRED)
  set(VELTRIX_GTEST_LIBS GTest::gtest GTest::gtest_main GTest::gmock)
endif()

# THREADED marks tests of code that runs on several threads; the ThreadSanitizer
# build (VELTRIX_SANITIZE=thread) builds and runs only those.
function(veltrix_add_test name)
  cmake_parse_arguments(T "THREADED" "" "SOURCES;LIBS" ${ARGN})
  if(VELTRIX_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    # Still defined (callers may configure it), but neither built nor run.
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} ${VELTRIX_GTEST_LIBS} veltrix_warnings)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} ${VELTRIX_GTEST_LIBS} veltrix_warnings)
  if(EMSCRIPTEN)
    # Node reads the .wasm beside the .js; tests need room for deep coroutine chains.
    # -O1 at link: test programs skip the slow size passes of the shipped module.
    target_link_options(${name} PRIVATE -O1 -sALLOW_MEMORY_GROWTH=1 -sTOTAL_STACK=1048576 -sNODERAWFS=1 -sEXIT_RUNTIME=1
      "SHELL:--pre-js ${CMAKE_SOURCE_DIR}/cmake/wasm-node-pre.js")
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/wasm-node-pre.js)
    add_test(NAME ${name} COMMAND node ${CMAKE_CURRENT_BINARY_DIR}/${name}.js)
  else()
    if(T_THREADED)
      if(NOT TARGET threaded_tests)
        add_custom_target(threaded_tests)
      endif()
      add_dependencies(threaded_tests ${name})
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS threaded)
    else()
      gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
    endif()
  endif()
endfunction()
