// Driving the line: DTR and RTS, the break condition, purging the queues.

#include "port_p.h"
#include "device_ownership_p.h"
#include "chunkqueue_p.h"

#include <QtCore/QThread>

using namespace winport;

void Win_VarnSerialPortPrivate::escape(DWORD function, const char *what)
{
    const VarnPortLock lock(q->mutex);
    if (!deviceOpen() || deviceLost || EscapeCommFunction(q->Win_Handle, function))
        return;
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return;
    warnRefused(what, error);
    q->setLastError(ERR_IO);
}

void Win_VarnSerialPort::setDtr(bool set)
{
    d->escape(set ? SETDTR : CLRDTR, set ? "raising of DTR" : "lowering of DTR");
}

void Win_VarnSerialPort::setRts(bool set)
{
    d->escape(set ? SETRTS : CLRRTS, set ? "raising of RTS" : "lowering of RTS");
}

bool Win_VarnSerialPortPrivate::holdBreak(bool set)
{
    if (set ? SetCommBreak(q->Win_Handle) : ClearCommBreak(q->Win_Handle))
        return true;
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return false;
    warnRefused(set ? "break condition" : "end of the break condition", error);
    q->setLastError(ERR_IO);
    return false;
}

// The break goes out with the output, so it waits its turn with the writes,
// and holds only the write lock while the line is held.
bool Win_VarnSerialPort::sendBreak(int milliseconds)
{
    constexpr int defaultBreakMs = 250;
    const VarnPortLock writing(&d->writeMutex);
    {
        const VarnPortLock lock(mutex);
        if (!d->deviceOpen() || d->closeInProgress) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (d->deviceLost || !d->holdBreak(true))
            return false;
    }
    QThread::msleep(ulong(milliseconds > 0 ? milliseconds : defaultBreakMs));
    const VarnPortLock lock(mutex);
    return d->holdBreak(false);
}

bool Win_VarnSerialPort::setBreakEnabled(bool set)
{
    const VarnPortLock lock(mutex);
    if (!d->deviceOpen()) {
        setLastError(ERR_BAD_HANDLE);
        return false;
    }
    return !d->deviceLost && d->holdBreak(set);
}

bool Win_VarnSerialPort::clear(Directions directions)
{
    {
        const VarnPortLock lock(mutex);
        if (!d->deviceOpen()) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (d->deviceLost)
            return false;
        DWORD flags = 0;
        if (directions & Input)
            flags |= PURGE_RXABORT | PURGE_RXCLEAR;
        if (directions & Output) {
            flags |= PURGE_TXABORT | PURGE_TXCLEAR;
            // Queued writes would go out once the aborted one has ended.
            d->sharedDevice->dropQueued();
        }
        if (!PurgeComm(Win_Handle, flags)) {
            const DWORD error = GetLastError();
            if (d->failedWithLoss(error))
                return false;
            warnRefused("purge", error);
            setLastError(ERR_IO);
            return false;
        }
        if (directions & Input)
            d->received->clear();
    }
    // Outside the port mutex: QIODevice may ask readData() for more, which
    // takes the read lock first.
    if (directions & Input)
        QIODevice::skip(QIODevice::bytesAvailable());
    return true;
}
