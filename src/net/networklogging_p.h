#ifndef NETWORKLOGGING_P_H
#define NETWORKLOGGING_P_H

// The logging category of the network ports' messages, beside the local
// ports' "varnport": QT_LOGGING_RULES="varnport.network.debug=false" silences
// these alone. Not installed.

#include <QtCore/QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcVarnPortNetwork) // "varnport.network"

#endif
