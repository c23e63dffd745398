#ifndef VARNPORTLOGGING_P_H
#define VARNPORTLOGGING_P_H

// The logging categories of the library's messages, so that rules can tell
// them from the application's own: QT_LOGGING_RULES="varnport*.debug=false"
// silences the library's debug output and nothing else. Not installed.

#include <QtCore/QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcVarnPort)           // "varnport": the port, on either backend
Q_DECLARE_LOGGING_CATEGORY(lcVarnPortEnumerator) // "varnport.enumerator": listing ports
Q_DECLARE_LOGGING_CATEGORY(lcVarnPortWatcher)    // "varnport.watcher": ports coming and going

#endif
