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

# tardigon_test_programs(<dir> <sources...> ALONE <programs...>)
# Sets `programs` (the test programs of <dir>) and, for each, `<program>_sources`. The programs
# named under ALONE keep a program of their own, named after their source; the others of the
# folder are one program, <folder path>-tests in lower case, which TARDIGON_UNITY compiles in
# batches: what test sources instantiate alike (GoogleTest, the containers and JSON of the code
# they test) is then compiled and linked once per batch rather than once per source, most of the
# tests' build time. Names at file scope must then differ between the sources of a folder. Each
# test still runs alone, by name, in whichever program holds it.
macro(tardigon_test_programs dir)
  cmake_parse_arguments(GROUP "" "" "ALONE" ${ARGN})
  set(programs)
  set(group_sources)
  foreach(src ${GROUP_UNPARSED_ARGUMENTS})
    get_filename_component(name ${src} NAME_WE)
    if(name IN_LIST GROUP_ALONE)
      list(APPEND programs ${name})
      set(${name}_sources ${src})
    else()
      list(APPEND group_sources ${src})
    endif()
  endforeach()
  list(LENGTH group_sources group_count)
  if(group_count EQUAL 1)
    get_filename_component(name ${group_sources} NAME_WE)
    list(APPEND programs ${name})
    set(${name}_sources ${group_sources})
  elseif(group_count GREATER 1)
    file(RELATIVE_PATH group ${PROJECT_SOURCE_DIR} ${dir})
    string(REGEX REPLACE "/tests$" "" group ${group})
    string(REPLACE "/" "-" group ${group})
    string(TOLOWER "${group}-tests" group)
    list(APPEND programs ${group})
    set(${group}_sources ${group_sources})
  endif()
endmacro()

# Sources per batch of a test program built from several: enough that a folder's shared templates
# are compiled a few times rather than once per source, few enough that a change recompiles little.
set(TARDIGON_TEST_BATCH_SIZE 12)
function(tardigon_test_batches target)
  list(LENGTH ${target}_sources count)
  if(TARDIGON_UNITY AND count GREATER 1)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${TARDIGON_TEST_BATCH_SIZE})
    # GCC takes every source of a batch for a header, whose types should not derive from ones in
    # an anonymous namespace; in a test source they do (fixtures), and rightly.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# tardigon_add_tests(DIR <dir> LIBS <targets...> [SERIAL <programs...>] [ALONE <programs...>])
# The *Tests.cpp of <dir> are test programs (tardigon_test_programs). Files named
# *ConcurrencyTests.cpp also carry the label "tsan" and belong to the target tsan_tests; in the
# ThreadSanitizer build only those are defined, and scripts/test builds just that target there.
# The AddressSanitizer build leaves them out, as it never runs them.
# Programs named under SERIAL measure real time (shaped transfer rates) and run alone, so a busy
# machine does not skew them. These, SocketSpliceTests (built alone in the optimised tree) and
# the programs named under ALONE (those a CMake file adds to by name, or with set-up of their own
# for the whole process) keep a program of their own.
function(tardigon_add_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;SERIAL;ALONE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${ARG_DIR}/*Tests.cpp")
  set(kept)
  set(alone ${ARG_SERIAL} ${ARG_ALONE} SocketSpliceTests)
  foreach(src ${sources})
    get_filename_component(name ${src} NAME_WE)
    if(name MATCHES "ConcurrencyTests$")
      if(TARDIGON_SANITIZER STREQUAL "address")
        continue()
      endif()
      list(APPEND alone ${name})
    elseif(TARDIGON_SANITIZER STREQUAL "thread")
      continue()
    endif()
    list(APPEND kept ${src})
  endforeach()
  tardigon_test_programs(${ARG_DIR} ${kept} ALONE ${alone})
  foreach(name ${programs})
    set(is_concurrency OFF)
    if(name MATCHES "ConcurrencyTests$")
      set(is_concurrency ON)
    endif()
    add_executable(${name} ${${name}_sources})
    tardigon_test_batches(${name})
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
    # Compiled as the test programs are: a sanitizer tree only runs them briefly, and the code
    # they measure keeps its own options.
    target_compile_options(${name} PRIVATE ${TARDIGON_TEST_COMPILE_OPTIONS})
    # Benchmarks of parsers read captured traffic from the source tree.
    target_compile_definitions(${name} PRIVATE TARDIGON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    # TARDIGON_BENCH_SMOKE lets a row that replays a long history replay a tenth of it.
    add_test(NAME ${name}.smoke COMMAND ${name} --benchmark_min_time=0.001)
    set_tests_properties(${name}.smoke PROPERTIES LABELS bench TIMEOUT 300
                                                  ENVIRONMENT TARDIGON_BENCH_SMOKE=1)
  endforeach()
endfunction()

# tardigon_add_qt_tests(DIR <dir> LIBS <targets...> [SERIAL <programs...>] [XVFB <programs...>]
#                       [ALONE <programs...>])
# The *Tests.cpp of <dir> are widget test programs (tardigon_test_programs) whose main
# (test-support/qt) creates the QApplication offscreen with a fixed style, palette, font and a
# private HOME before any test runs; the harness helpers come with it. Programs named under XVFB
# run on a private Xvfb server instead (their tests skip where Xvfb is missing). These, those
# under SERIAL and those under ALONE keep a program of their own. None of them is built under
# ThreadSanitizer. No test source declares a QObject, so they need no moc.
function(tardigon_add_qt_tests)
  cmake_parse_arguments(ARG "" "DIR" "LIBS;SERIAL;XVFB;ALONE" ${ARGN})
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
    # The focus audit turns Qt's accessibility on as Qt's own tests do, through the platform
    # integration, which only the private headers reach: offscreen, nothing else turns it on.
    target_link_libraries(TardigonQtTestSupport PRIVATE Qt6::GuiPrivate)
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
  tardigon_test_programs(${ARG_DIR} ${sources} ALONE ${ARG_SERIAL} ${ARG_XVFB} ${ARG_ALONE})
  foreach(name ${programs})
    set(main TardigonQtTestMain)
    if(name IN_LIST ARG_XVFB)
      set(main TardigonQtTestMainXvfb)
    endif()
    add_executable(${name} ${${name}_sources} $<TARGET_OBJECTS:${main}>)
    tardigon_test_batches(${name})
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
