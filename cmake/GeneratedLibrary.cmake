# keyvio_configured_library(<target> <template> [OBJECT]): configures <template> (a .cpp.in,
# @VAR@ replaced from the caller's variables) into the build tree and makes a tiny library of it,
# static or, with OBJECT, an object library for linking into one more executable. Used for the
# values fixed at build time (version and names, the update site) so that a program can be
# linked again with other values without recompiling anything else.
function(keyvio_configured_library target template)
    get_filename_component(name ${template} NAME)
    string(REGEX REPLACE "\\.in$" "" name ${name})
    set(source ${PROJECT_BINARY_DIR}/generated/${target}/${name})
    configure_file(${template} ${source} @ONLY)
    if(ARGN STREQUAL "OBJECT")
        add_library(${target} OBJECT ${source})
    else()
        add_library(${target} STATIC ${source})
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()
