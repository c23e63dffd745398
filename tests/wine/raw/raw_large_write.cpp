// One overlapped write of each size, on an overlapped handle whose monitor
// thread waits for EV_TXEMPTY | EV_RXCHAR while the main thread reads the
// echo, as an EventDriven port does: when the write completes, and which
// EV_TXEMPTY events come before and after that. Wine hands a large write to
// the pseudo-terminal in pieces, raises EV_TXEMPTY whenever its queue runs
// empty (between pieces too, while the write is pending) and counts in
// cbOutQue only what the pseudo-terminal holds, never the rest of the write;
// once the write has completed, often no EV_TXEMPTY follows. The program
// prints what it saw for each write; the checks hold whatever the timing.
#include "raw_test.h"

#include <atomic>
#include <vector>

namespace {

struct Timeline {
    // EV_TXEMPTY events seen while the write was still pending, and after
    // it had completed.
    std::atomic<int> txemptyBefore{0}, txemptyAfter{0};
    std::atomic<int> rxchar{0};
    std::atomic<bool> stop{false};
    OVERLAPPED *write = nullptr;
};

struct Monitor {
    HANDLE port;
    Timeline *timeline;
};

DWORD WINAPI monitor(void *argument)
{
    Monitor &m = *static_cast<Monitor *>(argument);
    raw::Overlapped wait;
    while (!m.timeline->stop) {
        DWORD events = 0;
        ResetEvent(wait.io.hEvent);
        if (!WaitCommEvent(m.port, &events, &wait.io)) {
            if (GetLastError() != ERROR_IO_PENDING)
                return 1;
            WaitForSingleObject(wait.io.hEvent, INFINITE);
            DWORD count = 0;
            if (!GetOverlappedResult(m.port, &wait.io, &count, FALSE))
                continue;
        }
        if (events & EV_RXCHAR)
            ++m.timeline->rxchar;
        if (events & EV_TXEMPTY) {
            if (HasOverlappedIoCompleted(m.timeline->write))
                ++m.timeline->txemptyAfter;
            else
                ++m.timeline->txemptyBefore;
        }
    }
    return 0;
}

// Reads only what is queued: an overlapped read of an empty queue stays
// pending on Wine.
DWORD readQueued(HANDLE port, std::vector<char> &buffer)
{
    const DWORD queued = raw::queued_input(port);
    if (queued == 0)
        return 0;
    buffer.resize(queued);
    raw::Overlapped read;
    DWORD got = 0;
    if (!ReadFile(port, buffer.data(), queued, &got, &read.io)) {
        if (GetLastError() != ERROR_IO_PENDING)
            return 0;
        raw::await(read.io.hEvent, "ReadFile");
        GetOverlappedResult(port, &read.io, &got, FALSE);
    }
    return got;
}

void check_size(HANDLE port, DWORD size)
{
    const std::string name = std::to_string(size) + " B";
    CHECK(name + ": nothing queued", PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR));
    CHECK(name + ": SetCommMask", SetCommMask(port, EV_TXEMPTY | EV_RXCHAR));
    Timeline timeline;
    raw::Overlapped write;
    timeline.write = &write.io;
    write.io.Internal = STATUS_PENDING;
    Monitor m{port, &timeline};
    HANDLE thread = CreateThread(nullptr, 0, monitor, &m, 0, nullptr);
    Sleep(50);

    std::string data(size, '\0');
    for (DWORD i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    const DWORD start = GetTickCount();
    DWORD written = 0;
    const BOOL atOnce = WriteFile(port, data.data(), size, &written, &write.io);
    const DWORD writeError = GetLastError();
    CHECK(name + ": WriteFile starts", atOnce || writeError == ERROR_IO_PENDING);

    std::vector<char> buffer;
    DWORD echoed = 0, completedAt = 0, maxOutQue = 0;
    while (echoed < size && GetTickCount() - start < raw::liveness_bound_ms) {
        COMSTAT status = {};
        DWORD errors = 0;
        if (ClearCommError(port, &errors, &status))
            maxOutQue = status.cbOutQue > maxOutQue ? status.cbOutQue : maxOutQue;
        echoed += readQueued(port, buffer);
        if (!completedAt && HasOverlappedIoCompleted(&write.io))
            completedAt = GetTickCount() - start;
        Sleep(1);
    }
    CHECK(name + ": the whole echo came back", echoed == size);
    raw::await(write.io.hEvent, "WriteFile");
    if (!completedAt)
        completedAt = GetTickCount() - start;
    DWORD sent = 0;
    CHECK(name + ": the write completed whole",
          GetOverlappedResult(port, &write.io, &sent, FALSE) && sent == size);
    // Far more than the pseudo-terminal holds: cbOutQue never counts it all.
    if (size >= 262144)
        CHECK(name + ": cbOutQue does not count the write in flight", maxOutQue < size);
    // What comes after the last byte left: give the monitor time to see it.
    Sleep(300);
    std::printf("%s: WriteFile %s; completed after %lu ms; largest cbOutQue %lu; "
                "EV_TXEMPTY %d while pending, %d after completion; EV_RXCHAR %d\n",
                name.c_str(), atOnce ? "done at once" : "pending",
                static_cast<unsigned long>(completedAt), static_cast<unsigned long>(maxOutQue),
                timeline.txemptyBefore.load(), timeline.txemptyAfter.load(),
                timeline.rxchar.load());
    std::fflush(stdout);

    timeline.stop = true;
    SetCommMask(port, 0);
    raw::await(thread, "monitor thread");
    CloseHandle(thread);
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(true);
    if (!CHECK("open the port overlapped", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    CHECK("plain line", raw::set_plain_line(port));
    CHECK("reads return what is queued", raw::set_timeouts(port, MAXDWORD, 0, 0));
    for (DWORD size : {506u, 4096u, 16384u, 32768u, 65536u, 65536u, 65536u, 262144u, 262144u,
                       262144u})
        check_size(port, size);
    CloseHandle(port);
    return raw::finish();
}
