# The resource folder: <prefix>/share/quoltvpn, found by the programs relative to their own path
# (<prefix>/bin/..). The build stages the same tree, as links to the source files, so a program run
# from <build>/bin finds its resources exactly as an installed one does.
set(QUOLT_RESOURCE_SUBDIR "${CMAKE_INSTALL_DATADIR}/quoltvpn")
set(QUOLT_RESOURCE_STAGE "${QUOLT_STAGE_DIR}/${QUOLT_RESOURCE_SUBDIR}")

# quolt_resources(<folder relative to the resource root> [FILES <file>...] [PROGRAMS <file>...]):
# installs and stages files of the current source folder under that folder of the resource tree;
# PROGRAMS are installed executable.
function(quolt_resources folder)
  cmake_parse_arguments(ARG "" "" "FILES;PROGRAMS" ${ARGN})
  file(MAKE_DIRECTORY "${QUOLT_RESOURCE_STAGE}/${folder}")
  foreach(file IN LISTS ARG_FILES ARG_PROGRAMS)
    if(file IN_LIST ARG_PROGRAMS)
      set(mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    else()
      set(mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    get_filename_component(dir "${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${QUOLT_RESOURCE_STAGE}/${folder}/${dir}")
    file(CREATE_LINK "${CMAKE_CURRENT_SOURCE_DIR}/${file}" "${QUOLT_RESOURCE_STAGE}/${folder}/${file}"
         SYMBOLIC)
    install(FILES "${file}" DESTINATION "${QUOLT_RESOURCE_SUBDIR}/${folder}/${dir}"
            PERMISSIONS ${mode})
  endforeach()
endfunction()

# The resource root exists even before any module has placed a file in it.
file(MAKE_DIRECTORY "${QUOLT_RESOURCE_STAGE}")
install(DIRECTORY DESTINATION "${QUOLT_RESOURCE_SUBDIR}")
