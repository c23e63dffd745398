// The Windows port: its lifecycle and data path.

#include "win/device_ownership_p.h"
#include "win/port_p.h"
#include "win/settings_rules_p.h"

#include "chunkqueue_p.h"

#include <chrono>
#include <memory>
#include <iterator>
#include <utility>

using namespace winport;

namespace {

// In the order of precedence: the first bit found decides the code.
struct CommErrorRule
{
    DWORD bit;
    ulong code;
};

constexpr CommErrorRule commErrorRules[] = {
    {CE_BREAK, ERR_BREAK},       {CE_FRAME, ERR_FRAMING},     {CE_IOE, ERR_IO},
    {CE_MODE, ERR_BAD_HANDLE},   {CE_OVERRUN, ERR_OVERRUN},   {CE_RXPARITY, ERR_RX_PARITY},
    {CE_RXOVER, ERR_RX_OVERFLOW}, {CE_TXFULL, ERR_TX_FULL},
};

} // namespace

Win_VarnSerialPort::Win_VarnSerialPort()
    : VarnSerialBase(),
      d(std::make_unique<Win_VarnSerialPortPrivate>(this))
{
    init();
}

Win_VarnSerialPort::Win_VarnSerialPort(const Win_VarnSerialPort &s)
    : VarnSerialBase(s.port),
      d(std::make_unique<Win_VarnSerialPortPrivate>(this))
{
    init();
    setQueryMode(s.queryMode());
    d->shareDeviceOf(s);
}

Win_VarnSerialPort::Win_VarnSerialPort(const QString &name, QueryMode mode)
    : VarnSerialBase(name),
      d(std::make_unique<Win_VarnSerialPortPrivate>(this))
{
    setQueryMode(mode);
    init();
}

Win_VarnSerialPort::Win_VarnSerialPort(const PortSettings &settings, QueryMode mode)
    : VarnSerialBase(),
      d(std::make_unique<Win_VarnSerialPortPrivate>(this))
{
    d->initWith(settings, mode);
}

Win_VarnSerialPort::Win_VarnSerialPort(const QString &name, const PortSettings &settings,
                                       QueryMode mode)
    : VarnSerialBase(),
      d(std::make_unique<Win_VarnSerialPortPrivate>(this))
{
    setPortName(name);
    d->initWith(settings, mode);
}

Win_VarnSerialPort &Win_VarnSerialPort::operator=(const Win_VarnSerialPort &s)
{
    if (this == &s)
        return *this;
    // What this port held goes first: its monitor ends and its share of its
    // device is released.
    close();
    if (!onMonitorThread(*overlapThread))
        joinMonitor(*overlapThread);
    setQueryMode(s.queryMode());
    d->shareDeviceOf(s);
    return *this;
}

Win_VarnSerialPort::~Win_VarnSerialPort()
{
    if (isOpen())
        close();
    // A monitor stopped from one of its own slots may still be ending its pass.
    if (!onMonitorThread(*overlapThread))
        joinMonitor(*overlapThread);
    if (overlap.hEvent)
        CloseHandle(overlap.hEvent);
    if (d->writeActivity)
        CloseHandle(d->writeActivity);
}

void Win_VarnSerialPort::init()
{
    overlap = OVERLAPPED{};
    overlap.hEvent = createManualResetEvent();
    d->writeActivity = createManualResetEvent();
    overlapThread = std::make_unique<Win_VarnSerialThread>(this);
    d->readTransfer = std::make_unique<Transfer>();
    d->writeTransfer = std::make_unique<Transfer>();
    d->notificationGuard = std::make_unique<NotificationGuard>();
    d->received = std::make_unique<ChunkQueue>();
    d->bitsPerSecond = bitsPerSecondOf(Settings.BaudRate);
}

