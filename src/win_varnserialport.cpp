#include "win_varnserialport.h"

#include "ruletable_p.h"
#include "varnportlock_p.h"
#include "varnportlogging_p.h"

#include <QtCore/QReadWriteLock>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <algorithm>
#include <climits>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace {

void lockExclusively(QReadWriteLock *lock)
{
    lock->lockForWrite();
}
void unlockExclusively(QReadWriteLock *lock)
{
    lock->unlock();
}

template <typename Lock>
class ExclusiveLocker
{
public:
    explicit ExclusiveLocker(Lock *lock) : lock_(lock)
    {
        lockExclusively(lock_);
        announceAcquire(lock_);
    }
    ~ExclusiveLocker()
    {
        announceRelease(lock_);
        unlockExclusively(lock_);
    }
    ExclusiveLocker(const ExclusiveLocker &) = delete;
    ExclusiveLocker &operator=(const ExclusiveLocker &) = delete;

private:
    Lock *lock_;
};

using WriteRecordLocker = ExclusiveLocker<QReadWriteLock>;

// Owns a handle until it is handed on, so every early return closes it.
class UniqueHandle
{
public:
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle()
    {
        if (isValid())
            CloseHandle(handle_);
    }
    UniqueHandle(const UniqueHandle &) = delete;
    UniqueHandle &operator=(const UniqueHandle &) = delete;

    // Files fail with INVALID_HANDLE_VALUE, events with null.
    bool isValid() const { return handle_ && handle_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return handle_; }
    HANDLE release()
    {
        const HANDLE handle = handle_;
        handle_ = nullptr;
        return handle;
    }

private:
    HANDLE handle_;
};

HANDLE createManualResetEvent()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The system counts bytes in a DWORD: a larger request is cut down to what
// one call can carry instead of wrapping around.
DWORD dwordCount(qint64 size)
{
    return DWORD(qBound<qint64>(0, size, MAXDWORD));
}

qint32 clampTimeout(long millisec)
{
    return qint32(std::clamp<long>(millisec, INT_MIN, INT_MAX));
}

bool onMonitorThread(const QThread &monitor)
{
    return QThread::currentThread() == &monitor;
}

// Returns at once when the monitor has ended, or never ran.
void joinMonitor(Win_VarnSerialThread &monitor)
{
    monitor.wait();
    announceAcquire(&monitor);
}

struct BaudRule
{
    BaudRateType argument;
    BaudRateType stored;
    DWORD rate;
    const char *warning;
};

