// The EventDriven path: the notifiers, the read store and readyRead(), the
// kept output and its bytesWritten() reports.

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "chunkqueue_p.h"
#include "posix_termios2_p.h"
#include "ruletable_p.h"
#include "varnportlock_p.h"
#include "varnportlogging_p.h"
#include "varnserialenumerator_posix_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <shared_mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace varnposix;

// The notifiers belong to the port's thread and are made there: at once when
// open() runs there, otherwise by the port's own event loop, which follows
// the port to whatever thread it moves to (readyRead() comes from that loop
// anyway). The caller holds the port's mutex.
bool Posix_VarnSerialPort::startEvents()
{
    const int fd = Posix_File->handle();
    d->storeSignalFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (d->storeSignalFd < 0)
        return false;
    d->kept = std::make_unique<ChunkQueue>();
    d->eventDriven = true;
    if (QThread::currentThread() == thread()) {
        attachNotifiers();
    } else {
        auto *attach = new PortNotice(PortNotice::AttachNotifiers, d->openGeneration);
        announceRelease(attach);
        QCoreApplication::postEvent(this, attach);
    }
    if (hasModemStatusWait(fd)) {
        int error = 0;
        d->dsrMonitor = DsrMonitor::start(this, fd, d->openGeneration, error);
        if (!d->dsrMonitor)
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: cannot start the modem-status thread for %s, %s; "
                      "dsrChanged() is not emitted",
                      qPrintable(port), qPrintable(qt_error_string(error)));
    } else if (!d->dsrAbsenceSaid) {
        d->dsrAbsenceSaid = true;
        qCDebug(lcVarnPort,
                "Posix_VarnSerialPort: %s has no modem-status wait (TIOCMIWAIT), so "
                "dsrChanged() is not emitted",
                qPrintable(port));
    }
    return true;
}

// Runs in the port's thread, under the port's mutex. A thread without an
// event dispatcher has no loop to deliver from: its port gets its signals
// from the waits only.
void Posix_VarnSerialPort::attachNotifiers()
{
    if (d->watch || !d->eventDriven || !QAbstractEventDispatcher::instance(QThread::currentThread()))
        return;
    UniqueFd output(::epoll_create1(EPOLL_CLOEXEC));
    if (output.get() < 0) {
        warnRefused("event notification", errno);
        setLastError(ERR_IO);
        return;
    }
    auto *w = new EventWatch(output.release());
    w->reader = new DeviceNotifier(Posix_File->handle(), [this, w] { onReadable(w); }, w);
    w->writer = new DeviceNotifier(w->outputSet, [this, w] { onWritable(w); }, w);
    d->watch = w;
    d->outputInterest = false;
    if (d->readingPaused)
        w->reader->setEnabled(false);
    setOutputInterest(d->outputWanted);
}

// Lets go of the watch, under the port's mutex. It is deleted now when that
// is safe: in its own thread with no handler of it under way, or when that
// thread has ended. Otherwise it goes in its own thread, and a port that is
// `releasing` its device holds the device's number for it.
void Posix_VarnSerialPort::retireWatch(bool releasing)
{
    EventWatch *w = std::exchange(d->watch, nullptr);
    if (!w)
        return;
    const int fd = Posix_File->handle();
    if (d->outputInterest)
        ::epoll_ctl(w->outputSet, EPOLL_CTL_DEL, fd, nullptr);
    d->outputInterest = false;
    w->detached = true;
    const bool here = w->thread() == QThread::currentThread();
    if ((here && w->running == 0) || w->thread()->isFinished()) {
        delete w;
        return;
    }
    // The number now names the empty epoll set, which is never ready; the
    // device itself closes as usual.
    if (releasing && ::dup3(w->outputSet, fd, O_CLOEXEC) >= 0) {
        w->heldNumber = fd;
        d->deviceNumberHeld = true;
    }
    if (!here)
        w->deleteLater();
}

