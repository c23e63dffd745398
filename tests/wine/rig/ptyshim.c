/* Preloaded into Wine: gives the rig's pseudo-terminal the modem lines and the
 * line status of a UART, and records the termios that Wine asks for.
 *
 * It acts on descriptors of the pty slave named by VARNPORT_PTYSHIM_PTY (a
 * Unix98 slave, major 136..143) and keeps its state in VARNPORT_PTYSHIM_DIR;
 * without both it forwards everything. State files hold `key=value` lines,
 * values in decimal or 0x-hex. Each is replaced whole by a rename, so a reader
 * sees the old or the new contents; a missing file or key reads as 0.
 *   inputs   written by the test: cts, dsr, dcd, ri (1 = line up).
 *   outputs  written by the shim: dtr, rts (1 = line up), as Wine last set
 *            them with TIOCMSET, TIOCMBIS or TIOCMBIC.
 *   termios  written by the shim on each tcsetattr, before it goes to the
 *            pty: iflag, oflag, cflag, lflag (hex), ispeed, ospeed (baud),
 *            sets (the count of tcsetattr calls so far).
 *   lock     serialises the shim's read-modify-write of its own files.
 *
 * A pty keeps CS8 without parity whatever it is asked. On the rig's pty,
 * tcgetattr reports the size and parity last asked for, and tcsetattr does
 * not fail for them alone, so Wine's read-modify-write of the termios keeps
 * them as on a UART.
 *
 * Wine 8 waits for comm events in a thread that polls about every
 * millisecond: TIOCGICOUNT, TIOCSERGETLSR, TIOCMGET (and the queue sizes).
 * It never uses TIOCMIWAIT. TIOCGICOUNT stays refused, as on any pty: Wine
 * then compares the line levels from one poll to the next, and a pty has no
 * breaks or framing errors to count.
 *
 * Whatever the environment, open() of a character device of major 4 (the
 * consoles and the machine's UARTs, /dev/ttyS*) fails with EACCES: a test run
 * must never touch a real serial port. And open() of any pty slave gets
 * O_NOCTTY: the wineserver, a session leader without a terminal, opens the
 * port without it, so the first run's pty would become its controlling
 * terminal and the end of that run would send it SIGHUP. Wine opens devices
 * with open(), in the wineserver and in its clients alike.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

enum { UART_MAJOR = 4, PTY_SLAVE_MAJOR_FIRST = 136, PTY_SLAVE_MAJOR_LAST = 143 };

/* The c_cflag bits a pty resets on tcsetattr: it reads back CS8, no parity. */
#define PTY_DROPPED_CFLAG (CSIZE | PARENB)

struct state_key {
    const char *name;
    unsigned long value;
};

static int (*real_open)(const char *, int, ...);
static int (*real_ioctl)(int, unsigned long, ...);
static int (*real_tcsetattr)(int, int, const struct termios *);
static int (*real_tcgetattr)(int, struct termios *);

static const char *state_dir;
static dev_t rig_pty;
static pthread_once_t init_once = PTHREAD_ONCE_INIT;

static int is_pty_slave(dev_t device)
{
    return major(device) >= PTY_SLAVE_MAJOR_FIRST && major(device) <= PTY_SLAVE_MAJOR_LAST;
}

static void init(void)
{
    real_open = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    real_ioctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    real_tcsetattr = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    real_tcgetattr = (int (*)(int, struct termios *))dlsym(RTLD_NEXT, "tcgetattr");

    const char *dir = getenv("VARNPORT_PTYSHIM_DIR");
    const char *pty = getenv("VARNPORT_PTYSHIM_PTY");
    struct stat st;
    if (!dir || !*dir || !pty || stat(pty, &st) != 0 || !S_ISCHR(st.st_mode) || !is_pty_slave(st.st_rdev))
        return;
    state_dir = dir;
    rig_pty = st.st_rdev;
}

static int is_rig_pty(int fd)
{
    pthread_once(&init_once, init);
    struct stat st;
    return state_dir && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rig_pty;
}

