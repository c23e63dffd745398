/*
 * Gives the suites of the emulated Win32 layer scoped ownership of handles and short forms of the
 * calls they repeat. What openPort() and newEvent() return goes into a Handle, which closes it at
 * the end of the scope. Overlapped joins such an event to the record an asynchronous call needs. A
 * failed call is passed on as its plain return value, so a test can read GetLastError() right
 * after it.
 */
#ifndef LAYER_FIXTURE_H
#define LAYER_FIXTURE_H

// Small helpers shared by the suites of the emulated Win32 layer.

#include <setupapi.h>
#include <win32_emulation.h>
#include <windows.h>

#include <QtTest>

#include <stdexcept>
#include <string>

// Closes what it holds unless the test closed it itself.
class Handle
{
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle()
    {
        if (valid())
            CloseHandle(h_);
    }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    operator HANDLE() const { return h_; }
    // Both failure values count as empty: CreateEventW() answers null, CreateFileA() answers
    // INVALID_HANDLE_VALUE.
    bool valid() const { return h_ && h_ != INVALID_HANDLE_VALUE; }
    BOOL close()
    {
        HANDLE h = h_;
        // Cleared before closing, so the destructor does not close the handle a second time.
        h_ = nullptr;
        return CloseHandle(h);
    }

private:
    HANDLE h_;
};

// Error codes are long constants; GetLastError() answers a DWORD.
constexpr DWORD code(long error)
{
    return static_cast<DWORD>(error);
}

template <class F>
bool throwsInvalidArgument(F call)
{
    try {
        call();
    } catch (const std::invalid_argument &) {
        // Any other exception passes through to the test.
        return true;
    }
    return false;
}

inline HANDLE openPort(const char *name = "COM1", DWORD flags = 0)
{
    return CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, flags, nullptr);
}

inline HANDLE newEvent(BOOL manualReset = TRUE, BOOL initialState = FALSE)
{
    return CreateEventW(nullptr, manualReset, initialState, nullptr);
}

inline BOOL setTimeouts(HANDLE port, DWORD interval, DWORD multiplier, DWORD constant)
{
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = multiplier;
    t.ReadTotalTimeoutConstant = constant;
    return SetCommTimeouts(port, &t);
}

// An OVERLAPPED record with its own manual-reset event.
struct Overlapped
{
    Overlapped() : event(newEvent()) { ov.hEvent = event; }
    OVERLAPPED *get() { return &ov; }
    bool signaled() const { return WaitForSingleObject(event, 0) == WAIT_OBJECT_0; }
    OVERLAPPED ov{};
    Handle event;
};

inline DWORD queuedInput(HANDLE port)
{
    // Also clears the port's pending line errors, as each ClearCommError() does. MAXDWORD stands
    // for a failed call.
    COMSTAT stat{};
    DWORD errors = 0;
    return ClearCommError(port, &errors, &stat) ? stat.cbInQue : MAXDWORD;
}

#endif
