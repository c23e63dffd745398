/*
 * Defines the dotted category names that logging rules match.
 */
#include "varnportlogging_p.h"

Q_LOGGING_CATEGORY(lcVarnPort, "varnport")
Q_LOGGING_CATEGORY(lcVarnPortEnumerator, "varnport.enumerator")
Q_LOGGING_CATEGORY(lcVarnPortWatcher, "varnport.watcher")
