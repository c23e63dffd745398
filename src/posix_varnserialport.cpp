#include "posix_varnserialport.h"
#include "posix/posix_port_p.h"
#include "chunkqueue_p.h"
#include "posix/posix_termios2_p.h"
#include "varnportlock_p.h"
#include "varnportlogging_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct ErrnoRule
{
    int error;
    ulong code;
};

constexpr ErrnoRule errnoRules[] = {
    {EINTR, ERR_INTERRUPTED},
    {EBADF, ERR_BAD_HANDLE},
    {ENOTTY, ERR_BAD_HANDLE},
    {ENOMEM, ERR_NO_MEMORY},
};

} // namespace

using namespace varnposix;

namespace varnposix {

ssize_t readOnce(int fd, char *data, size_t size)
{
    ssize_t result;
    do {
        result = ::read(fd, data, size);
    } while (result < 0 && errno == EINTR);
    return result;
}

ssize_t writeOnce(int fd, const char *data, size_t size)
{
    ssize_t result;
    do {
        result = ::write(fd, data, size);
    } while (result < 0 && errno == EINTR);
    return result;
}

} // namespace varnposix

Posix_VarnSerialPort::Posix_VarnSerialPort()
    : VarnSerialBase(), d(std::make_unique<Posix_VarnSerialPortPrivate>(this))
{
    Posix_File = new QFile();
    d->storeTimeout(Settings.Timeout_Millisec);
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const Posix_VarnSerialPort &s)
    : VarnSerialBase(s.port), d(std::make_unique<Posix_VarnSerialPortPrivate>(this))
{
    Posix_File = new QFile();
    port = s.port;
    Settings.BaudRate = s.Settings.BaudRate;
    Settings.DataBits = s.Settings.DataBits;
    Settings.Parity = s.Settings.Parity;
    Settings.StopBits = s.Settings.StopBits;
    Settings.FlowControl = s.Settings.FlowControl;
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&lastErr, s.lastError(), __ATOMIC_RELAXED);
    setErrorString(s.errorString());
    d->takeDeviceOf(s);
    Posix_Timeout = s.Posix_Timeout;
    Posix_Copy_Timeout = s.Posix_Copy_Timeout;
    Posix_CommConfig = s.Posix_CommConfig;
    d->otherRate = s.d->otherRate;
    storeExclusiveAccess(s.exclusiveAccess());
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const QString &name, QueryMode mode)
    : VarnSerialBase(name), d(std::make_unique<Posix_VarnSerialPortPrivate>(this))
{
    Posix_File = new QFile();
    d->storeTimeout(Settings.Timeout_Millisec);
    setQueryMode(mode);
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const PortSettings &settings, QueryMode mode)
    : VarnSerialBase(), d(std::make_unique<Posix_VarnSerialPortPrivate>(this))
{
    d->initWith(settings, mode);
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const QString &name, const PortSettings &settings,
                                           QueryMode mode)
    : VarnSerialBase(name), d(std::make_unique<Posix_VarnSerialPortPrivate>(this))
{
    d->initWith(settings, mode);
}

Posix_VarnSerialPort &Posix_VarnSerialPort::operator=(const Posix_VarnSerialPort &s)
{
    if (this == &s)
        return *this;
    // The device this port held is released as close() releases it; the port
    // then works on the source's.
    d->signalClosing();
    const std::unique_lock<std::shared_mutex> alone(d->deviceUse);
    const VarnPortLock lock(mutex);
    port = s.port;
    Settings.BaudRate = s.Settings.BaudRate;
    Settings.DataBits = s.Settings.DataBits;
    Settings.Parity = s.Settings.Parity;
    Settings.StopBits = s.Settings.StopBits;
    Settings.FlowControl = s.Settings.FlowControl;
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&lastErr, s.lastError(), __ATOMIC_RELAXED);
    setErrorString(s.errorString());
    d->releaseClaim();
    d->stopEvents();
    d->releaseDevice();
    d->takeDeviceOf(s);
    Posix_Timeout = s.Posix_Timeout;
    Posix_Copy_Timeout = s.Posix_Copy_Timeout;
    Posix_CommConfig = s.Posix_CommConfig;
    d->otherRate = s.d->otherRate;
    storeExclusiveAccess(s.exclusiveAccess());
    return *this;
}

