# Building a helper tool on Tessaline, and declaring the rights it asks for.
# Used by this project and, installed with the CMake package, by consumers
# (find_package(Tessaline) includes this file).
#
# tessaline_add_helper_tool(<target> <source>... [DESTINATION <dir>] [NO_INSTALL]
#                           [SOCKET])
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
#   SOCKET: also generates and installs the tool's systemd units
#   (TessalineSystemd.cmake): a socket in /run/tessaline-tools where the
#   service manager starts the tool as root for each connection, so that
#   applications reach it without any set-user-ID bit (socket mode).
#
# tessaline_declare_rights(<name>
#     RIGHT <right> RULE <rule> [BACKEND <backend>] [DESCRIPTION <text>]
#     [RIGHT ...]...)
#   Writes the declared-rights file <name>.conf, one line per right
#       <right> <rule> [backend=<backend>] [description="<text>"]
#   and installs it, mode 0644, into TESSALINE_RIGHTSDIR, where the
#   authorization layer reads the default rule and the description that the
#   password prompt shows. <rule>: allow, deny, authenticate-user or
#   authenticate-admin; <backend>: auto, terminal or polkit; <text>: what the
#   program wants to do, a verb phrase that follows "wants to", printable
#   characters except '"', at most 200 bytes. <right>: a letter or digit, then
#   letters, digits, '.', '_' or '-', at most 1023 bytes, not "timeout". Each
#   mistake stops the configuration with a message naming it: a RIGHT without
#   a RULE (the message lists the rules), an unknown RULE or BACKEND, an empty
#   or malformed DESCRIPTION, an option given twice, a right declared twice. A line for the same right in the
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
include("${CMAKE_CURRENT_LIST_DIR}/TessalineSystemd.cmake")
include(${CMAKE_CURRENT_LIST_DIR}/InstallSystemFiles.cmake)

if(NOT DEFINED TESSALINE_RIGHTSDIR)
  set(TESSALINE_RIGHTSDIR "${CMAKE_INSTALL_FULL_DATADIR}/tessaline/rights.d" CACHE PATH
      "Folder of declared-rights files")
endif()