static void state_path(char *path, size_t size, const char *name)
{
    snprintf(path, size, "%s/%s", state_dir, name);
}

/* Fills the keys found in the file; the others keep their value. */
static void read_state(const char *name, struct state_key *keys, size_t count)
{
    char path[4096];
    state_path(path, sizeof path, name);
    int fd = real_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    char text[1024];
    ssize_t length = read(fd, text, sizeof text - 1);
    close(fd);
    if (length <= 0)
        return;
    text[length] = '\0';
    char *save = NULL;
    for (char *line = strtok_r(text, "\n", &save); line; line = strtok_r(NULL, "\n", &save)) {
        char *equals = strchr(line, '=');
        if (!equals)
            continue;
        *equals = '\0';
        for (size_t i = 0; i < count; ++i)
            if (strcmp(line, keys[i].name) == 0)
                keys[i].value = strtoul(equals + 1, NULL, 0);
    }
}

/* Writes a temporary file of this thread's own and renames it over the old. */
static void write_state(const char *name, const struct state_key *keys, size_t count,
                        int hex_up_to)
{
    char text[1024];
    size_t length = 0;
    for (size_t i = 0; i < count; ++i)
        length += (size_t)snprintf(text + length, sizeof text - length,
                                   (int)i < hex_up_to ? "%s=0x%lx\n" : "%s=%lu\n",
                                   keys[i].name, keys[i].value);
    char path[4096], temporary[4200];
    state_path(path, sizeof path, name);
    snprintf(temporary, sizeof temporary, "%s.%d.%lu.tmp", path, (int)getpid(),
             (unsigned long)pthread_self());
    int fd = real_open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t written = write(fd, text, length);
    close(fd);
    if (written == (ssize_t)length)
        rename(temporary, path);
    else
        unlink(temporary);
}

/* Serialises read-modify-write of the shim's own files across threads and
 * processes. */
static int lock_state(void)
{
    char path[4096];
    state_path(path, sizeof path, "lock");
    int fd = real_open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        while (flock(fd, LOCK_EX) != 0 && errno == EINTR)
            ;
    return fd;
}

static void unlock_state(int fd)
{
    if (fd >= 0)
        close(fd);
}

static int modem_inputs(void)
{
    struct state_key keys[] = {{"cts", 0}, {"dsr", 0}, {"dcd", 0}, {"ri", 0}};
    read_state("inputs", keys, 4);
    return (keys[0].value ? TIOCM_CTS : 0) | (keys[1].value ? TIOCM_DSR : 0)
         | (keys[2].value ? TIOCM_CAR : 0) | (keys[3].value ? TIOCM_RNG : 0);
}

static int modem_outputs(void)
{
    struct state_key keys[] = {{"dtr", 0}, {"rts", 0}};
    read_state("outputs", keys, 2);
    return (keys[0].value ? TIOCM_DTR : 0) | (keys[1].value ? TIOCM_RTS : 0);
}

static void set_modem_outputs(unsigned long request, int bits)
{
    int lock = lock_state();
    int lines = modem_outputs();
    if (request == TIOCMSET)
        lines = bits;
    else if (request == TIOCMBIS)
        lines |= bits;
    else
        lines &= ~bits;
    struct state_key keys[] = {{"dtr", (lines & TIOCM_DTR) != 0}, {"rts", (lines & TIOCM_RTS) != 0}};
    write_state("outputs", keys, 2, 0);
    unlock_state(lock);
}

