#ifndef VARNPORT_WIN_PORT_P_H
#define VARNPORT_WIN_PORT_P_H

// What the units of the Windows port share: handle and lock guards, the
// records of the transfers in flight, and the port's private part.

#include "win_varnserialport.h"

#include "varnportlock_p.h"
#include "varnportlogging_p.h"
#include "chunkqueue_p.h"

#include <QtCore/QReadWriteLock>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace winport {

inline void lockExclusively(QReadWriteLock *lock)
{
    lock->lockForWrite();
}

inline void unlockExclusively(QReadWriteLock *lock)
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

inline HANDLE createManualResetEvent()
{
    return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The system counts bytes in a DWORD: a larger request is cut down to what
// one call can carry instead of wrapping around.
inline DWORD dwordCount(qint64 size)
{
    return DWORD(qBound<qint64>(0, size, MAXDWORD));
}

inline qint32 clampTimeout(long millisec)
{
    return qint32(std::clamp<long>(millisec, INT_MIN, INT_MAX));
}

inline bool onMonitorThread(const QThread &monitor)
{
    return QThread::currentThread() == &monitor;
}

// Returns at once when the monitor has ended, or never ran.
inline void joinMonitor(Win_VarnSerialThread &monitor)
{
    monitor.wait();
    announceAcquire(&monitor);
}

// How long a Polling write may wait for room, and how long output may stand
// still before flush() stops waiting for it or close() drops it, when the
// time-out gives no bound.
constexpr qint32 defaultOutputStallMs = 500;

// Every refusal of the device is said, with the system's reason.
inline void warnRefused(const char *what, DWORD error)
{
    qCWarning(lcVarnPort,
              "Win_VarnSerialPort: the device refused the %s, system error %lu", what,
              static_cast<unsigned long>(error));
}

class SharedDevice;

// The overlapped record of one read or Polling write, reused by the next
// once the port has waited for it to end.
struct Transfer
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
struct NotificationGuard
{
    std::mutex mutex;
    bool delivering = false;
    bool readyReadHeld = false;
    std::optional<qint64> writtenHeld;
};

// One overlapped write, queued or in flight. The system reads the bytes and
// fills in the record until the write completes, so both live here,
// untouched by later writes, until then. A queued write has not gone to the
// system yet, and its event stays unset until it has and is done.
struct PendingWrite
{
    PendingWrite(const char *data, DWORD size) : bytes(data, data + size)
    {
        overlapped.hEvent = event.get();
    }

    bool finished() const { return WaitForSingleObject(event.get(), 0) == WAIT_OBJECT_0; }

    UniqueHandle event{createManualResetEvent()};
    std::vector<char> bytes;
    OVERLAPPED overlapped{};
    bool started = false;
};

// How long waitForOutput() waits: while the output moves (flush()), or for
// the time-out as a whole (close()).
enum class OutputWait { WhileMoving, Bounded };

} // namespace winport

using winport::createManualResetEvent;
using winport::UniqueHandle;

// What a port keeps beyond the members its class declares, and the work
// that is not part of its interface. `q` is the port it belongs to.
class Win_VarnSerialPortPrivate
{
public:
    explicit Win_VarnSerialPortPrivate(Win_VarnSerialPort *port) : q(port) {}

    // Lifecycle and data path (win_varnserialport.cpp).
    void initWith(const PortSettings &settings, VarnSerialBase::QueryMode mode);
    bool deviceOpen() const;
    void cancelTransfers();
    qint64 waitForOutput(winport::OutputWait how);
    qint64 unsentBytes(std::pair<qint64, qint64> *progress = nullptr);
    qint64 queuedInput();
    qint64 storedBytes() const;
    qint64 storeQueuedInput();
    qint64 writtenWithin(DWORD size, DWORD written);
    // Copies (device_ownership.cpp).
    void shareDeviceOf(const Win_VarnSerialPort &s);
    // Writing the configuration (settings_rules.cpp).
    bool appliesToDevice() const;
    void writeCommConfig(const char *what);
    void writeCommTimeouts();
    void confirmRate(std::optional<qint32> previous);
    // The monitor (event_path.cpp).
    void startMonitor();
    bool monitorStopRequested() const;
    void endMonitorAfterThisPass();
    bool awaitCommEvent();
    void reportDsrChangeBetweenWaits();
    void reportWritten();
    void announceReadyRead();
    void announceWritten(qint64 written);
    void deliverNotifications();
    // The line (line_control.cpp).
    void escape(DWORD function, const char *what);
    bool holdBreak(bool set);
    // A device that went away (device_loss.cpp).
    bool failedWithLoss(DWORD error);
    void loseDevice();
    void checkDeviceWhileWaiting();

    Win_VarnSerialPort *const q;

    // Copies share one open device and what was written on it; the last of
    // them to let go closes it.
    std::shared_ptr<winport::SharedDevice> sharedDevice;
    // The mask the pending WaitCommEvent fills in; it must outlive the pass
    // that started the wait.
    DWORD commEventMask = 0;
    // Set at each EventDriven write on the device while this port's monitor
    // watches it, so that the monitor reports writes that finish without an
    // EV_TXEMPTY after them.
    HANDLE writeActivity = nullptr;
    // The DSR level last reported by dsrChanged(), or found by open(); the
    // monitor's own.
    bool reportedDsr = false;
    // Set when that level came from a read between waits, until the next.
    bool dsrReportedBeforeEvent = false;
    // open() re-applies the stored settings before the device counts as open.
    bool applyingStoredSettings = false;
    // From the start of close() until it is done: transfers that begin
    // meanwhile fail, and a second close() has nothing to do.
    bool closeInProgress = false;
    // The speed open() applies, or the device runs at, in bits per second.
    qint32 bitsPerSecond = 0;
    // The time-outs the device has, which decide how a read asks for bytes.
    COMMTIMEOUTS deviceTimeouts{};
    // Reads, and writes, queue on their own lock; each waits for its
    // transfer holding only that lock, and close() waits for both.
    QRecursiveMutex readMutex;
    QRecursiveMutex writeMutex;
    // Held by waitForBytesWritten(), so close() waits for it to leave.
    QRecursiveMutex writtenWaitMutex;
    // Set once the device went away (unplugged, its driver gone): every call
    // fails at once from then on, and the monitor ends.
    bool deviceLost = false;
    // Set by close() to end the waits for the monitor's signals.
    std::atomic<bool> waitsEnding{false};
    // The overlapped records of the read and of the Polling write in
    // progress.
    std::unique_ptr<winport::Transfer> readTransfer;
    std::unique_ptr<winport::Transfer> writeTransfer;
    std::unique_ptr<winport::NotificationGuard> notificationGuard;
    // Bytes canReadLine() and waitForReadyRead() moved out of the driver,
    // which reads hand out first.
    std::unique_ptr<ChunkQueue> received;
    // Bytes Polling writes gave the driver since the last waitForBytesWritten().
    qint64 writtenSinceWait = 0;
};

#endif
