// File and communications calls on emulated COM ports.

#include "driver.h"

#include <algorithm>
#include <cstring>

using namespace driver;

namespace {

// Serves the Windows serial API against emulated ports, under a lock that a Call object takes at
// the start of each entry point and that is given up only while waiting. Reads, writes and event
// waits become Op objects: one that cannot end at once stays on the File, and finish either
// reports it pending or blocks until it is done. Settings, errors and byte queues live in the
// Port, so a change there is followed by draining output or updating the flow lines where it may
// let bytes move. Waiting calls sleep on the driver's shared condition variable and test their own
// condition again at each wake.
constexpr DWORD validEvents = 0x1fff;
// 2^40 ms is about 35 years. In nanoseconds that is roughly 1.1e18, below the signed 64-bit limit
// of about 9.2e18, so adding it to the current time does not overflow.
constexpr std::uint64_t maxTimeoutMs = std::uint64_t(1) << 40;

// What every overlapped operation does as it begins.
void start(Driver &d, OVERLAPPED *ov)
{
    // A handle opened without FILE_FLAG_OVERLAPPED may pass no OVERLAPPED, and then there is
    // nothing to prepare.
    if (!ov)
        return;
    // The event is reset before the operation can complete. Resetting it later could wipe out the
    // signal of an operation that ends at once.
    d.reset(ov->hEvent);
    // GetOverlappedResult tests for this value to tell whether the operation is still running, so
    // it has to be set before the operation is queued.
    ov->Internal = STATUS_PENDING;
    ov->InternalHigh = 0;
}

// The Op is shared between the File that queues it and the call that started it, so finish can
// still read its result after it has left the queue. The event handle is copied now, and is null
// when there is no OVERLAPPED.
OpPtr newOp(Op::Type type, OVERLAPPED *ov)
{
    auto op = std::make_shared<Op>();
    op->type = type;
    op->overlapped = ov;
    op->event = ov ? ov->hEvent : nullptr;
    return op;
}

// Ends a call whose operation may still be pending: an overlapped handle
// reports ERROR_IO_PENDING, any other blocks until the operation completes.
BOOL finish(Call &c, const File &f, const OpPtr &op, DWORD *count)
{
    // An operation that is already done reports its result directly, even on an overlapped handle,
    // so ERROR_IO_PENDING means that completion is still to come.
    if (!op->done) {
        if (f.overlapped)
            return failWith(ERROR_IO_PENDING);
        // The wait releases the driver lock, so another thread may close the handle meanwhile.
        // After it only op is used, which the caller's pointer keeps alive; f may no longer exist.
        c.d.changed.wait(c.lock, [&op] { return op->done; });
    }
    // The count is stored before the error is looked at, so a transfer that was aborted or timed
    // out still reports the bytes it moved.
    if (count)
        *count = op->count;
    return op->error == ERROR_SUCCESS ? TRUE : failWith(op->error);
}

// Besides the single ranges this checks pairs: two stop bits do not go with 5 data bits, and one
// and a half go with 5 data bits only. So 8 data bits with ONESTOPBIT pass, while 8 with
// ONE5STOPBITS fail. The DTR control field is two bits wide, and 3 is its one value without a
// defined meaning.
bool validDcb(const DCB &d)
{
    return d.BaudRate != 0 && d.ByteSize >= 5 && d.ByteSize <= 8 && d.Parity <= SPACEPARITY
        && d.StopBits <= TWOSTOPBITS && !(d.ByteSize == 5 && d.StopBits == TWOSTOPBITS)
        && !(d.ByteSize != 5 && d.StopBits == ONE5STOPBITS) && d.fDtrControl != 3
        && d.XonChar != d.XoffChar;
}

// Puts one member back to its earlier value. A name outside this chain is ignored silently, so the
// list of names that keepDcbField accepts has to match it.
void keepField(DCB &dcb, const DCB &previous, const std::string &field)
{
    if (field == "BaudRate")
        dcb.BaudRate = previous.BaudRate;
    else if (field == "ByteSize")
        dcb.ByteSize = previous.ByteSize;
    else if (field == "Parity")
        dcb.Parity = previous.Parity;
    else if (field == "StopBits")
        dcb.StopBits = previous.StopBits;
    else if (field == "fOutxCtsFlow")
        dcb.fOutxCtsFlow = previous.fOutxCtsFlow;
    else if (field == "fRtsControl")
        dcb.fRtsControl = previous.fRtsControl;
    else if (field == "fOutX")
        dcb.fOutX = previous.fOutX;
    else if (field == "fInX")
        dcb.fInX = previous.fInX;
}

// Shared by SetCommState and SetCommConfig. A rejected DCB leaves the port untouched. A kept field
// does not make the call fail: with BaudRate kept at 9600, a request for 115200 returns TRUE and
// the port stays at 9600, which the caller finds out only by reading the state back.
BOOL applyDcb(Driver &d, Port &p, const DCB &dcb)
{
    if (!validDcb(dcb))
        return failWith(ERROR_INVALID_PARAMETER);
    // Copied before the overwrite, because keepField needs the old values afterwards.
    const DCB previous = p.dcb;
    p.dcb = dcb;
    // The stored length is the real size whatever the caller put there, so GetCommState hands back
    // a consistent structure.
    p.dcb.DCBlength = sizeof(DCB);
    for (const std::string &field : p.keptFields)
        keepField(p.dcb, previous, field);
    // The lines are set from the new DCB first, then queued output is tried again, since the new
    // settings may have lifted a flow control hold.
    d.applyLineControl(p);
    d.drain(p);
    return TRUE;
}

// The checks ReadFile and WriteFile share: the open comm file the transfer
// goes to, or null with the last error set.
File *transferFile(Call &c, HANDLE h, const void *buffer, DWORD count, const DWORD *done,
                   const OVERLAPPED *ov, DWORD access)
{
    // The order of the checks decides which error is reported when several apply: handle, then
    // arguments, then access, then line errors.
    File *f = c.d.commFile(h);
    if (!f)
        return nullptr;
    // An overlapped handle needs an OVERLAPPED but may leave out the count pointer; a plain handle
    // needs the count pointer. A null buffer is accepted only for a transfer of zero bytes.
    if ((f->overlapped && !ov) || (!f->overlapped && !done) || (!buffer && count)) {
        failWith(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!(f->access & access)) {
        failWith(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // With fAbortOnError set, a recorded line error blocks further transfers in both directions
    // until ClearCommError clears it.
    if (f->port->dcb.fAbortOnError && f->port->errors) {
        failWith(ERROR_OPERATION_ABORTED);
        return nullptr;
    }
    return f;
}

} // namespace

extern "C" {

// Opens an existing emulated port. The share mode and security attributes are ignored, and
// FILE_FLAG_OVERLAPPED is the only flag looked at; it fixes for the life of the handle whether its
// calls can return pending.
HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    Call c("CreateFileA");
    if (c.failed)
        return INVALID_HANDLE_VALUE;
    if (!lpFileName || dwCreationDisposition != OPEN_EXISTING || hTemplateFile) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    PortPtr port = c.d.lookup(lpFileName);
    if (!port) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // A port has at most one open file, so a second open is refused until the first handle is
    // closed.
    if (port->file) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<File>(port, dwDesiredAccess, (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0);
    // The port keeps a plain pointer while the handle table takes ownership. It has to be taken
    // here, since the move below empties the shared pointer.
    port->file = file.get();
    c.d.applyLineControl(*port);
    return c.d.add(std::move(file));
}

// Closes files and events. An unknown handle, or one of another kind, is counted in invalidCloses,
// which tests can read, and fails with ERROR_INVALID_HANDLE.
BOOL WINAPI CloseHandle(HANDLE hObject)
{
    Call c("CloseHandle");
    if (c.failed)
        return FALSE;
    auto it = c.d.handles.find(reinterpret_cast<std::uintptr_t>(hObject));
    if (it == c.d.handles.end() || (it->second->kind != Kind::File && it->second->kind != Kind::Event)) {
        ++c.d.invalidCloses;
        return failWith(ERROR_INVALID_HANDLE);
    }
    // The file is shut down while the table still owns it; erasing the entry first could destroy
    // the object that closeFile works on.
    if (it->second->kind == Kind::File)
        c.d.closeFile(static_cast<File &>(*it->second));
    c.d.handles.erase(it);
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped)
{
    // Zeroed before any check, as the platform does.
    if (lpNumberOfBytesRead)
        *lpNumberOfBytesRead = 0;
    Call c("ReadFile");
    if (c.failed)
        return FALSE;
    File *f = transferFile(c, hFile, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead,
                           lpOverlapped, GENERIC_READ);
    if (!f)
        return FALSE;
    Port &p = *f->port;

    // Begun only after the checks have passed, so a rejected call leaves the OVERLAPPED and its
    // event as they were.
    start(c.d, lpOverlapped);
    OpPtr op = newOp(Op::Read, lpOverlapped);
    op->buffer = static_cast<char *>(lpBuffer);
    op->wanted = nNumberOfBytesToRead;
    // A copy taken at the start: the limits of this read are worked out from it, so a later
    // SetCommTimeouts does not alter a read already pending.
    const COMMTIMEOUTS t = p.timeouts;
    // An interval of MAXDWORD with both total values zero means a read that never waits and takes
    // just what has arrived.
    const bool returnAtOnce = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == 0
                              && t.ReadTotalTimeoutConstant == 0;
    // MAXDWORD for both interval and multiplier, with a constant above zero and below MAXDWORD,
    // means that the read ends with the first bytes to arrive or when the constant runs out.
    op->firstByteCompletes = t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD
                             && t.ReadTotalTimeoutConstant != 0 && t.ReadTotalTimeoutConstant != MAXDWORD;
    // The read joins the queue before servicing, so bytes that have already arrived can complete
    // it within this call and it takes its turn behind earlier reads.
    f->reads.push_back(op);
    c.d.serviceReads(p);
    if (!op->done && (returnAtOnce || nNumberOfBytesToRead == 0)) {
        // The read leaves the queue before it is completed; otherwise bytes arriving later could
        // be written into a buffer the caller has already taken back. It succeeds with the count
        // it has, even if that is 0.
        f->reads.erase(std::find(f->reads.begin(), f->reads.end(), op));
        c.d.complete(*op, ERROR_SUCCESS);
    }
    if (!op->done) {
        const auto now = Clock::now();
        if (op->firstByteCompletes) {
            op->totalDeadline = now + std::chrono::milliseconds(t.ReadTotalTimeoutConstant);
        } else {
            // With multiplier 10, constant 500 and 100 bytes wanted, the limit is 10 * 100 + 500 =
            // 1500 ms. The product is formed in 64 bits, where even two factors of 0xFFFFFFFF plus
            // the constant fit. When both values are zero no total deadline is set.
            if (t.ReadTotalTimeoutMultiplier || t.ReadTotalTimeoutConstant) {
                // Capped at decades, where the clock's arithmetic still holds.
                const auto total = std::min(std::uint64_t(t.ReadTotalTimeoutMultiplier) * nNumberOfBytesToRead
                                                + t.ReadTotalTimeoutConstant,
                                            maxTimeoutMs);
                op->totalDeadline = now + std::chrono::milliseconds(total);
            }
            // MAXDWORD is not a real gap length here: with a multiplier of 0 and a constant of
            // 100, for example, just the total deadline of 100 ms applies.
            if (t.ReadIntervalTimeout != MAXDWORD)
                op->interval = t.ReadIntervalTimeout;
        }
        // Wakes the threads waiting on the driver, so that the new time limits can be taken into
        // account.
        c.d.changed.notify_all();
    }
    return finish(c, *f, op, lpNumberOfBytesRead);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped)
{
    // Zeroed before any check, as the platform does.
    if (lpNumberOfBytesWritten)
        *lpNumberOfBytesWritten = 0;
    Call c("WriteFile");
    if (c.failed)
        return FALSE;
    File *f = transferFile(c, hFile, lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten,
                           lpOverlapped, GENERIC_WRITE);
    if (!f)
        return FALSE;
    Port &p = *f->port;

    start(c.d, lpOverlapped);
    OpPtr op = newOp(Op::Write, lpOverlapped);
    op->wanted = nNumberOfBytesToWrite;
    // The bytes are queued before it is known whether the write has to wait, which keeps the
    // output in call order. If a pending write is cancelled or purged, takeBackBytes has to remove
    // them again.
    p.outQueue.append(static_cast<const char *>(lpBuffer), nNumberOfBytesToWrite);
    c.d.updateFlowLines(p);
    // Only an overlapped write waits for a held transmit side; a plain one
    // is taken into the driver's queue at once.
    if (nNumberOfBytesToWrite == 0 || !f->overlapped || !transmitBlocked(p)) {
        // The full count is set before completion, which publishes the result. A plain write thus
        // succeeds even while transmission is blocked, its bytes staying in outQueue;
        // FlushFileBuffers is the call that waits for them.
        op->count = nNumberOfBytesToWrite;
        c.d.complete(*op, ERROR_SUCCESS);
        c.d.drain(p);
    } else {
        const COMMTIMEOUTS &t = p.timeouts;
        // Same rule as for reads: multiplier 2, constant 100 and 50 bytes give 2 * 50 + 100 = 200
        // ms. With both zero the write waits without a time limit.
        if (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant) {
            const auto total = std::min(std::uint64_t(t.WriteTotalTimeoutMultiplier) * nNumberOfBytesToWrite
                                            + t.WriteTotalTimeoutConstant,
                                        maxTimeoutMs);
            op->totalDeadline = Clock::now() + std::chrono::milliseconds(total);
            // Notifying before the push is harmless, because the lock is held until this call
            // returns and a woken thread cannot look at the queue before then.
            c.d.changed.notify_all();
        }
        f->writes.push_back(op);
    }
    return finish(c, *f, op, lpNumberOfBytesWritten);
}

// Works from the OVERLAPPED alone; the handle is not looked at. The structure must therefore stay
// in place until the operation has ended.
BOOL WINAPI GetOverlappedResult(HANDLE, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred, BOOL bWait)
{
    Call c("GetOverlappedResult");
    if (c.failed)
        return FALSE;
    if (!lpOverlapped)
        return failWith(ERROR_INVALID_PARAMETER);
    if (lpOverlapped->Internal == STATUS_PENDING) {
        if (!bWait)
            return failWith(ERROR_IO_INCOMPLETE);
        // Waits for the status to change rather than for hEvent, so it also works when the
        // OVERLAPPED has no event.
        c.d.changed.wait(c.lock, [lpOverlapped] { return lpOverlapped->Internal != STATUS_PENDING; });
    }
    // Stored for failed operations too, so the caller learns how much was moved before an abort or
    // a timeout.
    if (lpNumberOfBytesTransferred)
        *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    const DWORD error = errorOfStatus(lpOverlapped->Internal);
    return error == ERROR_SUCCESS ? TRUE : failWith(error);
}

// Returns once every byte written has gone out: while the transmit side is
// held it waits, until it is released, the port is removed or the handle is
// closed.
BOOL WINAPI FlushFileBuffers(HANDLE hFile)
{
    Call c("FlushFileBuffers");
    if (c.failed)
        return FALSE;
    if (!c.d.commFile(hFile))
        return FALSE;
    const auto file = c.d.find<File>(hFile, Kind::File);
    // Shares ownership of the port, because the wait below gives up the lock and the handle may be
    // closed or the port removed in that time.
    const PortPtr port = file->port;
    c.d.changed.wait(c.lock, [&] {
        // The handle is looked up afresh at each wake, since the file found earlier may have been
        // closed by another thread.
        return port->outQueue.empty() || port->removed || !c.d.find<File>(hFile, Kind::File);
    });
    // Looking the handle up again separates the ways the wait can end: an emptied queue on a
    // usable handle succeeds, a closed handle or a removed port fails.
    return c.d.commFile(hFile) ? TRUE : FALSE;
}

// Takes the operations started through lpOverlapped (all of the handle's
// when null) off the handle; each ends a little later, aborted.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    Call c("CancelIoEx");
    if (c.failed)
        return FALSE;
    const auto file = c.d.find<File>(hFile, Kind::File);
    if (!file)
        return failWith(ERROR_INVALID_HANDLE);
    bool found = false;
    const auto matches = [&](const OpPtr &op) {
        return !lpOverlapped || op->overlapped == lpOverlapped;
    };
    for (auto *queue : {&file->reads, &file->writes}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (!matches(*it)) {
                ++it;
                continue;
            }
            // The bytes of a cancelled write leave outQueue, so they are not sent after all. This
            // comes before the erase, as takeBackBytes needs the iterator.
            if ((*it)->type == Op::Write)
                c.d.takeBackBytes(*file, it);
            // The operation is handed over before its queue entry is erased. It is not complete
            // when this call returns, so its buffer and OVERLAPPED have to stay valid until it
            // ends.
            c.d.cancelLater(*it);
            it = queue->erase(it);
            found = true;
        }
    }
    // The event wait is a single slot, not a queue, and is matched by the same OVERLAPPED rule.
    if (file->wait && matches(file->wait)) {
        c.d.cancelLater(file->wait);
        file->wait.reset();
        found = true;
    }
    // Operations that have already completed are no longer on the handle, so cancelling too late
    // gives ERROR_NOT_FOUND.
    return found ? TRUE : failWith(ERROR_NOT_FOUND);
}

BOOL WINAPI GetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, LPDWORD lpdwSize)
{
    Call c("GetCommConfig");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hCommDev);
    if (!f)
        return FALSE;
    if (!lpdwSize)
        return failWith(ERROR_INVALID_PARAMETER);
    // Also serves as a size query: with a null structure or too small a size, the call fails but
    // stores the size needed, and the caller can try again.
    if (!lpCC || *lpdwSize < sizeof(COMMCONFIG)) {
        *lpdwSize = sizeof(COMMCONFIG);
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memset(lpCC, 0, sizeof(COMMCONFIG));
    lpCC->dwSize = sizeof(COMMCONFIG);
    lpCC->wVersion = 1;
    lpCC->dcb = f->port->dcb;
    lpCC->dwProviderSubType = PST_RS232;
    *lpdwSize = sizeof(COMMCONFIG);
    return TRUE;
}

BOOL WINAPI SetCommConfig(HANDLE hCommDev, LPCOMMCONFIG lpCC, DWORD dwSize)
{
    Call c("SetCommConfig");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hCommDev);
    if (!f)
        return FALSE;
    if (!lpCC || dwSize < sizeof(COMMCONFIG))
        return failWith(ERROR_INVALID_PARAMETER);
    // Of the whole structure only the DCB is used; the other members are ignored.
    return applyDcb(c.d, *f->port, lpCC->dcb);
}