// The caller holds the port's mutex; the device is released next. The
// modem-status thread is joined.
void Posix_VarnSerialPort::stopEvents()
{
    retireWatch(true);
    QCoreApplication::removePostedEvents(this, PortNotice::eventType());
    d->dsrMonitor.reset();
    if (d->storeSignalFd >= 0)
        ::close(std::exchange(d->storeSignalFd, -1));
    d->storeSignalled = false;
    d->writtenSinceWait = 0;
    d->eventDriven = false;
    d->outputWanted = false;
    d->readingPaused = false;
    d->breakHeld = false;
    d->announcePending = false;
    d->received.reset();
    d->kept.reset();
    d->unreported = 0;
}

void Posix_VarnSerialPort::onReadable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    qint64 got;
    {
        const VarnPortLock lock(mutex);
        if (d->watch != w)
            return;
        if (d->deviceLost) {
            w->reader->setEnabled(false);
            return;
        }
        got = takeArrivals();
        if (got == 0 && d->readingPaused) {
            // The store is full: the driver keeps the rest until a read.
            w->reader->setEnabled(false);
            return;
        }
        if (got < 0) {
            // A hung-up or failed line stays readable: nothing more will come.
            w->reader->setEnabled(false);
            return;
        }
    }
    if (got > 0)
        announceReadyRead();
}

void Posix_VarnSerialPort::onWritable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    {
        const VarnPortLock lock(mutex);
        if (d->watch != w)
            return;
        if (d->deviceLost) {
            setOutputInterest(false);
            return;
        }
        handOver();
    }
    reportWritten();
}

// One read of what has arrived, into the store; the caller holds the port's
// mutex. Returns the bytes read, 0 when there were none or the store is full
// (readingPaused then), -1 with ERR_READ_FAILED for a hung-up or failed line.
qint64 Posix_VarnSerialPort::takeArrivals()
{
    if (!d->received)
        return 0;
    const qint64 limit = readBufferSize();
    std::size_t wanted = arrivalChunk;
    if (limit > 0) {
        const qint64 room = limit - qint64(d->received->size());
        if (room <= 0) {
            d->readingPaused = true;
            return 0;
        }
        wanted = std::size_t(qMin<qint64>(room, qint64(wanted)));
    }
    const int fd = Posix_File->handle();
    ssize_t got;
    try {
        std::size_t room = 0;
        char *space = d->received->reserve(wanted, room);
        got = readOnce(fd, space, room);
        d->received->commit(got > 0 ? std::size_t(got) : 0);
    } catch (const std::bad_alloc &) {
        // The driver keeps what could not be stored; a read frees room.
        d->readingPaused = true;
        return 0;
    }
    if (got > 0) {
        d->announcePending = true;
        d->arrivalsStored += quint64(got);
        signalArrivals();
        return got;
    }
    // With VMIN and VTIME 0 an empty terminal reads 0 bytes: only the device
    // tells a hang-up from a quiet line.
    const int error = got < 0 ? errno : 0;
    if (error == EAGAIN || (got == 0 && !hungUp(fd)))
        return 0;
    if (got == 0 || meansDeviceGone(fd, error))
        loseDevice();
    else
        setLastError(ERR_READ_FAILED);
    return -1;
}

// The caller holds the port's mutex.
qint64 Posix_VarnSerialPort::takeReceived(char *data, qint64 maxSize)
{
    if (!d->received)
        return 0;
    const std::size_t count = d->received->take(data, std::size_t(maxSize));
    if (count > 0 && d->readingPaused)
        resumeReading();
    return qint64(count);
}

// Polling: what the driver holds moves into the store, where reads take it
// first. The caller holds the port's mutex. Returns the bytes moved; 0 also
// when the store is full.
qint64 Posix_VarnSerialPort::storeQueuedInput()
{
    qint64 moved = 0;
    int count = 0;
    while (::ioctl(Posix_File->handle(), FIONREAD, &count) == 0 && count > 0) {
        const qint64 got = takeArrivals();
        if (got <= 0)
            break;
        moved += got;
    }
    return moved;
}

qint64 Posix_VarnSerialPort::storedBytes() const
{
    return d->received ? qint64(d->received->size()) : 0;
}

// The arrival signal wakes a wait of another thread when the port's loop
// stores bytes after that wait looked. The caller holds the port's mutex.
void Posix_VarnSerialPort::signalArrivals()
{
    if (d->storeSignalFd >= 0 && !d->storeSignalled && ::eventfd_write(d->storeSignalFd, 1) == 0)
        d->storeSignalled = true;
}

