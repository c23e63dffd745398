#ifndef DEVICE_RECORD_H
#define DEVICE_RECORD_H

// What reaches a pseudo-terminal that cannot show it. The executable that
// includes this header (once) defines ioctl, tcsetattr and tcflush itself,
// so the calls the library makes on the watched device land here first:
// the modem lines and the break, which a pseudo-terminal does not keep, are
// kept here (TIOCMGET answers them, so the suite can change CTS, DSR, DCD
// and RI); every termios image written and every flush is recorded, then
// goes on to the C library. Calls on other descriptors pass untouched.

#include "../posix/interposer.h"

#include <QtCore/QList>

#include <atomic>
#include <cstdarg>
#include <mutex>

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace device {

struct State
{
    dev_t watched = 0;
    int modemWord = TIOCM_DTR | TIOCM_RTS;
    bool breakOn = false;
    int breaksRaised = 0;
    bool imageWritten = false;
    termios image{};
    QList<int> flushes;
};

inline std::mutex lock;
inline State state;

// Watches the terminal side of a pseudo-terminal, whichever descriptor
// opens it, with DTR and RTS up as an open leaves them.
inline void watch(int terminal)
{
    struct stat info{};
    ::fstat(terminal, &info);
    const std::lock_guard<std::mutex> guard(lock);
    state = State();
    state.watched = info.st_rdev;
}

inline State snapshot()
{
    const std::lock_guard<std::mutex> guard(lock);
    return state;
}

// The modem lines the device reports from now on (TIOCM_CTS, TIOCM_DSR, ...);
// DTR and RTS stay as the port left them.
inline void setInputLines(int lines)
{
    const std::lock_guard<std::mutex> guard(lock);
    state.modemWord = (state.modemWord & (TIOCM_DTR | TIOCM_RTS)) | lines;
}

inline bool isWatched(int fd)
{
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))
        return false;
    const std::lock_guard<std::mutex> guard(lock);
    return state.watched != 0 && info.st_rdev == state.watched;
}

// Answers the modem and break requests on the watched device; false for
// every other call.
inline bool standIn(int fd, unsigned long request, void *argument)
{
    switch (request) {
    case TIOCMGET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCMSET:
    case TIOCSBRK:
    case TIOCCBRK:
        break;
    default:
        return false;
    }
    if (!isWatched(fd))
        return false;
    const std::lock_guard<std::mutex> guard(lock);
    const bool setsLines = request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET;
    const int lines = setsLines ? *static_cast<const int *>(argument) : 0;
    switch (request) {
    case TIOCMGET:
        *static_cast<int *>(argument) = state.modemWord;
        break;
    case TIOCMBIS:
        state.modemWord |= lines;
        break;
    case TIOCMBIC:
        state.modemWord &= ~lines;
        break;
    case TIOCMSET:
        state.modemWord = lines;
        break;
    case TIOCSBRK:
        state.breakOn = true;
        ++state.breaksRaised;
        break;
    case TIOCCBRK:
        state.breakOn = false;
        break;
    }
    return true;
}

using IoctlFn = int (*)(int, unsigned long, ...);
using TcsetattrFn = int (*)(int, int, const termios *);
using TcflushFn = int (*)(int, int);
inline std::atomic<IoctlFn> nextIoctl{nullptr};
inline std::atomic<TcsetattrFn> nextTcsetattr{nullptr};
inline std::atomic<TcflushFn> nextTcflush{nullptr};

} // namespace device

INTERPOSER int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (device::standIn(fd, request, argument))
        return 0;
    if (device::IoctlFn real = interposer::next(device::nextIoctl, "ioctl"))
        return real(fd, request, argument);
    return int(syscall(SYS_ioctl, fd, request, argument));
}

INTERPOSER int tcsetattr(int fd, int when, const termios *image) noexcept
{
    if (device::isWatched(fd)) {
        const std::lock_guard<std::mutex> guard(device::lock);
        device::state.image = *image;
        device::state.imageWritten = true;
    }
    return interposer::next(device::nextTcsetattr, "tcsetattr")(fd, when, image);
}

INTERPOSER int tcflush(int fd, int queue) noexcept
{
    if (device::isWatched(fd)) {
        const std::lock_guard<std::mutex> guard(device::lock);
        device::state.flushes << queue;
    }
    return interposer::next(device::nextTcflush, "tcflush")(fd, queue);
}

#endif
