# Include roots that keep the layers apart. Includes are written from the repository top
# ("core/media/TSMuxer.h"), but no target sees the whole top: each folder gets a root of its own in
# the build tree that holds a link to that folder alone. A library's root travels with it to the
# targets that link it, so a target sees its own folder and the folders of what it links, and an
# include that runs back up the layers fails to compile.
function(ondaro_include_root target scope folder)
    set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
    get_filename_component(parent ${root}/${folder} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    if (NOT EXISTS ${root}/${folder})
        file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
    endif ()
    target_include_directories(${target} ${scope} ${root})
endfunction()

# One static library of every .cpp in a folder (less EXCLUDE), linked publicly to LINKS.
function(ondaro_layer target folder)
    cmake_parse_arguments(ARG "" "" "LINKS;EXCLUDE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${folder}/*.cpp)
    foreach (excluded IN LISTS ARG_EXCLUDE)
        list(REMOVE_ITEM sources ${PROJECT_SOURCE_DIR}/${folder}/${excluded})
    endforeach ()
    add_library(${target} STATIC ${sources})
    ondaro_include_root(${target} PUBLIC ${folder})
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
endfunction()
