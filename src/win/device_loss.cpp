// A device that went away: how it is told, and what the port does then.

#include "port_p.h"
#include "device_ownership_p.h"

using namespace winport;

namespace {

// What a vanished driver answers (a USB adapter pulled out): every call
// fails with one of these. An aborted transfer counts only when the driver
// no longer answers, since the port itself aborts transfers too.
bool lossError(DWORD error)
{
    return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED;
}

} // namespace

// True when `error` says the device went away, which is then recorded; the
// caller holds the port mutex.
bool Win_VarnSerialPort::failedWithLoss(DWORD error)
{
    if (d->deviceLost)
        return true;
    bool gone = lossError(error);
    if (!gone && error == ERROR_OPERATION_ABORTED && !d->closeInProgress) {
        DWORD errors = 0;
        COMSTAT status{};
        gone = !ClearCommError(Win_Handle, &errors, &status) && lossError(GetLastError());
    }
    if (gone)
        loseDevice();
    return gone;
}

// Said once; from here on every call fails at once, leaving
// ERR_DEVICE_REMOVED recorded, and the monitor ends. The
// caller holds the port mutex.
void Win_VarnSerialPort::loseDevice()
{
    if (d->deviceLost)
        return;
    d->deviceLost = true;
    qCWarning(lcVarnPort, "Win_VarnSerialPort: the device %s went away", qPrintable(port));
    // Clearing the mask ends a wait the vanished driver left pending.
    if (overlapThread->isRunning())
        overlapThread->stop();
    setLastError(ERR_DEVICE_REMOVED);
}