constexpr BaudRule baudRules[] = {
    {BAUD50, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 50 baud operation.  Switching to 110 baud."},
    {BAUD75, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 75 baud operation.  Switching to 110 baud."},
    {BAUD110, BAUD110, CBR_110, nullptr},
    {BAUD134, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 134.5 baud operation.  Switching to 110 "
     "baud."},
    {BAUD150, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 150 baud operation.  Switching to 110 baud."},
    {BAUD200, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 200 baud operation.  Switching to 110 baud."},
    {BAUD300, BAUD300, CBR_300, nullptr},
    {BAUD600, BAUD600, CBR_600, nullptr},
    {BAUD1200, BAUD1200, CBR_1200, nullptr},
    {BAUD1800, BAUD1200, CBR_1200,
     "Win_VarnSerialPort: Windows does not support 1800 baud operation.  Switching to 1200 "
     "baud."},
    {BAUD2400, BAUD2400, CBR_2400, nullptr},
    {BAUD4800, BAUD4800, CBR_4800, nullptr},
    {BAUD9600, BAUD9600, CBR_9600, nullptr},
    {BAUD14400, BAUD14400, CBR_14400,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 14400 baud operation."},
    {BAUD19200, BAUD19200, CBR_19200, nullptr},
    {BAUD38400, BAUD38400, CBR_38400, nullptr},
    {BAUD56000, BAUD56000, CBR_56000,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 56000 baud operation."},
    {BAUD57600, BAUD57600, CBR_57600, nullptr},
    {BAUD76800, BAUD57600, CBR_57600,
     "Win_VarnSerialPort: Windows does not support 76800 baud operation.  Switching to 57600 "
     "baud."},
    {BAUD115200, BAUD115200, CBR_115200, nullptr},
    {BAUD128000, BAUD128000, CBR_128000,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 128000 baud operation."},
    {BAUD256000, BAUD256000, CBR_256000,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 256000 baud operation."},
    {BAUD230400, BAUD230400, 230400, nullptr},
    {BAUD460800, BAUD460800, 460800, nullptr},
    {BAUD500000, BAUD500000, 500000, nullptr},
    {BAUD576000, BAUD576000, 576000, nullptr},
    {BAUD921600, BAUD921600, 921600, nullptr},
    {BAUD1000000, BAUD1000000, 1000000, nullptr},
    {BAUD1152000, BAUD1152000, 1152000, nullptr},
    {BAUD1500000, BAUD1500000, 1500000, nullptr},
    {BAUD2000000, BAUD2000000, 2000000, nullptr},
    {BAUD2500000, BAUD2500000, 2500000, nullptr},
    {BAUD3000000, BAUD3000000, 3000000, nullptr},
    {BAUD3500000, BAUD3500000, 3500000, nullptr},
    {BAUD4000000, BAUD4000000, 4000000, nullptr},
};

struct DataBitsRule
{
    DataBitsType argument;
    BYTE byteSize;
    StopBitsType refusedWith;
    const char *refusal;
};

constexpr DataBitsRule dataBitsRules[] = {
    {DATA_5, 5, STOP_2, "Win_VarnSerialPort: 5 Data bits cannot be used with 2 stop bits."},
    {DATA_6, 6, STOP_1_5, "Win_VarnSerialPort: 6 Data bits cannot be used with 1.5 stop bits."},
    {DATA_7, 7, STOP_1_5, "Win_VarnSerialPort: 7 Data bits cannot be used with 1.5 stop bits."},
    {DATA_8, 8, STOP_1_5, "Win_VarnSerialPort: 8 Data bits cannot be used with 1.5 stop bits."},
};

struct ParityRule
{
    ParityType argument;
    bool checked;
    const char *warning;
    bool warnsOnlyWithEightDataBits;
};

constexpr ParityRule parityRules[] = {
    {PAR_NONE, false, nullptr, false},
    {PAR_ODD, true, nullptr, false},
    {PAR_EVEN, true, nullptr, false},
    {PAR_MARK, true,
     "Win_VarnSerialPort Portability Warning:  Mark parity is not supported by POSIX systems",
     false},
    {PAR_SPACE, true,
     "Win_VarnSerialPort Portability Warning: Space parity with 8 data bits is not supported by "
     "POSIX systems.",
     true},
};

// The DCB numbers its parities as the enumeration does.
static_assert(NOPARITY == PAR_NONE && ODDPARITY == PAR_ODD && EVENPARITY == PAR_EVEN
              && MARKPARITY == PAR_MARK && SPACEPARITY == PAR_SPACE);

struct StopBitsRule
{
    StopBitsType argument;
    BYTE stopBits;
    const char *portabilityWarning;
    bool requiresFiveDataBits;
    bool refusesFiveDataBits;
    const char *refusal;
};

constexpr StopBitsRule stopBitsRules[] = {
    {STOP_1, ONESTOPBIT, nullptr, false, false, nullptr},
    {STOP_1_5, ONE5STOPBITS,
     "Win_VarnSerialPort Portability Warning: 1.5 stop bit operation is not supported by POSIX.",
     true, false, "Win_VarnSerialPort: 1.5 stop bits can only be used with 5 data bits"},
    {STOP_2, TWOSTOPBITS, nullptr, false, true,
     "Win_VarnSerialPort: 2 stop bits cannot be used with 5 data bits"},
};

bool refusesDataBits(const StopBitsRule &rule, DataBitsType dataBits)
{
    return dataBits == DATA_5 ? rule.refusesFiveDataBits : rule.requiresFiveDataBits;
}

struct FlowRule
{
    FlowType argument;
    bool ctsPacesOutput;
    DWORD rtsControl;
    bool xonXoff;
};

constexpr FlowRule flowRules[] = {
    {FLOW_OFF, false, RTS_CONTROL_DISABLE, false},
    {FLOW_HARDWARE, true, RTS_CONTROL_HANDSHAKE, false},
    {FLOW_XONXOFF, false, RTS_CONTROL_DISABLE, true},
};

struct ModemLine
{
    DWORD modemStatus;
    ulong line;
};

constexpr ModemLine modemLines[] = {
    {MS_CTS_ON, LINE_CTS},
    {MS_DSR_ON, LINE_DSR},
    {MS_RING_ON, LINE_RI},
    {MS_RLSD_ON, LINE_DCD},
};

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

static_assert(indexedByArgument(baudRules) && std::size(baudRules) == BAUD4000000 + 1);
static_assert(indexedByArgument(dataBitsRules) && std::size(dataBitsRules) == DATA_8 + 1);
static_assert(indexedByArgument(parityRules) && std::size(parityRules) == PAR_SPACE + 1);
static_assert(indexedByArgument(stopBitsRules) && std::size(stopBitsRules) == STOP_2 + 1);
static_assert(indexedByArgument(flowRules) && std::size(flowRules) == FLOW_XONXOFF + 1);


void warnIfSet(const char *warning)
{
    if (warning)
        qCWarning(lcVarnPort, "%s", warning);
}

// Such a number is neither stored nor written: in the DCB the driver would
// refuse it, and with it every later configuration until it was replaced.
void warnUnknown(const char *setting, quint32 value)
{
    qCWarning(lcVarnPort,
              "Win_VarnSerialPort: ignoring %s value %u, which is outside its enumeration",
              setting, value);
}

// The edits of one setting on a DCB or time-out record, free of any device.
void applyBaudRate(DCB &dcb, DWORD rate)
{
    dcb.BaudRate = rate;
}

void applyDataBits(DCB &dcb, BYTE byteSize)
{
    dcb.ByteSize = byteSize;
}

void applyParity(DCB &dcb, const ParityRule &rule)
{
    dcb.Parity = BYTE(rule.argument);
    dcb.fParity = rule.checked;
}

void applyStopBits(DCB &dcb, BYTE stopBits)
{
    dcb.StopBits = stopBits;
}

void applyFlowControl(DCB &dcb, const FlowRule &rule)
{
    dcb.fOutxCtsFlow = rule.ctsPacesOutput;
    dcb.fRtsControl = rule.rtsControl;
    dcb.fInX = rule.xonXoff;
    dcb.fOutX = rule.xonXoff;
}

// 0 and any negative value ask for reads that return at once with whatever
// has arrived, as on POSIX; for Windows, all zeros would instead mean a read
// that waits until its buffer is full, and a negative number cast to a DWORD
// a wait of weeks. Writes then have no time-out.
void applyTimeout(COMMTIMEOUTS &timeouts, qint32 millisec)
{
    const bool immediate = millisec <= 0;
    timeouts.ReadIntervalTimeout = immediate ? MAXDWORD : DWORD(millisec);
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = immediate ? 0 : DWORD(millisec);
    timeouts.WriteTotalTimeoutMultiplier = immediate ? 0 : DWORD(millisec);
    timeouts.WriteTotalTimeoutConstant = 0;
}

// Event-driven reads take what has arrived; writes have no time-out.
void applyEventDrivenTimeouts(COMMTIMEOUTS &timeouts)
{
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
}

void applyBinaryMode(DCB &dcb)
{
    dcb.fBinary = TRUE;
    dcb.fInX = FALSE;
    dcb.fOutX = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fNull = FALSE;
}

// Reads under these time-outs return at once with what is queued.
bool readsAtOnce(const COMMTIMEOUTS &timeouts)
{
    return timeouts.ReadIntervalTimeout == MAXDWORD && timeouts.ReadTotalTimeoutMultiplier == 0
        && timeouts.ReadTotalTimeoutConstant == 0;
}

// How long output may stand still before flush() stops waiting for it, and
// how long close() waits for it in all, when the time-out gives no bound.
constexpr qint32 defaultOutputStallMs = 500;

template <typename Rule, std::size_t N, typename Matches>
const Rule *findRule(const Rule (&rules)[N], Matches matches)
{
    const auto found = std::find_if(std::begin(rules), std::end(rules), matches);
    return found == std::end(rules) ? nullptr : found;
}

// The enumerator that names a rate exactly, if any.
const BaudRule *enumeratorOfRate(DWORD rate)
{
    return findRule(baudRules, [&](const BaudRule &row) {
        return row.rate == rate && row.stored == row.argument;
    });
}

// The settings a DCB stands for, read back from the device after it refused
// one: each field the enumerations can name replaces the stored one.
void storeSettingsOf(const DCB &dcb, PortSettings &settings)
{
    if (const BaudRule *rule = enumeratorOfRate(dcb.BaudRate))
        settings.BaudRate = rule->argument;
    if (const DataBitsRule *rule = findRule(dataBitsRules, [&](const DataBitsRule &row) {
            return row.byteSize == dcb.ByteSize;
        }))
        settings.DataBits = rule->argument;
    if (const ParityRule *rule = ruleFor(parityRules, dcb.Parity))
        settings.Parity = rule->argument;
    if (const StopBitsRule *rule = findRule(stopBitsRules, [&](const StopBitsRule &row) {
            return row.stopBits == dcb.StopBits;
        }))
        settings.StopBits = rule->argument;
    if (const FlowRule *rule = findRule(flowRules, [&](const FlowRule &row) {
            return row.ctsPacesOutput == bool(dcb.fOutxCtsFlow) && row.xonXoff == bool(dcb.fOutX)
                && row.xonXoff == bool(dcb.fInX);
        }))
        settings.FlowControl = rule->argument;
}

// What a vanished driver answers (a USB adapter pulled out): every call
// fails with one of these. An aborted transfer counts only when the driver
// no longer answers, since the port itself aborts transfers too.
bool lossError(DWORD error)
{
    return error == ERROR_BAD_COMMAND || error == ERROR_DEVICE_REMOVED;
}

// Every refusal of the device is said, with the system's reason.
void warnRefused(const char *what, DWORD error)
{
    qCWarning(lcVarnPort,
              "Win_VarnSerialPort: the device refused the %s, system error %lu", what,
              static_cast<unsigned long>(error));
}

} // namespace

// The overlapped record of one read or Polling write, reused by the next
// once the port has waited for it to end.
struct Win_VarnSerialPort::Transfer
{
    Transfer() { restart(); }

    void restart(bool isEventWait = false)
    {
        overlapped = OVERLAPPED{};
        overlapped.hEvent = event.get();
        eventWait = isEventWait;
    }
    bool finished() const { return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0; }

    UniqueHandle event{createManualResetEvent()};
    OVERLAPPED overlapped{};
    DWORD size = 0;
    // What a communication-event wait reports, and whether this is one.
    DWORD events = 0;
    bool eventWait = false;
    // Set, under the port mutex, while another thread waits on the transfer.
    bool inFlight = false;
};

// What the monitor held back while readyRead() or bytesWritten() was being
// delivered, to follow once that delivery returns.
struct Win_VarnSerialPort::NotificationGuard
{
    std::mutex mutex;
    bool delivering = false;
    bool readyReadHeld = false;
    std::optional<qint64> writtenHeld;
};

// One overlapped write in flight. The system reads the bytes and fills in
// the record until the write completes, so both live here, untouched by
// later writes, until then.
struct Win_VarnSerialPort::PendingWrite
{
    PendingWrite(const char *data, DWORD size) : bytes(data, data + size)
    {
        overlapped.hEvent = event.get();
    }

    bool finished() const { return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0; }

    UniqueHandle event{createManualResetEvent()};
    std::vector<char> bytes;
    OVERLAPPED overlapped{};
};

// The open device the copies of a port share, closed when the last of them
// lets go, with what all of them wrote in EventDriven mode: the bytes the
// driver accepted that bytesWritten() has not reported yet, and the writes
// still in flight. The port that runs the monitor reports for every copy.
class Win_VarnSerialPort::SharedDevice
{
public:
    explicit SharedDevice(HANDLE handle) : handle_(handle) {}
    // The system fills in a write's record until the write ends, and a
    // cancelled write ends only later: each is waited for before its record
    // goes, and the handle is closed after them.
    ~SharedDevice()
    {
        for (const std::shared_ptr<PendingWrite> &write : inFlight_) {
            DWORD sent = 0;
            CancelIoEx(handle_, &write->overlapped);
            GetOverlappedResult(handle_, &write->overlapped, &sent, TRUE);
        }
        CloseHandle(handle_);
    }
    SharedDevice(const SharedDevice &) = delete;
    SharedDevice &operator=(const SharedDevice &) = delete;

    // Starts an overlapped write and counts what the driver accepted: all
    // of a write it finished at once, or one it took in flight, whose record
    // is then kept. -1 when it refused the write. The lock the reports take
    // is held throughout, since a driver may signal that its transmit buffer
    // drained before WriteFile has returned, and that report must count
    // this write. The monitor is told of every write the driver took.
    qint64 write(const char *data, DWORD size)
    {
        WriteRecordLocker records(&lock_);
        releaseFinished();
        auto inFlight = std::make_shared<PendingWrite>(data, size);
        DWORD written = 0;
        if (WriteFile(handle_, inFlight->bytes.data(), size, &written, &inFlight->overlapped)) {
            unreported_ += written;
            tellMonitor();
            return written;
        }
        if (GetLastError() != ERROR_IO_PENDING)
            return -1;
        unreported_ += size;
        inFlight_.push_back(std::move(inFlight));
        tellMonitor();
        return size;
    }

    // The event the monitor waits on beside its communication event, set at
    // each write; null while no monitor watches the writes. A port that lets
    // go withdraws only its own event.
    void watchWrites(HANDLE event)
    {
        WriteRecordLocker records(&lock_);
        writeActivity_ = event;
    }
    void stopWatchingWrites(HANDLE expected)
    {
        WriteRecordLocker records(&lock_);
        if (writeActivity_ == expected)
            writeActivity_ = nullptr;
    }

    // The oldest write still in flight, kept alive for a wait on its event
    // even once a later write has released its record.
    std::shared_ptr<PendingWrite> oldestUnfinished()
    {
        WriteRecordLocker records(&lock_);
        for (const std::shared_ptr<PendingWrite> &write : inFlight_) {
            if (!write->finished())
                return write;
        }
        return nullptr;
    }

    // What the finished writes carried since the last report; what is
    // still in flight waits for a later one.
    qint64 takeWritten()
    {
        WriteRecordLocker records(&lock_);
        releaseFinished();
        qint64 inFlight = 0;
        for (const std::shared_ptr<PendingWrite> &write : inFlight_)
            inFlight += qint64(write->bytes.size());
        const qint64 written = unreported_ - inFlight;
        unreported_ = inFlight;
        return written;
    }

    qint64 unreported() const { return unreported_; }

    // Deliveries of the monitor's readyRead() and bytesWritten(), counted
    // for the ports waiting for them, copies too.
    struct Deliveries
    {
        quint64 readyRead = 0;
        quint64 bytesWritten = 0;
    };
    void noteDelivered(bool readyRead, bool bytesWritten)
    {
        {
            const std::lock_guard<std::mutex> guard(deliveriesMutex_);
            deliveries_.readyRead += readyRead;
            deliveries_.bytesWritten += bytesWritten;
        }
        deliveriesChanged_.notify_all();
    }
    quint64 delivered(quint64 Deliveries::*kind)
    {
        const std::lock_guard<std::mutex> guard(deliveriesMutex_);
        return deliveries_.*kind;
    }
    // Waits for a delivery of that kind after the `seen` one, until the
    // deadline (none: no limit) or until `ending` is set; true for the
    // delivery.
    bool waitForDeliveryAfter(quint64 Deliveries::*kind, quint64 seen,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              const std::atomic<bool> &ending)
    {
        std::unique_lock<std::mutex> guard(deliveriesMutex_);
        const auto ended = [&] { return deliveries_.*kind != seen || ending; };
        if (deadline)
            deliveriesChanged_.wait_until(guard, *deadline, ended);
        else
            deliveriesChanged_.wait(guard, ended);
        return deliveries_.*kind != seen && !ending;
    }
    void wakeWaiters()
    {
        { const std::lock_guard<std::mutex> guard(deliveriesMutex_); }
        deliveriesChanged_.notify_all();
    }

    // Set while a monitor owns the device's communication events: a wait
    // of a copy must then leave the event mask alone.
    std::atomic<bool> monitored{false};
    // A device carries one communication-event wait at a time.
    std::mutex eventWaitLock;

    // The bytes of the writes not yet finished.
    qint64 bytesInFlight()
    {
        WriteRecordLocker records(&lock_);
        qint64 bytes = 0;
        for (const std::shared_ptr<PendingWrite> &write : inFlight_) {
            if (!write->finished())
                bytes += qint64(write->bytes.size());
        }
        return bytes;
    }

private:
    // A write that failed, or ended short, after going in flight takes back
    // what it did not send.
    void releaseFinished()
    {
        const auto finished = std::remove_if(
            inFlight_.begin(), inFlight_.end(), [this](const std::shared_ptr<PendingWrite> &write) {
                if (!write->finished())
                    return false;
                DWORD sent = 0;
                if (!GetOverlappedResult(handle_, &write->overlapped, &sent, FALSE))
                    sent = 0;
                unreported_ -= qint64(write->bytes.size()) - qint64(sent);
                return true;
            });
        inFlight_.erase(finished, inFlight_.end());
    }

    void tellMonitor()
    {
        if (writeActivity_)
            SetEvent(writeActivity_);
    }

    HANDLE handle_;
    QReadWriteLock lock_;
    std::atomic<qint64> unreported_{0};
    std::vector<std::shared_ptr<PendingWrite>> inFlight_;
    HANDLE writeActivity_ = nullptr;
    std::mutex deliveriesMutex_;
    std::condition_variable deliveriesChanged_;
    Deliveries deliveries_;
};

Win_VarnSerialThread::Win_VarnSerialThread(Win_VarnSerialPort *vsp)
    : QThread(), vsp(vsp)
{
}

void Win_VarnSerialThread::stop()
{
    terminate = true;
    vsp->terminateCommWait();
}

bool Win_VarnSerialThread::stopRequested() const
{
    return terminate;
}

void Win_VarnSerialThread::keepRunning()
{
    terminate = false;
}

void Win_VarnSerialThread::endAfterThisPass()
{
    terminate = true;
}

void Win_VarnSerialThread::run()
{
    while (!terminate)
        vsp->monitorCommEvent();
    terminate = false;
    announceRelease(this);
}

Win_VarnSerialPort::Win_VarnSerialPort()
    : VarnSerialBase()
{
    init();
}

Win_VarnSerialPort::Win_VarnSerialPort(const Win_VarnSerialPort &s)
    : VarnSerialBase(s.port)
{
    init();
    setQueryMode(s.queryMode());
    shareDeviceOf(s);
}

Win_VarnSerialPort::Win_VarnSerialPort(const QString &name, QueryMode mode)
    : VarnSerialBase(name)
{
    setQueryMode(mode);
    init();
}

Win_VarnSerialPort::Win_VarnSerialPort(const PortSettings &settings, QueryMode mode)
    : VarnSerialBase()
{
    initWith(settings, mode);
}

Win_VarnSerialPort::Win_VarnSerialPort(const QString &name, const PortSettings &settings,
                                       QueryMode mode)
    : VarnSerialBase()
{
    setPortName(name);
    initWith(settings, mode);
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
    shareDeviceOf(s);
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
    if (writeActivity)
        CloseHandle(writeActivity);
}

void Win_VarnSerialPort::init()
{
    overlap = OVERLAPPED{};
    overlap.hEvent = createManualResetEvent();
    writeActivity = createManualResetEvent();
    overlapThread = std::make_unique<Win_VarnSerialThread>(this);
    readTransfer = std::make_unique<Transfer>();
    writeTransfer = std::make_unique<Transfer>();
    notificationGuard = std::make_unique<NotificationGuard>();
    if (const BaudRule *rule = ruleFor(baudRules, Settings.BaudRate))
        bitsPerSecond = qint32(rule->rate);
}

// The port is closed here, so each setter only stores, judged against what
// the setters before it stored.
void Win_VarnSerialPort::initWith(const PortSettings &settings, QueryMode mode)
{
    setBaudRate(settings.BaudRate);
    setDataBits(settings.DataBits);
    setStopBits(settings.StopBits);
    setParity(settings.Parity);
    setFlowControl(settings.FlowControl);
    setTimeout(settings.Timeout_Millisec);
    setQueryMode(mode);
    init();
}

// A copy works on the source's open device. A device carries one
// communication-event wait at a time, so the monitor stays with the port
// that opened it: the copy shares the device, not its events.
void Win_VarnSerialPort::shareDeviceOf(const Win_VarnSerialPort &s)
{
    // A source whose close() has let its device go is closed already.
    setOpenMode(s.sharedDevice ? s.openMode() : QIODevice::NotOpen);
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&lastErr, s.lastError(), __ATOMIC_RELAXED);
    setErrorString(s.errorString());
    port = s.port;
    Settings.FlowControl = s.Settings.FlowControl;
    Settings.Parity = s.Settings.Parity;
    Settings.DataBits = s.Settings.DataBits;
    Settings.StopBits = s.Settings.StopBits;
    Settings.BaudRate = s.Settings.BaudRate;
    sharedDevice = s.sharedDevice;
    Win_Handle = s.Win_Handle;
    Win_CommConfig = s.Win_CommConfig;
    Win_CommTimeouts = s.Win_CommTimeouts;
    deviceTimeouts = s.deviceTimeouts;
    bitsPerSecond = s.bitsPerSecond;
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
    applyingStoredSettings = true;
    // A rate that no enumerator names goes to the device as it was given.
    const qint32 rate = bitsPerSecond;
    setBaudRate(Settings.BaudRate);
    if (rate != bitsPerSecond)
        setBaudRate(rate);
    setDataBits(Settings.DataBits);
    setStopBits(Settings.StopBits);
    setParity(Settings.Parity);
    setFlowControl(Settings.FlowControl);
    setTimeout(Settings.Timeout_Millisec);
    applyingStoredSettings = false;
    writeCommConfig("line settings");
    confirmRate(std::nullopt);

    if (eventDriven) {
        applyEventDrivenTimeouts(Win_CommTimeouts);
        writeCommTimeouts();
        if (!SetCommMask(Win_Handle, EV_RXCHAR | EV_TXEMPTY | EV_DSR)) {
            const DWORD error = GetLastError();
            qCWarning(lcVarnPort, "Failed to set Comm Mask. Error code: %ld", long(error));
            Win_Handle = INVALID_HANDLE_VALUE;
            return false;
        }
    }
    sharedDevice = std::make_shared<SharedDevice>(device.release());
    sharedDevice->monitored = eventDriven;
    if (eventDriven) {
        sharedDevice->watchWrites(writeActivity);
        DWORD modemStatus = 0;
        GetCommModemStatus(Win_Handle, &modemStatus);
        reportedDsr = (modemStatus & MS_DSR_ON) != 0;
        dsrReportedBeforeEvent = false;
        startMonitor();
    }
    // QIODevice::open() empties the error string; the text stays that of the
    // code lastError() still gives.
    const QString recordedError = errorString();
    QIODevice::open(mode);
    setErrorString(recordedError);
    return isOpen();
}

void Win_VarnSerialPort::startMonitor()
{
    // Still running here only when open() runs on the monitor thread itself,
    // after a close() from the same slot: its loop simply goes on. A monitor
    // that ended by itself may have been asked to stop after its loop had
    // ended; that request must not end the new loop at once.
    const bool running = overlapThread->isRunning();
    overlapThread->keepRunning();
    if (!running)
        overlapThread->start(QThread::InheritPriority);
}

void Win_VarnSerialPort::close()
{
    std::optional<VarnPortLock> lock(std::in_place, mutex);
    if (!deviceOpen() || closeInProgress)
        return;
    closeInProgress = true;
    waitsEnding = true;
    sharedDevice->wakeWaiters();
    // The output has the time-out as a whole to leave; what the line did not
    // take by then is dropped, unless a copy still works on the device and
    // may yet see it go.
    const qint64 unsent = deviceLost ? 0 : waitForOutput(OutputWait::Bounded);
    if (sharedDevice.use_count() == 1) {
        if (unsent > 0) {
            PurgeComm(Win_Handle, PURGE_TXABORT | PURGE_TXCLEAR);
            qCWarning(lcVarnPort,
                      "Win_VarnSerialPort: closing %s dropped %lld bytes the line did not take in "
                      "time",
                      qPrintable(port), static_cast<long long>(unsent));
        }
    }
    cancelTransfers();
    lock.reset();
    // The readers and writers leave once their cancelled transfers have
    // ended; only then may their records and the device go. None can come
    // back meanwhile, so each lock is only passed through, and holding one
    // while taking the next would add an order between them.
    for (QRecursiveMutex *lane : {&readMutex, &writeMutex, &writtenWaitMutex})
        const VarnPortLock passing(lane);
    lock.emplace(mutex);
    sharedDevice->stopWatchingWrites(writeActivity);
    if (overlapThread->isRunning()) {
        sharedDevice->monitored = false;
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
    sharedDevice.reset();
    Win_Handle = INVALID_HANDLE_VALUE;
    deviceLost = false;
    closeInProgress = false;
    waitsEnding = false;
    // QIODevice's close() emits aboutToClose(), whose slots may call into the
    // port from here while other threads wait for its locks: no lock of the
    // port is held then. Until it has run the port still reads as open, with
    // no device (deviceOpen() is false): every call answers as on a closed
    // port, and open() refuses, as on a port not yet closed.
    lock.reset();
    QIODevice::close();
}

// True when `error` says the device went away, which is then recorded; the
// caller holds the port mutex.
bool Win_VarnSerialPort::failedWithLoss(DWORD error)
{
    if (deviceLost)
        return true;
    bool gone = lossError(error);
    if (!gone && error == ERROR_OPERATION_ABORTED && !closeInProgress) {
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
    if (deviceLost)
        return;
    deviceLost = true;
    qCWarning(lcVarnPort, "Win_VarnSerialPort: the device %s went away", qPrintable(port));
    // Clearing the mask ends a wait the vanished driver left pending.
    if (overlapThread->isRunning())
        overlapThread->stop();
    setLastError(ERR_DEVICE_REMOVED);
}

// Ends the read and the write that other threads wait on; they see it as a
// failed transfer.
void Win_VarnSerialPort::cancelTransfers()
{
    for (Transfer *transfer : {readTransfer.get(), writeTransfer.get()}) {
        if (!transfer->inFlight)
            continue;
        // Wine leaves a communication-event wait pending when it is
        // cancelled; clearing the mask ends it on every system.
        if (transfer->eventWait)
            SetCommMask(Win_Handle, 0);
        else
            CancelIoEx(Win_Handle, &transfer->overlapped);
    }
}

// Output stands still only when the line does not take it (flow control
// holding it, say): the wait goes on for as long as some of it leaves within
// the time-out, which a healthy line always does, whatever its rate.
void Win_VarnSerialPort::flush()
{
    const VarnPortLock lock(mutex);
    if (deviceOpen() && !deviceLost)
        waitForOutput(OutputWait::WhileMoving);
}

// Waits for the output to leave, for as long as some of it leaves within the
// time-out (WhileMoving, flush()) or for the time-out as a whole (Bounded,
// close(), so that a slow line far behind cannot hold it); 500 ms when the
// time-out is 0 or less. Returns what is still unsent. The caller holds the
// port mutex.
qint64 Win_VarnSerialPort::waitForOutput(OutputWait how)
{
    const qint32 boundMs =
        Settings.Timeout_Millisec > 0 ? Settings.Timeout_Millisec : defaultOutputStallMs;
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
bool Win_VarnSerialPort::deviceOpen() const
{
    return isOpen() && sharedDevice;
}

// The driver's output queue, or the writes still in flight where the driver
// counts them apart from it (Wine does), whichever is more. `progress`, when
// given, gets both counts: a write in flight counts whole until it completes,
// so while a large one leaves, only the queue shows it moving.
qint64 Win_VarnSerialPort::unsentBytes(std::pair<qint64, qint64> *progress)
{
    DWORD errors = 0;
    COMSTAT status{};
    qint64 queued = 0;
    if (ClearCommError(Win_Handle, &errors, &status)) {
        // Asking clears the driver's error bits; what they said is kept.
        translateError(errors);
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
    if (!ClearCommError(Win_Handle, &errors, &status))
        return 0;
    // Asking clears the driver's error bits: what they said is kept for
    // lastError(), as bytesAvailable() keeps it.
    const_cast<Win_VarnSerialPort *>(this)->translateError(errors);
    return status.cbInQue;
}

qint64 Win_VarnSerialPort::bytesAvailable()
{
    COMSTAT status{};
    {
        const VarnPortLock lock(mutex);
        if (!deviceOpen())
            return 0;
        if (deviceLost)
            return QIODevice::bytesAvailable() > 0 ? QIODevice::bytesAvailable() : -1;
        DWORD errors = 0;
        if (!ClearCommError(Win_Handle, &errors, &status)) {
            // A device that stopped answering (one unplugged, for instance)
            // must not read as an idle line to a caller that trusts
            // lastError(), or its polling loop would wait forever.
            if (!failedWithLoss(GetLastError()))
                setLastError(ERR_IO);
            return -1;
        }
        translateError(errors);
        // A line error just recorded must stay visible to lastError().
        if (errors == 0)
            setLastError(ERR_NONE);
    }
    return qint64(status.cbInQue) + QIODevice::bytesAvailable();
}

qint64 Win_VarnSerialPort::bytesToWrite() const
{
    const VarnPortLock lock(mutex);
    // Asking the driver clears its error bits, which the port keeps.
    return deviceOpen() && !deviceLost ? const_cast<Win_VarnSerialPort *>(this)->unsentBytes()
                                       : 0;
}

namespace {

std::optional<std::chrono::steady_clock::time_point> deadlineAfter(int msecs)
{
    if (msecs < 0)
        return std::nullopt;
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(msecs);
}

// What is left of the wait, as WaitForSingleObject takes it.
DWORD millisecondsUntil(std::optional<std::chrono::steady_clock::time_point> deadline)
{
    if (!deadline)
        return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    return DWORD(std::clamp<qint64>(left.count(), 0, INFINITE - 1));
}

} // namespace

// What the driver holds for reading; 0 when it cannot be asked.
qint64 Win_VarnSerialPort::queuedInput()
{
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(Win_Handle, &errors, &status))
        return 0;
    translateError(errors);
    return status.cbInQue;
}

// Waits queue with the reads, so close() ends them as it ends a read.
bool Win_VarnSerialPort::waitForReadyRead(int msecs)
{
    const auto deadline = deadlineAfter(msecs);
    const VarnPortLock reading(&readMutex);
    std::optional<VarnPortLock> lock(std::in_place, mutex);
    if (!deviceOpen() || closeInProgress)
        return false;
    if (deviceLost)
        return QIODevice::bytesAvailable() > 0;
    const std::shared_ptr<SharedDevice> device = sharedDevice;
    // Taken before the queue is asked, so that bytes either show there or
    // come with a later delivery.
    quint64 seen = device->delivered(&SharedDevice::Deliveries::readyRead);
    if (QIODevice::bytesAvailable() > 0 || queuedInput() > 0)
        return true;
    if (device->monitored) {
        // The monitor reports new bytes; its delivery of readyRead() ends
        // the wait, unless what it reported has been read meanwhile (a
        // report may come after its bytes were read).
        lock.reset();
        for (;;) {
            if (!device->waitForDeliveryAfter(&SharedDevice::Deliveries::readyRead, seen,
                                              deadline, waitsEnding))
                return false;
            lock.emplace(mutex);
            if (closeInProgress)
                return false;
            if (QIODevice::bytesAvailable() > 0 || queuedInput() > 0)
                return true;
            seen = device->delivered(&SharedDevice::Deliveries::readyRead);
            lock.reset();
        }
    }

    // No monitor watches the device: a communication-event wait of this
    // port's own, for the first byte that arrives. The device's wait lock
    // comes before the port mutex, as everywhere.
    lock.reset();
    const std::lock_guard<std::mutex> oneWaitPerDevice(device->eventWaitLock);
    lock.emplace(mutex);
    if (!deviceOpen() || closeInProgress)
        return false;
    const HANDLE handle = Win_Handle;
    Transfer &wait = *readTransfer;
    wait.restart(true);
    if (!SetCommMask(handle, EV_RXCHAR))
        return false;
    // Clearing the mask ends the wait, where Wine ignores a cancellation.
    const auto endWait = [&] {
        SetCommMask(handle, 0);
        DWORD transferred = 0;
        GetOverlappedResult(handle, &wait.overlapped, &transferred, TRUE);
    };
    if (!WaitCommEvent(handle, &wait.events, &wait.overlapped)
        && GetLastError() != ERROR_IO_PENDING) {
        SetCommMask(handle, 0);
        return false;
    }
    // Bytes that came before the wait began show only in the queue.
    if (queuedInput() > 0) {
        endWait();
        return true;
    }
    wait.inFlight = true;
    lock.reset();
    WaitForSingleObject(wait.event.get(), millisecondsUntil(deadline));
    lock.emplace(mutex);
    wait.inFlight = false;
    endWait();
    return !closeInProgress && queuedInput() > 0;
}

bool Win_VarnSerialPort::waitForBytesWritten(int msecs)
{
    const auto deadline = deadlineAfter(msecs);
    const VarnPortLock waiting(&writtenWaitMutex);
    std::shared_ptr<SharedDevice> device;
    quint64 seen = 0;
    {
        const VarnPortLock lock(mutex);
        if (!deviceOpen() || closeInProgress || deviceLost || !sharedDevice->monitored)
            return false;
        device = sharedDevice;
        seen = device->delivered(&SharedDevice::Deliveries::bytesWritten);
        if (device->unreported() == 0)
            return false;
    }
    return device->waitForDeliveryAfter(&SharedDevice::Deliveries::bytesWritten, seen, deadline,
                                        waitsEnding);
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
    const VarnPortLock reading(&readMutex);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD count = 0;
    {
        const VarnPortLock lock(mutex);
        if (deviceLost)
            return -1;
        if (closeInProgress || !sharedDevice) {
            setLastError(ERR_READ_FAILED);
            return -1;
        }
        DWORD size = dwordCount(maxSize);
        if (readsAtOnce(deviceTimeouts)) {
            // Only what is queued is asked for: Wine, and drivers like it,
            // keep an overlapped read of more, or of an empty queue, pending
            // whatever the time-outs say.
            DWORD errors = 0;
            COMSTAT status{};
            if (!ClearCommError(Win_Handle, &errors, &status)) {
                if (!failedWithLoss(GetLastError()))
                    setLastError(ERR_READ_FAILED);
                return -1;
            }
            translateError(errors);
            size = std::min(size, status.cbInQue);
            if (size == 0)
                return 0;
        }
        readTransfer->restart();
        if (ReadFile(Win_Handle, data, size, &count, &readTransfer->overlapped))
            return count;
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            if (!failedWithLoss(error))
                setLastError(ERR_READ_FAILED);
            return -1;
        }
        readTransfer->inFlight = true;
        handle = Win_Handle;
    }
    const bool finished = GetOverlappedResult(handle, &readTransfer->overlapped, &count, TRUE);
    const DWORD error = GetLastError();
    const VarnPortLock lock(mutex);
    readTransfer->inFlight = false;
    // Windows ends a read whose time-out passed with what came, possibly
    // nothing; Wine ends one that got nothing with ERROR_TIMEOUT. A read
    // that close() cancelled fails.
    if (finished || error == ERROR_TIMEOUT)
        return count;
    if (!failedWithLoss(error))
        setLastError(ERR_READ_FAILED);
    return -1;
}

// Writers queue on the write lock, so the bytes of one write stay together;
// a Polling write waiting for the line holds only that lock.
qint64 Win_VarnSerialPort::writeData(const char *data, qint64 maxSize)
{
    const VarnPortLock writing(&writeMutex);
    const DWORD size = dwordCount(maxSize);
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD written = 0;
    {
        const VarnPortLock lock(mutex);
        if (deviceLost)
            return -1;
        if (closeInProgress || !sharedDevice) {
            setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        if (queryMode() == EventDriven) {
            // A closed port has no device to write to.
            const qint64 accepted = sharedDevice ? sharedDevice->write(data, size) : -1;
            if (accepted < 0 && !failedWithLoss(GetLastError()))
                setLastError(ERR_WRITE_FAILED);
            return accepted;
        }
        writeTransfer->restart();
        writeTransfer->size = size;
        if (WriteFile(Win_Handle, data, size, &written, &writeTransfer->overlapped))
            return written;
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            if (!failedWithLoss(error))
                setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        writeTransfer->inFlight = true;
        handle = Win_Handle;
    }
    const bool finished = GetOverlappedResult(handle, &writeTransfer->overlapped, &written, TRUE);
    const DWORD error = GetLastError();
    const VarnPortLock lock(mutex);
    writeTransfer->inFlight = false;
    // A write that its time-out, or close(), ended part-way sent what it sent.
    if (finished || error == ERROR_TIMEOUT || written > 0)
        return written;
    if (!failedWithLoss(error))
        setLastError(ERR_WRITE_FAILED);
    return -1;
}

bool Win_VarnSerialPort::appliesToDevice() const
{
    return (deviceOpen() && !deviceLost) || applyingStoredSettings;
}

// The one place the configuration goes to the device. A refusal is said and
// recorded, and what the device really has replaces what was asked for, so
// the getters tell the truth.
void Win_VarnSerialPort::writeCommConfig(const char *what)
{
    if (applyingStoredSettings)
        return;
    if (SetCommConfig(Win_Handle, &Win_CommConfig, sizeof(COMMCONFIG)))
        return;
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return;
    warnRefused(what, error);
    setLastError(ERR_IO);
    DCB actual{};
    actual.DCBlength = sizeof(DCB);
    if (GetCommState(Win_Handle, &actual)) {
        Win_CommConfig.dcb = actual;
        storeSettingsOf(actual, Settings);
        bitsPerSecond = qint32(actual.BaudRate);
    }
}

void Win_VarnSerialPort::writeCommTimeouts()
{
    if (SetCommTimeouts(Win_Handle, &Win_CommTimeouts)) {
        deviceTimeouts = Win_CommTimeouts;
        return;
    }
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return;
    warnRefused("time-outs", error);
    setLastError(ERR_IO);
    if (GetCommTimeouts(Win_Handle, &Win_CommTimeouts))
        deviceTimeouts = Win_CommTimeouts;
}

void Win_VarnSerialPort::setBaudRate(BaudRateType baudRate)
{
    const BaudRule *rule = ruleFor(baudRules, baudRate);
    if (!rule) {
        warnUnknown("baud rate", baudRate);
        return;
    }
    const VarnPortLock lock(mutex);
    const qint32 previous = bitsPerSecond;
    Settings.BaudRate = rule->stored;
    bitsPerSecond = qint32(rule->rate);
    if (!appliesToDevice())
        return;
    warnIfSet(rule->warning);
    applyBaudRate(Win_CommConfig.dcb, rule->rate);
    writeCommConfig("baud rate");
    confirmRate(previous);
}

void Win_VarnSerialPort::setBaudRate(qint32 rate)
{
    if (rate <= 0) {
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: refusing the baud rate %d, which is no number of bits per "
                  "second",
                  int(rate));
        return;
    }
    const VarnPortLock lock(mutex);
    const qint32 previous = bitsPerSecond;
    bitsPerSecond = rate;
    if (const BaudRule *rule = enumeratorOfRate(DWORD(rate)))
        Settings.BaudRate = rule->argument;
    if (!appliesToDevice())
        return;
    applyBaudRate(Win_CommConfig.dcb, DWORD(rate));
    writeCommConfig(QByteArray("baud rate " + QByteArray::number(rate)).constData());
    confirmRate(previous);
}

qint32 Win_VarnSerialPort::baudRateValue() const
{
    const VarnPortLock lock(mutex);
    return bitsPerSecond;
}

// Some drivers take a rate they cannot run and run another (Wine runs 38400
// then): what the device reports decides. A rate it did not take gives way
// to the one before, as a refused one does.
void Win_VarnSerialPort::confirmRate(std::optional<qint32> previous)
{
    if (applyingStoredSettings)
        return;
    DCB actual{};
    actual.DCBlength = sizeof(DCB);
    if (!GetCommState(Win_Handle, &actual) || qint32(actual.BaudRate) == bitsPerSecond)
        return;
    const qint32 asked = bitsPerSecond;
    setLastError(ERR_IO);
    if (previous && *previous != qint32(actual.BaudRate)) {
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: the device did not take the baud rate %d; it stays at %d",
                  int(asked), int(*previous));
        applyBaudRate(Win_CommConfig.dcb, DWORD(*previous));
        writeCommConfig("previous baud rate");
        bitsPerSecond = *previous;
    } else {
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: the device did not take the baud rate %d; it runs at %lu",
                  int(asked), static_cast<unsigned long>(actual.BaudRate));
        Win_CommConfig.dcb.BaudRate = actual.BaudRate;
        bitsPerSecond = qint32(actual.BaudRate);
    }
    if (const BaudRule *rule = enumeratorOfRate(DWORD(bitsPerSecond)))
        Settings.BaudRate = rule->argument;
}

void Win_VarnSerialPort::setDataBits(DataBitsType dataBits)
{
    const DataBitsRule *rule = ruleFor(dataBitsRules, dataBits);
    if (!rule) {
        warnUnknown("data bits", dataBits);
        return;
    }
    const VarnPortLock lock(mutex);
    const bool refused = Settings.StopBits == rule->refusedWith;
    if (!refused)
        Settings.DataBits = dataBits;
    if (!appliesToDevice())
        return;
    if (refused) {
        qCWarning(lcVarnPort, "%s", rule->refusal);
        return;
    }
    applyDataBits(Win_CommConfig.dcb, rule->byteSize);
    writeCommConfig("data bits");
}

void Win_VarnSerialPort::setParity(ParityType parity)
{
    const ParityRule *rule = ruleFor(parityRules, parity);
    if (!rule) {
        warnUnknown("parity", parity);
        return;
    }
    const VarnPortLock lock(mutex);
    Settings.Parity = parity;
    if (!appliesToDevice())
        return;
    if (!rule->warnsOnlyWithEightDataBits || Settings.DataBits == DATA_8)
        warnIfSet(rule->warning);
    applyParity(Win_CommConfig.dcb, *rule);
    writeCommConfig("parity");
}

void Win_VarnSerialPort::setStopBits(StopBitsType stopBits)
{
    const StopBitsRule *rule = ruleFor(stopBitsRules, stopBits);
    if (!rule) {
        warnUnknown("stop bits", stopBits);
        return;
    }
    const VarnPortLock lock(mutex);
    const bool refused = refusesDataBits(*rule, Settings.DataBits);
    if (!refused)
        Settings.StopBits = stopBits;
    if (!appliesToDevice())
        return;
    warnIfSet(rule->portabilityWarning);
    if (refused) {
        qCWarning(lcVarnPort, "%s", rule->refusal);
        return;
    }
    applyStopBits(Win_CommConfig.dcb, rule->stopBits);
    writeCommConfig("stop bits");
}

void Win_VarnSerialPort::setFlowControl(FlowType flow)
{
    const FlowRule *rule = ruleFor(flowRules, flow);
    if (!rule) {
        warnUnknown("flow control", flow);
        return;
    }
    const VarnPortLock lock(mutex);
    Settings.FlowControl = flow;
    if (!appliesToDevice())
        return;
    applyFlowControl(Win_CommConfig.dcb, *rule);
    writeCommConfig("flow control");
}

void Win_VarnSerialPort::setTimeout(long millisec)
{
    const VarnPortLock lock(mutex);
    const qint32 ms = clampTimeout(millisec);
    Settings.Timeout_Millisec = ms;
    applyTimeout(Win_CommTimeouts, ms);
    // Event-driven reads keep the time-outs open() gave the device.
    if (appliesToDevice() && queryMode() != EventDriven)
        writeCommTimeouts();
}

void Win_VarnSerialPort::escape(DWORD function, const char *what)
{
    const VarnPortLock lock(mutex);
    if (!deviceOpen() || deviceLost || EscapeCommFunction(Win_Handle, function))
        return;
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return;
    warnRefused(what, error);
    setLastError(ERR_IO);
}

void Win_VarnSerialPort::setDtr(bool set)
{
    escape(set ? SETDTR : CLRDTR, set ? "raising of DTR" : "lowering of DTR");
}

void Win_VarnSerialPort::setRts(bool set)
{
    escape(set ? SETRTS : CLRRTS, set ? "raising of RTS" : "lowering of RTS");
}

ulong Win_VarnSerialPort::lineStatus()
{
    ulong result = 0;
    DWORD word = 0;
    const VarnPortLock lock(mutex);
    if (deviceOpen() && !deviceLost && !GetCommModemStatus(Win_Handle, &word)) {
        word = 0;
        failedWithLoss(GetLastError());
    }
    for (const ModemLine &modemLine : modemLines) {
        if (word & modemLine.modemStatus)
            result |= modemLine.line;
    }
    return result;
}

void Win_VarnSerialPort::setExclusiveAccess(bool exclusive)
{
    if (!exclusive)
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: Windows opens a serial port for one program at a time; "
                  "access stays exclusive");
}

bool Win_VarnSerialPort::holdBreak(bool set)
{
    if (set ? SetCommBreak(Win_Handle) : ClearCommBreak(Win_Handle))
        return true;
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return false;
    warnRefused(set ? "break condition" : "end of the break condition", error);
    setLastError(ERR_IO);
    return false;
}

// The break goes out with the output, so it waits its turn with the writes,
// and holds only the write lock while the line is held.
bool Win_VarnSerialPort::sendBreak(int milliseconds)
{
    constexpr int defaultBreakMs = 250;
    const VarnPortLock writing(&writeMutex);
    {
        const VarnPortLock lock(mutex);
        if (!deviceOpen() || closeInProgress) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (deviceLost || !holdBreak(true))
            return false;
    }
    QThread::msleep(ulong(milliseconds > 0 ? milliseconds : defaultBreakMs));
    const VarnPortLock lock(mutex);
    return holdBreak(false);
}

bool Win_VarnSerialPort::setBreakEnabled(bool set)
{
    const VarnPortLock lock(mutex);
    if (!deviceOpen()) {
        setLastError(ERR_BAD_HANDLE);
        return false;
    }
    return !deviceLost && holdBreak(set);
}

bool Win_VarnSerialPort::clear(Directions directions)
{
    {
        const VarnPortLock lock(mutex);
        if (!deviceOpen()) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (deviceLost)
            return false;
        DWORD flags = 0;
        if (directions & Input)
            flags |= PURGE_RXABORT | PURGE_RXCLEAR;
        if (directions & Output)
            flags |= PURGE_TXABORT | PURGE_TXCLEAR;
        if (!PurgeComm(Win_Handle, flags)) {
            const DWORD error = GetLastError();
            if (failedWithLoss(error))
                return false;
            warnRefused("purge", error);
            setLastError(ERR_IO);
            return false;
        }
    }
    // Outside the port mutex: QIODevice may ask readData() for more, which
    // takes the read lock first.
    if (directions & Input)
        QIODevice::skip(QIODevice::bytesAvailable());
    return true;
}

void Win_VarnSerialPort::terminateCommWait()
{
    SetCommMask(Win_Handle, 0);
}

void Win_VarnSerialPort::monitorCommEvent()
{
    commEventMask = 0;
    ResetEvent(overlap.hEvent);
    if (!WaitCommEvent(Win_Handle, &commEventMask, &overlap)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // A wait refused because a stop has just cleared the mask is that
            // stop taking effect, not a fault. Any other refusal means the
            // device can no longer be waited on (it was unplugged, say):
            // retrying would spin and print this on every pass, so the
            // monitor says it once and ends. The next open() restarts it.
            if (!overlapThread->stopRequested()) {
                qCCritical(lcVarnPort, "WaitCommEvent error %ld\n", long(error));
                overlapThread->endAfterThisPass();
                const VarnPortLock lock(mutex);
                if (!closeInProgress && sharedDevice)
                    failedWithLoss(error);
            }
            return;
        }
        // A stop that came after the loop tested its flag cleared the mask
        // before this wait existed, and nothing would wake it.
        if (overlapThread->stopRequested())
            terminateCommWait();
        else
            reportDsrChangeBetweenWaits();
    }
    if (!awaitCommEvent())
        return;
    DWORD transferred = 0;
    if (!GetOverlappedResult(Win_Handle, &overlap, &transferred, FALSE)) {
        // Windows completes a wait whose mask a stop cleared with no events;
        // Wine, and drivers that cancel it instead, end it as aborted. Either
        // is the stop taking effect.
        const DWORD error = GetLastError();
        if (error == ERROR_OPERATION_ABORTED && overlapThread->stopRequested())
            return;
        qCWarning(lcVarnPort, "Comm event overlapped error %ld", long(error));
        // A driver that went away fails every wait: the monitor ends, and
        // the port says so once, queued to its own thread.
        const VarnPortLock lock(mutex);
        if (!closeInProgress && sharedDevice)
            failedWithLoss(error);
        return;
    }

    const DWORD events = commEventMask;
    if (events & EV_RXCHAR)
        announceReadyRead();
    if (events & EV_TXEMPTY)
        reportWritten();
    // Not a virtual call: when an open port is destroyed, the destructors of
    // its subclasses run before this class's stops the monitor.
    if (events & EV_DSR) {
        const bool dsr = (Win_VarnSerialPort::lineStatus() & LINE_DSR) != 0;
        // The change the level showed before this wait completed, reported
        // once already.
        const bool reportedEarly = dsrReportedBeforeEvent && dsr == reportedDsr;
        dsrReportedBeforeEvent = false;
        reportedDsr = dsr;
        if (!reportedEarly)
            emit dsrChanged(dsr);
    }
}

// Waits for the pending communication event, and meanwhile reports the
// writes that finish. EV_TXEMPTY alone does not say when a write is done:
// Wine raises it whenever the pseudo-terminal's queue runs empty, which
// happens between the pieces in which it hands a large write over, while the
// write is still pending, and it raises none once the write completes, so
// that write's bytes would wait for a later event that may never come. So
// the monitor also wakes when a write starts (writeActivity) and when the
// oldest one in flight completes. False when the wait failed.
bool Win_VarnSerialPort::awaitCommEvent()
{
    for (;;) {
        // The oldest write is taken before the finished ones are reported:
        // one that completes in between is then either reported or waited
        // for. A write that completed while the last event was handled woke
        // nobody, so its bytes are reported here.
        const std::shared_ptr<PendingWrite> oldest =
            sharedDevice ? sharedDevice->oldestUnfinished() : nullptr;
        // An event that came meanwhile is handled first, so its pass keeps
        // its order (readyRead(), then bytesWritten()).
        if (WaitForSingleObject(overlap.hEvent, 0) == WAIT_OBJECT_0)
            return true;
        // A slot on this thread may close the port meanwhile: the stop that
        // came with it ends the communication-event wait.
        reportWritten();
        const HANDLE events[] = {overlap.hEvent, writeActivity,
                                 oldest ? oldest->event.get() : nullptr};
        // The communication event comes first when several are set.
        const DWORD woken =
            WaitForMultipleObjects(oldest ? 3 : 2, events, FALSE, INFINITE);
        if (woken == WAIT_OBJECT_0)
            return true;
        if (woken != WAIT_OBJECT_0 + 1 && woken != WAIT_OBJECT_0 + 2)
            return false;
        // Reset before the writes are looked at again: a write that starts
        // later sets it again.
        ResetEvent(writeActivity);
    }
}

// Windows keeps the events that come while no wait is pending; Wine, and
// drivers like it, report only the changes after a wait began. A change of
// DSR between two waits still shows in its level, read once this one is
// pending, without the port mutex that close() may hold. A change that came
// just after the wait began is also reported by the wait, and that report
// is then left out.
void Win_VarnSerialPort::reportDsrChangeBetweenWaits()
{
    dsrReportedBeforeEvent = false;
    DWORD modemStatus = 0;
    if (!GetCommModemStatus(Win_Handle, &modemStatus))
        return;
    const bool dsr = (modemStatus & MS_DSR_ON) != 0;
    if (dsr == reportedDsr)
        return;
    reportedDsr = dsr;
    dsrReportedBeforeEvent = true;
    emit dsrChanged(dsr);
}

// Reports what the writes of this port and its copies that have finished
// carried, without waiting: a write still in flight may be held back by the
// line indefinitely, and close() waits for this thread. Its bytes stay
// counted until a later report, when it completes. Nothing new, no report:
// an EV_TXEMPTY may come before any write, or for bytes already reported.
void Win_VarnSerialPort::reportWritten()
{
    // A slot on this thread may have closed the port earlier in the pass.
    if (!sharedDevice)
        return;
    const qint64 written = sharedDevice->takeWritten();
    if (written > 0)
        announceWritten(written);
}

// A slot of readyRead() or bytesWritten() that runs a pass of the monitor
// itself, from this thread, must not be entered again from inside itself:
// what the pass reports is held back until the delivery returns, and then
// follows, bytes-written counts summed.
void Win_VarnSerialPort::announceReadyRead()
{
    {
        const std::lock_guard<std::mutex> guard(notificationGuard->mutex);
        notificationGuard->readyReadHeld = true;
        if (notificationGuard->delivering)
            return;
    }
    deliverNotifications();
}

void Win_VarnSerialPort::announceWritten(qint64 written)
{
    {
        const std::lock_guard<std::mutex> guard(notificationGuard->mutex);
        notificationGuard->writtenHeld = notificationGuard->writtenHeld.value_or(0) + written;
        if (notificationGuard->delivering)
            return;
    }
    deliverNotifications();
}

void Win_VarnSerialPort::deliverNotifications()
{
    for (;;) {
        bool readyReadDue = false;
        std::optional<qint64> writtenDue;
        {
            const std::lock_guard<std::mutex> guard(notificationGuard->mutex);
            readyReadDue = std::exchange(notificationGuard->readyReadHeld, false);
            writtenDue = std::exchange(notificationGuard->writtenHeld, std::nullopt);
            notificationGuard->delivering = readyReadDue || writtenDue;
            if (!notificationGuard->delivering)
                return;
        }
        if (readyReadDue)
            emit readyRead();
        if (writtenDue)
            emit bytesWritten(*writtenDue);
        // A slot on this thread may have closed the port meanwhile.
        if (sharedDevice)
            sharedDevice->noteDelivered(readyReadDue, writtenDue.has_value());
    }
}
