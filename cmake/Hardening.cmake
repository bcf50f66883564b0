# Warnings for everything we write, and the hardening of the programs that run
# with privilege.

add_compile_options(-Wall -Wextra -Werror -Wswitch-enum -Wshadow -Wformat=2
                    -Wno-missing-field-initializers)

# Every object file: stack protector and fortified libc calls (the presets
# always optimise at least with -Og so that _FORTIFY_SOURCE is active).
add_compile_options(-fstack-protector-strong -fstack-clash-protection
                    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fPIE
                    -ffunction-sections -fdata-sections)
add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack -pie)

# tessaline_harden_privileged(<target>): a set-user-ID program. Static PIE
# when TESSALINE_STATIC_TOOLS is on (libstdc++, libc and expat inside: no
# loader search path, no preloading, no shared library the user can influence).
# Unused sections are dropped: the modules' libraries also carry the
# application side, which the tool never calls, and every page the tool maps
# is start-up cost.
function(tessaline_harden_privileged target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(TESSALINE_STATIC_TOOLS)
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()
