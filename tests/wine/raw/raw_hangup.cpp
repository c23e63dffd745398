// What Wine answers once the terminal behind a COM port hangs up, as an
// unplugged adapter's does: a communication-event wait pending at that
// moment is left pending (Windows drivers end it), clearing the mask ends
// it, and the calls after it fail with "not ready" or, for a read, a broken
// pipe. A port that waits only for events would never learn of the loss.
#include "raw_test.h"

#include <cstdio>

namespace {

// Long enough for any completion Wine would make, short of the liveness bound.
constexpr DWORD left_pending_ms = 2000;

bool request_hangup()
{
    std::string path = raw::environment("VARNPORT_RIG_DIR") + "\\hangup";
    FILE *file = std::fopen(path.c_str(), "wb");
    return file && std::fclose(file) == 0;
}

bool fails_with(BOOL result, DWORD error)
{
    return !result && GetLastError() == error;
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(true);
    if (!CHECK("the rig's port opens", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    CHECK("8N1 at 115200", raw::set_plain_line(port));
    CHECK("timeouts", raw::set_timeouts(port, MAXDWORD, 0, 0));
    CHECK("the line works before the hang-up", raw::write_and_await_echo(port, "ping"));
    CHECK("PurgeComm", PurgeComm(port, PURGE_RXCLEAR));
    CHECK("SetCommMask", SetCommMask(port, EV_RXCHAR | EV_DSR | EV_CTS | EV_ERR));

    raw::Overlapped wait;
    DWORD events = 0;
    CHECK("WaitCommEvent is pending",
          fails_with(WaitCommEvent(port, &events, &wait.io), ERROR_IO_PENDING));
    CHECK("the hang-up is requested", request_hangup());
    CHECK("the pending wait is left pending after the hang-up",
          WaitForSingleObject(wait.io.hEvent, left_pending_ms) == WAIT_TIMEOUT);
    CHECK("clearing the mask succeeds", SetCommMask(port, 0));
    raw::await(wait.io.hEvent, "the wait after SetCommMask(0)");
    DWORD transferred = 0;
    CHECK("the wait ends aborted",
          fails_with(GetOverlappedResult(port, &wait.io, &transferred, FALSE), ERROR_OPERATION_ABORTED));

    COMSTAT status = {};
    DWORD errors = 0;
    CHECK("ClearCommError fails, not ready",
          fails_with(ClearCommError(port, &errors, &status), ERROR_NOT_READY));
    DCB dcb = {};
    dcb.DCBlength = sizeof dcb;
    CHECK("GetCommState fails, not ready", fails_with(GetCommState(port, &dcb), ERROR_NOT_READY));
    raw::Overlapped write;
    CHECK("WriteFile fails, not ready",
          fails_with(WriteFile(port, "x", 1, nullptr, &write.io), ERROR_NOT_READY));
    raw::Overlapped read;
    char buffer[16];
    if (CHECK("ReadFile is pending",
              fails_with(ReadFile(port, buffer, sizeof buffer, nullptr, &read.io), ERROR_IO_PENDING))) {
        raw::await(read.io.hEvent, "ReadFile");
        CHECK("the read ends with a broken pipe",
              fails_with(GetOverlappedResult(port, &read.io, &transferred, FALSE), ERROR_BROKEN_PIPE));
    }
    CHECK("CloseHandle", CloseHandle(port));
    return raw::finish();
}
