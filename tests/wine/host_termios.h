#ifndef HOST_TERMIOS_H
#define HOST_TERMIOS_H

// The Linux termios bits, as the rig's shim records what Wine asked for.
// The Windows programs that read that record have no termios.h of their own.
namespace host_termios {

constexpr unsigned long csize = 0000060;
constexpr unsigned long cs5 = 0000000;
constexpr unsigned long cs6 = 0000020;
constexpr unsigned long cs7 = 0000040;
constexpr unsigned long cs8 = 0000060;
constexpr unsigned long cstopb = 0000100;
constexpr unsigned long parenb = 0000400;
constexpr unsigned long parodd = 0001000;
constexpr unsigned long cmspar = 010000000000;
constexpr unsigned long crtscts = 020000000000;
constexpr unsigned long ixon = 0002000;
constexpr unsigned long ixoff = 0010000;

} // namespace host_termios

#endif
