#ifndef VARNPORT_WIN_SETTINGS_RULES_P_H
#define VARNPORT_WIN_SETTINGS_RULES_P_H

#include "port_p.h"

namespace winport {

// Edits of the time-out record and of the DCB that are not one setter's,
// free of any device.
void applyTimeout(COMMTIMEOUTS &timeouts, qint32 millisec);
void applyEventDrivenTimeouts(COMMTIMEOUTS &timeouts);
void applyBinaryMode(DCB &dcb);
bool readsAtOnce(const COMMTIMEOUTS &timeouts);
// The rate an enumerator stands for, 0 for none.
qint32 bitsPerSecondOf(BaudRateType baudRate);

} // namespace winport

#endif
