# The developer kit: what an application or a custom tool builds against.
#
# Installed:
#   ${includedir}/tessaline/      the public headers, tessaline.h the umbrella
#                                 (consumers put ${includedir} on the path and
#                                 write <tessaline/tessaline.h>; the generic
#                                 names inside never meet other projects')
#   ${libdir}/libtessaline*.a     the static libraries
#   ${libdir}/cmake/Tessaline/    find_package(Tessaline): Tessaline::Tessaline,
#                                 the tool functions (TessalineTool.cmake)
#   ${libdir}/pkgconfig/tessaline.pc
# Both the CMake package and the pkg-config file find their prefix from their
# own location, so a staged or relocated tree works as installed (the
# pkg-config file only while TESSALINE_PKGCONFIG_RELOCATABLE is on).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Link order: each library before the ones it needs.
set(TESSALINE_SDK_LIBRARIES
    tessaline tessaline_coreservices tessaline_cf tessaline_authorization tessaline_common)

set(TESSALINE_SDK_HEADERS
    ${PROJECT_SOURCE_DIR}/include/tessaline/tessaline.h
    ${PROJECT_SOURCE_DIR}/include/tessaline/tessaline.hpp
    ${PROJECT_SOURCE_DIR}/common/Status.h
    ${PROJECT_SOURCE_DIR}/platform/CoreFoundation/CoreFoundation.h
    ${PROJECT_SOURCE_DIR}/platform/CoreServices/CoreServices.h
    ${PROJECT_SOURCE_DIR}/platform/Security/Authorization.h
    ${PROJECT_SOURCE_DIR}/src/TrelCFQ.h
    ${PROJECT_SOURCE_DIR}/src/TrelSecCommandTable.h
    ${PROJECT_SOURCE_DIR}/src/TrelSecHelperTool.h
    ${PROJECT_SOURCE_DIR}/src/TrelSecResponseDescriptors.h
    ${PROJECT_SOURCE_DIR}/src/TrelSecToolDiagnostics.h
    ${PROJECT_SOURCE_DIR}/src/TrelSecurity.h
    ${PROJECT_SOURCE_DIR}/src/TrelUNIX.h)
# Status.h may take its rows from a list of its own.
if(EXISTS ${PROJECT_SOURCE_DIR}/common/StatusList.h)
  list(APPEND TESSALINE_SDK_HEADERS ${PROJECT_SOURCE_DIR}/common/StatusList.h)
endif()

# Tessaline::Tessaline: everything, in the build as in the installed package.
add_library(tessaline_sdk INTERFACE)
set_target_properties(tessaline_sdk PROPERTIES EXPORT_NAME Tessaline)
target_link_libraries(tessaline_sdk INTERFACE tessaline)
# <tessaline/tessaline.h> resolves in the build too (its quoted includes then
# come from the modules' own folders).
target_include_directories(tessaline_sdk INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>)
add_library(Tessaline::Tessaline ALIAS tessaline_sdk)

set(TESSALINE_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Tessaline")

install(TARGETS tessaline_sdk ${TESSALINE_SDK_LIBRARIES}
        EXPORT TessalineTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${TESSALINE_SDK_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tessaline)
install(EXPORT TessalineTargets NAMESPACE Tessaline:: DESTINATION ${TESSALINE_CMAKEDIR})

configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TessalineConfig.cmake.in
    ${PROJECT_BINARY_DIR}/TessalineConfig.cmake
    INSTALL_DESTINATION ${TESSALINE_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TessalineConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
# The tool functions travel with the package; the polkit one only where the
# build has it.
set(TESSALINE_SDK_CMAKE_FILES
    ${PROJECT_BINARY_DIR}/TessalineConfig.cmake
    ${PROJECT_BINARY_DIR}/TessalineConfigVersion.cmake
    ${PROJECT_SOURCE_DIR}/cmake/TessalineTool.cmake
    ${PROJECT_SOURCE_DIR}/cmake/TessalineSystemd.cmake
    ${PROJECT_SOURCE_DIR}/cmake/InstallSystemFiles.cmake)
if(EXISTS ${PROJECT_SOURCE_DIR}/cmake/TessalinePolkit.cmake)
  list(APPEND TESSALINE_SDK_CMAKE_FILES ${PROJECT_SOURCE_DIR}/cmake/TessalinePolkit.cmake)
endif()
install(FILES ${TESSALINE_SDK_CMAKE_FILES} DESTINATION ${TESSALINE_CMAKEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/systemd/tessaline-tool.socket.in
              ${PROJECT_SOURCE_DIR}/systemd/tessaline-tool@.service.in
        DESTINATION ${TESSALINE_CMAKEDIR}/systemd)

# pkg-config: by default the prefix is found from the file's own folder, so a
# staged or moved tree works as installed. A distribution's package, which
# never moves, asks for the plain absolute prefix (its flags then name
# /usr/include, which pkg-config leaves out as a system folder).
option(TESSALINE_PKGCONFIG_RELOCATABLE
       "tessaline.pc finds its prefix from its own location (else the install prefix, absolute)" ON)
if(TESSALINE_PKGCONFIG_RELOCATABLE)
  file(RELATIVE_PATH TESSALINE_PC_PREFIX_FROM_PCFILEDIR
       "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" TESSALINE_PC_PREFIX_FROM_PCFILEDIR
         "${TESSALINE_PC_PREFIX_FROM_PCFILEDIR}")
  set(TESSALINE_PC_PREFIX "\${pcfiledir}/${TESSALINE_PC_PREFIX_FROM_PCFILEDIR}")
else()
  set(TESSALINE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
endif()
set(TESSALINE_PC_LIBS "")
foreach(library ${TESSALINE_SDK_LIBRARIES})
  string(APPEND TESSALINE_PC_LIBS " -l${library}")
endforeach()
set(TESSALINE_PC_DL "")
if(CMAKE_DL_LIBS)
  set(TESSALINE_PC_DL "-l${CMAKE_DL_LIBS}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tessaline.pc.in ${PROJECT_BINARY_DIR}/tessaline.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tessaline.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
