# Debian packages: the shared library, the development files that need it,
# and the tools. The names come from cmake/VarnPortNames.cmake, so the
# packages of the Qt 5 and the Qt 6 build install side by side.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VARNPORT_LIBRARY_NAME})
set(CPACK_PACKAGE_VENDOR "varnport developers")
set(CPACK_PACKAGE_CONTACT "varnport developers <varnport@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RS-232 serial ports for Qt applications")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
# The packages are installed as the prefix /usr itself, not below a staging
# prefix, so that the install of the tools sees the prefix they will have.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime dev)
if(VARNPORT_BUILD_EXAMPLES AND VARNPORT_INSTALL_TOOLS)
    list(APPEND CPACK_COMPONENTS_ALL tools)
endif()
if(VARNPORT_BUILD_DOCS)
    list(APPEND CPACK_COMPONENTS_ALL doc)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)

if(VARNPORT_QT_MAJOR EQUAL 6)
    set(_varnport_qt_runtime libqt6core6)
    set(_varnport_qt_network libqt6network6)
    set(_varnport_qt_dev qt6-base-dev)
else()
    set(_varnport_qt_runtime libqt5core5a)
    set(_varnport_qt_network libqt5network5)
    set(_varnport_qt_dev qtbase5-dev)
endif()
# libvarnport-net, in the same package, needs Qt Network.
if(TARGET varnport_net)
    string(APPEND _varnport_qt_runtime ", ${_varnport_qt_network}")
endif()
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${VARNPORT_DEB_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_varnport_qt_runtime}, libstdc++6, libc6")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${VARNPORT_DEB_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${VARNPORT_DEB_RUNTIME} (= ${PROJECT_VERSION}), ${_varnport_qt_dev}")
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ${VARNPORT_DEB_TOOLS})
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION comm)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${VARNPORT_DEB_RUNTIME} (= ${PROJECT_VERSION})")
# Both builds' tools are /usr/bin/varnterm and /usr/bin/varnports.
if(NOT VARNPORT_QT_MAJOR EQUAL 6)
    set(CPACK_DEBIAN_TOOLS_PACKAGE_CONFLICTS varnport-tools)
endif()
# The API reference is the same for both builds; the Qt 6 build makes it.
set(CPACK_DEBIAN_DOC_PACKAGE_NAME varnport-doc)
set(CPACK_DEBIAN_DOC_PACKAGE_SECTION doc)
set(CPACK_DEBIAN_DOC_PACKAGE_ARCHITECTURE all)
set(CPACK_COMPONENT_DOC_DESCRIPTION
    "varnport API reference in HTML, for the POSIX and the Windows build, in /usr/share/doc/varnport/html")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "varnterm, a terminal on a serial port, varnports, which lists serial ports, and varnserve, which shares one over the network")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "varnport serial-port library for Qt ${VARNPORT_QT_MAJOR}")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "varnport development files for Qt ${VARNPORT_QT_MAJOR}: headers, CMake package ${VARNPORT_PACKAGE}, pkg-config module ${VARNPORT_LIBRARY_NAME}")
include(CPack)