BOOL WINAPI GetCommState(HANDLE hFile, LPDCB lpDCB)
{
    Call c("GetCommState");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    if (!lpDCB)
        return failWith(ERROR_INVALID_PARAMETER);
    *lpDCB = f->port->dcb;
    return TRUE;
}

BOOL WINAPI SetCommState(HANDLE hFile, LPDCB lpDCB)
{
    Call c("SetCommState");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    if (!lpDCB)
        return failWith(ERROR_INVALID_PARAMETER);
    return applyDcb(c.d, *f->port, *lpDCB);
}

BOOL WINAPI GetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    Call c("GetCommTimeouts");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    if (!lpCommTimeouts)
        return failWith(ERROR_INVALID_PARAMETER);
    *lpCommTimeouts = f->port->timeouts;
    return TRUE;
}

BOOL WINAPI SetCommTimeouts(HANDLE hFile, LPCOMMTIMEOUTS lpCommTimeouts)
{
    Call c("SetCommTimeouts");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    if (!lpCommTimeouts)
        return failWith(ERROR_INVALID_PARAMETER);
    const COMMTIMEOUTS &t = *lpCommTimeouts;
    // Three MAXDWORD values are refused, and the timeouts in force stay as they were. ReadFile
    // relies on this combination having no meaning.
    if (t.ReadIntervalTimeout == MAXDWORD && t.ReadTotalTimeoutMultiplier == MAXDWORD
        && t.ReadTotalTimeoutConstant == MAXDWORD)
        return failWith(ERROR_INVALID_PARAMETER);
    f->port->timeouts = t;
    return TRUE;
}

