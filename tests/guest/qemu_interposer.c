// Preloaded into QEMU only. QEMU's serial chardev asks its host terminal for
// modem lines and breaks, which a pseudo-terminal cannot give: this answers
// those requests for the far-end terminals from files the guest suites
// write, and records the line settings QEMU asked for, which a pty would
// partly drop (size and parity).
//
// GUEST_FAR_END_DIR   the shared directory of far-end files
// GUEST_FAR_ENDS      name=/dev/pts/N,... : the terminals QEMU was given
//
// For a far end <name>, in that directory:
//   <name>.lines     written by the suites: the inputs to report, as words
//                    out of CTS DSR DCD RI
//   <name>.outputs   written here: DTR and RTS as QEMU last set them
//   <name>.termios   one line appended per setting QEMU asked for
//   <name>.breaks    one line appended per break QEMU sent
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

enum { maxFarEnds = 8 };

struct FarEnd
{
    char name[32];
    // The terminal's own device number (st_rdev), so a descriptor matches whatever path it was
    // opened by.
    dev_t device;
    int outputs; // TIOCM_DTR | TIOCM_RTS as last set
};

// Filled once by loadFarEnds(). After that only outputs changes, and that under lock, so
// farEndOf() can search the table without taking it.
static struct FarEnd farEnds[maxFarEnds];
static int farEndCount;
static char farEndDir[512];
static pthread_once_t loaded = PTHREAD_ONCE_INIT;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

// Runs once, on the first call that asks farEndOf(). "ftdi=/dev/pts/3,uart=/dev/pts/4" gives two
// entries; with either variable unset the count stays 0 and every call goes to the real function.
static void loadFarEnds(void)
{
    const char *dir = getenv("GUEST_FAR_END_DIR");
    const char *list = getenv("GUEST_FAR_ENDS");
    if (!dir || !list)
        return;
    snprintf(farEndDir, sizeof farEndDir, "%s", dir);
    char copy[1024];
    // strtok_r() and the split at '=' write into the string, and getenv() returns the environment
    // itself, so the parsing works on a copy.
    snprintf(copy, sizeof copy, "%s", list);
    char *saved = NULL;
    for (char *entry = strtok_r(copy, ",", &saved); entry && farEndCount < maxFarEnds;
         entry = strtok_r(NULL, ",", &saved)) {
        char *path = strchr(entry, '=');
        struct stat info;
        if (!path)
            continue;
        *path++ = '\0';
        // A terminal must exist by the time of this one pass. An entry whose path cannot be looked
        // up is left out for the life of the process.
        if (stat(path, &info) != 0)
            continue;
        struct FarEnd *end = &farEnds[farEndCount++];
        snprintf(end->name, sizeof end->name, "%s", entry);
        end->device = info.st_rdev;
        // The lines a freshly opened terminal drives.
        end->outputs = TIOCM_DTR | TIOCM_RTS;
    }
}

// NULL means the descriptor is none of the far ends and the caller has to pass the request on.
static struct FarEnd *farEndOf(int fd)
{
    pthread_once(&loaded, loadFarEnds);
    struct stat info;
    // st_rdev says something only for device nodes, hence the test for a character device before
    // comparing.
    if (farEndCount == 0 || fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode))
        return NULL;
    for (int i = 0; i < farEndCount; ++i) {
        if (farEnds[i].device == info.st_rdev)
            return &farEnds[i];
    }
    return NULL;
}

static void pathOf(const struct FarEnd *end, const char *suffix, char *path, size_t size)
{
    snprintf(path, size, "%s/%s.%s", farEndDir, end->name, suffix);
}

// Reads the file afresh at each call, so a suite's change shows at the next TIOCMGET. No file
// means all inputs off.
static int inputsOf(const struct FarEnd *end)
{
    char path[600];
    pathOf(end, "lines", path, sizeof path);
    FILE *file = fopen(path, "re");
    if (!file)
        return 0;
    int lines = 0;
    char word[16];
    // Words may be split by spaces or newlines; 15 characters leave room for the terminating null.
    // Unknown words count for nothing.
    while (fscanf(file, "%15s", word) == 1) {
        if (strcmp(word, "CTS") == 0)
            lines |= TIOCM_CTS;
        else if (strcmp(word, "DSR") == 0)
            lines |= TIOCM_DSR;
        else if (strcmp(word, "DCD") == 0)
            lines |= TIOCM_CAR;
        else if (strcmp(word, "RI") == 0)
            lines |= TIOCM_RNG;
    }
    fclose(file);
    return lines;
}

// Replaced whole, so that a reader never sees half a file.
static void writeWhole(const char *path, const char *text)
{
    // Beside the target, because rename() replaces a file in one step only within one file system.
    // The name is the same for each write to a path, so callers hold lock.
    char temporary[640];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    FILE *file = fopen(temporary, "we");
    if (!file)
        return;
    fputs(text, file);
    fclose(file);
    rename(temporary, path);
}

// Opens and closes the file for each record, so that a line can be read from the host as soon as
// the call returns.
static void appendLine(const struct FarEnd *end, const char *suffix, const char *line)
{
    char path[600];
    pathOf(end, suffix, path, sizeof path);
    FILE *file = fopen(path, "ae");
    if (!file)
        return;
    fprintf(file, "%s\n", line);
    fclose(file);
}