Posix_VarnSerialPort::~Posix_VarnSerialPort()
{
    // A port going away reports nothing more.
    if (isOpen())
        d->closeDevice(false);
    d->releaseClaim();
    d->stopEvents();
    d->releaseDevice();
    delete Posix_File;
}

// The port is closed here, so each setter only stores, judged against what
// the setters before it stored.
void Posix_VarnSerialPortPrivate::initWith(const PortSettings &settings,
                                           VarnSerialBase::QueryMode mode)
{
    q->setBaudRate(settings.BaudRate);
    q->setDataBits(settings.DataBits);
    q->setParity(settings.Parity);
    q->setStopBits(settings.StopBits);
    q->setFlowControl(settings.FlowControl);
    q->Posix_File = new QFile();
    q->setTimeout(settings.Timeout_Millisec);
    q->setQueryMode(mode);
}

// The counter is never read back: every wait from now until the device is
// released ends at once. It takes no lock that a waiting or draining call
// holds: only the device's use, which they share.
void Posix_VarnSerialPortPrivate::signalClosing()
{
    const DeviceUse use(deviceUse);
    const int wake = wakeFd;
    if (wake >= 0)
        ::eventfd_write(wake, 1);
}

bool Posix_VarnSerialPort::open(QIODevice::OpenMode mode)
{
    const VarnPortLock config(&d->configMutex);
    const VarnPortLock lock(mutex);
    if (mode == QIODevice::NotOpen)
        return isOpen();
    if (isOpen())
        return true;

    const DeviceName target = resolveDeviceName(port);
    Posix_File->setFileName(target.path);
    qCDebug(lcVarnPort, "Trying to open File");
    UniqueFd device(target.climbsOut ? -1 : openTerminal(target.path));
    // EPERM stands for the refused name, whose reason is set below.
    int error = target.climbsOut ? EPERM : device.get() < 0 ? errno : 0;
    auto newClaim = std::make_shared<DeviceClaim>();
    d->claim = newClaim;
    if (error == 0 && exclusiveAccess())
        error = d->takeExclusive(device.get());
    if (error == 0) {
        if (d->adoptDevice(device.get()))
            device.release();
        else
            error = errno;
    }
    if (error != 0) {
        // TIOCEXCL stays with the terminal after the descriptor closes.
        if (newClaim->exclusive && device.get() >= 0)
            ::ioctl(device.get(), TIOCNXCL);
        d->claim.reset();
        qCDebug(lcVarnPort,
                "Could not open File! Error code : %d", int(QFileDevice::OpenError));
        setLastError(ERR_BAD_HANDLE);
        // The system's reason: a missing device, a user outside the device's
        // group; for a device in use (TIOCEXCL or the flock of another port),
        // who holds it.
        if (target.climbsOut)
            setErrorString(QStringLiteral("The port name %1 has a \"..\" component, which could "
                                          "reach files outside the device root %2: refused")
                               .arg(port, target.root));
        else
            setErrorString(error == EBUSY ? busyReason(target.path) : qt_error_string(error));
        return false;
    }
    qCDebug(lcVarnPort, "Opened File succesfully");

    // QIODevice::open() empties the error string; the text stays that of the
    // code lastError() still gives.
    const QString recordedError = errorString();
    QIODevice::open(mode);
    setErrorString(recordedError);
    // A device whose settings cannot be read starts from an empty image,
    // which raw mode and the setters fill in.
    if (!d->readCommConfig(Posix_CommConfig, "line settings"))
        Posix_CommConfig = termios{};
    applyRawMode(Posix_CommConfig);
    d->applyingStoredSettings = true;
    // A rate that no enumerator names goes to the device as it was given.
    if (d->otherRate > 0)
        setBaudRate(d->otherRate);
    else
        setBaudRate(Settings.BaudRate);
    setDataBits(Settings.DataBits);
    setParity(Settings.Parity);
    setStopBits(Settings.StopBits);
    setFlowControl(Settings.FlowControl);
    d->applyingStoredSettings = false;
    applyTimeout(Posix_CommConfig, Settings.Timeout_Millisec);
    // Input that arrived before the port was opened is dropped.
    if (d->commitImage(Posix_File->handle(), Posix_CommConfig, TCSAFLUSH, "line settings")
        && d->otherRate > 0) {
        // A driver may take a rate it cannot run and run another.
        const int actual = termiosSpeed::readSpeed(Posix_File->handle());
        if (actual > 0 && actual != d->otherRate) {
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: the device did not take the baud rate %d; it runs "
                      "at %d",
                      int(d->otherRate), actual);
            setLastError(ERR_IO);
            d->storeRate(actual);
        }
    }
    ++d->openGeneration;
    // Both modes keep a store: an EventDriven port reads into it as bytes
    // arrive, a Polling one when a look for a line or a wait finds bytes in
    // the driver, which a terminal cannot peek.
    d->received = std::make_unique<ChunkQueue>();
    if (queryMode() == EventDriven && !d->startEvents()) {
        // The port still works; it polls.
        warnRefused("event notification", errno);
        setLastError(ERR_IO);
    }
    return isOpen();
}

