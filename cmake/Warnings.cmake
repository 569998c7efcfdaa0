# Warnings for our own targets only; third-party code (the VST 3 SDK) is built
# without them.
function(tandrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# tandrel_add_test(NAME name SOURCES ... [LIBS ...] [LABELS ...] [ENVIRONMENT VAR=value ...])
# One GoogleTest executable registered with CTest. The label "sanitize" makes
# the AddressSanitizer/UBSan run include it, "tsan" the ThreadSanitizer run.
# ENVIRONMENT sets variables for every test case (user-interface tests run
# with QT_QPA_PLATFORM=offscreen).
function(tandrel_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENVIRONMENT" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  tandrel_warnings(${T_NAME})
  # The ThreadSanitizer run builds only the tests it runs (target tandrel_tsan_tests).
  if("tsan" IN_LIST T_LABELS)
    set_property(GLOBAL APPEND PROPERTY TANDREL_TSAN_TESTS ${T_NAME})
  endif()
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # Several labels must stay one LABELS list: the discovery passes the
  # properties through a build-time command line and a generated script, each
  # of which strips a level of escaping from the list separators.
  string(REPLACE ";" "\\\\\\\\\\\\\\\\;" labels "${T_LABELS}")
  # No test may hold up the whole run for long: ten minutes at most.
  # Tests against the PipeWire server run one at a time, alone: its graph
  # may run without real-time priority on a test machine, and a machine busy
  # with other tests would make it miss cycles.
  set(serial FALSE)
  if("pipewire" IN_LIST T_LABELS)
    set(serial TRUE)
  endif()
  if(T_ENVIRONMENT)
    string(REPLACE ";" "\\\\\\\\\\\\\\\\;" environment "${T_ENVIRONMENT}")
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" ENVIRONMENT "${environment}"
                         RUN_SERIAL ${serial} TIMEOUT 600)
  else()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${labels}" RUN_SERIAL ${serial} TIMEOUT 600)
  endif()
endfunction()