BOOL WINAPI GetCommMask(HANDLE hFile, LPDWORD lpEvtMask)
{
    Call c("GetCommMask");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    if (!lpEvtMask)
        return failWith(ERROR_INVALID_PARAMETER);
    *lpEvtMask = f->mask;
    return TRUE;
}

BOOL WINAPI SetCommMask(HANDLE hFile, DWORD dwEvtMask)
{
    Call c("SetCommMask");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    // One unknown bit rejects the whole mask, and the old mask, history and pending wait remain.
    if (dwEvtMask & ~validEvents)
        return failWith(ERROR_INVALID_PARAMETER);
    f->mask = dwEvtMask;
    // Events recorded under the old mask are dropped, so a later WaitCommEvent does not return at
    // once for something the caller no longer asked for.
    f->history = 0;
    // Changing the mask ends a pending wait successfully with an event value of 0, which is how a
    // thread stuck in WaitCommEvent can be released. The value is stored before completion makes
    // it visible.
    if (f->wait) {
        *f->wait->eventsOut = 0;
        c.d.complete(*f->wait, ERROR_SUCCESS);
        f->wait.reset();
    }
    return TRUE;
}

BOOL WINAPI WaitCommEvent(HANDLE hFile, LPDWORD lpEvtMask, LPOVERLAPPED lpOverlapped)
{
    Call c("WaitCommEvent");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    // A wait needs a nonzero mask, as it could not end by an event otherwise, and a file holds one
    // wait at a time.
    if (!lpEvtMask || (f->overlapped && !lpOverlapped) || !f->mask || f->wait)
        return failWith(ERROR_INVALID_PARAMETER);
    start(c.d, lpOverlapped);
    OpPtr op = newOp(Op::Wait, lpOverlapped);
    // Kept as a pointer and written when the wait ends, so the caller's variable has to outlive a
    // pending wait.
    op->eventsOut = lpEvtMask;
    // Events recorded earlier satisfy the wait at once and are used up by it; if there are none,
    // the wait is parked on the file.
    if (f->history) {
        *lpEvtMask = f->history;
        f->history = 0;
        c.d.complete(*op, ERROR_SUCCESS);
    } else {
        f->wait = op;
    }
    return finish(c, *f, op, nullptr);
}

