// A device that went away: how it is told, and what the port does then.

#include "port_p.h"
#include "device_ownership_p.h"

using namespace winport;

namespace {

// What a vanished driver answers (a USB adapter pulled out): every call
// fails with one of these. Wine answers a terminal that hung up with "not
// ready", and a read of it with a broken pipe. An aborted transfer counts
// only when the driver no longer answers, since the port itself aborts
// transfers too.
bool lossError(DWORD error)
{
    switch (error) {
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_NOT_READY:
    case ERROR_BROKEN_PIPE:
        return true;
    default:
        return false;
    }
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

// Called by the monitor between spells of its wait: a driver that went away
// does not always end the wait it left pending (Wine keeps it pending for
// good once the terminal behind the port hangs up). GetCommState leaves the
// device's error flags alone, which ClearCommError would take from the
// caller of lineStatus() and bytesAvailable().
void Win_VarnSerialPortPrivate::checkDeviceWhileWaiting()
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(q->Win_Handle, &dcb))
        return;
    const DWORD error = GetLastError();
    if (!lossError(error))
        return;
    const VarnPortLock lock(q->mutex);
    if (!closeInProgress && sharedDevice)
        failedWithLoss(error);
}
