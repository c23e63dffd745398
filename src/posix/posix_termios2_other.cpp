#include "posix_termios2_p.h"

#include <cerrno>

// Systems without termios2: only the B constants set a speed.
namespace termiosSpeed {

bool anyRateSupported()
{
    return false;
}

unsigned int otherSpeedFlag()
{
    return 0;
}

bool writeSpeed(int, int)
{
    errno = ENOTSUP;
    return false;
}

int readSpeed(int)
{
    errno = ENOTSUP;
    return -1;
}

} // namespace termiosSpeed