void Posix_VarnSerialPort::clearArrivalSignal()
{
    eventfd_t count = 0;
    if (d->storeSignalled && ::eventfd_read(d->storeSignalFd, &count) == 0)
        d->storeSignalled = false;
}

// After a read made room, or the limit changed: the arrival notifier is the
// port's thread's, so another thread asks that thread to turn it on. The
// caller holds the port's mutex.
void Posix_VarnSerialPort::resumeReading()
{
    const qint64 limit = readBufferSize();
    if (!d->readingPaused || !d->received || (limit > 0 && qint64(d->received->size()) >= limit))
        return;
    d->readingPaused = false;
    if (!d->watch)
        return;
    if (d->watch->thread() == QThread::currentThread()) {
        d->watch->reader->setEnabled(true);
    } else {
        auto *resume = new PortNotice(PortNotice::ResumeReading, d->openGeneration);
        announceRelease(resume);
        QCoreApplication::postEvent(this, resume);
    }
}

void Posix_VarnSerialPort::setReadBufferSize(qint64 size)
{
    VarnSerialBase::setReadBufferSize(size);
    const VarnPortLock lock(mutex);
    resumeReading();
}

// Emits readyRead() for what was stored, outside the port's locks, so a slot
// may call anything on the port, close() from another thread included. One
// thread emits at a time, never from inside its own emission: bytes stored
// meanwhile (by a slot that waits, or by another thread) are announced once
// the slot has returned.
void Posix_VarnSerialPort::announceReadyRead()
{
    {
        const VarnPortLock lock(mutex);
        if (d->announcingReadyRead || !d->announcePending)
            return;
        d->announcingReadyRead = true;
    }
    for (;;) {
        {
            const VarnPortLock lock(mutex);
            if (!d->announcePending || !d->eventDriven || !d->received || d->received->isEmpty()) {
                d->announcePending = false;
                d->announcingReadyRead = false;
                return;
            }
            d->announcePending = false;
        }
        emit readyRead();
    }
}

qint64 Posix_VarnSerialPort::keptBytes() const
{
    return d->kept ? qint64(d->kept->size()) : 0;
}

// One write of the kept bytes; the caller holds the port's mutex. A held
// break keeps them. False when the device refused them, which drops them.
bool Posix_VarnSerialPort::handOver()
{
    if (!d->kept || d->breakHeld)
        return true;
    std::size_t left = 0;
    const char *bytes = d->kept->front(left);
    if (left == 0)
        return true;
    const ssize_t result = writeOnce(Posix_File->handle(), bytes, left);
    if (result < 0) {
        if (errno == EAGAIN)
            return true;
        const int error = errno;
        if (meansDeviceGone(Posix_File->handle(), error)) {
            loseDevice();
            return false;
        }
        const QByteArray what =
            "kept output of " + QByteArray::number(qint64(d->kept->size())) + " bytes";
        warnRefused(what.constData(), error);
        setLastError(ERR_WRITE_FAILED);
        d->kept->clear();
        return false;
    }
    d->kept->drop(std::size_t(result));
    d->unreported += result;
    return true;
}

// Emits bytesWritten() for what the driver took since the last report,
// outside the port's locks; one thread reports at a time, never from inside
// its own emission.
void Posix_VarnSerialPort::reportWritten()
{
    {
        const VarnPortLock lock(mutex);
        if (d->announcingWritten)
            return;
        d->announcingWritten = true;
    }
    for (;;) {
        qint64 count;
        {
            const VarnPortLock lock(mutex);
            count = std::exchange(d->unreported, 0);
            if (keptBytes() == 0)
                setOutputInterest(false);
            if (count == 0) {
                d->announcingWritten = false;
                return;
            }
        }
        emit bytesWritten(count);
    }
}

// The output notifier fires while the device has room and interest is on:
// while bytes are kept or unreported. A watch made later takes the wish over.
// The caller holds the port's mutex.
void Posix_VarnSerialPort::setOutputInterest(bool on)
{
    d->outputWanted = on;
    // During a break the device has room the kept bytes must not take.
    const bool wanted = on && !d->breakHeld;
    if (!d->watch || d->outputInterest == wanted)
        return;
    epoll_event room{};
    room.events = EPOLLOUT;
    if (::epoll_ctl(d->watch->outputSet, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL,
                    Posix_File->handle(), &room)
        == 0)
        d->outputInterest = wanted;
}

