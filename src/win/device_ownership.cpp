// Sharing one open device between copies of a port.

#include "device_ownership_p.h"

using namespace winport;

namespace winport {

SharedDevice::~SharedDevice()
{
    for (const std::shared_ptr<PendingWrite> &write : inFlight_) {
        // A queued write has no request with the driver to cancel or wait for; its record simply
        // goes with the list.
        if (!write->started)
            continue;
        DWORD sent = 0;
        CancelIoEx(handle_, &write->overlapped);
        GetOverlappedResult(handle_, &write->overlapped, &sent, TRUE);
    }
    CloseHandle(handle_);
}

qint64 SharedDevice::write(const char *data, DWORD size)
{
    WriteRecordLocker records(&lock_);
    // Finished writes must go first, or one that is already done would make this one queue behind
    // it.
    releaseFinished();
    // The bytes are copied here, so the caller's buffer is free again on return even though the
    // driver may read them much later.
    auto inFlight = std::make_shared<PendingWrite>(data, size);
    if (!inFlight_.empty()) {
        // The whole size is counted before WriteFile has run. If the driver refuses the write
        // later, the caller is not told; releaseFinished() takes the bytes back out of the count.
        unreported_ += size;
        inFlight_.push_back(std::move(inFlight));
        tellMonitor();
        return size;
    }
    DWORD written = 0;
    if (WriteFile(handle_, inFlight->bytes.data(), size, &written, &inFlight->overlapped)) {
        unreported_ += written;
        tellMonitor();
        return written;
    }
    if (GetLastError() != ERROR_IO_PENDING)
        return -1;
    inFlight->started = true;
    unreported_ += size;
    // Only the pointer moves into the list. The record keeps its address, which the driver holds,
    // even when the vector reallocates.
    inFlight_.push_back(std::move(inFlight));
    tellMonitor();
    return size;
}

void SharedDevice::dropQueued()
{
    WriteRecordLocker records(&lock_);
    // releaseFinished() is not called first, because it could hand the next queued write to the
    // driver just before the purge. The started write stays listed until the driver ends it.
    const auto queued = std::remove_if(
        inFlight_.begin(), inFlight_.end(), [this](const std::shared_ptr<PendingWrite> &write) {
            if (write->started)
                return false;
            unreported_ -= qint64(write->bytes.size());
            return true;
        });
    inFlight_.erase(queued, inFlight_.end());
}

void SharedDevice::watchWrites(HANDLE event)
{
    WriteRecordLocker records(&lock_);
    writeActivity_ = event;
}

void SharedDevice::stopWatchingWrites(HANDLE expected)
{
    WriteRecordLocker records(&lock_);
    if (writeActivity_ == expected)
        writeActivity_ = nullptr;
}

std::shared_ptr<PendingWrite> SharedDevice::oldestUnfinished()
{
    WriteRecordLocker records(&lock_);
    // Started first, so that the write waited for is one the driver has.
    releaseFinished();
    for (const std::shared_ptr<PendingWrite> &write : inFlight_) {
        if (!write->finished())
            return write;
    }
    return nullptr;
}

qint64 SharedDevice::takeWritten()
{
    WriteRecordLocker records(&lock_);
    releaseFinished();
    qint64 inFlight = 0;
    for (const std::shared_ptr<PendingWrite> &write : inFlight_)
        inFlight += qint64(write->bytes.size());
    // With 100 bytes in flight and 50 queued, unreported_ is 150. Once the first write completes
    // in full, 50 remain listed, so this call returns 100 and leaves 50 for a later one.
    const qint64 written = unreported_ - inFlight;
    unreported_ = inFlight;
    return written;
}

void SharedDevice::noteDelivered(bool readyRead, bool bytesWritten)
{
    {
        const std::lock_guard<std::mutex> guard(deliveriesMutex_);
        deliveries_.readyRead += readyRead;
        deliveries_.bytesWritten += bytesWritten;
    }
    // Waiters for either kind share this condition variable, so all are woken and each checks its
    // own counter.
    deliveriesChanged_.notify_all();
}

quint64 SharedDevice::delivered(quint64 Deliveries::*kind)
{
    const std::lock_guard<std::mutex> guard(deliveriesMutex_);
    return deliveries_.*kind;
}

bool SharedDevice::waitForDeliveryAfter(
    quint64 Deliveries::*kind, quint64 seen,
    std::optional<std::chrono::steady_clock::time_point> deadline, const std::atomic<bool> &ending)
{
    std::unique_lock<std::mutex> guard(deliveriesMutex_);
    // Tested before the first sleep too: if `seen` is 4 and the counter already stands at 5, the
    // wait returns at once.
    const auto ended = [&] { return deliveries_.*kind != seen || ending; };
    if (deadline)
        deliveriesChanged_.wait_until(guard, *deadline, ended);
    else
        deliveriesChanged_.wait(guard, ended);
    return deliveries_.*kind != seen && !ending;
}

// The caller sets its ending flag before this call. Taking the mutex once lets a waiter that has
// just found the flag unset fall asleep first, so the notification cannot slip in between its test
// and its sleep.
void SharedDevice::wakeWaiters()
{
    { const std::lock_guard<std::mutex> guard(deliveriesMutex_); }
    deliveriesChanged_.notify_all();
}

qint64 SharedDevice::bytesInFlight()
{
    WriteRecordLocker records(&lock_);
    // The waits for the output ask here, and see it move without a monitor.
    releaseFinished();
    qint64 bytes = 0;
    for (const std::shared_ptr<PendingWrite> &write : inFlight_) {
        // A write can complete after releaseFinished() has looked at it, so its event is asked
        // again.
        if (!write->finished())
            bytes += qint64(write->bytes.size());
    }
    return bytes;
}

// The caller holds lock_. On return the list is empty or its first write is pending with the
// driver, the only one started; write() relies on this when it queues behind a non-empty list.
void SharedDevice::releaseFinished()
{
    while (!inFlight_.empty()) {
        PendingWrite &oldest = *inFlight_.front();
        DWORD sent = 0;
        if (!oldest.started) {
            if (!WriteFile(handle_, oldest.bytes.data(), DWORD(oldest.bytes.size()), &sent,
                           &oldest.overlapped)) {
                if (GetLastError() == ERROR_IO_PENDING) {
                    oldest.started = true;
                    return;
                }
                sent = 0;
            }
            // Finished at once, or refused: its record goes now.
        } else if (!oldest.finished()) {
            return;
        } else if (!GetOverlappedResult(handle_, &oldest.overlapped, &sent, FALSE)) {
            sent = 0;
        }
        // A 100-byte write that ended after 60 lowers the count by 40, leaving 60 to report; a
        // refused one lowers it by all 100.
        unreported_ -= qint64(oldest.bytes.size()) - qint64(sent);
        inFlight_.erase(inFlight_.begin());
    }
}

void SharedDevice::tellMonitor()
{
    if (writeActivity_)
        SetEvent(writeActivity_);
}

} // namespace winport