function(tessaline_add_helper_tool target)
  cmake_parse_arguments(PARSE_ARGV 1 TOOL "NO_INSTALL;SOCKET" "DESTINATION" "")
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
  # The entry point checks the inherited limits before the C library starts
  # (data, stack and address space too small to start end it with one line
  # and exit code 4 instead of a crash in the C library's start-up).
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_link_options(${target} PRIVATE -Wl,-u,TessalineEntry -Wl,-e,TessalineEntry)
  endif()

  if(NOT TOOL_NO_INSTALL)
    install(TARGETS ${target} RUNTIME DESTINATION ${TOOL_DESTINATION}
            PERMISSIONS SETUID OWNER_READ OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
  endif()
  if(TOOL_SOCKET)
    set(toolPath "${TOOL_DESTINATION}")
    if(NOT IS_ABSOLUTE "${toolPath}")
      set(toolPath "${CMAKE_INSTALL_PREFIX}/${toolPath}")
    endif()
    get_target_property(outputName ${target} OUTPUT_NAME)
    if(NOT outputName)
      set(outputName ${target})
    endif()
    set(unitOptions "")
    if(TOOL_NO_INSTALL)
      set(unitOptions NO_INSTALL)
    endif()
    tessaline_systemd_units(${outputName} TOOL_PATH "${toolPath}/${outputName}" ${unitOptions})
  endif()
endfunction()

set(_TESSALINE_RULES allow deny authenticate-user authenticate-admin)
set(_TESSALINE_BACKENDS auto terminal polkit)

# Checks one right's fields against the declared-rights grammar; each
# mistake is reported by name, with what would be valid.
function(_tessaline_check_right name right rule backend description has_description)
  set(where "tessaline_declare_rights(${name}): RIGHT ${right}")
  string(LENGTH "${right}" right_length)
  if(NOT right MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$" OR right STREQUAL "timeout"
     OR right_length GREATER 1023)
    message(FATAL_ERROR "tessaline_declare_rights(${name}): \"${right}\" is not a right name: "
                        "a letter or digit, then letters, digits, '.', '_' or '-', at most 1023 "
                        "bytes, not \"timeout\" (for example org.example.app.open-file)")
  endif()
  list(JOIN _TESSALINE_RULES ", " rules)
  if(rule STREQUAL "")
    message(FATAL_ERROR "${where} has no RULE; the rules are ${rules}")
  endif()
  if(NOT rule IN_LIST _TESSALINE_RULES)
    message(FATAL_ERROR "${where}: RULE \"${rule}\" is not a rule; the rules are ${rules}")
  endif()
  list(JOIN _TESSALINE_BACKENDS ", " backends)
  if(NOT backend STREQUAL "" AND NOT backend IN_LIST _TESSALINE_BACKENDS)
    message(FATAL_ERROR "${where}: BACKEND \"${backend}\" is not a backend; the backends are "
                        "${backends}")
  endif()
  if(has_description AND description STREQUAL "")
    message(FATAL_ERROR "${where}: the DESCRIPTION is empty; give what the program wants to do, "
                        "as a verb phrase that follows \"wants to\" (\"read a file that only "
                        "root can read\"), or leave DESCRIPTION out")
  endif()
  string(LENGTH "${description}" length)
  if(length GREATER 200)
    message(FATAL_ERROR "${where}: the DESCRIPTION is ${length} bytes; at most 200")
  endif()
  string(REGEX MATCH "[\"\t\r\n]" unprintable "${description}")
  if(NOT unprintable STREQUAL "")
    message(FATAL_ERROR "${where}: the DESCRIPTION holds '\"', a tab or a line break; it must be "
                        "printable characters without '\"'")
  endif()
endfunction()

function(tessaline_declare_rights name)
  if(NOT name MATCHES "^[A-Za-z0-9][A-Za-z0-9._-]*$")
    message(FATAL_ERROR "tessaline_declare_rights: \"${name}\" is not a file name: a letter or "
                        "digit, then letters, digits, '.', '_' or '-'")
  endif()
  set(lines "# Rights declared by ${name}; the policy file overrides them.\n")
  set(declared "")
  set(right "")
  set(expect "")
  # Each argument in turn (an empty one, DESCRIPTION "", is kept); the
  # sentinel ends the last right.
  list(LENGTH ARGN argument_count)
  set(index 0)
  while(index LESS_EQUAL argument_count)
    if(index LESS argument_count)
      list(GET ARGN ${index} argument)
      set(at_end FALSE)
    else()
      set(argument "")
      set(at_end TRUE)
    endif()
    math(EXPR index "${index} + 1")
    if(NOT expect STREQUAL "")
      if(at_end)
        message(FATAL_ERROR "tessaline_declare_rights(${name}): ${expect} needs a value")
      endif()
      string(TOLOWER "${expect}" variable)
      set(${variable} "${argument}")
      if(expect STREQUAL "DESCRIPTION")
        set(has_description TRUE)
      endif()
      set(expect "")
      continue()
    endif()
    if(at_end OR argument STREQUAL "RIGHT")
      if(NOT right STREQUAL "")
        _tessaline_check_right(${name} "${right}" "${rule}" "${backend}" "${description}"
                               ${has_description})
        if(right IN_LIST declared)
          message(FATAL_ERROR "tessaline_declare_rights(${name}): RIGHT ${right} is declared "
                              "twice; declare each right once")
        endif()
        list(APPEND declared "${right}")
        set(line "${right} ${rule}")
        if(NOT backend STREQUAL "")
          string(APPEND line " backend=${backend}")
        endif()
        if(NOT description STREQUAL "")
          string(APPEND line " description=\"${description}\"")
        endif()
        string(APPEND lines "${line}\n")
      endif()
      if(at_end)
        break()
      endif()
      set(expect RIGHT_NAME)
      set(right "")
      set(rule "")
      set(backend "")
      set(description "")
      set(has_description FALSE)
      set(seen "")
      # The right's name comes next.
      list(LENGTH ARGN argument_count)
      if(index LESS argument_count)
        list(GET ARGN ${index} right)
        math(EXPR index "${index} + 1")
        if(right MATCHES "^(RIGHT|RULE|BACKEND|DESCRIPTION)$" OR right STREQUAL "")
          message(FATAL_ERROR "tessaline_declare_rights(${name}): RIGHT needs a right name")
        endif()
      else()
        message(FATAL_ERROR "tessaline_declare_rights(${name}): RIGHT needs a right name")
      endif()
      set(expect "")
    elseif(argument MATCHES "^(RULE|BACKEND|DESCRIPTION)$" AND right STREQUAL "")
      message(FATAL_ERROR "tessaline_declare_rights(${name}): ${argument} comes before any "
                          "RIGHT; start each right with RIGHT <name>")
    elseif(argument MATCHES "^(RULE|BACKEND|DESCRIPTION)$")
      if(argument IN_LIST seen)
        message(FATAL_ERROR "tessaline_declare_rights(${name}): RIGHT ${right}: ${argument} "
                            "given twice")
      endif()
      list(APPEND seen ${argument})
      set(expect ${argument})
    else()
      message(FATAL_ERROR "tessaline_declare_rights(${name}): unexpected \"${argument}\" "
                          "(expected RIGHT, RULE, BACKEND or DESCRIPTION)")
    endif()
  endwhile()
  if(declared STREQUAL "")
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
