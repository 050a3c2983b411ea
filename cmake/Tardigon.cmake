# tardigon_add_tests(DIR <dir> LIBS <targets...> [SERIAL <programs...>])
# Every <dir>/*Tests.cpp becomes one test program. Files named *ConcurrencyTests.cpp also carry
# the label "tsan"; in the ThreadSanitizer build only those are built. Programs named under
# SERIAL measure real time (shaped transfer rates) and run alone, so a busy machine does not
# skew them.
function(tardigon_add_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;SERIAL" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*Tests.cpp")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(is_concurrency OFF)
    if(name MATCHES "ConcurrencyTests$")
      set(is_concurrency ON)
    endif()
    if(TARDIGON_SANITIZER STREQUAL "thread" AND NOT is_concurrency)
      continue()
    endif()
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${name} PRIVATE TARDIGON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               TARDIGON_TEST_DIR="${ARG_DIR}")
    set(labels unit)
    if(is_concurrency)
      set(labels tsan)
    endif()
    set(serial FALSE)
    if(name IN_LIST ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${labels}" TIMEOUT 600 RUN_SERIAL ${serial})
  endforeach()
endfunction()

# tardigon_add_benchmarks(DIR <dir> LIBS <targets...>)
# Every <dir>/*Bench.cpp becomes one Google Benchmark program, also run once briefly by CTest
# (label "bench") so that a broken benchmark is seen; the figures come from scripts/bench.
function(tardigon_add_benchmarks)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  if(NOT TARDIGON_BENCH)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*Bench.cpp")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    add_dependencies(benchmarks ${name})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
    # Benchmarks of parsers read captured traffic from the source tree.
    target_compile_definitions(${name} PRIVATE TARDIGON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0.001)
    set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 300)
  endforeach()
endfunction()