// Waiting readers and writers are woken first; the descriptor is closed only
// once they have left, so none of them polls or reads a number that a later
// open() may have reused.
void Posix_VarnSerialPort::close()
{
    d->closeDevice(true);
}

// The output has the time-out to leave in all; what the line did not take
// by then, kept by the port or queued in the driver, is dropped with a
// warning (the driver's queue only by the last share of the device in the
// process that opened it), which also ends any drain another call waits in.
// What went is reported before the device closes, unless the port is being
// destroyed.
void Posix_VarnSerialPortPrivate::closeDevice(bool report)
{
    bool finishing;
    {
        const VarnPortLock lock(q->mutex);
        finishing = q->isOpen();
    }
    // QIODevice::close() would emit it under the locks below; a slot may
    // still write what must go out before the device closes.
    if (finishing)
        emit q->aboutToClose();
    signalClosing();
    qint64 dropped = 0;
    if (finishing)
        dropped = finishOutput();
    if (dropped > 0)
        qCWarning(lcVarnPort,
                  "Posix_VarnSerialPort: closing %s dropped %lld bytes the line did not take "
                  "in time",
                  qPrintable(q->port), dropped);
    if (finishing && report)
        reportWritten();
    const std::unique_lock<std::shared_mutex> alone(deviceUse);
    const VarnPortLock lock(q->mutex);
    releaseClaim();
    stopEvents();
    releaseDevice();
    deviceLost = false;
    // What QIODevice::close() does after its aboutToClose().
    q->setOpenMode(QIODevice::NotOpen);
}

