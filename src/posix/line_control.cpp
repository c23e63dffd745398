// Break and purge: sendBreak(), setBreakEnabled() and clear().

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "varnportlock_p.h"
#include "varnportlogging_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <cerrno>
#include <optional>
#include <poll.h>
#include <sys/ioctl.h>

using namespace varnposix;

// The kernel drains the driver's queue before it raises a break, for as
// long as flow control holds the line: the call runs outside the port's
// mutex, holding the device's use, and close() ends the drain by discarding
// the output.
bool Posix_VarnSerialPortPrivate::holdBreak(int fd, bool set)
{
    if (set)
        ++drainingCalls;
    const int result = ::ioctl(fd, set ? TIOCSBRK : TIOCCBRK);
    const int error = errno;
    if (set)
        --drainingCalls;
    if (result == 0)
        return true;
    const VarnPortLock lock(q->mutex);
    if (meansDeviceGone(fd, error)) {
        loseDevice();
        return false;
    }
    warnRefused(set ? "break condition" : "end of the break condition", error);
    q->setLastError(ERR_IO);
    return false;
}

// Raises or drops the break for sendBreak() and setBreakEnabled(); the caller
// holds the device's use. Kept bytes go out before a break, as flush() hands
// them over; while the line is held, writes are kept and wait for its end.
bool Posix_VarnSerialPortPrivate::changeBreak(bool set)
{
    int fd;
    int wake;
    bool events;
    {
        const VarnPortLock lock(q->mutex);
        if (!q->isOpen()) {
            q->setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (deviceLost)
            return false;
        fd = q->Posix_File->handle();
        wake = wakeFd;
        events = eventDriven;
    }
    if (set && events && !flushKept(wake, QDeadlineTimer(QDeadlineTimer::Forever))) {
        const VarnPortLock lock(q->mutex);
        if (closingSignalled(wake)) {
            q->setLastError(ERR_INTERRUPTED);
            return false;
        }
        if (q->isOpen() && keptBytes() > 0) {
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: the break on %s waits for %lld kept bytes the line "
                      "did not take in time; no break",
                      qPrintable(q->port), keptBytes());
            q->setLastError(ERR_TIMEOUT);
            return false;
        }
    }
    if (set) {
        const VarnPortLock lock(q->mutex);
        if (events) {
            breakHeld = true;
            setOutputInterest(outputWanted);
        }
    }
    const bool changed = holdBreak(fd, set);
    if (!set || !changed) {
        const VarnPortLock lock(q->mutex);
        breakHeld = false;
        if (eventDriven)
            setOutputInterest(outputWanted);
    }
    return changed;
}

// tcsendbreak() holds the line for the driver's own time, whatever it is
// asked: the port times the break itself. Polling writers queue behind it;
// an EventDriven write keeps its bytes meanwhile. close() ends the wait, and
// the break then reports false.
bool Posix_VarnSerialPort::sendBreak(int milliseconds)
{
    constexpr int defaultBreakMs = 250;
    bool events;
    {
        const VarnPortLock lock(mutex);
        events = d->eventDriven;
    }
    std::optional<VarnPortLock> writing;
    if (!events)
        writing.emplace(&d->writeMutex);
    const DeviceUse use(d->deviceUse);
    if (!d->changeBreak(true))
        return false;
    int wake;
    {
        const VarnPortLock lock(mutex);
        wake = d->wakeFd;
    }
    const QDeadlineTimer deadline(milliseconds > 0 ? milliseconds : defaultBreakMs,
                                  Qt::PreciseTimer);
    bool closing = false;
    for (;;) {
        pollfd request = {wake, POLLIN, 0};
        const int ready = ::poll(&request, 1, pollMilliseconds(deadline));
        closing = ready > 0;
        if (ready >= 0 || errno != EINTR || deadline.hasExpired())
            break;
    }
    const bool released = d->changeBreak(false);
    if (!closing)
        return released;
    const VarnPortLock lock(mutex);
    setLastError(ERR_INTERRUPTED);
    return false;
}

bool Posix_VarnSerialPort::setBreakEnabled(bool set)
{
    const DeviceUse use(d->deviceUse);
    return d->changeBreak(set);
}

bool Posix_VarnSerialPort::clear(Directions directions)
{
    const bool input = directions & Input;
    const bool output = directions & Output;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen()) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (d->deviceLost)
            return false;
        if (!input && !output)
            return true;
        const int queues = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
        if (::tcflush(Posix_File->handle(), queues) < 0) {
            const int error = errno;
            if (meansDeviceGone(Posix_File->handle(), error)) {
                d->loseDevice();
                return false;
            }
            warnRefused(input && output ? "purge of both directions"
                            : input     ? "purge of the input"
                                        : "purge of the output",
                        error);
            setLastError(ERR_IO);
            return false;
        }
        if (input && d->received) {
            d->received->clear();
            d->resumeReading();
        }
        // The driver's queue is gone with the kept bytes; what it had taken
        // is reported no more, since a purge wakes no output notifier.
        if (output) {
            if (d->kept)
                d->kept->clear();
            d->unreported = 0;
        }
    }
    // Outside the port mutex: QIODevice may ask readData() for more, which
    // takes the read lock first.
    if (input && QIODevice::bytesAvailable() > 0)
        QIODevice::skip(QIODevice::bytesAvailable());
    return true;
}
