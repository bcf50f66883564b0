# Building a helper tool on Tessaline, and declaring the rights it asks for.
# Used by this project and, installed with the CMake package, by consumers
# (find_package(Tessaline) includes this file).
#
# tessaline_add_helper_tool(<target> <source>... [DESTINATION <dir>] [NO_INSTALL])
#   An executable linked with Tessaline::Tessaline and hardened as the
#   project's own set-user-ID programs are: stack protector and clash
#   protection, fortified libc calls, full RELRO, no executable stack, unused
#   sections dropped, and static PIE (no loader search path, no preloading, no
#   shared library a user can influence). Installed (default DESTINATION
#   ${CMAKE_INSTALL_LIBEXECDIR}) with mode 04555 set by the install rule
#   itself, so a staged or packaged install carries the set-user-ID bit
#   whoever runs it; the owner is whoever installs (root for a real install,
#   root in the package when it is built under fakeroot). A copy that is not
#   root's repairs itself on its first run, after the user authenticates.
#
# tessaline_declare_rights(<name>
#     RIGHT <right> RULE <rule> [BACKEND <backend>] [DESCRIPTION <text>]
#     [RIGHT ...]...)
#   Writes the declared-rights file <name>.conf, one line per right
#       <right> <rule> [backend=<backend>] [description="<text>"]
#   and installs it, mode 0644, into TESSALINE_RIGHTSDIR, where the
#   authorization layer reads the default rule and the description that the
#   password prompt shows. <rule>: allow, deny, authenticate-user or
#   authenticate-admin; <backend>: auto, terminal or polkit; <text>: printable
#   characters except '"', at most 200 bytes. A line for the same right in the
#   policy file (/etc/tessaline/authorization.conf) takes precedence. When the
#   build has tessaline_polkit_policy_from_rights, the same lines also become
#   polkit actions, installed into TESSALINE_POLKIT_ACTIONSDIR (polkitd's
#   /usr/share/polkit-1/actions).
#   Both files follow the rule of tessaline_install_system_files
#   (InstallSystemFiles.cmake): each goes into its folder when that lies below
#   the prefix or the install is a system one (prefix /usr or /usr/local, or
#   TESSALINE_INSTALL_SYSTEM_FILES=ON); otherwise to the same path below the
#   prefix, and the install prints how to activate it.
include_guard(GLOBAL)
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/InstallSystemFiles.cmake)

if(NOT DEFINED TESSALINE_RIGHTSDIR)
  set(TESSALINE_RIGHTSDIR "${CMAKE_INSTALL_FULL_DATADIR}/tessaline/rights.d" CACHE PATH
      "Folder of declared-rights files")
endif()