// close()'s bounded wait for the output, and the discarding of what stays.
// Returns the bytes dropped.
qint64 Posix_VarnSerialPortPrivate::finishOutput()
{
    const DeviceUse use(deviceUse);
    int stall;
    bool events;
    {
        const VarnPortLock lock(q->mutex);
        if (!q->isOpen())
            return 0;
        stall = outputStallMs(q->Settings.Timeout_Millisec);
        events = eventDriven;
    }
    {
        const VarnPortLock lock(q->mutex);
        // A lost device has nothing to wait for, and nothing to discard.
        if (deviceLost)
            return 0;
    }
    const QDeadlineTimer deadline(stall, Qt::PreciseTimer);
    // close()'s own wait ignores the wake-up that ended the others'.
    if (events)
        flushKept(-1, deadline);
    int fd;
    qint32 rate;
    bool lastOwner;
    {
        const VarnPortLock lock(q->mutex);
        fd = q->Posix_File->handle();
        rate = storedRate();
        // A copy that still shares the device, or a fork() child, leaves the
        // driver's queue to the others.
        lastOwner = ownsDevice() && claim->holders == 1;
    }
    if (lastOwner)
        waitForDriverQueue(fd, stall, rate);
    const VarnPortLock lock(q->mutex);
    qint64 dropped = keptBytes();
    if (kept)
        kept->clear();
    setOutputInterest(false);
    int queued = 0;
    if (lastOwner && ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
        dropped += queued;
    // Discarding also ends a drain that another call waits in, and leaves
    // the kernel's closing wait (up to 30 s on a serial driver, with flow
    // control holding the line) nothing to wait for when the descriptor
    // closes: it is done whatever the count said, since a driver may hold
    // bytes it does not count. What a pseudo-terminal took is in the far
    // end's input already, not queued.
    if (lastOwner && (drainingCalls > 0 || !isPseudoTerminal(fd)))
        ::tcflush(fd, TCOFLUSH);
    return dropped;
}

void Posix_VarnSerialPort::flush()
{
    const DeviceUse use(d->deviceUse);
    int wake;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen() || d->deviceLost)
            return;
        if (!d->eventDriven) {
            Posix_File->flush();
            return;
        }
        wake = d->wakeFd;
    }
    d->flushKept(wake, QDeadlineTimer(QDeadlineTimer::Forever));
}

qint64 Posix_VarnSerialPort::size() const
{
    const VarnPortLock lock(mutex);
    const qint64 stored = d->storedBytes();
    int count = 0;
    if (::ioctl(Posix_File->handle(), FIONREAD, &count) < 0)
        return stored;
    return count + stored;
}

qint64 Posix_VarnSerialPort::bytesToWrite() const
{
    const VarnPortLock lock(mutex);
    if (!isOpen())
        return 0;
    int queued = 0;
    // A path that is not a terminal has no output queue.
    if (::ioctl(Posix_File->handle(), TIOCOUTQ, &queued) < 0)
        queued = 0;
    if (!d->eventDriven)
        return queued;
    return d->keptBytes() + std::max<qint64>(d->unreported, queued);
}

bool Posix_VarnSerialPort::canReadLine() const
{
    if (QIODevice::canReadLine())
        return true;
    const VarnPortLock lock(mutex);
    if (!isOpen() || !d->received)
        return false;
    // A terminal cannot be peeked: a Polling port looks at what the driver
    // holds by moving it into the store, where reads take it first.
    if (!d->eventDriven)
        d->storeQueuedInput();
    return d->received->contains('\n');
}

