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
# build configured for fuzzing, which must use clang (see scripts/fuzz):
#   cmake -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCIRROLUX_FUZZ=ON \
#         -DCIRROLUX_TESTS=OFF -DCIRROLUX_APP=OFF -DCIRROLUX_SANITIZE='address;undefined' -DCIRROLUX_WERROR=ON
# It links the libraries it exercises whole, so it cannot miss a source they
# share. The sanitizers come from CIRROLUX_SANITIZE.
function(cirrolux_fuzz name)
  if(NOT CIRROLUX_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY CIRROLUX_FUZZ_TARGETS ${name})
endfunction()

# cirrolux_import(TARGET HEADER header LIBRARY name): an IMPORTED target for a
# library that ships neither pkg-config nor a CMake config of its own (Modest;
# zint's find module sits outside CMake's search path).
function(cirrolux_import target)
  cmake_parse_arguments(I "" "HEADER;LIBRARY" "" ${ARGN})
  if(TARGET ${target})
    return()
  endif()
  string(TOUPPER ${I_LIBRARY} _var)
  find_path(${_var}_INCLUDE_DIR ${I_HEADER} REQUIRED)
  find_library(${_var}_LIBRARY ${I_LIBRARY} REQUIRED)
  add_library(${target} UNKNOWN IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${${_var}_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${${_var}_INCLUDE_DIR})
endfunction()