BOOL WINAPI ClearCommError(HANDLE hFile, LPDWORD lpErrors, LPCOMSTAT lpStat)
{
    Call c("ClearCommError");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    Port &p = *f->port;
    if (lpErrors)
        *lpErrors = p.errors;
    // Cleared even when the caller passes no lpErrors. This is what lets transfers through again
    // after an error under fAbortOnError.
    p.errors = 0;
    if (lpStat) {
        *lpStat = COMSTAT{};
        // A hold is reported when the DCB asks for that kind of flow control and the line is low;
        // a low CTS without fOutxCtsFlow is not a hold.
        lpStat->fCtsHold = p.dcb.fOutxCtsFlow && !p.cts;
        lpStat->fDsrHold = p.dcb.fOutxDsrFlow && !p.dsr;
        lpStat->fXoffHold = p.xoff;
        lpStat->cbInQue = static_cast<DWORD>(p.received.size());
        lpStat->cbOutQue = static_cast<DWORD>(p.outQueue.size());
    }
    return TRUE;
}

BOOL WINAPI EscapeCommFunction(HANDLE hFile, DWORD dwFunc)
{
    Call c("EscapeCommFunction");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    Port &p = *f->port;
    // Lines under handshake or toggle control belong to the driver.
    const bool rtsDriven = p.dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || p.dcb.fRtsControl == RTS_CONTROL_TOGGLE;
    const bool dtrDriven = p.dcb.fDtrControl == DTR_CONTROL_HANDSHAKE;
    switch (dwFunc) {
    case SETXOFF:
    case SETXON:
        // The two codes of a pair share a branch, and the comparison gives the new state: SETXOFF
        // stores true, SETXON false.
        p.xoff = dwFunc == SETXOFF;
        break;
    case SETBREAK:
    case CLRBREAK:
        p.breakOn = dwFunc == SETBREAK;
        break;
    case SETRTS:
    case CLRRTS:
        // Refused before anything changes, so a manual request cannot disturb a line that the flow
        // control is driving.
        if (rtsDriven)
            return failWith(ERROR_INVALID_PARAMETER);
        p.rts = dwFunc == SETRTS;
        break;
    case SETDTR:
    case CLRDTR:
        if (dtrDriven)
            return failWith(ERROR_INVALID_PARAMETER);
        p.dtr = dwFunc == SETDTR;
        break;
    default:
        return failWith(ERROR_INVALID_PARAMETER);
    }
    // SETXON or CLRBREAK may have lifted what was holding output back, so the queue is tried
    // again.
    c.d.drain(p);
    return TRUE;
}

