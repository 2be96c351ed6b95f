# GoogleTest natively from the Debian packages; for Windows built with the
# cross toolchain from the sources Debian's googletest package ships.
if(WIN32)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # googletest's own CMake defines the GTest:: aliases. Like the tests' own
  # code it is built without optimisation: a third of the compile time.
  foreach(lib gtest gtest_main gmock gmock_main)
    target_compile_options(${lib} PRIVATE -O0)
  endforeach()

  # Can this machine run the binaries under Wine? A kernel without 32-bit
  # support cannot run 32-bit Wine; the win64 preset then runs the Windows tests.
  if(KARVO_WINEARCH STREQUAL "win64")
    set(loader /usr/lib/wine/wine64)
  else()
    set(loader /usr/lib/wine/wine)
  endif()
  execute_process(COMMAND ${loader} --version RESULT_VARIABLE wine_rc OUTPUT_QUIET ERROR_QUIET)
  if(wine_rc EQUAL 0)
    set(default_wine_tests ON)
  else()
    set(default_wine_tests OFF)
    message(STATUS "Wine cannot run ${KARVO_WINEARCH} programs here: the Windows tests of this build are not registered")
  endif()
  option(KARVO_WINE_TESTS "Run the Windows test binaries under Wine" ${default_wine_tests})

  # The Wine prefix the Windows tests run in, made by the build inside the build tree.
  set(KARVO_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  add_custom_command(
    OUTPUT ${KARVO_WINEPREFIX}/.karvo-ready
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/wine-prefix.sh ${KARVO_WINEPREFIX} ${KARVO_WINEARCH}
    COMMENT "Creating the Wine prefix for the Windows tests"
    VERBATIM)
  if(KARVO_WINE_TESTS)
    add_custom_target(wineprefix ALL DEPENDS ${KARVO_WINEPREFIX}/.karvo-ready)
  endif()
  # Each Windows test runs in a copy of that prefix of its own, made afresh
  # at its start (scripts/wine-test.sh): tests in different prefixes share no
  # wineserver, service manager or named object, and run side by side.
  set(KARVO_TEST_PREFIXES ${CMAKE_BINARY_DIR}/wineprefixes)
  set(KARVO_WINE_TEST ${PROJECT_SOURCE_DIR}/scripts/wine-test.sh ${KARVO_WINEPREFIX})
else()
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# State folders of the fixture servers (see tests/CMakeLists.txt).
set(KARVO_STANDIN_DIR ${CMAKE_BINARY_DIR}/fixtures/standin)
set(KARVO_UPDATE_DIR ${CMAKE_BINARY_DIR}/fixtures/updateserver)
set(KARVO_UPDATE_ROOT ${CMAKE_BINARY_DIR}/fixtures/updateroot)
set(KARVO_TLS_DIR ${CMAKE_BINARY_DIR}/fixtures/tlsserver)
set(KARVO_TLS_ROOT ${CMAKE_BINARY_DIR}/fixtures/tlsroot)

# karvo_wine_test(<test name> COMMAND <program.exe | script> [args...])
# Adds a CTest test that runs the command in a fresh Wine prefix of its own.
function(karvo_wine_test test)
  cmake_parse_arguments(ARG "" "" "COMMAND" ${ARGN})
  add_test(NAME ${test} COMMAND ${KARVO_WINE_TEST} ${KARVO_TEST_PREFIXES}/${test} ${ARG_COMMAND})
endfunction()

# karvo_test(<name> SOURCES ... LIBS ... [LABELS ...] [SERIAL] [RESOURCE_LOCK ...] [ENV ...] [SHARDS n] [COST c])
# Natively every test case becomes a CTest test labelled "native"; a Windows test
# binary becomes one CTest test labelled "wine" that runs under Wine in a prefix
# of its own, or, with SHARDS, n of them, each running its share of the cases
# (GoogleTest's sharding) in a prefix of its own. Under Wine, SERIAL and the
# locks are not needed: each prefix has its own service manager and named
# objects, which natively all tests share, and fixture servers of its own.
# COST (about the seconds a Windows test takes) makes CTest start the long
# ones first, so that the short ones fill the time beside them.
# The target "tsan_tests" builds the tests labelled tsan, which the
# ThreadSanitizer build runs, and what they need.
add_custom_target(tsan_tests)
function(karvo_test name)
  cmake_parse_arguments(ARG "SERIAL;NO_MAIN" "TIMEOUT;SHARDS;COST" "SOURCES;LIBS;LABELS;RESOURCE_LOCK;ENV;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # The test's own code is not optimised, which cuts its compile time to a
  # third; the product's libraries it links keep the build's optimisation.
  target_compile_options(${name} PRIVATE -O0)
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name})
  endif()
  if(ARG_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} karvo_test_support GTest::gtest GTest::gmock)
  else()
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} karvo_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  set(locks ${ARG_RESOURCE_LOCK})
  set(env "KARVO_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "KARVO_BINARY_DIR=${CMAKE_BINARY_DIR}"
      "KARVO_STANDIN_DIR=${KARVO_STANDIN_DIR}" "KARVO_UPDATE_DIR=${KARVO_UPDATE_DIR}"
      "KARVO_UPDATE_ROOT=${KARVO_UPDATE_ROOT}" "KARVO_TLS_DIR=${KARVO_TLS_DIR}" "KARVO_TLS_ROOT=${KARVO_TLS_ROOT}"
      # Natively the values only administrators may write (platform/Registry.h)
      # stay in the build, a machine of its own for each test program: tests
      # that run side by side do not see each other's values.
      "KARVO_MACHINE_STATE=${CMAKE_BINARY_DIR}/machine-state/${name}"
      ${ARG_ENV})
  # One stand-in and one update server serve the whole run: their users take turns.
  list(APPEND locks ${ARG_FIXTURES})
  if(locks AND NOT WIN32)
    # gtest_discover_tests flattens its PROPERTIES, so a native test takes one
    # lock (tests that use both servers name the fixture "bothservers").
    list(LENGTH locks lock_count)
    if(lock_count GREATER 1)
      message(FATAL_ERROR "${name}: a native test takes one resource lock, not ${locks}")
    endif()
    list(APPEND props RESOURCE_LOCK "${locks}")
  endif()
  if(WIN32 AND NOT KARVO_WINE_TESTS)
    # Built, so the cross build proves the tests compile, but not run.
  elseif(WIN32)
    # The fixture servers are the test's own (wine-test.sh starts them), and
    # so is everything in its prefix: no lock is left to take.
    list(JOIN ARG_FIXTURES " " fixtures)
    list(APPEND env "KARVO_TEST_FIXTURES=${fixtures}")
    if(NOT ARG_SHARDS)
      set(ARG_SHARDS 1)
    endif()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(shard RANGE ${last})
      set(test wine.${name})
      set(shard_env ${env})
      if(ARG_SHARDS GREATER 1)
        set(test wine.${name}.${shard})
        list(APPEND shard_env GTEST_TOTAL_SHARDS=${ARG_SHARDS} GTEST_SHARD_INDEX=${shard})
      endif()
      karvo_wine_test(${test} COMMAND $<TARGET_FILE:${name}>)
      set_tests_properties(${test} PROPERTIES LABELS "wine;${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
        ENVIRONMENT "${shard_env}")
      if(ARG_COST)
        set_tests_properties(${test} PROPERTIES COST ${ARG_COST})
      endif()
    endforeach()
  else()
    # gtest_discover_tests flattens its PROPERTIES, so a list ENVIRONMENT would
    # keep only its first item: the variables come through "cmake -E env" instead.
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${env}")
    # For the same reason the labels are one: "native", or "native-tsan" for a
    # test that also belongs to the ThreadSanitizer run (ctest -L matches parts).
    set(labels native ${ARG_LABELS})
    list(JOIN labels "-" label)
    if(ARG_FIXTURES)
      list(APPEND props FIXTURES_REQUIRED "${ARG_FIXTURES}")
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${label}" ${props})
  endif()
endfunction()
