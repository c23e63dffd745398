// The data path of a non-overlapped handle: what ReadFile returns under each
// kind of read time-out, with the rig echoing every byte written.
#include "raw_test.h"

namespace {

struct Read {
    Read(HANDLE port_, DWORD size_) : port(port_), size(size_) {}
    HANDLE port;
    DWORD size;
    BOOL ok = FALSE;
    DWORD error = 0;
    std::string data;
};

DWORD WINAPI read_once(void *argument)
{
    Read &read = *static_cast<Read *>(argument);
    read.data.resize(read.size);
    DWORD count = 0;
    read.ok = ReadFile(read.port, &read.data[0], read.size, &count, nullptr);
    read.error = GetLastError();
    read.data.resize(count);
    return 0;
}

// ReadFile on a thread of its own, so that a read that never returns is a
// failed check and not a hung program.
void bounded_read(Read &read)
{
    HANDLE thread = CreateThread(nullptr, 0, read_once, &read, 0, nullptr);
    if (!CHECK("a thread for ReadFile", thread))
        std::exit(raw::finish());
    raw::await(thread, "ReadFile");
    CloseHandle(thread);
}

struct Case {
    const char *name;
    COMMTIMEOUTS timeouts;
    std::string queued;  // echoed and in the input queue before the read
    DWORD size;
};

// Each read returns TRUE with exactly what was queued: with nothing queued,
// the read ends at its time-out (or at once) with no bytes.
const Case cases[] = {
    // Documented: returns at once with what is queued, even nothing.
    {"MAXDWORD interval, no totals, nothing queued", {MAXDWORD, 0, 0, 0, 0}, "", 64},
    {"MAXDWORD interval, no totals, bytes queued", {MAXDWORD, 0, 0, 0, 0}, "polling", 64},
    // Documented: the total time-out ends the read with what has arrived.
    {"total time-out, nothing queued", {0, 0, 200, 0, 0}, "", 16},
    {"total time-out, fewer bytes queued than asked", {0, 0, 200, 0, 0}, "abc", 64},
    // Documented: with MAXDWORD interval and multiplier, returns at once
    // with what is queued, else waits up to the constant for one byte.
    {"MAXDWORD interval and multiplier, nothing queued", {MAXDWORD, MAXDWORD, 200, 0, 0}, "", 16},
    {"MAXDWORD interval and multiplier, bytes queued", {MAXDWORD, MAXDWORD, 200, 0, 0}, "queued", 16},
    // The read has all it asked for before any time-out.
    {"exact count queued, long total time-out", {0, 0, raw::liveness_bound_ms, 0, 0}, "exact", 5},
};

void check_reads(HANDLE port)
{
    for (const Case &row : cases) {
        std::string name = row.name;
        COMMTIMEOUTS timeouts = row.timeouts;
        CHECK(name + ": SetCommTimeouts", SetCommTimeouts(port, &timeouts));
        if (!row.queued.empty())
            CHECK(name + ": the echo is queued", raw::write_and_await_echo(port, row.queued));
        Read read(port, row.size);
        bounded_read(read);
        CHECK(name + ": ReadFile succeeds (its error " + std::to_string(read.error) + ")", read.ok);
        CHECK(name + ": read '" + read.data + "', expected '" + row.queued + "'", read.data == row.queued);
        CHECK(name + ": nothing left queued", raw::queued_input(port) == 0);
    }
}

// Every byte value comes back unchanged: the line discipline neither echoes,
// translates nor takes XON/XOFF characters.
void check_all_byte_values(HANDLE port)
{
    std::string pattern;
    for (int round = 0; round < 4; ++round)
        for (int value = 0; value < 256; ++value)
            pattern.push_back(static_cast<char>(value));
    CHECK("all byte values: timeouts", raw::set_timeouts(port, MAXDWORD, 0, 0));
    CHECK("all byte values: the echo is queued", raw::write_and_await_echo(port, pattern));
    Read read(port, static_cast<DWORD>(pattern.size()));
    bounded_read(read);
    CHECK("all byte values: ReadFile succeeds (its error " + std::to_string(read.error) + ")", read.ok);
    CHECK("all byte values: read back unchanged", read.data == pattern);
}

}  // namespace

int main()
{
    HANDLE port = raw::open_port(false);
    if (!CHECK("the rig's port opens", port != INVALID_HANDLE_VALUE))
        return raw::finish();
    CHECK("8N1 at 115200", raw::set_plain_line(port));
    check_reads(port);
    check_all_byte_values(port);
    CloseHandle(port);
    return raw::finish();
}