// Polling readers queue on the read lock, and the wait for input holds only
// that lock and the device's use, so writers and setters go on meanwhile.
// Bytes already waiting, in the driver, the store or QIODevice's buffer, are
// the answer of one call: no wait, no time-out.
qint64 Posix_VarnSerialPort::bytesAvailable()
{
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;
        const qint64 held = QIODevice::bytesAvailable() + d->storedBytes();
        // What came before the device went away can still be read.
        if (d->deviceLost)
            return held > 0 ? held : -1;
        if (d->eventDriven)
            return held;
    }
    const VarnPortLock reading(&d->readMutex);
    const DeviceUse use(d->deviceUse);
    pollfd request{};
    int wake;
    int timeout;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;
        const qint64 held = QIODevice::bytesAvailable() + d->storedBytes();
        if (d->eventDriven)
            return held;
        if (d->deviceLost)
            return held > 0 ? held : -1;
        const int fd = Posix_File->handle();
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) < 0) {
            const int error = errno;
            if (meansDeviceGone(fd, error)) {
                d->loseDevice();
                return -1;
            }
            setLastError(ERR_IO);
            translateError(ulong(error));
            return -1;
        }
        if (count > 0 || held > 0) {
            setLastError(ERR_NONE);
            return count + held;
        }
        Posix_Timeout = Posix_Copy_Timeout;
        request = {fd, POLLIN | POLLPRI, 0};
        wake = d->wakeFd;
        timeout = waitMilliseconds(Posix_Timeout);
    }
    bool closing = false;
    const int ready = waitForDevice(request, wake, timeout, closing);
    const int pollError = errno;

    const VarnPortLock lock(mutex);
    // close() ended the wait: the port answers as a closed one does.
    if (closing)
        return 0;
    if (ready == 0) {
        setLastError(ERR_TIMEOUT);
        return -1;
    }
    int count = 0;
    if (ready < 0 || ::ioctl(request.fd, FIONREAD, &count) < 0) {
        // An errno outside translateError's table still fails the wait:
        // with the previous code left (often ERR_TIMEOUT) a polling loop
        // would take the failure for a quiet line and spin.
        const int error = ready < 0 ? pollError : errno;
        if (meansDeviceGone(request.fd, error)) {
            d->loseDevice();
            return -1;
        }
        setLastError(ERR_IO);
        translateError(ulong(error));
        return -1;
    }
    const qint64 stored = d->storedBytes();
    // A hang-up or an error on the line with nothing left to read is a
    // lost device, not an idle line.
    if (count == 0 && stored == 0 && (request.revents & (POLLHUP | POLLERR))) {
        d->loseDevice();
        return -1;
    }
    if (count == 0 && stored == 0 && (request.revents & POLLNVAL)) {
        setLastError(ERR_IO);
        return -1;
    }
    setLastError(ERR_NONE);
    return count + stored + QIODevice::bytesAvailable();
}

// What a read can return now, without waiting and without recording a code:
// QIODevice's buffer and the store, and in Polling mode the driver's queue,
// which a read takes at once. An EventDriven port reads only what it stored
// and announced, so the driver's queue is not counted there.
qint64 Posix_VarnSerialPort::bytesAvailable() const
{
    const qint64 buffered = QIODevice::bytesAvailable();
    const VarnPortLock lock(mutex);
    if (!isOpen())
        return buffered;
    int count = 0;
    if (d->eventDriven || d->deviceLost || ::ioctl(Posix_File->handle(), FIONREAD, &count) < 0)
        count = 0;
    return buffered + d->storedBytes() + count;
}

qint64 Posix_VarnSerialPort::readData(char *data, qint64 maxSize)
{
    // Reads go to the descriptor, not through QFile, whose read keeps reading
    // until the buffer is full or a whole VTIME passes in silence. The
    // descriptor never blocks, so when nothing is there yet the read waits
    // here as a blocking read would: until bytes come or the time-out passes,
    // holding only the read lock. QIODevice asks for no bytes each time it
    // empties its buffer; a hang-up shows at the next read that asks for some.
    if (maxSize == 0)
        return 0;
    {
        const VarnPortLock lock(mutex);
        // What an EventDriven port hands out is what it stored; it never
        // waits. A Polling port hands out what it stored first, with what
        // the driver holds behind it, without waiting either. What either
        // stored before the device went away can still be read.
        if (d->eventDriven || d->deviceLost) {
            const qint64 taken = d->takeReceived(data, maxSize);
            return taken == 0 && d->deviceLost ? -1 : taken;
        }
        if (d->storedBytes() > 0) {
            d->storeQueuedInput();
            return d->takeReceived(data, maxSize);
        }
    }
    const VarnPortLock reading(&d->readMutex);
    const DeviceUse use(d->deviceUse);
    // A hung-up terminal reads as end of file: the device went away, which
    // is no quiet line.
    const auto outcome = [&](int fd, ssize_t result) -> qint64 {
        const int error = result < 0 ? errno : 0;
        if ((result < 0 && meansDeviceGone(fd, error)) || (result == 0 && hungUp(fd))) {
            d->loseDevice();
            return -1;
        }
        if (result < 0) {
            setLastError(ERR_READ_FAILED);
            return -1;
        }
        return result;
    };
    pollfd request{};
    int wake;
    int timeout;
    {
        const VarnPortLock lock(mutex);
        if (d->eventDriven || d->storedBytes() > 0)
            return d->takeReceived(data, maxSize);
        if (d->deviceLost)
            return -1;
        const int fd = Posix_File->handle();
        const ssize_t result = readOnce(fd, data, size_t(maxSize));
        if (result >= 0 || errno != EAGAIN)
            return outcome(fd, result);
        request = {fd, POLLIN, 0};
        wake = d->wakeFd;
        timeout = waitMilliseconds(Posix_Copy_Timeout);
    }
    bool closing = false;
    waitForDevice(request, wake, timeout, closing);

    const VarnPortLock lock(mutex);
    // A read that close() cut short fails: nothing more can come.
    if (closing) {
        setLastError(ERR_READ_FAILED);
        return -1;
    }
    // Another thread's look for a line may have moved the bytes meanwhile.
    if (d->storedBytes() > 0)
        return d->takeReceived(data, maxSize);
    const ssize_t result = readOnce(request.fd, data, size_t(maxSize));
    if (result < 0 && errno == EAGAIN)
        return 0;
    return outcome(request.fd, result);
}