static unsigned long baud_of(speed_t speed)
{
    static const struct {
        speed_t code;
        unsigned long baud;
    } rates[] = {
        {B0, 0},         {B50, 50},         {B75, 75},           {B110, 110},
        {B134, 134},     {B150, 150},       {B200, 200},         {B300, 300},
        {B600, 600},     {B1200, 1200},     {B1800, 1800},       {B2400, 2400},
        {B4800, 4800},   {B9600, 9600},     {B19200, 19200},     {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400},   {B460800, 460800},
        {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
        {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
        {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i)
        if (rates[i].code == speed)
            return rates[i].baud;
    /* A code of no rate is recorded as it is. */
    return speed;
}

static void record_termios(const struct termios *requested)
{
    int lock = lock_state();
    struct state_key keys[] = {
        {"iflag", requested->c_iflag}, {"oflag", requested->c_oflag},
        {"cflag", requested->c_cflag}, {"lflag", requested->c_lflag},
        {"ispeed", baud_of(cfgetispeed(requested))},
        {"ospeed", baud_of(cfgetospeed(requested))}, {"sets", 0},
    };
    struct state_key sets = {"sets", 0};
    read_state("termios", &sets, 1);
    keys[6].value = sets.value + 1;
    write_state("termios", keys, 7, 4);
    unlock_state(lock);
}

EXPORT int open(const char *path, int flags, ...)
{
    pthread_once(&init_once, init);
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list args;
        va_start(args, flags);
        mode = va_arg(args, mode_t);
        va_end(args);
    }
    struct stat st;
    if (stat(path, &st) == 0 && S_ISCHR(st.st_mode)) {
        if (major(st.st_rdev) == UART_MAJOR) {
            errno = EACCES;
            return -1;
        }
        if (is_pty_slave(st.st_rdev))
            flags |= O_NOCTTY;
    }
    return real_open(path, flags, mode);
}

EXPORT int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);

    switch (request) {
    case TIOCMGET:
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
    case TIOCSERGETLSR:
        break;
    default:
        pthread_once(&init_once, init);
        return real_ioctl(fd, request, argument);
    }
    if (!is_rig_pty(fd))
        return real_ioctl(fd, request, argument);

    switch (request) {
    case TIOCMGET:
        *(int *)argument = modem_inputs() | modem_outputs();
        return 0;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC:
        set_modem_outputs(request, *(const int *)argument & (TIOCM_DTR | TIOCM_RTS));
        return 0;
    default: { /* TIOCSERGETLSR */
        int queued = 0;
        if (real_ioctl(fd, TIOCOUTQ, &queued) != 0)
            return -1;
        *(unsigned int *)argument = queued == 0 ? TIOCSER_TEMT : 0;
        return 0;
    }
    }
}

/* glibc reads the termios back after setting it and fails with EINVAL when
 * the device changed any of it; a UART takes the size and parity that a pty
 * drops, so that alone is no failure here. */
static int took_all_but_dropped(int fd, const struct termios *requested)
{
    struct termios now;
    return real_tcgetattr(fd, &now) == 0 && now.c_iflag == requested->c_iflag
        && now.c_oflag == requested->c_oflag && now.c_lflag == requested->c_lflag
        && ((now.c_cflag ^ requested->c_cflag) & ~(tcflag_t)PTY_DROPPED_CFLAG) == 0;
}

EXPORT int tcsetattr(int fd, int when, const struct termios *requested)
{
    if (!is_rig_pty(fd))
        return real_tcsetattr(fd, when, requested);
    record_termios(requested);
    int result = real_tcsetattr(fd, when, requested);
    if (result != 0 && errno == EINVAL && took_all_but_dropped(fd, requested))
        return 0;
    return result;
}

/* Reports the character size and parity last asked for, as a UART would,
 * so that Wine's read-modify-write of the termios keeps them. */
EXPORT int tcgetattr(int fd, struct termios *current)
{
    pthread_once(&init_once, init);
    int result = real_tcgetattr(fd, current);
    if (result == 0 && is_rig_pty(fd)) {
        struct state_key keys[] = {{"sets", 0}, {"cflag", 0}};
        read_state("termios", keys, 2);
        if (keys[0].value > 0)
            current->c_cflag = (current->c_cflag & ~(tcflag_t)PTY_DROPPED_CFLAG)
                             | ((tcflag_t)keys[1].value & PTY_DROPPED_CFLAG);
    }
    return result;
}
