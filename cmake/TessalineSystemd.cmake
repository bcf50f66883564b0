# Socket mode: the service manager starts a helper tool for each connection,
# so the tool needs no set-user-ID bit. Used by this project and, installed
# with the CMake package, by consumers (tessaline_add_helper_tool(... SOCKET)).
#
# tessaline_systemd_units(<tool name> TOOL_PATH <absolute path> [NO_INSTALL])
#   Generates, from the templates in the systemd/ folder,
#     tessaline-<tool name>.socket     ListenStream=<socket folder>/<tool name>.socket,
#                                      Accept=yes, SocketMode=0666
#     tessaline-<tool name>@.service   ExecStart=<TOOL_PATH>, StandardInput=socket
#   into ${CMAKE_CURRENT_BINARY_DIR}/tessaline-systemd and installs both into
#   TESSALINE_SYSTEMDUNITDIR (default ${prefix}/lib/systemd/system). The
#   client finds the socket by the tool's file name, so <tool name> is the
#   last component of the path that applications run the tool by. Every unit
#   generated is listed in the global property TESSALINE_SYSTEMD_UNITS (for
#   the check with systemd-analyze verify).
#   Enabling is the package's or the administrator's:
#     systemctl enable --now tessaline-<tool name>.socket
include_guard(GLOBAL)
include(GNUInstallDirs)

if(NOT DEFINED TESSALINE_SYSTEMDUNITDIR)
  set(TESSALINE_SYSTEMDUNITDIR "lib/systemd/system" CACHE PATH
      "Folder of the tools' systemd units (relative: below the prefix)")
endif()
if(NOT DEFINED TESSALINE_TOOL_SOCKETDIR)
  set(TESSALINE_TOOL_SOCKETDIR "/run/tessaline-tools" CACHE PATH
      "Folder of the tools' sockets (socket mode)")
endif()
# The templates: beside this file once installed, in the source tree's
# systemd/ folder in Tessaline's own build.
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/systemd/tessaline-tool.socket.in")
  set(_TESSALINE_SYSTEMD_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/systemd")
else()
  get_filename_component(_TESSALINE_SYSTEMD_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/../systemd"
                         ABSOLUTE)
endif()

function(tessaline_systemd_units name)
  cmake_parse_arguments(PARSE_ARGV 1 UNIT "NO_INSTALL" "TOOL_PATH" "")
  if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "tessaline_systemd_units: bad tool name \"${name}\"")
  endif()
  if(NOT IS_ABSOLUTE "${UNIT_TOOL_PATH}")
    message(FATAL_ERROR "tessaline_systemd_units(${name}): TOOL_PATH must be absolute")
  endif()
  set(TESSALINE_TOOL_NAME "${name}")
  set(TESSALINE_TOOL_PATH "${UNIT_TOOL_PATH}")
  set(folder "${CMAKE_CURRENT_BINARY_DIR}/tessaline-systemd")
  set(socket "${folder}/tessaline-${name}.socket")
  set(service "${folder}/tessaline-${name}@.service")
  configure_file("${_TESSALINE_SYSTEMD_TEMPLATES}/tessaline-tool.socket.in" "${socket}" @ONLY)
  configure_file("${_TESSALINE_SYSTEMD_TEMPLATES}/tessaline-tool@.service.in" "${service}" @ONLY)
  set_property(GLOBAL APPEND PROPERTY TESSALINE_SYSTEMD_UNITS "${socket}" "${service}")
  if(NOT UNIT_NO_INSTALL)
    install(FILES "${socket}" "${service}" DESTINATION "${TESSALINE_SYSTEMDUNITDIR}"
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()