// A copy works on the source's open device. A device carries one
// communication-event wait at a time, so the monitor stays with the port
// that opened it: the copy shares the device, not its events.
void Win_VarnSerialPortPrivate::shareDeviceOf(const Win_VarnSerialPort &s)
{
    // A source whose close() has let its device go is closed already.
    q->setOpenMode(s.d->sharedDevice ? s.openMode() : QIODevice::NotOpen);
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&q->lastErr, s.lastError(), __ATOMIC_RELAXED);
    q->setErrorString(s.errorString());
    q->port = s.port;
    q->Settings.FlowControl = s.Settings.FlowControl;
    q->Settings.Parity = s.Settings.Parity;
    q->Settings.DataBits = s.Settings.DataBits;
    q->Settings.StopBits = s.Settings.StopBits;
    q->Settings.BaudRate = s.Settings.BaudRate;
    // Joining the owners keeps the handle copied below open even after the source lets go.
    sharedDevice = s.d->sharedDevice;
    q->Win_Handle = s.Win_Handle;
    q->Win_CommConfig = s.Win_CommConfig;
    q->Win_CommTimeouts = s.Win_CommTimeouts;
    deviceTimeouts = s.d->deviceTimeouts;
    bitsPerSecond = s.d->bitsPerSecond;
}

void Win_VarnSerialPort::setExclusiveAccess(bool exclusive)
{
    if (!exclusive)
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: Windows opens a serial port for one program at a time; "
                  "access stays exclusive");
}
