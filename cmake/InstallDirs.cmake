# Where Tessaline installs, and the paths the programs compile in.
#
# The folders follow GNUInstallDirs below CMAKE_INSTALL_PREFIX (default
# /usr/local; a distribution package uses /usr). The privileged programs
# compile their paths in: nothing at run time (environment, arguments) can
# point them elsewhere, so the paths are fixed when the build is configured.
#
# Each TESSALINE_*DIR cache variable follows the prefix until it is set by
# hand: a value still equal to the default computed from the previous
# prefix is recomputed when the prefix changes.
include(GNUInstallDirs)

# tessaline_path_default(<variable> <default> <description>)
function(tessaline_path_default variable default description)
  set(remembered "_${variable}_DEFAULT")
  if(NOT DEFINED CACHE{${variable}} OR "$CACHE{${variable}}" STREQUAL "$CACHE{${remembered}}")
    set(${variable} "${default}" CACHE PATH "${description}" FORCE)
  endif()
  set(${remembered} "${default}" CACHE INTERNAL "Default of ${variable} at the last configure")
endfunction()

tessaline_path_default(TESSALINE_BINDIR "${CMAKE_INSTALL_FULL_BINDIR}" "Folder of the user programs")
tessaline_path_default(TESSALINE_LIBEXECDIR "${CMAKE_INSTALL_FULL_LIBEXECDIR}/tessaline"
                       "Folder of the privileged helper programs and the tool's template")
tessaline_path_default(TESSALINE_RIGHTSDIR "${CMAKE_INSTALL_FULL_DATADIR}/tessaline/rights.d"
                       "Folder of the declared-rights files")
# The policy file and the grant store are the system's, whatever the prefix:
# an administrator finds the policy in /etc, and the store must be on /run.
tessaline_path_default(TESSALINE_SYSCONFDIR "/etc/tessaline" "Folder of the policy file")
tessaline_path_default(TESSALINE_RUNDIR "/run/tessaline" "Root-owned folder of the grant store")
# One socket per tool, where the service manager starts the tool for each
# connection (socket mode); beside the store, not in it (every user connects).
tessaline_path_default(TESSALINE_TOOL_SOCKETDIR "/run/tessaline-tools"
                       "Folder of the tools' sockets (socket mode)")

# The valid copy of the tool goes where the client's lookup finds it: the
# application-support folder of the local domain (/usr/local/lib) or of the
# system domain (/usr/lib), sub-folder Tessaline (a program: it belongs below
# lib, not share). Any other prefix has no
# such folder, and each user's client installs a self-repairing copy instead.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr" OR CMAKE_INSTALL_PREFIX STREQUAL "/usr/local")
  set(TESSALINE_TOOL_COPY_DIR "${CMAKE_INSTALL_PREFIX}/lib/Tessaline")
else()
  set(TESSALINE_TOOL_COPY_DIR "")
  message(STATUS "Tessaline: prefix ${CMAKE_INSTALL_PREFIX} is neither /usr nor /usr/local: "
                 "no valid copy of the tool is installed; each user's client makes its own")
endif()

# tessaline_install_destination(<output variable> <absolute folder>)
# The DESTINATION for a folder: relative to the prefix when it lies below it,
# so that DESTDIR and `cmake --install --prefix STAGE` both move it; else the
# absolute folder (see tessaline_install_system_files for those).
function(tessaline_install_destination output folder)
  if(folder STREQUAL CMAKE_INSTALL_PREFIX)
    set(${output} "." PARENT_SCOPE)
    return()
  endif()
  string(LENGTH "${CMAKE_INSTALL_PREFIX}/" prefixLength)
  string(SUBSTRING "${folder}/" 0 ${prefixLength} head)
  if(head STREQUAL "${CMAKE_INSTALL_PREFIX}/")
    string(SUBSTRING "${folder}" ${prefixLength} -1 relative)
    set(${output} "${relative}" PARENT_SCOPE)
  else()
    set(${output} "${folder}" PARENT_SCOPE)
  endif()
endfunction()
