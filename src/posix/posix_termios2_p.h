#ifndef POSIX_TERMIOS2_P_H
#define POSIX_TERMIOS2_P_H

// The speeds the B constants do not name, in bits per second. Linux sets
// them through termios2, whose header cannot stand beside <termios.h>, so the
// calls live in a source of their own; other systems have no such calls.

namespace termiosSpeed {

// True where the device takes a speed in bits per second.
bool anyRateSupported();
// The CBAUD value that says "the speed is in c_ospeed"; 0 where there is none.
unsigned int otherSpeedFlag();
// Gives the device `rate` in both directions, keeping its other settings.
// False with errno set.
bool writeSpeed(int fd, int rate);
// The output speed the device runs at; -1 with errno set where it cannot
// tell (a path that is not a terminal, a system without termios2).
int readSpeed(int fd);

} // namespace termiosSpeed

#endif
