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
bool Win_VarnSerialPortPrivate::failedWithLoss(DWORD error)
{
    if (deviceLost)
        return true;
    bool gone = lossError(error);
    if (!gone && error == ERROR_OPERATION_ABORTED && !closeInProgress) {
        DWORD errors = 0;
        COMSTAT status{};
        gone = !ClearCommError(q->Win_Handle, &errors, &status) && lossError(GetLastError());
    }
    if (gone)
        loseDevice();
    return gone;
}

// Said once; from here on every call fails at once, leaving
// ERR_DEVICE_REMOVED recorded, and the monitor ends. The
// caller holds the port mutex.
void Win_VarnSerialPortPrivate::loseDevice()
{
    if (deviceLost)
        return;
    deviceLost = true;
    qCWarning(lcVarnPort, "Win_VarnSerialPort: the device %s went away", qPrintable(q->port));
    // Clearing the mask ends a wait the vanished driver left pending.
    if (q->overlapThread->isRunning())
        q->overlapThread->stop();
    q->setLastError(ERR_DEVICE_REMOVED);
}
