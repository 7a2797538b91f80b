# Runs after a test executable is built: lists its tests and writes one ctest case per test suite
# into CTEST_FILE. ctest then starts one process per suite rather than one per test, which spares
# the run hundreds of sanitizer start-ups while suites still run in parallel.
# A suite holding a test whose name contains "HDHomeRunConfig" uses the real discovery port and
# takes the udpDiscoveryPort lock; LOCK, when given, is taken by every suite of the executable.
# LABEL, when given, labels every suite of the executable.
cmake_policy(VERSION 3.25)
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE status
                TIMEOUT 60)
if (NOT status EQUAL 0)
    message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif ()

string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(portSuites "")
set(suite "")
foreach (line IN LISTS lines)
    if (line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
    elseif (line MATCHES "^  " AND line MATCHES "HDHomeRunConfig" AND NOT suite STREQUAL "")
        list(APPEND portSuites "${suite}")
    endif ()
endforeach ()

set(content "")
foreach (suite IN LISTS suites)
    set(lock "${LOCK}")
    if (suite IN_LIST portSuites)
        set(lock "udpDiscoveryPort")
    endif ()
    string(APPEND content "add_test([=[${suite}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${suite}.*]=])\n")
    string(APPEND content "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT 300")
    if (NOT "${LABEL}" STREQUAL "")
        string(APPEND content " LABELS ${LABEL}")
    endif ()
    if (NOT lock STREQUAL "")
        string(APPEND content " RESOURCE_LOCK ${lock}")
    endif ()
    string(APPEND content ")\n")
endforeach ()
file(WRITE "${CTEST_FILE}" "${content}")
