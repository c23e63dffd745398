# Installs the library, its headers, a CMake package and a pkg-config file
# under the names of cmake/VarnPortNames.cmake, split into a runtime and a
# development component. On Windows the DLL goes to bin/ and its import
# library to lib/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VARNPORT_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/${VARNPORT_PACKAGE})

install(TARGETS varnport EXPORT ${VARNPORT_PACKAGE}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
            COMPONENT runtime
            NAMELINK_COMPONENT dev
    PUBLIC_HEADER DESTINATION ${VARNPORT_INSTALL_INCLUDE_ROOT}/varnport COMPONENT dev
)
install(EXPORT ${VARNPORT_PACKAGE}Targets NAMESPACE ${VARNPORT_PACKAGE}::
        DESTINATION ${VARNPORT_CMAKE_DIR} COMPONENT dev)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/VarnPortConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/${VARNPORT_PACKAGE}Config.cmake
    INSTALL_DESTINATION ${VARNPORT_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/${VARNPORT_PACKAGE}ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VARNPORT_PACKAGE}Config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/${VARNPORT_PACKAGE}ConfigVersion.cmake
        DESTINATION ${VARNPORT_CMAKE_DIR} COMPONENT dev)

# pkg-config: Qt comes in through its own module. A Qt that demands
# position-independent code from its users (Debian's Qt 5) says so only to
# CMake, so the flag is passed on here.
get_target_property(_varnport_qt_options ${VARNPORT_QT}::Core INTERFACE_COMPILE_OPTIONS)
set(VARNPORT_PC_CFLAGS "")
if("-fPIC" IN_LIST _varnport_qt_options)
    set(VARNPORT_PC_CFLAGS " -fPIC")
endif()
set(_varnport_pcdir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH VARNPORT_PC_PREFIX_FROM_PCDIR /${_varnport_pcdir} /)
string(REGEX REPLACE "/$" "" VARNPORT_PC_PREFIX_FROM_PCDIR "${VARNPORT_PC_PREFIX_FROM_PCDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/varnport.pc.in
               ${CMAKE_CURRENT_BINARY_DIR}/${VARNPORT_LIBRARY_NAME}.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${VARNPORT_LIBRARY_NAME}.pc DESTINATION ${_varnport_pcdir}
        COMPONENT dev)