// Keeps the remembered state and the file in step; callers hold lock. Other bits are dropped:
// clearing RTS from DTR and RTS leaves DTR and writes "DTR " with its trailing space, which
// FarEnd::outputs() trims.
static void storeOutputs(struct FarEnd *end, int outputs)
{
    end->outputs = outputs & (TIOCM_DTR | TIOCM_RTS);
    char path[600];
    char text[32];
    pathOf(end, "outputs", path, sizeof path);
    snprintf(text, sizeof text, "%s%s\n", (end->outputs & TIOCM_DTR) ? "DTR " : "",
             (end->outputs & TIOCM_RTS) ? "RTS" : "");
    writeWhole(path, text);
}

// The B constants are codes, not rates, on Linux, so they need a table. A code outside it, such as
// B0, is recorded as -1.
static long rateOf(speed_t speed)
{
    static const struct { speed_t code; long rate; } rates[] = {
        {B50, 50}, {B75, 75}, {B110, 110}, {B134, 134}, {B150, 150}, {B200, 200},
        {B300, 300}, {B600, 600}, {B1200, 1200}, {B1800, 1800}, {B2400, 2400},
        {B4800, 4800}, {B9600, 9600}, {B19200, 19200}, {B38400, 38400},
        {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
        {B500000, 500000}, {B576000, 576000}, {B921600, 921600}, {B1000000, 1000000},
        {B1152000, 1152000}, {B1500000, 1500000}, {B2000000, 2000000},
        {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (size_t i = 0; i < sizeof rates / sizeof rates[0]; ++i) {
        if (rates[i].code == speed)
            return rates[i].rate;
    }
    return -1;
}

// 115200 baud, 8N1 without flow control becomes "rate=115200 bits=8 parity=none stop=1 flow=none".
static void recordSettings(const struct FarEnd *end, const struct termios *image)
{
    static const int sizes[] = {5, 6, 7, 8};
    const tcflag_t cflag = image->c_cflag;
    const char *parity = "none";
    // CMSPAR changes what PARODD means: with it the parity bit is fixed, at mark when PARODD is
    // set and at space otherwise.
    if (cflag & PARENB) {
        if (cflag & CMSPAR)
            parity = (cflag & PARODD) ? "mark" : "space";
        else
            parity = (cflag & PARODD) ? "odd" : "even";
    }
    char line[128];
    // CSIZE is a field of several bits, so its masked value is compared whole; what is not CS5,
    // CS6 or CS7 is 8 bits. RTS/CTS is named ahead of XON/XOFF if both are set.
    snprintf(line, sizeof line, "rate=%ld bits=%d parity=%s stop=%d flow=%s",
             rateOf(cfgetospeed(image)), sizes[(cflag & CSIZE) == CS5 ? 0
                                                 : (cflag & CSIZE) == CS6 ? 1
                                                 : (cflag & CSIZE) == CS7 ? 2 : 3],
             parity, (cflag & CSTOPB) ? 2 : 1,
             (cflag & CRTSCTS) ? "rtscts" : (image->c_iflag & IXON) ? "xonxoff" : "none");
    appendLine(end, "termios", line);
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*realIoctl)(int, unsigned long, ...);
    va_list arguments;
    va_start(arguments, request);
    // The optional argument is taken as a pointer and handed on unchanged, whatever the request
    // makes of it.
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (!realIoctl)
        realIoctl = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    if (request == TIOCMGET || request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) {
        struct FarEnd *end = farEndOf(fd);
        if (end) {
            int *lines = (int *)argument;
            // Held across the whole read, change and write of outputs, so that two threads setting
            // different lines do not undo each other.
            pthread_mutex_lock(&lock);
            // The outputs are reported along with the inputs, so a caller that reads the lines,
            // changes one and writes them back with TIOCMSET keeps the other.
            if (request == TIOCMGET)
                *lines = inputsOf(end) | end->outputs;
            else if (request == TIOCMSET)
                storeOutputs(end, *lines);
            else if (request == TIOCMBIS)
                storeOutputs(end, end->outputs | *lines);
            else
                storeOutputs(end, end->outputs & ~*lines);
            pthread_mutex_unlock(&lock);
            return 0;
        }
    }
    return realIoctl(fd, request, argument);
}

// Unlike the modem requests, this one still reaches the terminal. The record is made first and
// holds what was asked for, whether or not the real call then succeeds.
int tcsetattr(int fd, int action, const struct termios *image)
{
    static int (*realTcsetattr)(int, int, const struct termios *);
    if (!realTcsetattr)
        realTcsetattr = (int (*)(int, int, const struct termios *))dlsym(RTLD_NEXT, "tcsetattr");
    struct FarEnd *end = farEndOf(fd);
    if (end) {
        pthread_mutex_lock(&lock);
        recordSettings(end, image);
        pthread_mutex_unlock(&lock);
    }
    return realTcsetattr(fd, action, image);
}

// For a far end the break ends here, reported as success. FarEnd::breaks() counts the lines, so
// each call must append exactly one.
int tcsendbreak(int fd, int duration)
{
    static int (*realTcsendbreak)(int, int);
    if (!realTcsendbreak)
        realTcsendbreak = (int (*)(int, int))dlsym(RTLD_NEXT, "tcsendbreak");
    struct FarEnd *end = farEndOf(fd);
    if (end) {
        char line[32];
        snprintf(line, sizeof line, "break %d", duration);
        pthread_mutex_lock(&lock);
        appendLine(end, "breaks", line);
        pthread_mutex_unlock(&lock);
        return 0;
    }
    return realTcsendbreak(fd, duration);
}
