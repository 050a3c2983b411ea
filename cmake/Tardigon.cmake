# tardigon_pch_hosts() / tardigon_quick_build(<target> LIB|QT|TEST)
# With TARDIGON_PCH on, a library or test program reuses the tree's precompiled header instead of
# parsing Asio, nlohmann/json and GoogleTest again. The hosts compile with the same definitions
# as their users; -Winvalid-pch (an error under -Werror) says so at once if a user differs.
# With TARDIGON_UNITY on, a library (LIB, or QT for one built with Qt and no precompiled header)
# compiles its sources in batches, so the templates they share are instantiated once per batch:
# names at file scope must then differ between a library's sources.
# What everything that includes Asio compiles it with (TardigonPlatform, and the precompiled
# header's hosts and users): `asio_definitions` and `asio_options`.
macro(tardigon_asio_flags)
  set(asio_definitions ASIO_STANDALONE ASIO_NO_DEPRECATED)
  set(asio_options)
  if(TARDIGON_SANITIZER STREQUAL "thread")
    # ThreadSanitizer does not model Asio's stand-alone fences; the fenced block is redundant
    # with the scheduler's own locking, and GCC would otherwise refuse the fences outright.
    list(APPEND asio_definitions ASIO_DISABLE_FENCED_BLOCK)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      list(APPEND asio_options -Wno-tsan)
    endif()
  endif()
endmacro()

function(tardigon_pch_hosts)
  if(NOT TARDIGON_PCH)
    return()
  endif()
  find_path(TARDIGON_ASIO_DIR asio.hpp)
  add_library(TardigonLibPch STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/Host.cpp)
  add_executable(TardigonTestPch ${PROJECT_SOURCE_DIR}/cmake/pch/Host.cpp)
  target_link_libraries(TardigonLibPch PRIVATE nlohmann_json::nlohmann_json)
  target_link_libraries(TardigonTestPch PRIVATE nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
  tardigon_asio_flags()
  foreach(host TardigonLibPch TardigonTestPch)
    target_include_directories(${host} SYSTEM PRIVATE ${TARDIGON_ASIO_DIR})
    target_compile_definitions(${host} PRIVATE ${asio_definitions})
    target_compile_options(${host} PRIVATE ${asio_options} -Winvalid-pch)
  endforeach()
  target_precompile_headers(TardigonLibPch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/Common.h)
  target_precompile_headers(TardigonTestPch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/Tests.h)
  target_compile_options(TardigonTestPch PRIVATE ${TARDIGON_TEST_COMPILE_OPTIONS})
endfunction()

function(tardigon_quick_build target kind)
  if(TARDIGON_UNITY AND NOT kind STREQUAL "TEST")
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON)
  endif()
  if(NOT TARDIGON_PCH OR kind STREQUAL "QT")
    return()
  endif()
  if(kind STREQUAL "TEST")
    set(host TardigonTestPch)
  else()
    set(host TardigonLibPch)
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  target_include_directories(${target} SYSTEM PRIVATE ${TARDIGON_ASIO_DIR})
  tardigon_asio_flags()
  target_compile_definitions(${target} PRIVATE ${asio_definitions})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  target_compile_options(${target} PRIVATE ${asio_options} -Winvalid-pch)
endfunction()

# tardigon_add_tests(DIR <dir> LIBS <targets...> [SERIAL <programs...>])
# Every <dir>/*Tests.cpp becomes one test program. Files named *ConcurrencyTests.cpp also carry
# the label "tsan" and belong to the target tsan_tests; in the ThreadSanitizer build only those
# are defined, and scripts/test builds just that target there. Programs named under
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
    target_compile_options(${name} PRIVATE ${TARDIGON_TEST_COMPILE_OPTIONS})
    tardigon_quick_build(${name} TEST)
    target_compile_definitions(${name} PRIVATE TARDIGON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               TARDIGON_TEST_DIR="${ARG_DIR}")
    set(labels unit)
    if(is_concurrency)
      set(labels tsan)
      add_dependencies(tsan_tests ${name})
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

# tardigon_add_qt_tests(DIR <dir> LIBS <targets...> [SERIAL <programs...>] [XVFB <programs...>])
# Every <dir>/*Tests.cpp becomes one widget test program whose main (test-support/qt) creates the
# QApplication offscreen with a fixed style, palette, font and a private HOME before any test
# runs; the harness helpers come with it. Programs named under XVFB run on a private Xvfb server
# instead (their tests skip where Xvfb is missing). None of them is built under ThreadSanitizer.
# No test source declares a QObject, so they need no moc.
function(tardigon_add_qt_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;SERIAL;XVFB" ${ARGN})
  if(TARDIGON_SANITIZER STREQUAL "thread")
    return()
  endif()
  if(NOT TARGET TardigonQtTestSupport)
    file(GLOB support_sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/test-support/qt/*.cpp")
    list(FILTER support_sources EXCLUDE REGEX "QtTestMain\\.cpp$")
    add_library(TardigonQtTestSupport STATIC ${support_sources})
    target_include_directories(TardigonQtTestSupport PUBLIC ${PROJECT_SOURCE_DIR}/test-support)
    target_link_libraries(TardigonQtTestSupport PUBLIC Qt6::Widgets Qt6::Test GTest::gtest
                                                       GTest::gmock Threads::Threads)
    # The application's own style is installed as the program installs it.
    target_link_libraries(TardigonQtTestSupport PUBLIC TardigonUI)
    target_compile_definitions(TardigonQtTestSupport
                               PRIVATE TARDIGON_SCREENSHOT_DIR="${CMAKE_BINARY_DIR}/screenshots")
    target_compile_options(TardigonQtTestSupport PRIVATE ${TARDIGON_TEST_COMPILE_OPTIONS})
    # The shared main, compiled once for the offscreen programs and once for the Xvfb ones rather
    # than once per program.
    foreach(variant TardigonQtTestMain TardigonQtTestMainXvfb)
      add_library(${variant} OBJECT ${PROJECT_SOURCE_DIR}/test-support/qt/QtTestMain.cpp)
      target_link_libraries(${variant} PRIVATE TardigonQtTestSupport)
      target_compile_options(${variant} PRIVATE ${TARDIGON_TEST_COMPILE_OPTIONS})
    endforeach()
    target_compile_definitions(TardigonQtTestMainXvfb PRIVATE TARDIGON_QT_TEST_XVFB=1)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*Tests.cpp")
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    set(main TardigonQtTestMain)
    if(name IN_LIST ARG_XVFB)
      set(main TardigonQtTestMainXvfb)
    endif()
    add_executable(${name} ${src} $<TARGET_OBJECTS:${main}>)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} TardigonQtTestSupport)
    target_compile_options(${name} PRIVATE ${TARDIGON_TEST_COMPILE_OPTIONS})
    target_compile_definitions(${name} PRIVATE TARDIGON_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               TARDIGON_TEST_DIR="${ARG_DIR}")
    set(serial FALSE)
    if(name IN_LIST ARG_SERIAL)
      set(serial TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS unit TIMEOUT 600 RUN_SERIAL ${serial})
  endforeach()
endfunction()

# tardigon_test_dirs(<out-var> <root>): every folder named "tests" below <root> that holds a
# *Tests.cpp, so that a new folder's tests need no CMake edit.
function(tardigon_test_dirs out root)
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${root}/*Tests.cpp")
  set(dirs)
  foreach(src ${test_sources})
    get_filename_component(dir ${src} DIRECTORY)
    get_filename_component(leaf ${dir} NAME)
    if(leaf STREQUAL "tests")
      list(APPEND dirs ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  list(SORT dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()
