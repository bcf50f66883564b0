# Files that a system service reads from a folder of its own, whatever the
# prefix: the PAM service (/etc/pam.d), the policy file (/etc/tessaline),
# polkit actions (/usr/share/polkit-1/actions), declared rights (the folder
# the installed Tessaline reads). Used by this project and, installed with
# the CMake package, by tessaline_declare_rights in consumers' builds.
#
# One rule for all of them:
# - a folder below the install prefix is just a folder below the prefix;
# - a folder outside it is written only by a system install:
#   TESSALINE_INSTALL_SYSTEM_FILES, ON by default for the prefixes /usr and
#   /usr/local (the system's own, installed by root) and OFF for any other
#   (a user's own prefix, which must install without root);
# - otherwise the file goes to the same path below the prefix (/etc/pam.d
#   -> PREFIX/etc/pam.d, /usr/share/polkit-1/actions ->
#   PREFIX/share/polkit-1/actions), and the install says how to activate it.
#
# tessaline_install_system_files(DESTINATION <folder> FILES <file>...
#                                [KEEP_EXISTING])
#   DESTINATION: an absolute folder, or one relative to the prefix. DESTDIR
#   is honoured. When `cmake --install --prefix` names another prefix than
#   the configured one (a staging folder), a folder outside the prefix goes
#   below that folder instead (STAGE/etc/pam.d/...), so a staged install
#   never writes outside it. KEEP_EXISTING: a file already there is left
#   alone (an administrator's edited policy survives a re-install).
include_guard(GLOBAL)

if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(_tessaline_system_files_default ON)
else()
  set(_tessaline_system_files_default OFF)
endif()
# Follows the prefix until it is set by hand.
if(NOT DEFINED CACHE{TESSALINE_INSTALL_SYSTEM_FILES}
   OR "$CACHE{TESSALINE_INSTALL_SYSTEM_FILES}" STREQUAL "$CACHE{_TESSALINE_INSTALL_SYSTEM_FILES_DEFAULT}")
  set(TESSALINE_INSTALL_SYSTEM_FILES ${_tessaline_system_files_default} CACHE BOOL
      "Install files read from the system's folders (/etc/pam.d, polkit actions, ...) there, not below the prefix"
      FORCE)
endif()
set(_TESSALINE_INSTALL_SYSTEM_FILES_DEFAULT ${_tessaline_system_files_default} CACHE INTERNAL
    "Default of TESSALINE_INSTALL_SYSTEM_FILES at the last configure")

# The folder's path relative to the prefix, or "" when it is not below it.
function(_tessaline_relative_to_prefix folder output)
  set(relative "")
  if(folder STREQUAL CMAKE_INSTALL_PREFIX)
    set(relative ".")
  else()
    string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefixLength)
    string(SUBSTRING "${folder}/" 0 ${prefixLength} head)
    if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
      string(SUBSTRING "${folder}" ${prefixLength} -1 relative)
    endif()
  endif()
  set(${output} "${relative}" PARENT_SCOPE)
endfunction()

# The same path below a prefix: /usr/local/X and /usr/X become X, /Y becomes Y.
function(_tessaline_system_folder_below_prefix folder output)
  # One MATCHES per test: if() evaluates every operand of an OR, and the
  # last match would win.
  if(folder MATCHES "^/usr/local/(.*)$")
  elseif(folder MATCHES "^/usr/(.*)$")
  elseif(NOT folder MATCHES "^/(.*)$")
    message(FATAL_ERROR "not an absolute folder: ${folder}")
  endif()
  set(${output} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

function(tessaline_install_system_files)
  cmake_parse_arguments(ARG "KEEP_EXISTING" "DESTINATION" "FILES" ${ARGN})
  if(ARG_DESTINATION STREQUAL "" OR NOT ARG_FILES)
    message(FATAL_ERROR "tessaline_install_system_files: DESTINATION and FILES are needed")
  endif()
  set(folder "${ARG_DESTINATION}")
  set(activate FALSE)
  if(IS_ABSOLUTE "${folder}")
    _tessaline_relative_to_prefix("${folder}" relative)
    if(NOT relative STREQUAL "")
      set(folder "${relative}")
    elseif(NOT TESSALINE_INSTALL_SYSTEM_FILES)
      _tessaline_system_folder_below_prefix("${folder}" folder)
      set(activate TRUE)
    endif()
  endif()
  foreach(file IN LISTS ARG_FILES)
    get_filename_component(source "${file}" ABSOLUTE)
    get_filename_component(name "${file}" NAME)
    # The target folder at install time: relative ones below the install
    # prefix, absolute ones below a staging prefix when there is one.
    if(IS_ABSOLUTE "${folder}")
      set(where "
        set(tessalineFolder \"${folder}\")
        if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
          set(tessalineFolder \"\${CMAKE_INSTALL_PREFIX}${folder}\")
        endif()")
    else()
      set(where "set(tessalineFolder \"\${CMAKE_INSTALL_PREFIX}/${folder}\")")
    endif()
    set(copy "file(INSTALL DESTINATION \"\${tessalineFolder}\" TYPE FILE
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
        FILES \"${source}\")")
    if(ARG_KEEP_EXISTING)
      set(copy "if(EXISTS \"\$ENV{DESTDIR}\${tessalineFolder}/${name}\")
        message(STATUS \"Keeping: \$ENV{DESTDIR}\${tessalineFolder}/${name}\")
      else()
        ${copy}
      endif()")
    endif()
    if(activate)
      # Root's copy, never a link: a file its user may change would steer a
      # privileged reader.
      string(APPEND copy "
      message(STATUS \"Not active below this prefix: \${tessalineFolder}/${name}; \"
                     \"as root: install -o root -g root -m 0644 \${tessalineFolder}/${name} ${ARG_DESTINATION}/${name}\")")
    endif()
    install(CODE "${where}
      ${copy}")
  endforeach()
endfunction()
