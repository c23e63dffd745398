// The waits for bytes to read and for writes to be reported.

#include "port_p.h"
#include "device_ownership_p.h"

#include <chrono>
#include <mutex>

using namespace winport;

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

// Waits queue with the reads, so close() ends them as it ends a read.
bool Win_VarnSerialPort::waitForReadyRead(int msecs)
{
    const auto deadline = deadlineAfter(msecs);
    const VarnPortLock reading(&d->readMutex);
    std::optional<VarnPortLock> lock(std::in_place, mutex);
    if (!d->deviceOpen() || d->closeInProgress)
        return false;
    if (d->deviceLost)
        return QIODevice::bytesAvailable() > 0;
    const std::shared_ptr<SharedDevice> device = d->sharedDevice;
    // Taken before the queue is asked, so that bytes either show there or
    // come with a later delivery.
    quint64 seen = device->delivered(&SharedDevice::Deliveries::readyRead);
    // Bytes in the driver are new; those the port moved out of it before
    // are not, so a loop waiting for a line sleeps between its bytes.
    if (d->storeQueuedInput() > 0)
        return true;
    if (device->monitored) {
        // The monitor reports new bytes; its delivery of readyRead() ends
        // the wait, unless what it reported has been read meanwhile (a
        // report may come after its bytes were read).
        lock.reset();
        for (;;) {
            if (!device->waitForDeliveryAfter(&SharedDevice::Deliveries::readyRead, seen,
                                              deadline, d->waitsEnding))
                return false;
            lock.emplace(mutex);
            if (d->closeInProgress)
                return false;
            if (d->storeQueuedInput() > 0)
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
    if (!d->deviceOpen() || d->closeInProgress)
        return false;
    const HANDLE handle = Win_Handle;
    Transfer &wait = *d->readTransfer;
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
    if (d->queuedInput() > 0) {
        endWait();
        return d->storeQueuedInput() > 0;
    }
    wait.inFlight = true;
    lock.reset();
    WaitForSingleObject(wait.event.get(), millisecondsUntil(deadline));
    lock.emplace(mutex);
    wait.inFlight = false;
    endWait();
    return !d->closeInProgress && d->storeQueuedInput() > 0;
}

bool Win_VarnSerialPort::waitForBytesWritten(int msecs)
{
    const auto deadline = deadlineAfter(msecs);
    const VarnPortLock waiting(&d->writtenWaitMutex);
    std::shared_ptr<SharedDevice> device;
    quint64 seen = 0;
    {
        const VarnPortLock lock(mutex);
        if (!d->deviceOpen() || d->closeInProgress || d->deviceLost)
            return false;
        // A Polling write returns once sent: what it sent since the last
        // wait has reached the driver.
        if (!d->sharedDevice->monitored)
            return std::exchange(d->writtenSinceWait, 0) > 0;
        device = d->sharedDevice;
        seen = device->delivered(&SharedDevice::Deliveries::bytesWritten);
        if (device->unreported() == 0)
            return false;
    }
    return device->waitForDeliveryAfter(&SharedDevice::Deliveries::bytesWritten, seen, deadline,
                                        d->waitsEnding);
}
