#ifndef VARNPORT_WIN_DEVICE_OWNERSHIP_P_H
#define VARNPORT_WIN_DEVICE_OWNERSHIP_P_H

#include "port_p.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace winport {

// The open device the copies of a port share, closed when the last of them
// lets go, with what all of them wrote in EventDriven mode: the bytes the
// driver accepted that bytesWritten() has not reported yet, and the writes
// still in flight. The port that runs the monitor reports for every copy.
class SharedDevice
{
public:
    explicit SharedDevice(HANDLE handle) : handle_(handle) {}
    // The system fills in a write's record until the write ends, and a
    // cancelled write ends only later: each is waited for before its record
    // goes, and the handle is closed after them.
    ~SharedDevice();
    SharedDevice(const SharedDevice &) = delete;
    SharedDevice &operator=(const SharedDevice &) = delete;

    // Starts an overlapped write and counts what the driver accepted: all
    // of a write it finished at once, or one it took in flight, whose record
    // is then kept. -1 when it refused the write. The lock the reports take
    // is held throughout, since a driver may signal that its transmit buffer
    // drained before WriteFile has returned, and that report must count
    // this write. The monitor is told of every write the driver took.
    //
    // One write is with the driver at a time: a write made while another is
    // in flight is queued, counted as accepted, and started once those
    // before it have finished (by the next write, report or count of what
    // is in flight, the monitor's among them). Wine hands overlapped writes
    // that wait for room in the terminal to it in no fixed order, so that
    // the bytes of a later write can go out before those of an earlier one.
    qint64 write(const char *data, DWORD size);

    // Drops the queued writes that have not gone to the driver, for a purge
    // of the output, and takes back their bytes from the count.
    void dropQueued();

    // The event the monitor waits on beside its communication event, set at
    // each write; null while no monitor watches the writes. A port that lets
    // go withdraws only its own event.
    void watchWrites(HANDLE event);
    void stopWatchingWrites(HANDLE expected);

    // The oldest write still in flight, kept alive for a wait on its event
    // even once a later write has released its record.
    std::shared_ptr<PendingWrite> oldestUnfinished();

    // What the finished writes carried since the last report; what is
    // still in flight waits for a later one.
    qint64 takeWritten();

    qint64 unreported() const { return unreported_; }

    // Deliveries of the monitor's readyRead() and bytesWritten(), counted
    // for the ports waiting for them, copies too.
    struct Deliveries
    {
        quint64 readyRead = 0;
        quint64 bytesWritten = 0;
    };
    void noteDelivered(bool readyRead, bool bytesWritten);
    quint64 delivered(quint64 Deliveries::*kind);
    // Waits for a delivery of that kind after the `seen` one, until the
    // deadline (none: no limit) or until `ending` is set; true for the
    // delivery.
    bool waitForDeliveryAfter(quint64 Deliveries::*kind, quint64 seen,
                              std::optional<std::chrono::steady_clock::time_point> deadline,
                              const std::atomic<bool> &ending);
    void wakeWaiters();

    // Set while a monitor owns the device's communication events: a wait
    // of a copy must then leave the event mask alone.
    std::atomic<bool> monitored{false};
    // A device carries one communication-event wait at a time.
    std::mutex eventWaitLock;

    // The bytes of the writes not yet finished.
    qint64 bytesInFlight();

private:
    // Lets go of the oldest writes that have finished, and starts the
    // queued one that follows them. A write that failed, or ended short,
    // after going in flight takes back what it did not send; so does a
    // queued write that the driver refused.
    void releaseFinished();

    void tellMonitor();

    HANDLE handle_;
    QReadWriteLock lock_;
    std::atomic<qint64> unreported_{0};
    std::vector<std::shared_ptr<PendingWrite>> inFlight_;
    HANDLE writeActivity_ = nullptr;
    std::mutex deliveriesMutex_;
    std::condition_variable deliveriesChanged_;
    Deliveries deliveries_;
};

} // namespace winport

#endif
