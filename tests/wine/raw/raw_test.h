// What the raw Win32 programs share: named checks, and the rig that the
// harness hands over (the COM name, and the shim's state files under
// VARNPORT_RIG_DIR).
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace raw {

// Generous bound on waiting for something the rig makes happen (an echo, an
// event); reaching it is a failure, not a measurement.
constexpr DWORD liveness_bound_ms = 20000;

inline int failed_checks = 0;
inline int passed_checks = 0;

// Prints a failed check with its name and the last error as it was when the
// condition had just been evaluated.
inline bool check(bool passed, const std::string &name, const char *file, int line)
{
    DWORD error = GetLastError();
    if (passed) {
        ++passed_checks;
    } else {
        ++failed_checks;
        std::printf("FAILED %s (%s:%d, last error %lu)\n", name.c_str(), file, line, error);
        std::fflush(stdout);
    }
    return passed;
}

inline int finish()
{
    std::printf("checks: %d passed, %d failed\n", passed_checks, failed_checks);
    return failed_checks == 0 ? 0 : 1;
}

inline std::string environment(const char *name)
{
    const char *value = std::getenv(name);
    if (!value) {
        std::printf("%s is not set: run this program through wine_harness\n", name);
        std::exit(2);
    }
    return value;
}

inline HANDLE open_port(bool overlapped)
{
    std::string path = "\\\\.\\" + environment("VARNPORT_RIG_PORT");
    return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

using State = std::map<std::string, unsigned long>;

// One of the shim's files as key/value pairs; missing file, no pairs.
inline State read_state(const char *name)
{
    State state;
    std::string path = environment("VARNPORT_RIG_DIR") + "\\" + name;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (!file)
        return state;
    char line[256];
    while (std::fgets(line, sizeof line, file)) {
        std::string text(line);
        size_t equals = text.find('=');
        if (equals != std::string::npos)
            state[text.substr(0, equals)] = std::strtoul(text.c_str() + equals + 1, nullptr, 0);
    }
    std::fclose(file);
    return state;
}

// Sets the modem inputs the shim reports (cts, dsr, dcd, ri), replacing the
// file in one rename so the shim never reads half of it.
inline bool write_inputs(const State &inputs)
{
    std::string dir = environment("VARNPORT_RIG_DIR");
    std::string path = dir + "\\inputs", temporary = dir + "\\inputs.new";
    FILE *file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        return false;
    for (const auto &[key, value] : inputs)
        std::fprintf(file, "%s=%lu\n", key.c_str(), value);
    bool written = std::fclose(file) == 0;
    return written && MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// Waits for the event of an I/O or a thread. When the rig has not made it
// happen within liveness_bound_ms, that is a failed check and the program
// ends: with the I/O still pending on its buffers, going on is no option.
inline void await(HANDLE event, const std::string &what)
{
    if (WaitForSingleObject(event, liveness_bound_ms) == WAIT_OBJECT_0)
        return;
    check(false, what + " did not end within the liveness bound; giving up", __FILE__, __LINE__);
    std::exit(finish());
}

struct Overlapped {
    Overlapped() { io.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr); }
    ~Overlapped() { CloseHandle(io.hEvent); }
    Overlapped(const Overlapped &) = delete;
    Overlapped &operator=(const Overlapped &) = delete;
    OVERLAPPED io = {};
};

// Writes all of data, through an OVERLAPPED whichever way the port was
// opened (on a non-overlapped handle WriteFile returns when done).
inline bool write_all(HANDLE port, const std::string &data)
{
    Overlapped overlapped;
    if (!WriteFile(port, data.data(), static_cast<DWORD>(data.size()), nullptr, &overlapped.io)
        && GetLastError() != ERROR_IO_PENDING)
        return false;
    await(overlapped.io.hEvent, "WriteFile");
    DWORD written = 0;
    return GetOverlappedResult(port, &overlapped.io, &written, FALSE) && written == data.size();
}

inline DWORD queued_input(HANDLE port)
{
    COMSTAT status = {};
    DWORD errors = 0;
    return ClearCommError(port, &errors, &status) ? status.cbInQue : 0;
}

// Asks again until the condition holds or liveness_bound_ms has passed.
template <typename Condition>
bool eventually(Condition condition)
{
    DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > liveness_bound_ms)
            return false;
        Sleep(1);
    }
    return true;
}

// Writes, and waits until all of the echo is in the input queue.
inline bool write_and_await_echo(HANDLE port, const std::string &data)
{
    return write_all(port, data) && eventually([&] { return queued_input(port) == data.size(); });
}

// The port's DCB made 8N1 at `rate` without flow control, both lines up and
// distinct XON/XOFF characters; false when the DCB cannot be read.
inline bool plain_dcb(HANDLE port, DWORD rate, DCB &dcb)
{
    dcb = {};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(port, &dcb))
        return false;
    dcb.BaudRate = rate;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.XonChar = 0x11;
    dcb.XoffChar = 0x13;
    return true;
}

// 8N1 at 115200 without flow control, nothing queued.
inline bool set_plain_line(HANDLE port)
{
    DCB dcb;
    return plain_dcb(port, CBR_115200, dcb) && SetCommState(port, &dcb)
        && PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
}

inline bool set_timeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant)
{
    COMMTIMEOUTS timeouts = {interval, multiplier, constant, 0, 0};
    return SetCommTimeouts(port, &timeouts);
}

}  // namespace raw

#define CHECK(name, condition) raw::check(static_cast<bool>(condition), (name), __FILE__, __LINE__)
