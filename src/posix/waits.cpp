// The waits: waitForReadyRead(), waitForBytesWritten(), and the poll()
// helpers that let close() end any wait at once.

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "varnportlock_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/ioctl.h>

using namespace varnposix;

namespace varnposix {

int waitMilliseconds(const timeval &record)
{
    const long long ms = static_cast<long long>(record.tv_sec) * 1000 + record.tv_usec / 1000;
    return int(std::clamp<long long>(ms, 0, INT_MAX));
}

int waitForDevice(pollfd &device, int wake, int timeout, bool &closing, int also)
{
    pollfd requests[3] = {device, {wake, POLLIN, 0}, {also, POLLIN, 0}};
    const int ready = ::poll(requests, 3, timeout);
    device.revents = requests[0].revents;
    closing = ready > 0 && (requests[1].revents & POLLIN);
    return ready;
}

bool closingSignalled(int wake)
{
    pollfd request = {wake, POLLIN, 0};
    return wake < 0 || ::poll(&request, 1, 0) > 0;
}

int outputStallMs(qint32 timeoutMs)
{
    return timeoutMs > 0 ? timeoutMs : defaultStallMs;
}

int pollMilliseconds(const QDeadlineTimer &deadline)
{
    const qint64 left = deadline.remainingTime();
    return left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX));
}

void waitForDriverQueue(int fd, int stallMs, qint32 rate)
{
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) < 0 || queued <= 0)
        return;
    constexpr qint64 bitsPerByte = 10;
    const qint64 lineMs = qint64(queued) * bitsPerByte * 1000 / qMax<qint32>(rate, 1);
    const QDeadlineTimer whole(stallMs + 2 * lineMs, Qt::PreciseTimer);
    QDeadlineTimer still(stallMs, Qt::PreciseTimer);
    int last = queued;
    constexpr int pollMs = 10;
    while (!whole.hasExpired() && !still.hasExpired()) {
        ::poll(nullptr, 0, pollMs);
        if (::ioctl(fd, TIOCOUTQ, &queued) < 0 || queued <= 0)
            return;
        if (queued < last) {
            last = queued;
            still.setRemainingTime(stallMs, Qt::PreciseTimer);
        }
    }
}

} // namespace varnposix

// New bytes end the wait: those the port had not taken from the driver yet,
// or, EventDriven, not announced yet. Bytes the port holds already do not,
// so a loop that waits until a line is there sleeps between its bytes.
// Holds no lock while it waits, so other threads' calls and the port's loop
// go on; kept output is handed over meanwhile, as a blocking caller expects.
bool Posix_VarnSerialPort::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    bool lineLost = false;
    bool polled = false;
    bool looked = false;
    quint64 seen = 0;
    for (;;) {
        pollfd request{};
        int wake;
        int stored = -1;
        bool events;
        bool announce = false;
        {
            const DeviceUse use(d->deviceUse);
            {
                const VarnPortLock lock(mutex);
                if (!isOpen())
                    return false;
                events = d->eventDriven;
                if (!looked) {
                    looked = true;
                    seen = d->arrivalsStored;
                }
                const int fd = Posix_File->handle();
                int count = 0;
                bool input = true;
                if (events) {
                    announce = d->announcePending || d->arrivalsStored != seen;
                    input = !d->readingPaused;
                } else if (!d->deviceLost && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0) {
                    // A full store leaves them in the driver; no more can
                    // come into it until a read.
                    if (d->storeQueuedInput() > 0 || !d->readingPaused)
                        return true;
                    input = false;
                }
                if (!announce) {
                    if (d->deviceLost)
                        return false;
                    // A hang-up keeps poll() returning: with nothing left it
                    // is the end.
                    if (lineLost) {
                        d->loseDevice();
                        return false;
                    }
                    if (polled && deadline.hasExpired())
                        return false;
                    const bool output = events && d->keptBytes() > 0 && !d->breakHeld;
                    request = {fd, short((input ? POLLIN : 0) | (output ? POLLOUT : 0)), 0};
                    wake = d->wakeFd;
                    if (events) {
                        d->clearArrivalSignal();
                        stored = d->storeSignalFd;
                    }
                }
            }
            if (!announce) {
                bool closing = false;
                const int ready =
                    waitForDevice(request, wake, pollMilliseconds(deadline), closing, stored);
                if (closing || ready == 0 || (ready < 0 && errno != EINTR))
                    return false;
                polled = true;
                lineLost = request.revents & (POLLERR | POLLHUP | POLLNVAL);
                if (!events || ready < 0)
                    continue;
                const VarnPortLock lock(mutex);
                if (!isOpen())
                    return false;
                if (request.revents & POLLOUT)
                    d->handOver();
                if ((request.revents & POLLIN) && d->takeArrivals() < 0)
                    return false;
                announce = d->announcePending || d->arrivalsStored != seen;
            }
        }
        d->reportWritten();
        if (announce) {
            d->announceReadyRead();
            return true;
        }
    }
}

bool Posix_VarnSerialPort::waitForBytesWritten(int msecs)
{
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    for (;;) {
        {
            const DeviceUse use(d->deviceUse);
            pollfd request{};
            int wake;
            {
                const VarnPortLock lock(mutex);
                if (!isOpen() || d->deviceLost)
                    return false;
                // A Polling write returns once the driver has its bytes:
                // what it wrote since the last wait has arrived there.
                if (!d->eventDriven)
                    return std::exchange(d->writtenSinceWait, 0) > 0;
                if (d->unreported > 0)
                    break;
                if (d->keptBytes() == 0)
                    return false;
                request = {Posix_File->handle(), short(d->breakHeld ? 0 : POLLOUT), 0};
                wake = d->wakeFd;
            }
            bool closing = false;
            const int ready = waitForDevice(request, wake, pollMilliseconds(deadline), closing);
            if (closing || ready == 0 || (ready < 0 && errno != EINTR))
                return false;
            const VarnPortLock lock(mutex);
            if (!isOpen() || !d->handOver())
                return false;
        }
    }
    d->reportWritten();
    return true;
}
