/*
 * Defines the one logging category that the network code shares.
 */
#include "networklogging_p.h"

Q_LOGGING_CATEGORY(lcVarnPortNetwork, "varnport.network")