// The port is closed here, so each setter only stores, judged against what
// the setters before it stored.
void Win_VarnSerialPortPrivate::initWith(const PortSettings &settings,
                                         VarnSerialBase::QueryMode mode)
{
    q->setBaudRate(settings.BaudRate);
    q->setDataBits(settings.DataBits);
    q->setStopBits(settings.StopBits);
    q->setParity(settings.Parity);
    q->setFlowControl(settings.FlowControl);
    q->setTimeout(settings.Timeout_Millisec);
    q->setQueryMode(mode);
    q->init();
}

bool Win_VarnSerialPort::open(QIODevice::OpenMode mode)
{
    std::optional<VarnPortLock> lock(std::in_place, mutex);
    Win_CommConfig.dwSize = sizeof(COMMCONFIG);
    if (mode == QIODevice::NotOpen)
        return isOpen();
    if (isOpen())
        return false;
    if (overlapThread->isRunning() && !onMonitorThread(*overlapThread)) {
        // The last pass of a monitor stopped from its own slot may need the
        // port mutex.
        lock.reset();
        joinMonitor(*overlapThread);
        lock.emplace(mutex);
        if (isOpen())
            return false;
    }

    const QByteArray name = port.toLatin1();
    // CreateFileA would open whatever name stands before a NUL.
    if (name.contains('\0'))
        return false;
    const bool eventDriven = queryMode() == EventDriven;
    // On a handle opened without overlapped I/O the system runs one transfer
    // at a time: a write would wait for a read waiting for input.
    UniqueHandle device(CreateFileA(name.constData(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr));
    if (!device.isValid())
        return false;
    Win_Handle = device.get();

    DWORD size = sizeof(COMMCONFIG);
    if (!GetCommConfig(Win_Handle, &Win_CommConfig, &size)) {
        // Drivers without provider data still keep a DCB.
        Win_CommConfig = COMMCONFIG{};
        Win_CommConfig.dwSize = sizeof(COMMCONFIG);
        Win_CommConfig.wVersion = 1;
    }
    Win_CommConfig.dcb.DCBlength = sizeof(DCB);
    if (!GetCommState(Win_Handle, &Win_CommConfig.dcb)) {
        // Not a communications device, or one that no longer answers.
        const DWORD error = GetLastError();
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: cannot read the line settings of %s, system error %lu",
                  name.constData(), static_cast<unsigned long>(error));
        setLastError(ERR_BAD_HANDLE);
        Win_Handle = INVALID_HANDLE_VALUE;
        return false;
    }
    applyBinaryMode(Win_CommConfig.dcb);

    // The setters only edit the configuration here; it goes to the device in
    // one write, so no mix of old and new fields (8 data bits with the 1.5
    // stop bits of 5, say) is ever offered to the driver, which may refuse it.
    d->applyingStoredSettings = true;
    // A rate that no enumerator names goes to the device as it was given.
    const qint32 rate = d->bitsPerSecond;
    setBaudRate(Settings.BaudRate);
    if (rate != d->bitsPerSecond)
        setBaudRate(rate);
    setDataBits(Settings.DataBits);
    setStopBits(Settings.StopBits);
    setParity(Settings.Parity);
    setFlowControl(Settings.FlowControl);
    setTimeout(Settings.Timeout_Millisec);
    d->applyingStoredSettings = false;
    d->writeCommConfig("line settings");
    d->confirmRate(std::nullopt);

    if (eventDriven) {
        applyEventDrivenTimeouts(Win_CommTimeouts);
        d->writeCommTimeouts();
        if (!SetCommMask(Win_Handle, EV_RXCHAR | EV_TXEMPTY | EV_DSR)) {
            const DWORD error = GetLastError();
            qCWarning(lcVarnPort, "Failed to set Comm Mask. Error code: %ld", long(error));
            Win_Handle = INVALID_HANDLE_VALUE;
            return false;
        }
    }
    d->sharedDevice = std::make_shared<SharedDevice>(device.release());
    d->sharedDevice->monitored = eventDriven;
    if (eventDriven) {
        d->sharedDevice->watchWrites(d->writeActivity);
        DWORD modemStatus = 0;
        GetCommModemStatus(Win_Handle, &modemStatus);
        d->reportedDsr = (modemStatus & MS_DSR_ON) != 0;
        d->dsrReportedBeforeEvent = false;
        d->startMonitor();
    }
    d->received->clear();
    d->writtenSinceWait = 0;
    // QIODevice::open() empties the error string; the text stays that of the
    // code lastError() still gives.
    const QString recordedError = errorString();
    QIODevice::open(mode);
    setErrorString(recordedError);
    return isOpen();
}

