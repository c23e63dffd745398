// Overlapped reads on the rig: where Wine keeps a read pending that Windows
// documents as ending at once, and how cbInQue sizes a read that does
// complete.
#include "raw_test.h"

namespace {

// How long a read that should have ended at once is left before it counts
// as still pending.
constexpr DWORD pending_wait_ms = 500;

// An overlapped ReadFile, started; the caller waits on it.
struct PendingRead {
    PendingRead(HANDLE port_, DWORD size) : port(port_), data(size, '\0')
    {
        started = ReadFile(port, &data[0], size, nullptr, &overlapped.io);
        start_error = GetLastError();
    }
    // Waits for the read to end and takes its result.
    void finish()
    {
        raw::await(overlapped.io.hEvent, "the overlapped ReadFile");
        DWORD count = 0;
        ok = GetOverlappedResult(port, &overlapped.io, &count, FALSE);
        error = GetLastError();
        data.resize(count);
    }
    HANDLE port;
    std::string data;
    raw::Overlapped overlapped;
    BOOL started = FALSE, ok = FALSE;
    DWORD start_error = 0, error = 0;
};

// Windows documents that a read with ReadIntervalTimeout MAXDWORD and both
// totals 0 returns at once with what is queued, possibly nothing. Wine keeps
// it pending while nothing is queued: it ends when CancelIo cancels it, or
// when a byte arrives.
void check_nothing_queued(HANDLE port)
{
    CHECK("nothing queued: timeouts", raw::set_timeouts(port, MAXDWORD, 0, 0));
    {
        PendingRead read(port, 64);
        CHECK("nothing queued: ReadFile goes pending", !read.started && read.start_error == ERROR_IO_PENDING);
        CHECK("nothing queued: still pending after a wait",
              WaitForSingleObject(read.overlapped.io.hEvent, pending_wait_ms) == WAIT_TIMEOUT);
        DWORD count = 0;
        CHECK("nothing queued: GetOverlappedResult says incomplete",
              !GetOverlappedResult(port, &read.overlapped.io, &count, FALSE) && GetLastError() == ERROR_IO_INCOMPLETE);
        CHECK("nothing queued: CancelIo", CancelIo(port));
        read.finish();
        CHECK("nothing queued: the cancelled read ends aborted, with no bytes",
              !read.ok && read.error == ERROR_OPERATION_ABORTED && read.data.empty());
    }
    {
        PendingRead read(port, 64);
        CHECK("byte arrives: ReadFile goes pending", !read.started && read.start_error == ERROR_IO_PENDING);
        CHECK("byte arrives: write", raw::write_all(port, "z"));
        read.finish();
        CHECK("byte arrives: the read ends with the byte", read.ok && read.data == "z");
    }
}

// Windows documents that PurgeComm with PURGE_RXABORT ends every outstanding
// overlapped read at once. Wine leaves the read pending; CancelIo ends it.
void check_purge_abort(HANDLE port)
{
    CHECK("PURGE_RXABORT: timeouts", raw::set_timeouts(port, MAXDWORD, 0, 0));
    PendingRead read(port, 64);
    CHECK("PURGE_RXABORT: ReadFile goes pending", !read.started && read.start_error == ERROR_IO_PENDING);
    CHECK("PURGE_RXABORT: PurgeComm succeeds", PurgeComm(port, PURGE_RXABORT | PURGE_RXCLEAR));
    CHECK("PURGE_RXABORT: the read is still pending after a wait",
          WaitForSingleObject(read.overlapped.io.hEvent, pending_wait_ms) == WAIT_TIMEOUT);
    CHECK("PURGE_RXABORT: CancelIo", CancelIo(port));
    read.finish();
    CHECK("PURGE_RXABORT: the cancelled read ends aborted", !read.ok && read.error == ERROR_OPERATION_ABORTED);
}

// A read of exactly what ClearCommError reports queued completes with it,
// and so does a larger one.
void check_queued(HANDLE port)
{
    struct Case {
        const char *name;
        std::string queued;
        DWORD extra;  // asked for beyond cbInQue
    };
    const Case cases[] = {
        {"read of cbInQue", "queued bytes", 0},
        {"read beyond cbInQue", "abc", 61},
    };
    CHECK("queued: timeouts", raw::set_timeouts(port, MAXDWORD, 0, 0));
    for (const Case &row : cases) {
        std::string name = row.name;
        if (!CHECK(name + ": the echo is queued", raw::write_and_await_echo(port, row.queued)))
            continue;
        PendingRead read(port, raw::queued_input(port) + row.extra);
        CHECK(name + ": ReadFile starts", read.started || read.start_error == ERROR_IO_PENDING);
        read.finish();
        CHECK(name + ": the read ends with the queued bytes", read.ok && read.data == row.queued);
        CHECK(name + ": nothing left queued", raw::queued_input(port) == 0);
    }
}

// Windows documents that a read whose total time-out elapses returns with
// what has arrived; the non-overlapped ReadFile returns TRUE so, even with no
// bytes (raw_polling). Wine ends an overlapped read that got no byte with
// ERROR_TIMEOUT; one that got some succeeds.
void check_total_timeout(HANDLE port)
{
    struct Case {
        const char *name;
        std::string queued;
        BOOL ok;
        DWORD error;  // when not ok
    };
    const Case cases[] = {
        {"total time-out, nothing queued", "", FALSE, ERROR_TIMEOUT},
        {"total time-out, fewer bytes queued than asked", "abc", TRUE, 0},
    };
    CHECK("total time-out: timeouts", raw::set_timeouts(port, 0, 0, 200));
    for (const Case &row : cases) {
        std::string name = row.name;
        if (!row.queued.empty())
            CHECK(name + ": the echo is queued", raw::write_and_await_echo(port, row.queued));
        PendingRead read(port, 64);
        read.finish();
        CHECK(name + ": GetOverlappedResult " + (row.ok ? "succeeds" : "fails"), read.ok == row.ok);
        if (!row.ok)
            CHECK(name + ": with error " + std::to_string(row.error), read.error == row.error);
        CHECK(name + ": with the queued bytes", read.data == row.queued);
    }
}

// close() of a port ends a read another thread is waiting on: CancelIoEx
// from this thread, naming that read, ends it aborted.
void check_cancel_from_another_thread(HANDLE port)
{
    CHECK("cancel: timeouts", raw::set_timeouts(port, 0, 0, raw::liveness_bound_ms));
    struct Reader {
        HANDLE port;
        PendingRead *read = nullptr;
        raw::Overlapped started;
    } reader;
    reader.port = port;
    PendingRead *read = nullptr;
    const auto run = [](LPVOID context) -> DWORD {
        auto *self = static_cast<Reader *>(context);
        self->read = new PendingRead(self->port, 64);
        SetEvent(self->started.io.hEvent);
        self->read->finish();
        return 0;
    };
    HANDLE thread = CreateThread(nullptr, 0, run, &reader, 0, nullptr);
    raw::await(reader.started.io.hEvent, "the reading thread's ReadFile");
    read = reader.read;
    CHECK("cancel: the read went pending", !read->started && read->start_error == ERROR_IO_PENDING);
    CHECK("cancel: CancelIoEx of that read", CancelIoEx(port, &read->overlapped.io));
    raw::await(thread, "the reading thread");
    CHECK("cancel: the read ended aborted", !read->ok && read->error == ERROR_OPERATION_ABORTED);
    CloseHandle(thread);
    delete read;
}

// A serial line is full duplex: with a read waiting for input, a write on
// the same handle goes out at once and its echo ends the read.
void check_write_while_read_waits(HANDLE port)
{
    CHECK("duplex: timeouts", raw::set_timeouts(port, 0, 0, raw::liveness_bound_ms));
    PendingRead read(port, 5);
    CHECK("duplex: the read went pending", !read.started && read.start_error == ERROR_IO_PENDING);
    const DWORD before = GetTickCount();
    CHECK("duplex: the write completes", raw::write_all(port, "duplx"));
    CHECK("duplex: without waiting for the read", GetTickCount() - before < pending_wait_ms);
    read.finish();
    CHECK("duplex: the read ends with the echo", read.ok && read.data == "duplx");
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(true);
    if (!CHECK("the rig's port opens", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    CHECK("8N1 at 115200", raw::set_plain_line(port));
    check_nothing_queued(port);
    check_purge_abort(port);
    check_queued(port);
    check_total_timeout(port);
    check_cancel_from_another_thread(port);
    check_write_while_read_waits(port);
    CloseHandle(port);
    return raw::finish();
}
