# qz_test(NAME SOURCES... LIBS lib...): one GoogleTest executable, registered with CTest.
function(qz_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# qz_postgresql_tests(NAME): the tests of NAME once more, with the work servers they start
# keeping their tables on PostgreSQL (the cluster `./run test` starts).
function(qz_postgresql_tests name)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "postgresql."
    PROPERTIES TIMEOUT 300 ENVIRONMENT QZ_BACKEND=postgresql)
endfunction()

# qz_fuzzer(NAME SOURCE LIBS...): a libFuzzer target.
function(qz_fuzzer name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(NOT TARGET fuzzers)
    add_custom_target(fuzzers)
  endif()
  add_dependencies(fuzzers ${name})
endfunction()

# qz_bench(NAME SOURCES... LIBS lib...): a Google Benchmark executable.
function(qz_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES} ${B_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
