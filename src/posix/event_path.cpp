// The EventDriven path: the notifiers, the read store and readyRead(), the
// kept output and its bytesWritten() reports.

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "chunkqueue_p.h"
#include "varnportlock_p.h"
#include "varnportlogging_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace varnposix;

// The notifiers belong to the port's thread and are made there: at once when
// open() runs there, otherwise by the port's own event loop, which follows
// the port to whatever thread it moves to (readyRead() comes from that loop
// anyway). The caller holds the port's mutex.
bool Posix_VarnSerialPortPrivate::startEvents()
{
    const int fd = q->Posix_File->handle();
    storeSignalFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (storeSignalFd < 0)
        return false;
    kept = std::make_unique<ChunkQueue>();
    eventDriven = true;
    if (QThread::currentThread() == q->thread()) {
        attachNotifiers();
    } else {
        auto *attach = new PortNotice(PortNotice::AttachNotifiers, openGeneration);
        announceRelease(attach);
        QCoreApplication::postEvent(q, attach);
    }
    if (hasModemStatusWait(fd)) {
        int error = 0;
        dsrMonitor = DsrMonitor::start(q, fd, openGeneration, error);
        if (!dsrMonitor)
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: cannot start the modem-status thread for %s, %s; "
                      "dsrChanged() is not emitted",
                      qPrintable(q->port), qPrintable(qt_error_string(error)));
    } else if (!dsrAbsenceSaid) {
        dsrAbsenceSaid = true;
        qCDebug(lcVarnPort,
                "Posix_VarnSerialPort: %s has no modem-status wait (TIOCMIWAIT), so "
                "dsrChanged() is not emitted",
                qPrintable(q->port));
    }
    return true;
}

// Runs in the port's thread, under the port's mutex. A thread without an
// event dispatcher has no loop to deliver from: its port gets its signals
// from the waits only.
void Posix_VarnSerialPortPrivate::attachNotifiers()
{
    if (watch || !eventDriven || !QAbstractEventDispatcher::instance(QThread::currentThread()))
        return;
    UniqueFd output(::epoll_create1(EPOLL_CLOEXEC));
    if (output.get() < 0) {
        warnRefused("event notification", errno);
        q->setLastError(ERR_IO);
        return;
    }
    auto *w = new EventWatch(output.release());
    w->reader = new DeviceNotifier(q->Posix_File->handle(), [this, w] { onReadable(w); }, w);
    w->writer = new DeviceNotifier(w->outputSet, [this, w] { onWritable(w); }, w);
    watch = w;
    outputInterest = false;
    if (readingPaused)
        w->reader->setEnabled(false);
    setOutputInterest(outputWanted);
}

// Lets go of the watch, under the port's mutex. It is deleted now when that
// is safe: in its own thread with no handler of it under way, or when that
// thread has ended. Otherwise it goes in its own thread, and a port that is
// `releasing` its device holds the device's number for it.
void Posix_VarnSerialPortPrivate::retireWatch(bool releasing)
{
    EventWatch *w = std::exchange(watch, nullptr);
    if (!w)
        return;
    const int fd = q->Posix_File->handle();
    if (outputInterest)
        ::epoll_ctl(w->outputSet, EPOLL_CTL_DEL, fd, nullptr);
    outputInterest = false;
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
        deviceNumberHeld = true;
    }
    if (!here)
        w->deleteLater();
}

// The caller holds the port's mutex; the device is released next. The
// modem-status thread is joined.
void Posix_VarnSerialPortPrivate::stopEvents()
{
    retireWatch(true);
    QCoreApplication::removePostedEvents(q, PortNotice::eventType());
    dsrMonitor.reset();
    if (storeSignalFd >= 0)
        ::close(std::exchange(storeSignalFd, -1));
    storeSignalled = false;
    writtenSinceWait = 0;
    eventDriven = false;
    outputWanted = false;
    readingPaused = false;
    breakHeld = false;
    announcePending = false;
    received.reset();
    kept.reset();
    unreported = 0;
}

