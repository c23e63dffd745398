// The monitor thread of an EventDriven port, and the signals it delivers.

#include "port_p.h"
#include "device_ownership_p.h"

using namespace winport;

namespace {

// How long the monitor waits before it asks whether the device is still
// there; a device that went away is noticed within about this long even
// when its driver leaves the wait pending.
constexpr DWORD deviceCheckMs = 1000;

} // namespace

Win_VarnSerialThread::Win_VarnSerialThread(Win_VarnSerialPort *vsp)
    : QThread(), vsp(vsp)
{
}

void Win_VarnSerialThread::stop()
{
    terminate = true;
    vsp->terminateCommWait();
}

void Win_VarnSerialThread::run()
{
    while (!terminate)
        vsp->monitorCommEvent();
    terminate = false;
    announceRelease(this);
}

void Win_VarnSerialPortPrivate::startMonitor()
{
    // Still running here only when open() runs on the monitor thread itself,
    // after a close() from the same slot: its loop simply goes on. A monitor
    // that ended by itself may have been asked to stop after its loop had
    // ended; that request must not end the new loop at once.
    const bool running = q->overlapThread->isRunning();
    q->overlapThread->terminate = false;
    if (!running)
        q->overlapThread->start(QThread::InheritPriority);
}

// True from the thread's stop() or endMonitorAfterThisPass() until its loop
// has ended.
bool Win_VarnSerialPortPrivate::monitorStopRequested() const
{
    return q->overlapThread->terminate;
}

// Ends the loop from within, when the device can no longer be waited on.
void Win_VarnSerialPortPrivate::endMonitorAfterThisPass()
{
    q->overlapThread->terminate = true;
}

void Win_VarnSerialPort::terminateCommWait()
{
    SetCommMask(Win_Handle, 0);
}

void Win_VarnSerialPort::monitorCommEvent()
{
    d->commEventMask = 0;
    ResetEvent(overlap.hEvent);
    if (!WaitCommEvent(Win_Handle, &d->commEventMask, &overlap)) {
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING) {
            // A wait refused because a stop has just cleared the mask is that
            // stop taking effect, not a fault. Any other refusal means the
            // device can no longer be waited on (it was unplugged, say):
            // retrying would spin and print this on every pass, so the
            // monitor says it once and ends. The next open() restarts it.
            if (!d->monitorStopRequested()) {
                qCCritical(lcVarnPort, "WaitCommEvent error %ld\n", long(error));
                d->endMonitorAfterThisPass();
                const VarnPortLock lock(mutex);
                if (!d->closeInProgress && d->sharedDevice)
                    d->failedWithLoss(error);
            }
            return;
        }
        // A stop that came after the loop tested its flag cleared the mask
        // before this wait existed, and nothing would wake it.
        if (d->monitorStopRequested())
            terminateCommWait();
        else
            d->reportDsrChangeBetweenWaits();
    }
    if (!d->awaitCommEvent())
        return;
    DWORD transferred = 0;
    if (!GetOverlappedResult(Win_Handle, &overlap, &transferred, FALSE)) {
        // Windows completes a wait whose mask a stop cleared with no events;
        // Wine, and drivers that cancel it instead, end it as aborted. Either
        // is the stop taking effect.
        const DWORD error = GetLastError();
        if (error == ERROR_OPERATION_ABORTED && d->monitorStopRequested())
            return;
        qCWarning(lcVarnPort, "Comm event overlapped error %ld", long(error));
        // A driver that went away fails every wait: the monitor ends, and
        // the port says so once, queued to its own thread. While close() is
        // under way nothing is reported, and a further wait would only fail
        // again.
        const VarnPortLock lock(mutex);
        if (d->closeInProgress || !d->sharedDevice)
            d->endMonitorAfterThisPass();
        else
            d->failedWithLoss(error);
        return;
    }

    const DWORD events = d->commEventMask;
    if (events & EV_RXCHAR)
        d->announceReadyRead();
    if (events & EV_TXEMPTY)
        d->reportWritten();
    // Not a virtual call: when an open port is destroyed, the destructors of
    // its subclasses run before this class's stops the monitor.
    if (events & EV_DSR) {
        const bool dsr = (Win_VarnSerialPort::lineStatus() & LINE_DSR) != 0;
        // The change the level showed before this wait completed, reported
        // once already.
        const bool reportedEarly = d->dsrReportedBeforeEvent && dsr == d->reportedDsr;
        d->dsrReportedBeforeEvent = false;
        d->reportedDsr = dsr;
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
bool Win_VarnSerialPortPrivate::awaitCommEvent()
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
        if (WaitForSingleObject(q->overlap.hEvent, 0) == WAIT_OBJECT_0)
            return true;
        // A slot on this thread may close the port meanwhile: the stop that
        // came with it ends the communication-event wait.
        reportWritten();
        const HANDLE events[] = {q->overlap.hEvent, writeActivity,
                                 oldest ? oldest->event.get() : nullptr};
        // The communication event comes first when several are set.
        const DWORD woken =
            WaitForMultipleObjects(oldest ? 3 : 2, events, FALSE, deviceCheckMs);
        if (woken == WAIT_OBJECT_0)
            return true;
        if (woken == WAIT_TIMEOUT) {
            // A stop whose cleared mask did not end the wait ends the
            // monitor here; the wait goes with the handle.
            if (monitorStopRequested())
                return false;
            // A loss found here stops the monitor, whose cleared mask ends
            // the wait: the next pass sees it end.
            checkDeviceWhileWaiting();
            continue;
        }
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
void Win_VarnSerialPortPrivate::reportDsrChangeBetweenWaits()
{
    dsrReportedBeforeEvent = false;
    DWORD modemStatus = 0;
    if (!GetCommModemStatus(q->Win_Handle, &modemStatus))
        return;
    const bool dsr = (modemStatus & MS_DSR_ON) != 0;
    if (dsr == reportedDsr)
        return;
    reportedDsr = dsr;
    dsrReportedBeforeEvent = true;
    emit q->dsrChanged(dsr);
}

// Reports what the writes of this port and its copies that have finished
// carried, without waiting: a write still in flight may be held back by the
// line indefinitely, and close() waits for this thread. Its bytes stay
// counted until a later report, when it completes. Nothing new, no report:
// an EV_TXEMPTY may come before any write, or for bytes already reported.
void Win_VarnSerialPortPrivate::reportWritten()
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
void Win_VarnSerialPortPrivate::announceReadyRead()
{
    {
        const std::lock_guard<std::mutex> guard(notificationGuard->mutex);
        notificationGuard->readyReadHeld = true;
        if (notificationGuard->delivering)
            return;
    }
    deliverNotifications();
}

void Win_VarnSerialPortPrivate::announceWritten(qint64 written)
{
    {
        const std::lock_guard<std::mutex> guard(notificationGuard->mutex);
        notificationGuard->writtenHeld = notificationGuard->writtenHeld.value_or(0) + written;
        if (notificationGuard->delivering)
            return;
    }
    deliverNotifications();
}

void Win_VarnSerialPortPrivate::deliverNotifications()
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
            emit q->readyRead();
        if (writtenDue)
            emit q->bytesWritten(*writtenDue);
        // A slot on this thread may have closed the port meanwhile.
        if (sharedDevice)
            sharedDevice->noteDelivered(readyReadDue, writtenDue.has_value());
    }
}