// Hands the kept bytes to the driver for as long as some of them leave
// within the time-out, and at most until `deadline`; `wake` (-1: none) ends
// the wait early. The caller holds the device's use. True when nothing is
// kept any more.
bool Posix_VarnSerialPort::flushKept(int wake, const QDeadlineTimer &deadline)
{
    int stall;
    {
        const VarnPortLock lock(mutex);
        stall = outputStallMs(Settings.Timeout_Millisec);
    }
    for (;;) {
        pollfd request{};
        {
            const VarnPortLock lock(mutex);
            if (!d->eventDriven || !isOpen() || !handOver())
                return false;
            if (keptBytes() == 0)
                return true;
            request = {Posix_File->handle(), POLLOUT, 0};
        }
        const int left = pollMilliseconds(deadline);
        bool closing = false;
        const int ready =
            waitForDevice(request, wake, left < 0 ? stall : std::min(left, stall), closing);
        if (closing || (ready < 0 && errno != EINTR) || ready == 0
            || (request.revents & (POLLERR | POLLHUP | POLLNVAL)) || deadline.hasExpired())
            return false;
    }
}

bool Posix_VarnSerialPort::event(QEvent *e)
{
    announceAcquire(e);
    if (e->type() == QEvent::ThreadChange) {
        // The notifiers stay behind in the old thread: they go now, and the
        // port's loop in the new thread makes new ones.
        const VarnPortLock lock(mutex);
        if (d->watch) {
            retireWatch(false);
            auto *attach = new PortNotice(PortNotice::AttachNotifiers, d->openGeneration);
            announceRelease(attach);
            QCoreApplication::postEvent(this, attach);
        }
        return VarnSerialBase::event(e);
    }
    if (e->type() != PortNotice::eventType())
        return VarnSerialBase::event(e);
    const auto *notice = static_cast<const PortNotice *>(e);
    switch (notice->kind) {
    case PortNotice::DsrChange:
        deliverDsrChange(notice->generation, notice->level);
        break;
    case PortNotice::AttachNotifiers: {
        const VarnPortLock lock(mutex);
        if (isOpen() && notice->generation == d->openGeneration)
            attachNotifiers();
        break;
    }
    case PortNotice::ResumeReading: {
        const VarnPortLock lock(mutex);
        if (d->watch && !d->readingPaused && notice->generation == d->openGeneration)
            d->watch->reader->setEnabled(true);
        break;
    }
    }
    return true;
}

// An EventDriven write never waits: it writes what the driver takes now
// unless bytes are kept already (or a break holds the line), keeps the rest
// behind them, and leaves the report, and the kept bytes, to the output
// notifier and the waits. A write that could bring the kept bytes above
// keptLimit fails whole; one that memory cannot hold keeps nothing of what
// the driver did not take. The caller holds the port's mutex.
qint64 Posix_VarnSerialPort::keepOrWrite(const char *data, qint64 maxSize)
{
    if (d->deviceLost)
        return -1;
    if (!isOpen() || !d->kept) {
        setLastError(ERR_WRITE_FAILED);
        return -1;
    }
    // Judged before anything is written, so a refused write leaves no part
    // of itself on the line.
    if (keptBytes() + maxSize > keptLimit) {
        setLastError(ERR_TX_FULL);
        return -1;
    }
    qint64 direct = 0;
    if (d->kept->isEmpty() && !d->breakHeld) {
        const ssize_t result = writeOnce(Posix_File->handle(), data, size_t(maxSize));
        if (result < 0 && errno != EAGAIN) {
            if (meansDeviceGone(Posix_File->handle(), errno))
                loseDevice();
            else
                setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        direct = std::max<qint64>(result, 0);
        d->unreported += direct;
    }
    const qint64 rest = maxSize - direct;
    if (rest > 0) {
        try {
            d->kept->append(data + direct, std::size_t(rest));
        } catch (const std::bad_alloc &) {
            setLastError(ERR_NO_MEMORY);
            setOutputInterest(true);
            return direct > 0 ? direct : -1;
        }
    }
    setOutputInterest(true);
    return maxSize;
}