void Posix_VarnSerialPortPrivate::onReadable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    qint64 got;
    {
        const VarnPortLock lock(q->mutex);
        if (watch != w)
            return;
        if (deviceLost) {
            w->reader->setEnabled(false);
            return;
        }
        got = takeArrivals();
        if (got == 0 && readingPaused) {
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

void Posix_VarnSerialPortPrivate::onWritable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    {
        const VarnPortLock lock(q->mutex);
        if (watch != w)
            return;
        if (deviceLost) {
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
qint64 Posix_VarnSerialPortPrivate::takeArrivals()
{
    if (!received)
        return 0;
    const qint64 limit = q->readBufferSize();
    std::size_t wanted = arrivalChunk;
    if (limit > 0) {
        const qint64 room = limit - qint64(received->size());
        if (room <= 0) {
            readingPaused = true;
            return 0;
        }
        wanted = std::size_t(qMin<qint64>(room, qint64(wanted)));
    }
    const int fd = q->Posix_File->handle();
    ssize_t got;
    try {
        std::size_t room = 0;
        char *space = received->reserve(wanted, room);
        got = readOnce(fd, space, room);
        received->commit(got > 0 ? std::size_t(got) : 0);
    } catch (const std::bad_alloc &) {
        // The driver keeps what could not be stored; a read frees room.
        readingPaused = true;
        return 0;
    }
    if (got > 0) {
        announcePending = true;
        arrivalsStored += quint64(got);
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
        q->setLastError(ERR_READ_FAILED);
    return -1;
}

// The caller holds the port's mutex.
qint64 Posix_VarnSerialPortPrivate::takeReceived(char *data, qint64 maxSize)
{
    if (!received)
        return 0;
    const std::size_t count = received->take(data, std::size_t(maxSize));
    if (count > 0 && readingPaused)
        resumeReading();
    return qint64(count);
}

// Polling: what the driver holds moves into the store, where reads take it
// first. The caller holds the port's mutex. Returns the bytes moved; 0 also
// when the store is full.
qint64 Posix_VarnSerialPortPrivate::storeQueuedInput()
{
    qint64 moved = 0;
    int count = 0;
    while (::ioctl(q->Posix_File->handle(), FIONREAD, &count) == 0 && count > 0) {
        const qint64 got = takeArrivals();
        if (got <= 0)
            break;
        moved += got;
    }
    return moved;
}

qint64 Posix_VarnSerialPortPrivate::storedBytes() const
{
    return received ? qint64(received->size()) : 0;
}

// The arrival signal wakes a wait of another thread when the port's loop
// stores bytes after that wait looked. The caller holds the port's mutex.
void Posix_VarnSerialPortPrivate::signalArrivals()
{
    if (storeSignalFd >= 0 && !storeSignalled && ::eventfd_write(storeSignalFd, 1) == 0)
        storeSignalled = true;
}

void Posix_VarnSerialPortPrivate::clearArrivalSignal()
{
    eventfd_t count = 0;
    if (storeSignalled && ::eventfd_read(storeSignalFd, &count) == 0)
        storeSignalled = false;
}

// After a read made room, or the limit changed: the arrival notifier is the
// port's thread's, so another thread asks that thread to turn it on. The
// caller holds the port's mutex.
void Posix_VarnSerialPortPrivate::resumeReading()
{
    const qint64 limit = q->readBufferSize();
    if (!readingPaused || !received || (limit > 0 && qint64(received->size()) >= limit))
        return;
    readingPaused = false;
    if (!watch)
        return;
    if (watch->thread() == QThread::currentThread()) {
        watch->reader->setEnabled(true);
    } else {
        auto *resume = new PortNotice(PortNotice::ResumeReading, openGeneration);
        announceRelease(resume);
        QCoreApplication::postEvent(q, resume);
    }
}

void Posix_VarnSerialPort::setReadBufferSize(qint64 size)
{
    VarnSerialBase::setReadBufferSize(size);
    const VarnPortLock lock(mutex);
    d->resumeReading();
}

// Emits readyRead() for what was stored, outside the port's locks, so a slot
// may call anything on the port, close() from another thread included. One
// thread emits at a time, never from inside its own emission: bytes stored
// meanwhile (by a slot that waits, or by another thread) are announced once
// the slot has returned.
void Posix_VarnSerialPortPrivate::announceReadyRead()
{
    {
        const VarnPortLock lock(q->mutex);
        if (announcingReadyRead || !announcePending)
            return;
        announcingReadyRead = true;
    }
    for (;;) {
        {
            const VarnPortLock lock(q->mutex);
            if (!announcePending || !eventDriven || !received || received->isEmpty()) {
                announcePending = false;
                announcingReadyRead = false;
                return;
            }
            announcePending = false;
        }
        emit q->readyRead();
    }
}

qint64 Posix_VarnSerialPortPrivate::keptBytes() const
{
    return kept ? qint64(kept->size()) : 0;
}

// One write of the kept bytes; the caller holds the port's mutex. A held
// break keeps them. False when the device refused them, which drops them.
bool Posix_VarnSerialPortPrivate::handOver()
{
    if (!kept || breakHeld)
        return true;
    std::size_t left = 0;
    const char *bytes = kept->front(left);
    if (left == 0)
        return true;
    const ssize_t result = writeOnce(q->Posix_File->handle(), bytes, left);
    if (result < 0) {
        if (errno == EAGAIN)
            return true;
        const int error = errno;
        if (meansDeviceGone(q->Posix_File->handle(), error)) {
            loseDevice();
            return false;
        }
        const QByteArray what =
            "kept output of " + QByteArray::number(qint64(kept->size())) + " bytes";
        warnRefused(what.constData(), error);
        q->setLastError(ERR_WRITE_FAILED);
        kept->clear();
        return false;
    }
    kept->drop(std::size_t(result));
    unreported += result;
    return true;
}

// Emits bytesWritten() for what the driver took since the last report,
// outside the port's locks; one thread reports at a time, never from inside
// its own emission.
void Posix_VarnSerialPortPrivate::reportWritten()
{
    {
        const VarnPortLock lock(q->mutex);
        if (announcingWritten)
            return;
        announcingWritten = true;
    }
    for (;;) {
        qint64 count;
        {
            const VarnPortLock lock(q->mutex);
            count = std::exchange(unreported, 0);
            if (keptBytes() == 0)
                setOutputInterest(false);
            if (count == 0) {
                announcingWritten = false;
                return;
            }
        }
        emit q->bytesWritten(count);
    }
}

// The output notifier fires while the device has room and interest is on:
// while bytes are kept or unreported. A watch made later takes the wish over.
// The caller holds the port's mutex.
void Posix_VarnSerialPortPrivate::setOutputInterest(bool on)
{
    outputWanted = on;
    // During a break the device has room the kept bytes must not take.
    const bool wanted = on && !breakHeld;
    if (!watch || outputInterest == wanted)
        return;
    epoll_event room{};
    room.events = EPOLLOUT;
    if (::epoll_ctl(watch->outputSet, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL,
                    q->Posix_File->handle(), &room)
        == 0)
        outputInterest = wanted;
}

// Hands the kept bytes to the driver for as long as some of them leave
// within the time-out, and at most until `deadline`; `wake` (-1: none) ends
// the wait early. The caller holds the device's use. True when nothing is
// kept any more.
bool Posix_VarnSerialPortPrivate::flushKept(int wake, const QDeadlineTimer &deadline)
{
    int stall;
    {
        const VarnPortLock lock(q->mutex);
        stall = outputStallMs(q->Settings.Timeout_Millisec);
    }
    for (;;) {
        pollfd request{};
        {
            const VarnPortLock lock(q->mutex);
            if (!eventDriven || !q->isOpen() || !handOver())
                return false;
            if (keptBytes() == 0)
                return true;
            request = {q->Posix_File->handle(), POLLOUT, 0};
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
            d->retireWatch(false);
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
        d->deliverDsrChange(notice->generation, notice->level);
        break;
    case PortNotice::AttachNotifiers: {
        const VarnPortLock lock(mutex);
        if (isOpen() && notice->generation == d->openGeneration)
            d->attachNotifiers();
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
qint64 Posix_VarnSerialPortPrivate::keepOrWrite(const char *data, qint64 maxSize)
{
    if (deviceLost)
        return -1;
    if (!q->isOpen() || !kept) {
        q->setLastError(ERR_WRITE_FAILED);
        return -1;
    }
    // Judged before anything is written, so a refused write leaves no part
    // of itself on the line.
    if (keptBytes() + maxSize > keptLimit) {
        q->setLastError(ERR_TX_FULL);
        return -1;
    }
    qint64 direct = 0;
    if (kept->isEmpty() && !breakHeld) {
        const ssize_t result = writeOnce(q->Posix_File->handle(), data, size_t(maxSize));
        if (result < 0 && errno != EAGAIN) {
            if (meansDeviceGone(q->Posix_File->handle(), errno))
                loseDevice();
            else
                q->setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        direct = std::max<qint64>(result, 0);
        unreported += direct;
    }
    const qint64 rest = maxSize - direct;
    if (rest > 0) {
        try {
            kept->append(data + direct, std::size_t(rest));
        } catch (const std::bad_alloc &) {
            q->setLastError(ERR_NO_MEMORY);
            setOutputInterest(true);
            return direct > 0 ? direct : -1;
        }
    }
    setOutputInterest(true);
    return maxSize;
}
