# What the build is called once installed. The Qt 6 build has the plain
# names; the Qt 5 build carries "qt5" in every name that a consumer or a
# package manager sees, so that both can be installed side by side.
#   VARNPORT_PACKAGE               CMake package and namespace of its target
#   VARNPORT_LIBRARY_NAME          library file and pkg-config module
#   VARNPORT_INSTALL_INCLUDE_ROOT  holds varnport/ with the headers
#   VARNPORT_DEB_*                 Debian packages of the three components
include(GNUInstallDirs)

if(VARNPORT_QT_MAJOR EQUAL 6)
    set(VARNPORT_PACKAGE VarnPort)
    set(VARNPORT_LIBRARY_NAME varnport)
    set(VARNPORT_INSTALL_INCLUDE_ROOT ${CMAKE_INSTALL_INCLUDEDIR})
    set(VARNPORT_DEB_RUNTIME libvarnport1)
    set(VARNPORT_DEB_DEV libvarnport-dev)
    set(VARNPORT_DEB_TOOLS varnport-tools)
    set(VARNPORT_OTHER_QT_MAJOR 5)
    set(VARNPORT_OTHER_PACKAGE VarnPortQt5)
else()
    set(VARNPORT_PACKAGE VarnPortQt5)
    set(VARNPORT_LIBRARY_NAME varnport-qt5)
    set(VARNPORT_INSTALL_INCLUDE_ROOT ${CMAKE_INSTALL_INCLUDEDIR}/varnport-qt5)
    set(VARNPORT_DEB_RUNTIME libvarnport-qt5-1)
    set(VARNPORT_DEB_DEV libvarnport-qt5-dev)
    set(VARNPORT_DEB_TOOLS varnport-qt5-tools)
    set(VARNPORT_OTHER_QT_MAJOR 6)
    set(VARNPORT_OTHER_PACKAGE VarnPort)
endif()

# varnterm and varnports are the same programs in both builds, so one build
# installs them: by default the Qt 6 one.
if(VARNPORT_QT_MAJOR EQUAL 6)
    set(_varnport_tools_default ON)
else()
    set(_varnport_tools_default OFF)
endif()
option(VARNPORT_INSTALL_TOOLS "Install varnterm and varnports with their manual pages"
       ${_varnport_tools_default})
unset(_varnport_tools_default)