qint64 Posix_VarnSerialPort::writeData(const char *data, qint64 maxSize)
{
    {
        const VarnPortLock lock(mutex);
        if (d->eventDriven)
            return d->keepOrWrite(data, maxSize);
    }
    // Polling writers queue here, so the bytes of one write stay together.
    // The port's mutex is held only while the device takes bytes without
    // waiting: a writer waiting for room must not stop the readers, whose
    // reading may be what makes room (an echoing or flow-controlled far end).
    const VarnPortLock writing(&d->writeMutex);
    const DeviceUse use(d->deviceUse);
    qint64 written = 0;
    for (;;) {
        pollfd request{};
        int wake;
        int stall;
        {
            const VarnPortLock lock(mutex);
            if (d->eventDriven)
                return d->keepOrWrite(data + written, maxSize - written) + written;
            if (d->deviceLost)
                return written > 0 ? written : -1;
            if (!Posix_File->isOpen()) {
                setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            const int fd = Posix_File->handle();
            const ssize_t result = writeOnce(fd, data + written, size_t(maxSize - written));
            if (result < 0 && errno != EAGAIN) {
                if (meansDeviceGone(fd, errno))
                    d->loseDevice();
                else
                    setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            if (result > 0) {
                written += result;
                d->writtenSinceWait += result;
            }
            if (written == maxSize)
                return written;
            request = {fd, POLLOUT, 0};
            wake = d->wakeFd;
            stall = outputStallMs(Settings.Timeout_Millisec);
        }
        // Each wait for room lasts at most the time-out: flow control may
        // hold the line for ever. Room, a hang-up or close() ends it sooner.
        bool closing = false;
        const int ready = waitForDevice(request, wake, stall, closing);
        if (closing) {
            const VarnPortLock lock(mutex);
            setLastError(ERR_WRITE_FAILED);
            return written > 0 ? written : -1;
        }
        if (ready == 0) {
            const VarnPortLock lock(mutex);
            if (written > 0)
                return written;
            setLastError(ERR_TIMEOUT);
            return -1;
        }
    }
}

void Posix_VarnSerialPort::ungetChar(char)
{
    qCWarning(lcVarnPort,
              "Posix_VarnSerialPort: ungetChar() called on an unbuffered sequential device - "
              "operation is meaningless");
}

void Posix_VarnSerialPort::translateError(ulong error)
{
    for (const ErrnoRule &rule : errnoRules) {
        if (ulong(rule.error) == error) {
            setLastError(rule.code);
            return;
        }
    }
}