void Win_VarnSerialPort::close()
{
    std::optional<VarnPortLock> lock(std::in_place, mutex);
    if (!d->deviceOpen() || d->closeInProgress)
        return;
    d->closeInProgress = true;
    d->waitsEnding = true;
    d->sharedDevice->wakeWaiters();
    // The output has the time-out as a whole to leave; what the line did not
    // take by then is dropped, unless a copy still works on the device and
    // may yet see it go.
    const qint64 unsent = d->deviceLost ? 0 : d->waitForOutput(OutputWait::Bounded);
    if (d->sharedDevice.use_count() == 1) {
        if (unsent > 0) {
            d->sharedDevice->dropQueued();
            PurgeComm(Win_Handle, PURGE_TXABORT | PURGE_TXCLEAR);
            qCWarning(lcVarnPort,
                      "Win_VarnSerialPort: closing %s dropped %lld bytes the line did not take in "
                      "time",
                      qPrintable(port), static_cast<long long>(unsent));
        }
    }
    d->cancelTransfers();
    lock.reset();
    // The readers and writers leave once their cancelled transfers have
    // ended; only then may their records and the device go. None can come
    // back meanwhile, so each lock is only passed through, and holding one
    // while taking the next would add an order between them.
    for (QRecursiveMutex *lane : {&d->readMutex, &d->writeMutex, &d->writtenWaitMutex})
        const VarnPortLock passing(lane);
    lock.emplace(mutex);
    d->sharedDevice->stopWatchingWrites(d->writeActivity);
    if (overlapThread->isRunning()) {
        d->sharedDevice->monitored = false;
        overlapThread->stop();
        if (!onMonitorThread(*overlapThread)) {
            // The monitor's last pass may need the port mutex: its DSR step
            // reads the line status, and slots connected directly may call
            // into the port.
            lock.reset();
            joinMonitor(*overlapThread);
            lock.emplace(mutex);
        }
    }
    d->sharedDevice.reset();
    Win_Handle = INVALID_HANDLE_VALUE;
    d->deviceLost = false;
    d->closeInProgress = false;
    d->waitsEnding = false;
    // QIODevice's close() emits aboutToClose(), whose slots may call into the
    // port from here while other threads wait for its locks: no lock of the
    // port is held then. Until it has run the port still reads as open, with
    // no device (deviceOpen() is false): every call answers as on a closed
    // port, and open() refuses, as on a port not yet closed.
    lock.reset();
    QIODevice::close();
}

// Ends the read and the write that other threads wait on; they see it as a
// failed transfer.
void Win_VarnSerialPortPrivate::cancelTransfers()
{
    for (Transfer *transfer : {readTransfer.get(), writeTransfer.get()}) {
        if (!transfer->inFlight)
            continue;
        // Wine leaves a communication-event wait pending when it is
        // cancelled; clearing the mask ends it on every system.
        if (transfer->eventWait)
            SetCommMask(q->Win_Handle, 0);
        else
            CancelIoEx(q->Win_Handle, &transfer->overlapped);
    }
}

// Output stands still only when the line does not take it (flow control
// holding it, say): the wait goes on for as long as some of it leaves within
// the time-out, which a healthy line always does, whatever its rate.
void Win_VarnSerialPort::flush()
{
    const VarnPortLock lock(mutex);
    if (d->deviceOpen() && !d->deviceLost)
        d->waitForOutput(OutputWait::WhileMoving);
}

