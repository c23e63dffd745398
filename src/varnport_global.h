#ifndef VARNPORT_GLOBAL_H
#define VARNPORT_GLOBAL_H

#include <QtCore/qglobal.h>

// One export macro for every public class: the library is built with hidden
// symbols, so only what carries VARNPORT_EXPORT is visible to applications.
#if defined(VARNPORT_BUILDING_LIBRARY)
#  define VARNPORT_EXPORT Q_DECL_EXPORT
#else
#  define VARNPORT_EXPORT Q_DECL_IMPORT
#endif

// The Windows backend is chosen on Windows, and by the build of the Windows
// library on other hosts, where it runs over an emulated Win32 layer.
#if defined(_WIN32) || defined(VARNPORT_WIN32_BACKEND)
#  define VARNPORT_WINDOWS_BUILD 1
#endif

#endif
