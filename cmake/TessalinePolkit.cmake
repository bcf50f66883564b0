# polkit actions from a declared-rights file.
#
#   tessaline_polkit_policy_from_rights(<rights-file> <output.policy>)
#
# writes, at configure time (and again whenever the rights file changes), one
# polkit action per right line of the rights file:
#   RIGHT RULE [backend=auto|terminal|polkit] [description="TEXT"]
# The action ID is the authenticator's mapping (platform/Security/AuthPolkit.h):
# "tessaline.right." + the right lower-cased, every byte outside a-z, 0-9, '.'
# and '-' replaced by '-'. The description is the right's description (the
# right's name without one); the message is one plain sentence,
# "Authentication is required to DESCRIPTION", without the right's name (the
# dialog's details show the action; the authenticator passes a sentence of
# its own for each request). The defaults (allow_any, allow_inactive,
# allow_active) all follow the rule:
#   authenticate-admin -> auth_self_keep    authenticate-user -> auth_self
#   allow              -> yes               deny              -> no
# authenticate-admin is auth_self_keep, not auth_admin_keep: who is an
# administrator is the policy file's admin-groups, which the authenticator
# checks before it asks polkit, and polkit is asked only for the person to
# prove who they are. (auth_admin would let polkit pick administrators from
# its own rules, 50-default.rules' unix-group:sudo on Debian, and disagree
# with an admin-groups that drops sudo or adds another group.)
# The file has no DOCTYPE: polkitd reads action files without one. The
# vendor has no URL; every action has a standard icon name.
#
# The same conversion runs as a script, for tests that install their own
# actions:
#   cmake -DRIGHTS=<rights-file> -DOUTPUT=<output.policy> -P TessalinePolkit.cmake

set(TESSALINE_POLKIT_ACTION_PREFIX "tessaline.right.")
# The one folder polkitd reads actions from, whatever the prefix.
set(TESSALINE_POLKIT_ACTIONSDIR "/usr/share/polkit-1/actions")

function(_tessaline_polkit_xml_escape text out)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes the .policy text for the rights file into ${out}. Stops with an error
# naming the line for anything the grammar does not allow.
function(_tessaline_polkit_policy_text rights_file out)
  file(STRINGS "${rights_file}" lines ENCODING UTF-8)
  set(actions "")
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(where "${rights_file}:${line_number}")
    # RIGHT RULE, then the options in either order, each at most once.
    if(NOT line MATCHES "^([^ \t]+)[ \t]+([^ \t]+)(.*)$")
      message(FATAL_ERROR "${where}: expected RIGHT RULE [options]")
    endif()
    set(right "${CMAKE_MATCH_1}")
    set(rule "${CMAKE_MATCH_2}")
    set(rest "${CMAKE_MATCH_3}")
    if(right STREQUAL "timeout")
      message(FATAL_ERROR "${where}: timeout belongs in the policy file only")
    endif()
    set(description "")
    set(seen_backend FALSE)
    set(seen_description FALSE)
    while(NOT rest STREQUAL "")
      if(rest MATCHES "^[ \t]+backend=(auto|terminal|polkit)(.*)$" AND NOT seen_backend)
        set(seen_backend TRUE)
        set(rest "${CMAKE_MATCH_2}")
      elseif(rest MATCHES "^[ \t]+who=")
      message(FATAL_ERROR "${where}: who= may be used in the policy file only")
    elseif(rest MATCHES "^[ \t]+description=\"([^\"]*)\"(.*)$" AND NOT seen_description)
        set(seen_description TRUE)
        set(description "${CMAKE_MATCH_1}")
        set(rest "${CMAKE_MATCH_2}")
        string(LENGTH "${description}" description_length)
        if(description_length GREATER 200)
          message(FATAL_ERROR "${where}: a description has at most 200 bytes")
        endif()
      else()
        message(FATAL_ERROR "${where}: unexpected \"${rest}\"")
      endif()
    endwhile()
    if(rule STREQUAL "authenticate-admin")
      set(default "auth_self_keep")
    elseif(rule STREQUAL "authenticate-user")
      set(default "auth_self")
    elseif(rule STREQUAL "allow")
      set(default "yes")
    elseif(rule STREQUAL "deny")
      set(default "no")
    else()
      message(FATAL_ERROR "${where}: unknown rule \"${rule}\"")
    endif()
    string(LENGTH "${right}" right_length)
    if(right_length GREATER 200)
      message(FATAL_ERROR "${where}: a right has at most 200 bytes to map to an action")
    endif()
    string(TOLOWER "${right}" action)
    string(REGEX REPLACE "[^a-z0-9.-]" "-" action "${action}")
    set(action "${TESSALINE_POLKIT_ACTION_PREFIX}${action}")
    if(description STREQUAL "")
      set(message "Authentication is required to use a privileged operation")
      set(description "${right}")
    else()
      set(message "Authentication is required to ${description}")
    endif()
    _tessaline_polkit_xml_escape("${description}" description_xml)
    _tessaline_polkit_xml_escape("${message}" message_xml)
    string(APPEND actions
"  <action id=\"${action}\">
    <description>${description_xml}</description>
    <message>${message_xml}</message>
    <icon_name>system-run</icon_name>
    <defaults>
      <allow_any>${default}</allow_any>
      <allow_inactive>${default}</allow_inactive>
      <allow_active>${default}</allow_active>
    </defaults>
  </action>
")
  endforeach()
  get_filename_component(rights_name "${rights_file}" NAME)
  set(${out}
"<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<!-- Generated from ${rights_name}; edit that file, not this one. -->
<policyconfig>
  <vendor>Tessaline</vendor>
${actions}</policyconfig>
" PARENT_SCOPE)
endfunction()

function(tessaline_polkit_policy_from_rights rights_file output)
  get_filename_component(rights_file "${rights_file}" ABSOLUTE)
  _tessaline_polkit_policy_text("${rights_file}" text)
  # Rewritten only when it changes, so installs and builds stay quiet.
  set(old "")
  if(EXISTS "${output}")
    file(READ "${output}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${output}" "${text}")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${rights_file}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED RIGHTS OR NOT DEFINED OUTPUT)
    message(FATAL_ERROR "usage: cmake -DRIGHTS=<rights-file> -DOUTPUT=<output.policy> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  _tessaline_polkit_policy_text("${RIGHTS}" text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