BOOL WINAPI GetCommModemStatus(HANDLE hFile, LPDWORD lpModemStat)
{
    Call c("GetCommModemStatus");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    if (!lpModemStat)
        return failWith(ERROR_INVALID_PARAMETER);
    const Port &p = *f->port;
    *lpModemStat = (p.cts ? MS_CTS_ON : 0) | (p.dsr ? MS_DSR_ON : 0) | (p.ring ? MS_RING_ON : 0)
                   | (p.rlsd ? MS_RLSD_ON : 0);
    return TRUE;
}

// The abort flags end pending operations at once; the clear flags empty
// the queues.
BOOL WINAPI PurgeComm(HANDLE hFile, DWORD dwFlags)
{
    Call c("PurgeComm");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    constexpr DWORD known = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;
    if (dwFlags & ~known)
        return failWith(ERROR_INVALID_PARAMETER);
    Port &p = *f->port;
    if (dwFlags & PURGE_TXABORT) {
        while (!f->writes.empty()) {
            // takeBackBytes looks for the write's bytes in outQueue, so aborting has to come
            // before the clear below. With PURGE_TXABORT alone, bytes of writes already reported
            // complete stay queued.
            c.d.takeBackBytes(*f, f->writes.begin());
            c.d.complete(*f->writes.front(), ERROR_OPERATION_ABORTED);
            f->writes.pop_front();
        }
    }
    if (dwFlags & PURGE_RXABORT) {
        for (auto &op : f->reads)
            c.d.complete(*op, ERROR_OPERATION_ABORTED);
        f->reads.clear();
    }
    if (dwFlags & PURGE_TXCLEAR)
        p.outQueue.clear();
    if (dwFlags & PURGE_RXCLEAR)
        p.received.clear();
    // The queues may have shrunk, which can change the state of the flow control lines.
    c.d.updateFlowLines(p);
    // Lets a FlushFileBuffers waiting on another thread notice that outQueue is now empty.
    c.d.changed.notify_all();
    return TRUE;
}

// The same as EscapeCommFunction with SETBREAK and CLRBREAK.
BOOL WINAPI SetCommBreak(HANDLE hFile)
{
    Call c("SetCommBreak");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    f->port->breakOn = true;
    return TRUE;
}

BOOL WINAPI ClearCommBreak(HANDLE hFile)
{
    Call c("ClearCommBreak");
    if (c.failed)
        return FALSE;
    File *f = c.d.commFile(hFile);
    if (!f)
        return FALSE;
    f->port->breakOn = false;
    // Output queued during the break can go out now, without waiting for the next write.
    c.d.drain(*f->port);
    return TRUE;
}

} // extern "C"
