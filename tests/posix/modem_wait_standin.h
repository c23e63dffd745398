#ifndef MODEM_WAIT_STANDIN_H
#define MODEM_WAIT_STANDIN_H

// The driver with a modem-status wait that a modem suite stages, for the
// ioctl() of modem_wait_shim.c. While `modem::staged` is set, TIOCGICOUNT
// succeeds and names the port's descriptor, TIOCMIWAIT waits in the suite's
// modem::waitForChange() and TIOCMGET answers `modem::lines`. Include it in
// one source of the suite, which defines those.

#include <atomic>

#include <sys/ioctl.h>

namespace modem {

extern std::atomic<bool> staged;
extern std::atomic<int> portFd;
extern std::atomic<int> lines;
int waitForChange();

} // namespace modem

// Not noexcept, since a cancelled wait unwinds through it; the frames a
// cancellation unwinds must leave no AddressSanitizer redzones.
extern "C" __attribute__((no_sanitize_address)) int
modemWaitStandIn(int fd, unsigned long request, void *argument, int *result)
{
    if (modem::staged && request == TIOCGICOUNT) {
        modem::portFd = fd;
        *result = 0;
        return 1;
    }
    if (modem::staged && fd >= 0 && fd == modem::portFd) {
        if (request == TIOCMIWAIT) {
            *result = modem::waitForChange();
            return 1;
        }
        if (request == TIOCMGET) {
            *static_cast<int *>(argument) = modem::lines;
            *result = 0;
            return 1;
        }
    }
    return 0;
}

#endif
