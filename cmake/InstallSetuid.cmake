# tessaline_install_setuid(TARGET <target> DESTINATION <absolute folder>
#                          MODE 4555|4755)
#
# Installs a program that runs set-user-ID root. The install writes the mode
# (the set-user-ID bit included) but never changes the owner: a packager
# staging as an ordinary user gets files that are theirs, with the right
# modes, and the package build makes them root's (dpkg-deb
# --root-owner-group). An install run by root creates root's files.
# Nothing here calls chown, so a staged install cannot fail on it.
function(tessaline_install_setuid)
  cmake_parse_arguments(ARG "" "TARGET;DESTINATION;MODE" "" ${ARGN})
  if(ARG_MODE STREQUAL "4555")
    set(permissions SETUID OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                    WORLD_EXECUTE)
  elseif(ARG_MODE STREQUAL "4755")
    set(permissions SETUID OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                    WORLD_READ WORLD_EXECUTE)
  else()
    message(FATAL_ERROR "tessaline_install_setuid: MODE must be 4555 or 4755")
  endif()
  tessaline_install_destination(destination "${ARG_DESTINATION}")
  install(TARGETS ${ARG_TARGET} DESTINATION "${destination}" PERMISSIONS ${permissions})
endfunction()
