# Precompiled headers. The Qt layer's files each parse the same large Qt headers: a target built
# with ondaro_use_pch() includes one header precompiled once per build by a host target, whose usage
# requirements (definitions, options) are those of the targets that reuse it. CMake compiles the
# users with -Winvalid-pch: a precompiled header that the compiler would quietly pass over
# (different flags or macros) is a warning, so an error under ONDARO_WERROR. The core layers and the
# test executables do without: under the sanitizers, loading a precompiled header of the standard
# headers, fmt or GoogleTest costs a file more than parsing what it includes.

# ondaro_pch_host(name LINKS targets... HEADERS headers... [PIC])
# A target that only builds the precompiled header: an empty file linked to LINKS for their
# definitions and options.
function(ondaro_pch_host name)
    cmake_parse_arguments(ARG "PIC" "" "LINKS;HEADERS" ${ARGN})
    set(source ${PROJECT_BINARY_DIR}/pch/${name}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "// Only the precompiled header of ${name}.\n")
    add_library(${name} OBJECT ${source})
    target_link_libraries(${name} PRIVATE ${ARG_LINKS})
    target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
    if (ARG_PIC)
        set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    endif ()
endfunction()

# ondaro_use_pch(target host): target compiles every file with host's precompiled header.
function(ondaro_use_pch target host)
    target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# The standard headers most of the Qt layer's files include.
set(ONDARO_PCH_STD_HEADERS
    <algorithm> <array> <atomic> <chrono> <condition_variable> <deque> <filesystem> <fstream>
    <functional> <future> <map> <memory> <mutex> <optional> <set> <span> <sstream> <string>
    <string_view> <thread> <unordered_map> <variant> <vector>)

# ondaro_group_qml_cache(target): the C++ that qmlcachegen writes for each QML file of target's
# module is compiled a few files to a unit. Each such file spends most of its compile time parsing
# the same Qt headers, and each keeps to a namespace of its own, so they combine safely; the
# target's own sources are compiled one by one as before.
function(ondaro_group_qml_cache target)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "/\\.rcc/qmlcache/${target}_.*_qml\\.cpp$")
    set(index 0)
    foreach (source IN LISTS sources)
        math(EXPR group "${index} / 8")
        set_source_files_properties(${source} PROPERTIES UNITY_GROUP qmlcache${group})
        math(EXPR index "${index} + 1")
    endforeach ()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
endfunction()
