// Preloaded into varnterm: a driver that takes every speed request given as
// a number (termios2) and runs 115200 baud instead, as some USB adapters do
// with a rate their clock cannot divide. The B constants pass untouched.
#define _GNU_SOURCE
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*IoctlFn)(int, unsigned long, ...);

__attribute__((visibility("default"))) int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    struct termios2 replaced;
    if ((request == TCSETS2 || request == TCSETSW2 || request == TCSETSF2) && argument) {
        replaced = *(const struct termios2 *)argument;
        replaced.c_ispeed = 115200;
        replaced.c_ospeed = 115200;
        argument = &replaced;
    }
    const IoctlFn next = (IoctlFn)dlsym(RTLD_NEXT, "ioctl");
    if (next)
        return next(fd, request, argument);
    return (int)syscall(SYS_ioctl, fd, request, argument);
}
