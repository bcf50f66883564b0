# Warnings for everything we write, and the hardening of the programs that run
# with privilege.

add_compile_options(-Wall -Wextra -Wswitch-enum -Wshadow -Wformat=2
                    -Wno-missing-field-initializers)
# Warnings are errors in the project's presets and CI, which pin the compiler;
# a distribution build (the Debian package) leaves this off, so that a newer
# compiler's new warnings never break it.
option(TESSALINE_WERROR "Treat compiler warnings as errors" OFF)
if(TESSALINE_WERROR)
  add_compile_options(-Werror)
endif()

# Every object file: stack protector and fortified libc calls (the presets
# always optimise at least with -Og so that _FORTIFY_SOURCE is active).
add_compile_options(-fstack-protector-strong -fstack-clash-protection
                    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fPIE
                    -ffunction-sections -fdata-sections)
add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack -pie)

include(CheckLinkerFlag)
# Relative relocations packed into one compact table (DT_RELR): a static PIE
# applies them itself at start, and the tool's two thousand of them shrink to
# a few dozen words.
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TESSALINE_LINKER_PACKS_RELOCS)

# tessaline_harden_privileged(<target>): a set-user-ID program. Static PIE
# when TESSALINE_STATIC_TOOLS is on (libstdc++, libc and expat inside: no
# loader search path, no preloading, no shared library the user can influence).
# Every page such a program maps is start-up cost, so it links as little as
# it can: unused sections dropped, relocations packed, and a terminate
# handler of its own instead of the run-time's, which pulls in the C++
# demangler. Static, it also carries no dynamic loader (TrelStaticLibc.cpp).
#
# Every privileged program also starts at TessalineEntry
# (common/ProcessEntry.cpp): limits too small to start with end it there with
# one line and exit code 4, before the C library's start-up could crash.
function(tessaline_privileged_entry target)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    target_link_libraries(${target} PRIVATE tessaline_common)
    target_link_options(${target} PRIVATE -Wl,-u,TessalineEntry -Wl,-e,TessalineEntry)
  endif()
endfunction()

function(tessaline_harden_privileged target)
  tessaline_privileged_entry(${target})
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/TrelTerminate.cpp)
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(TESSALINE_LINKER_PACKS_RELOCS)
    target_link_options(${target} PRIVATE -Wl,-z,pack-relative-relocs)
  endif()
  if(TESSALINE_STATIC_TOOLS)
    target_link_options(${target} PRIVATE -static-pie)
    # The static C library's assertion handler and conversion-module loader,
    # replaced so that its dynamic loader is never linked (see the file).
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/TrelStaticLibc.cpp)
    target_link_libraries(${target} PRIVATE tessaline_common)
  endif()
endfunction()
