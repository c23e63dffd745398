// The ioctl() the port calls, for a suite that stands in for a driver with a
// modem-status wait. It is C: a C++ definition would carry the C library's
// noexcept, and the port ends a modem-status wait by cancelling its thread,
// which unwinds through this frame.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

// Answers the request when the suite stages it: returns nonzero and stores
// the call's result.
int modemWaitStandIn(int fd, unsigned long request, void *argument, int *result);

typedef int (*IoctlFn)(int, unsigned long, ...);

static IoctlFn nextIoctl;
static int resolving;

// The frames a cancellation unwinds must leave no AddressSanitizer redzones.
__attribute__((visibility("default"), no_sanitize_address)) int ioctl(int fd,
                                                                       unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    int result = 0;
    if (modemWaitStandIn(fd, request, argument, &result))
        return result;
    IoctlFn next = __atomic_load_n(&nextIoctl, __ATOMIC_ACQUIRE);
    if (!next && __atomic_load_n(&resolving, __ATOMIC_RELAXED) == 0) {
        __atomic_add_fetch(&resolving, 1, __ATOMIC_RELAXED);
        next = (IoctlFn)dlsym(RTLD_NEXT, "ioctl");
        __atomic_sub_fetch(&resolving, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&nextIoctl, next, __ATOMIC_RELEASE);
    }
    if (next)
        return next(fd, request, argument);
    return (int)syscall(SYS_ioctl, fd, request, argument);
}