// Waits for the output to leave, for as long as some of it leaves within the
// time-out (WhileMoving, flush()) or for the time-out as a whole (Bounded,
// close(), so that a slow line far behind cannot hold it); 500 ms when the
// time-out is 0 or less. Returns what is still unsent. The caller holds the
// port mutex.
qint64 Win_VarnSerialPortPrivate::waitForOutput(OutputWait how)
{
    const qint32 boundMs =
        q->Settings.Timeout_Millisec > 0 ? q->Settings.Timeout_Millisec : defaultOutputStallMs;
    const auto bound = std::chrono::milliseconds(boundMs);
    const auto start = std::chrono::steady_clock::now();
    std::pair<qint64, qint64> last{-1, -1};
    std::pair<qint64, qint64> counts;
    auto lastProgress = start;
    for (qint64 unsent = unsentBytes(&counts); unsent > 0; unsent = unsentBytes(&counts)) {
        const auto now = std::chrono::steady_clock::now();
        if (how == OutputWait::Bounded) {
            if (now - start >= bound)
                return unsent;
        } else if (counts != last) {
            last = counts;
            lastProgress = now;
        } else if (now - lastProgress >= bound) {
            return unsent;
        }
        QThread::msleep(1);
    }
    return 0;
}

// Open, and not past the point where close() let the device go.
bool Win_VarnSerialPortPrivate::deviceOpen() const
{
    return q->isOpen() && sharedDevice;
}

// The driver's output queue, or the writes still in flight where the driver
// counts them apart from it (Wine does), whichever is more. `progress`, when
// given, gets both counts: a write in flight counts whole until it completes,
// so while a large one leaves, only the queue shows it moving.
qint64 Win_VarnSerialPortPrivate::unsentBytes(std::pair<qint64, qint64> *progress)
{
    DWORD errors = 0;
    COMSTAT status{};
    qint64 queued = 0;
    if (ClearCommError(q->Win_Handle, &errors, &status)) {
        // Asking clears the driver's error bits; what they said is kept.
        q->translateError(errors);
        queued = status.cbOutQue;
    }
    qint64 inFlight = sharedDevice ? sharedDevice->bytesInFlight() : 0;
    if (writeTransfer->inFlight && !writeTransfer->finished())
        inFlight += writeTransfer->size;
    if (progress)
        *progress = {queued, inFlight};
    return std::max(queued, inFlight);
}

qint64 Win_VarnSerialPort::size() const
{
    DWORD errors = 0;
    COMSTAT status{};
    const VarnPortLock lock(mutex);
    const qint64 stored = d->storedBytes();
    if (d->deviceLost || !ClearCommError(Win_Handle, &errors, &status))
        return stored;
    // Asking clears the driver's error bits: what they said is kept for
    // lastError(), as bytesAvailable() keeps it.
    const_cast<Win_VarnSerialPort *>(this)->translateError(errors);
    return qint64(status.cbInQue) + stored;
}

qint64 Win_VarnSerialPort::bytesAvailable()
{
    COMSTAT status{};
    qint64 stored = 0;
    {
        const VarnPortLock lock(mutex);
        if (!d->deviceOpen())
            return 0;
        if (d->deviceLost)
            return QIODevice::bytesAvailable() > 0 ? QIODevice::bytesAvailable() : -1;
        DWORD errors = 0;
        if (!ClearCommError(Win_Handle, &errors, &status)) {
            // A device that stopped answering (one unplugged, for instance)
            // must not read as an idle line to a caller that trusts
            // lastError(), or its polling loop would wait forever.
            if (!d->failedWithLoss(GetLastError()))
                setLastError(ERR_IO);
            return -1;
        }
        translateError(errors);
        // A line error just recorded must stay visible to lastError().
        if (errors == 0)
            setLastError(ERR_NONE);
        stored = d->storedBytes();
    }
    return qint64(status.cbInQue) + stored + QIODevice::bytesAvailable();
}

