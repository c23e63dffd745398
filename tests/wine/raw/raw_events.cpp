// WaitCommEvent on an overlapped handle: each event the rig can make
// completes a pending wait, and SetCommMask ends one.
#include "raw_test.h"

namespace {

// A WaitCommEvent, started.
struct PendingWait {
    explicit PendingWait(HANDLE port_) : port(port_)
    {
        started = WaitCommEvent(port, &events, &overlapped.io);
        start_error = GetLastError();
    }
    bool pending() const { return !started && start_error == ERROR_IO_PENDING; }
    // Waits for the wait to end and takes its result.
    void finish()
    {
        raw::await(overlapped.io.hEvent, "WaitCommEvent");
        DWORD count = 0;
        ok = GetOverlappedResult(port, &overlapped.io, &count, FALSE);
        error = GetLastError();
    }
    HANDLE port;
    raw::Overlapped overlapped;
    // Not an event mask, so that a wait that writes none shows.
    DWORD events = 0xdeadbeef;
    BOOL started = FALSE, ok = FALSE;
    DWORD start_error = 0, error = 0;
};

struct Case {
    const char *name;
    DWORD mask;
    raw::State inputs_before;
    bool (*cause)(HANDLE);
};

// Each wait is pending until the rig makes its event, then ends with that
// event alone.
const Case cases[] = {
    // First, while no write has been made (see check_earlier_write); its
    // echo is in before the next case, which waits for EV_RXCHAR.
    {"EV_TXEMPTY", EV_TXEMPTY, {}, [](HANDLE port) { return raw::write_and_await_echo(port, "t"); }},
    {"EV_RXCHAR", EV_RXCHAR, {}, [](HANDLE port) { return raw::write_all(port, "r"); }},
    {"EV_DSR, DSR rises", EV_DSR, {}, [](HANDLE) { return raw::write_inputs({{"dsr", 1}}); }},
    {"EV_DSR, DSR falls", EV_DSR, {{"dsr", 1}}, [](HANDLE) { return raw::write_inputs({{"dsr", 0}}); }},
    {"EV_CTS", EV_CTS, {}, [](HANDLE) { return raw::write_inputs({{"cts", 1}}); }},
    {"EV_RLSD", EV_RLSD, {}, [](HANDLE) { return raw::write_inputs({{"dcd", 1}}); }},
    {"EV_RING", EV_RING, {}, [](HANDLE) { return raw::write_inputs({{"ri", 1}}); }},
};

void check_events(HANDLE port)
{
    for (const Case &row : cases) {
        std::string name = row.name;
        CHECK(name + ": inputs before", raw::write_inputs(row.inputs_before));
        CHECK(name + ": nothing queued", PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR));
        CHECK(name + ": SetCommMask", SetCommMask(port, row.mask));
        PendingWait wait(port);
        CHECK(name + ": WaitCommEvent goes pending", wait.pending());
        CHECK(name + ": the rig makes the event", row.cause(port));
        wait.finish();
        CHECK(name + ": GetOverlappedResult succeeds", wait.ok);
        CHECK(name + ": events " + std::to_string(wait.events) + ", expected " + std::to_string(row.mask),
              wait.events == row.mask);
    }
}

// Windows documents WaitCommEvent as reporting the events that SetCommMask
// set it to monitor. Wine also reports EV_TXEMPTY for a write that had ended
// before SetCommMask asked for it: the wait ends with it, at once or soon,
// though nothing is written; the next wait is pending.
void check_earlier_write(HANDLE port)
{
    CHECK("earlier write: the write", raw::write_all(port, "w"));
    CHECK("earlier write: SetCommMask(EV_TXEMPTY)", SetCommMask(port, EV_TXEMPTY));
    {
        PendingWait wait(port);
        CHECK("earlier write: WaitCommEvent starts", wait.started || wait.pending());
        wait.finish();
        CHECK("earlier write: the wait ends with EV_TXEMPTY", wait.ok && wait.events == EV_TXEMPTY);
    }
    PendingWait next(port);
    CHECK("earlier write: the next wait is pending", next.pending());
    CHECK("earlier write: SetCommMask(0) ends it", SetCommMask(port, 0));
    next.finish();
}

// Windows documents that SetCommMask during a pending WaitCommEvent ends the
// wait at once with an event mask of 0. Wine writes the 0 but ends the wait
// as aborted (ERROR_OPERATION_ABORTED), not as a success.
void check_mask_change_ends_wait(HANDLE port)
{
    CHECK("SetCommMask(0): no DSR", raw::write_inputs({}));
    CHECK("SetCommMask(0): SetCommMask(EV_DSR)", SetCommMask(port, EV_DSR));
    PendingWait wait(port);
    CHECK("SetCommMask(0): WaitCommEvent goes pending", wait.pending());
    CHECK("SetCommMask(0): SetCommMask", SetCommMask(port, 0));
    wait.finish();
    CHECK("SetCommMask(0): it ends aborted", !wait.ok && wait.error == ERROR_OPERATION_ABORTED);
    CHECK("SetCommMask(0): with an event mask of 0", wait.events == 0);
}

// Windows documents that CancelIoEx ends any pending I/O of the handle, a
// WaitCommEvent too. Wine accepts the call but leaves the wait pending;
// clearing the mask then ends it.
void check_cancel_leaves_wait(HANDLE port)
{
    CHECK("CancelIoEx: no DSR", raw::write_inputs({}));
    CHECK("CancelIoEx: SetCommMask(EV_DSR)", SetCommMask(port, EV_DSR));
    PendingWait wait(port);
    CHECK("CancelIoEx: WaitCommEvent goes pending", wait.pending());
    CancelIoEx(port, &wait.overlapped.io);
    CHECK("CancelIoEx: the wait is still pending after a wait",
          WaitForSingleObject(wait.overlapped.io.hEvent, 500) == WAIT_TIMEOUT);
    CHECK("CancelIoEx: SetCommMask(0)", SetCommMask(port, 0));
    wait.finish();
    CHECK("CancelIoEx: then the wait ends", !wait.ok);
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(true);
    if (!CHECK("the rig's port opens", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    CHECK("8N1 at 115200", raw::set_plain_line(port));
    check_events(port);
    check_earlier_write(port);
    check_mask_change_ends_wait(port);
    check_cancel_leaves_wait(port);
    CloseHandle(port);
    return raw::finish();
}
