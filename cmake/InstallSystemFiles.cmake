# tessaline_install_system_files(DESTINATION <absolute folder> FILES <file>...
#                                [KEEP_EXISTING])
#
# Installs files that belong outside the prefix, in the system's own folders
# (PAM reads only /etc/pam.d; the policy file is /etc/tessaline's whatever
# the prefix). DESTDIR is honoured. When `cmake --install --prefix` names
# another prefix than the configured one (a staging folder), the files go
# below that folder instead (STAGE/etc/pam.d/...), so a staged install never
# writes outside it.
#
# KEEP_EXISTING: a file already there is left alone (an administrator's
# edited policy survives a re-install).
function(tessaline_install_system_files)
  cmake_parse_arguments(ARG "KEEP_EXISTING" "DESTINATION" "FILES" ${ARGN})
  if(NOT IS_ABSOLUTE "${ARG_DESTINATION}")
    message(FATAL_ERROR "tessaline_install_system_files: DESTINATION must be absolute")
  endif()
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(source "${file}" ABSOLUTE)
    get_filename_component(name "${file}" NAME)
    set(copy "file(INSTALL DESTINATION \"\${tessalineRoot}${ARG_DESTINATION}\" TYPE FILE
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        FILES \"${source}\")")
    if(ARG_KEEP_EXISTING)
      set(copy "if(EXISTS \"\$ENV{DESTDIR}\${tessalineRoot}${ARG_DESTINATION}/${name}\")
        message(STATUS \"Keeping: \$ENV{DESTDIR}\${tessalineRoot}${ARG_DESTINATION}/${name}\")
      else()
        ${copy}
      endif()")
    endif()
    install(CODE "
      set(tessalineRoot \"\")
      if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
        set(tessalineRoot \"\${CMAKE_INSTALL_PREFIX}\")
      endif()
      ${copy}")
  endforeach()
endfunction()
