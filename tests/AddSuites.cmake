# Runs after a test executable is built: lists its tests and writes one ctest case per test suite
# into CTEST_FILE. ctest then starts one process per suite rather than one per test, which spares
# the run hundreds of sanitizer start-ups while suites still run in parallel.
# A suite holding a test whose name contains "HDHomeRunConfig" uses the real discovery port and
# takes the udpDiscoveryPort lock; LOCK, when given, is taken by every suite of the executable.
# LABEL, when given, labels every suite of the executable.
# SPLIT, a comma-separated list of suites, gives each test of those suites a case of its own
# ("Suite.Test"): their tests wait on real time, and side by side they end sooner.
# COSTS, comma-separated "Suite=seconds", tells ctest how long a suite (or each test of a split
# one) takes, so that a run without the timings of an earlier one starts the longest first.
cmake_policy(VERSION 3.25)
# A ThreadSanitizer build takes seconds of CPU to start; on a busy machine, over a minute.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
                OUTPUT_VARIABLE listing
                RESULT_VARIABLE status
                TIMEOUT 600)
if (NOT status EQUAL 0)
    message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}")
endif ()
string(REPLACE "," ";" split "${SPLIT}")
string(REPLACE "," ";" costs "${COSTS}")

string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(portSuites "")
set(suite "")
foreach (line IN LISTS lines)
    if (line MATCHES "^([A-Za-z0-9_/]+)\\.( .*)?$")
        set(suite "${CMAKE_MATCH_1}")
        list(APPEND suites "${suite}")
        set(tests_${suite} "")
    elseif (line MATCHES "^  ([A-Za-z0-9_/]+)" AND NOT suite STREQUAL "")
        list(APPEND tests_${suite} "${CMAKE_MATCH_1}")
        if (line MATCHES "HDHomeRunConfig")
            list(APPEND portSuites "${suite}")
        endif ()
    endif ()
endforeach ()

set(content "")
foreach (suite IN LISTS suites)
    set(lock "${LOCK}")
    if (suite IN_LIST portSuites)
        set(lock "udpDiscoveryPort")
    endif ()
    set(cost "")
    foreach (entry IN LISTS costs)
        if (entry MATCHES "^${suite}=([0-9]+)$")
            set(cost "${CMAKE_MATCH_1}")
        endif ()
    endforeach ()
    set(cases "")
    if (suite IN_LIST split)
        foreach (test IN LISTS tests_${suite})
            list(APPEND cases "${suite}.${test}")
        endforeach ()
    else ()
        set(cases "${suite}")
    endif ()
    foreach (case IN LISTS cases)
        set(filter "${case}")
        if (case STREQUAL suite)
            set(filter "${suite}.*")
        endif ()
        string(APPEND content "add_test([=[${case}]=] [=[${TEST_EXECUTABLE}]=] [=[--gtest_filter=${filter}]=])\n")
        # Every wait inside a test has its own generous bound; this one only catches a hang. The
        # suites that tune through the real binary take several times their usual time on a busy
        # or two-core machine (a table of tunes, each on a freshly launched and scanned binary).
        string(APPEND content "set_tests_properties([=[${case}]=] PROPERTIES TIMEOUT 1800")
        if (NOT "${LABEL}" STREQUAL "")
            string(APPEND content " LABELS ${LABEL}")
        endif ()
        if (NOT lock STREQUAL "")
            string(APPEND content " RESOURCE_LOCK ${lock}")
        endif ()
        if (NOT cost STREQUAL "")
            string(APPEND content " COST ${cost}")
        endif ()
        string(APPEND content ")\n")
    endforeach ()
endforeach ()
file(WRITE "${CTEST_FILE}" "${content}")