// What a read can take now, for callers through a QIODevice pointer.
qint64 Win_VarnSerialPort::bytesAvailable() const
{
    const qint64 buffered = QIODevice::bytesAvailable();
    const VarnPortLock lock(mutex);
    if (!d->deviceOpen())
        return buffered;
    if (d->deviceLost)
        return buffered + d->storedBytes();
    DWORD errors = 0;
    COMSTAT status{};
    const qint64 queued = ClearCommError(Win_Handle, &errors, &status) ? status.cbInQue : 0;
    // Asking clears the driver's error bits: what they said is kept for
    // lastError(), as size() keeps it.
    const_cast<Win_VarnSerialPort *>(this)->translateError(errors);
    return buffered + d->storedBytes() + queued;
}

// The driver cannot be peeked: what it holds moves into the store, unless a
// read in progress on another thread is about to take it.
bool Win_VarnSerialPort::canReadLine() const
{
    if (QIODevice::canReadLine())
        return true;
    auto *self = const_cast<Win_VarnSerialPort *>(this);
    const bool reading = self->d->readMutex.try_lock();
    bool line;
    {
        const VarnPortLock lock(mutex);
        if (reading && d->deviceOpen() && !d->closeInProgress && !d->deviceLost)
            d->storeQueuedInput();
        line = d->deviceOpen() && d->received->contains('\n');
    }
    if (reading)
        self->d->readMutex.unlock();
    return line;
}

qint64 Win_VarnSerialPort::bytesToWrite() const
{
    const VarnPortLock lock(mutex);
    // Asking the driver clears its error bits, which the port keeps.
    return d->deviceOpen() && !d->deviceLost ? d->unsentBytes() : 0;
}

// What the driver holds for reading; 0 when it cannot be asked.
qint64 Win_VarnSerialPortPrivate::queuedInput()
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(q->Win_Handle, &errors, &status))
        return 0;
    q->translateError(errors);
    return status.cbInQue;
}

qint64 Win_VarnSerialPortPrivate::storedBytes() const
{
    return qint64(received->size());
}

// Moves what the driver holds into the store, asking for no more than is
// queued, which a read completes at once on Windows and on Wine alike. The
// caller holds the read lock and the port mutex, and no read is in flight.
// Returns the bytes moved.
qint64 Win_VarnSerialPortPrivate::storeQueuedInput()
{
    qint64 moved = 0;
    for (qint64 queued = queuedInput(); queued > 0; queued = queuedInput()) {
        std::size_t room = 0;
        char *space = received->reserve(std::size_t(queued), room);
        DWORD count = 0;
        readTransfer->restart();
        bool done = ReadFile(q->Win_Handle, space, DWORD(room), &count, &readTransfer->overlapped);
        if (!done && GetLastError() == ERROR_IO_PENDING)
            done = GetOverlappedResult(q->Win_Handle, &readTransfer->overlapped, &count, TRUE);
        received->commit(done ? count : 0);
        if (!done || count == 0)
            break;
        moved += count;
    }
    return moved;
}

void Win_VarnSerialPort::ungetChar(char)
{
    qCWarning(lcVarnPort,
              "Win_VarnSerialPort: ungetChar() called on an unbuffered sequential device - "
              "operation is meaningless");
}

void Win_VarnSerialPort::translateError(ulong error)
{
    for (const CommErrorRule &rule : commErrorRules) {
        if (error & rule.bit) {
            setLastError(rule.code);
            return;
        }
    }
}

