#include "posix_termios2_p.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace termiosSpeed {

bool anyRateSupported()
{
    return true;
}

unsigned int otherSpeedFlag()
{
    return BOTHER;
}

// The rest of the device's settings are read first: only the speed changes,
// and the image tcsetattr() wrote just before is what it reads.
bool writeSpeed(int fd, int rate)
{
    termios2 image{};
    if (::ioctl(fd, TCGETS2, &image) < 0)
        return false;
    image.c_cflag = (image.c_cflag & ~tcflag_t(CBAUD | (CBAUD << IBSHIFT))) | BOTHER;
    image.c_ispeed = speed_t(rate);
    image.c_ospeed = speed_t(rate);
    int result;
    do {
        result = ::ioctl(fd, TCSETS2, &image);
    } while (result < 0 && errno == EINTR);
    return result == 0;
}

int readSpeed(int fd)
{
    termios2 image{};
    if (::ioctl(fd, TCGETS2, &image) < 0)
        return -1;
    return int(image.c_ospeed);
}

} // namespace termiosSpeed
