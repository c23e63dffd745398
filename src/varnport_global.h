#ifndef VARNPORT_GLOBAL_H
#define VARNPORT_GLOBAL_H

#include <QtCore/qglobal.h>

/*!
 * \file varnport_global.h
 * The macros every header of the library shares.
 */

//! \def VARNPORT_EXPORT
//! Marks what the library exports: it is built with hidden symbols, so only
//! what carries this macro is visible to applications.
#if defined(VARNPORT_BUILDING_LIBRARY)
#  define VARNPORT_EXPORT Q_DECL_EXPORT
#else
#  define VARNPORT_EXPORT Q_DECL_IMPORT
#endif

// The Windows backend is chosen on Windows, and by the build of the Windows
// library on other hosts, where it runs over an emulated Win32 layer.
#if defined(_WIN32) || defined(VARNPORT_WIN32_BACKEND)
//! Defined in the Windows build, whose backend is Win_VarnSerialPort.
#  define VARNPORT_WINDOWS_BUILD 1
#endif

#endif
