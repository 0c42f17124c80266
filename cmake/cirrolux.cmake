# cirrolux_test(NAME SOURCES... LIBS ...): a GoogleTest binary registered with CTest.
function(cirrolux_test name)
  if(NOT CIRROLUX_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# cirrolux_fuzz(NAME SOURCES... LIBS...): a libFuzzer target, built only in a
# clang build configured for fuzzing (see scripts/fuzz):
#   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCIRROLUX_FUZZ=ON \
#         -DCIRROLUX_TESTS=OFF -DCIRROLUX_APP=OFF -DCIRROLUX_SANITIZE='address;undefined'
# It links the libraries it exercises whole, so it cannot miss a source they
# share. The sanitizers come from CIRROLUX_SANITIZE.
function(cirrolux_fuzz name)
  if(NOT (CIRROLUX_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY CIRROLUX_FUZZ_TARGETS ${name})
endfunction()