// Reads queue on the read lock; the wait for input holds only that lock, so
// writers and setters go on meanwhile, and close() ends it.
qint64 Win_VarnSerialPort::readData(char *data, qint64 maxSize)
{
    if (maxSize == 0)
        return 0;
    const VarnPortLock reading(&d->readMutex);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD count = 0;
    {
        const VarnPortLock lock(mutex);
        // What a look for a line stored before the device went away can
        // still be read.
        if (d->deviceLost)
            return d->storedBytes() > 0 ? qint64(d->received->take(data, std::size_t(maxSize)))
                                        : -1;
        if (d->closeInProgress || !d->sharedDevice) {
            setLastError(ERR_READ_FAILED);
            return -1;
        }
        // What a look for a line moved out of the driver comes first, with
        // what the driver holds behind it, without waiting.
        if (d->storedBytes() > 0) {
            d->storeQueuedInput();
            return qint64(d->received->take(data, std::size_t(maxSize)));
        }
        DWORD size = dwordCount(maxSize);
        if (readsAtOnce(d->deviceTimeouts)) {
            // Only what is queued is asked for: Wine, and drivers like it,
            // keep an overlapped read of more, or of an empty queue, pending
            // whatever the time-outs say.
            DWORD errors = 0;
            COMSTAT status{};
            if (!ClearCommError(Win_Handle, &errors, &status)) {
                if (!d->failedWithLoss(GetLastError()))
                    setLastError(ERR_READ_FAILED);
                return -1;
            }
            translateError(errors);
            size = std::min(size, status.cbInQue);
            if (size == 0)
                return 0;
        }
        d->readTransfer->restart();
        if (ReadFile(Win_Handle, data, size, &count, &d->readTransfer->overlapped))
            return count;
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            if (!d->failedWithLoss(error))
                setLastError(ERR_READ_FAILED);
            return -1;
        }
        d->readTransfer->inFlight = true;
        handle = Win_Handle;
    }
    const bool finished = GetOverlappedResult(handle, &d->readTransfer->overlapped, &count, TRUE);
    const DWORD error = GetLastError();
    const VarnPortLock lock(mutex);
    d->readTransfer->inFlight = false;
    // Windows ends a read whose time-out passed with what came, possibly
    // nothing; Wine ends one that got nothing with ERROR_TIMEOUT. A read
    // that close() cancelled fails.
    if (finished || error == ERROR_TIMEOUT)
        return count;
    if (!d->failedWithLoss(error))
        setLastError(ERR_READ_FAILED);
    return -1;
}

// Writers queue on the write lock, so the bytes of one write stay together;
// a Polling write waiting for the line holds only that lock.
qint64 Win_VarnSerialPort::writeData(const char *data, qint64 maxSize)
{
    const VarnPortLock writing(&d->writeMutex);
    const DWORD size = dwordCount(maxSize);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD written = 0;
    {
        const VarnPortLock lock(mutex);
        if (d->deviceLost)
            return -1;
        if (d->closeInProgress || !d->sharedDevice) {
            setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        if (queryMode() == EventDriven) {
            // A closed port has no device to write to.
            const qint64 accepted = d->sharedDevice ? d->sharedDevice->write(data, size) : -1;
            if (accepted < 0 && !d->failedWithLoss(GetLastError()))
                setLastError(ERR_WRITE_FAILED);
            return accepted;
        }
        d->writeTransfer->restart();
        d->writeTransfer->size = size;
        if (WriteFile(Win_Handle, data, size, &written, &d->writeTransfer->overlapped))
            return d->writtenWithin(size, written);
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            if (!d->failedWithLoss(error))
                setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        d->writeTransfer->inFlight = true;
        handle = Win_Handle;
    }
    const bool finished = GetOverlappedResult(handle, &d->writeTransfer->overlapped, &written, TRUE);
    const DWORD error = GetLastError();
    const VarnPortLock lock(mutex);
    d->writeTransfer->inFlight = false;
    // A write that its time-out, or close(), ended part-way sent what it sent.
    if (written > 0 || (finished && size == 0))
        return d->writtenWithin(size, written);
    if (finished || error == ERROR_TIMEOUT)
        return d->writtenWithin(size, 0);
    if (!d->failedWithLoss(error))
        setLastError(ERR_WRITE_FAILED);
    return -1;
}

// A Polling write that the time-out ended before the line took any of it
// failed: 0 would read as "try again" to a caller that loops on it. The
// caller holds the port mutex.
qint64 Win_VarnSerialPortPrivate::writtenWithin(DWORD size, DWORD written)
{
    if (size > 0 && written == 0) {
        q->setLastError(ERR_TIMEOUT);
        return -1;
    }
    writtenSinceWait += written;
    return written;
}