function(tessaline_add_helper_tool target)
  cmake_parse_arguments(PARSE_ARGV 1 TOOL "NO_INSTALL" "DESTINATION" "")
  if(NOT TOOL_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tessaline_add_helper_tool(${target}): no source files")
  endif()
  if(NOT TOOL_DESTINATION)
    set(TOOL_DESTINATION ${CMAKE_INSTALL_LIBEXECDIR})
  endif()

  add_executable(${target} ${TOOL_UNPARSED_ARGUMENTS})
  target_link_libraries(${target} PRIVATE Tessaline::Tessaline)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # Fortification needs optimisation: a build with no type gets -O2.
  target_compile_options(${target} PRIVATE
      -fstack-protector-strong -fstack-clash-protection
      -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -ffunction-sections -fdata-sections
      $<$<CONFIG:>:-O2>)
  target_link_options(${target} PRIVATE
      -Wl,-z,relro,-z,now -Wl,-z,noexecstack -Wl,--gc-sections)
  # This project's sanitizer builds turn static linking off; consumers always
  # get it.
  if(NOT DEFINED TESSALINE_STATIC_TOOLS OR TESSALINE_STATIC_TOOLS)
    target_link_options(${target} PRIVATE -static-pie)
  endif()

  if(NOT TOOL_NO_INSTALL)
    install(TARGETS ${target} RUNTIME DESTINATION ${TOOL_DESTINATION}
            PERMISSIONS SETUID OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  endif()
endfunction()

# Checks one right's fields against the declared-rights grammar.
function(_tessaline_check_right name right rule backend description)
  if(NOT right MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$" OR right STREQUAL "timeout")
    message(FATAL_ERROR "tessaline_declare_rights(${name}): bad right name \"${right}\"")
  endif()
  if(NOT rule MATCHES "^(allow|deny|authenticate-user|authenticate-admin)$")
    message(FATAL_ERROR "tessaline_declare_rights(${name}): ${right}: bad RULE \"${rule}\"")
  endif()
  if(NOT backend STREQUAL "" AND NOT backend MATCHES "^(auto|terminal|polkit)$")
    message(FATAL_ERROR "tessaline_declare_rights(${name}): ${right}: bad BACKEND \"${backend}\"")
  endif()
  string(LENGTH "${description}" length)
  string(REGEX MATCH "[\"\t\r\n]" unprintable "${description}")
  if(length GREATER 200 OR NOT unprintable STREQUAL "")
    message(FATAL_ERROR "tessaline_declare_rights(${name}): ${right}: the DESCRIPTION must be "
                        "at most 200 bytes of printable characters without '\"'")
  endif()
endfunction()

function(tessaline_declare_rights name)
  if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "tessaline_declare_rights: bad file name \"${name}\"")
  endif()
  set(lines "# Rights declared by ${name}; the policy file overrides them.\n")
  set(right "")
  set(count 0)
  # A trailing RIGHT sentinel flushes the last right.
  set(arguments ${ARGN} RIGHT)
  set(expect "")
  foreach(argument IN LISTS arguments)
    if(expect STREQUAL "")
      if(argument STREQUAL "RIGHT")
        if(NOT right STREQUAL "")
          _tessaline_check_right(${name} "${right}" "${rule}" "${backend}" "${description}")
          set(line "${right} ${rule}")
          if(NOT backend STREQUAL "")
            string(APPEND line " backend=${backend}")
          endif()
          if(NOT description STREQUAL "")
            string(APPEND line " description=\"${description}\"")
          endif()
          string(APPEND lines "${line}\n")
          math(EXPR count "${count} + 1")
        endif()
        set(expect right)
        set(rule "")
        set(backend "")
        set(description "")
      elseif(argument MATCHES "^(RULE|BACKEND|DESCRIPTION)$" AND NOT right STREQUAL "")
        string(TOLOWER "${argument}" expect)
      else()
        message(FATAL_ERROR "tessaline_declare_rights(${name}): unexpected \"${argument}\"")
      endif()
    else()
      set(${expect} "${argument}")
      set(expect "")
    endif()
  endforeach()
  if(count EQUAL 0)
    message(FATAL_ERROR "tessaline_declare_rights(${name}): no RIGHT given")
  endif()

  set(file "${CMAKE_CURRENT_BINARY_DIR}/tessaline-rights/${name}.conf")
  set(old "")
  if(EXISTS "${file}")
    file(READ "${file}" old)
  endif()
  if(NOT old STREQUAL lines)
    file(WRITE "${file}" "${lines}")
  endif()
  tessaline_install_system_files(DESTINATION "${TESSALINE_RIGHTSDIR}" FILES "${file}")
  # The same lines as polkit actions, for requests from a desktop.
  if(COMMAND tessaline_polkit_policy_from_rights)
    set(policy "${CMAKE_CURRENT_BINARY_DIR}/tessaline-rights/tessaline.rights.${name}.policy")
    tessaline_polkit_policy_from_rights("${file}" "${policy}")
    tessaline_install_system_files(DESTINATION "${TESSALINE_POLKIT_ACTIONSDIR}" FILES "${policy}")
  endif()
endfunction()
