// The host side of a guest run. It holds the pseudo-terminals that QEMU's
// serial chardevs use as their far ends, and passes the guest suites'
// requests to QEMU's monitor, all through files in a directory the guest
// shares, since the guest has no network.
//
// Usage: guest_agent <dir> <monitor-socket> <name>...
//
// For each <name> it opens a pty pair and writes the terminal's path to
// <dir>/<name>.pty, then:
//   everything QEMU writes is appended to <dir>/<name>.received, and read at
//   once, since QEMU's USB serial model stops the whole guest while its
//   host end does not read;
//   a file the guest renames to <dir>/<name>.outbox is sent to QEMU whole
//   and removed, once the one before has gone out.
// It listens on <monitor-socket> for QEMU's QMP connection; a command the
// guest renames to <dir>/qmp.request is sent and its reply written to
// <dir>/qmp.reply. Everything said on the monitor goes to <dir>/qmp.log.
// <dir>/agent.ready appears when the ptys are there. It runs until killed.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

enum { maxFarEnds = 8, pollMs = 2 };

struct FarEnd
{
    const char *name;
    int master;
    int slave; // kept open, so the master never reads a hang-up between QEMU's opens
    int received;
    char *pending;
    size_t pendingSize;
    size_t pendingSent;
};

static const char *dir;

static void pathOf(const char *name, const char *suffix, char *path, size_t size)
{
    snprintf(path, size, "%s/%s%s", dir, name, suffix);
}

static void writeWhole(const char *path, const char *text, size_t size)
{
    char temporary[640];
    snprintf(temporary, sizeof temporary, "%s.tmp", path);
    const int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = write(fd, text + done, size - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            break;
        done += (size_t)wrote;
    }
    close(fd);
    rename(temporary, path);
}

static void writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t wrote = write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return;
        data += wrote;
        size -= (size_t)wrote;
    }
}

// The whole file at `path`, taken away so that it is read once; NULL when
// there is none.
static char *takeFile(const char *path, size_t *size)
{
    char taken[640];
    snprintf(taken, sizeof taken, "%s.taken", path);
    if (rename(path, taken) != 0)
        return NULL;
    const int fd = open(taken, O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        if (fd >= 0)
            close(fd);
        return NULL;
    }
    char *data = malloc((size_t)info.st_size + 1);
    size_t filled = 0;
    while (data && filled < (size_t)info.st_size) {
        const ssize_t got = read(fd, data + filled, (size_t)info.st_size - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        filled += (size_t)got;
    }
    close(fd);
    unlink(taken);
    if (data)
        data[filled] = '\0';
    *size = filled;
    return data;
}

static int openFarEnd(struct FarEnd *end, const char *name)
{
    char path[600];
    char slaveName[128];
    end->name = name;
    if (openpty(&end->master, &end->slave, slaveName, NULL, NULL) != 0)
        return -1;
    struct termios raw;
    tcgetattr(end->slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(end->slave, TCSANOW, &raw);
    fcntl(end->master, F_SETFL, fcntl(end->master, F_GETFL) | O_NONBLOCK);
    fcntl(end->master, F_SETFD, FD_CLOEXEC);
    fcntl(end->slave, F_SETFD, FD_CLOEXEC);
    pathOf(name, ".received", path, sizeof path);
    end->received = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (end->received < 0)
        return -1;
    pathOf(name, ".pty", path, sizeof path);
    strcat(slaveName, "\n");
    writeWhole(path, slaveName, strlen(slaveName));
    return 0;
}

static void pumpFarEnd(struct FarEnd *end, short events)
{
    char buffer[65536];
    if (events & POLLIN) {
        const ssize_t got = read(end->master, buffer, sizeof buffer);
        if (got > 0)
            writeAll(end->received, buffer, (size_t)got);
    }
    if (!end->pending) {
        char path[600];
        pathOf(end->name, ".outbox", path, sizeof path);
        end->pending = takeFile(path, &end->pendingSize);
        end->pendingSent = 0;
    }
    if (end->pending && end->pendingSent < end->pendingSize) {
        const ssize_t wrote = write(end->master, end->pending + end->pendingSent,
                                    end->pendingSize - end->pendingSent);
        if (wrote > 0)
            end->pendingSent += (size_t)wrote;
    }
    if (end->pending && end->pendingSent == end->pendingSize) {
        free(end->pending);
        end->pending = NULL;
    }
}

// Monitor state: the listening socket, the connection and what it has said
// that is not yet a whole line.
static int monitorListener = -1;
static int monitor = -1;
static int monitorLog = -1;
static char monitorLine[65536];
static size_t monitorFilled;
static int awaitingReply;

static void sendMonitor(const char *command)
{
    writeAll(monitor, command, strlen(command));
    writeAll(monitor, "\n", 1);
    writeAll(monitorLog, "> ", 2);
    writeAll(monitorLog, command, strlen(command));
    writeAll(monitorLog, "\n", 1);
}

static void takeMonitorLine(const char *line)
{
    writeAll(monitorLog, line, strlen(line));
    writeAll(monitorLog, "\n", 1);
    // Events come between commands and replies; the greeting and the reply
    // to qmp_capabilities are not the guest's.
    if (strstr(line, "\"event\"") || strstr(line, "\"QMP\""))
        return;
    if (awaitingReply == 1) {
        awaitingReply = 0;
        return;
    }
    if (awaitingReply == 2) {
        char path[600];
        pathOf("qmp", ".reply", path, sizeof path);
        writeWhole(path, line, strlen(line));
        awaitingReply = 0;
    }
}

static void pumpMonitor(short events)
{
    if (events & (POLLHUP | POLLERR)) {
        close(monitor);
        monitor = -1;
        return;
    }
    if (events & POLLIN) {
        const ssize_t got = read(monitor, monitorLine + monitorFilled,
                                 sizeof monitorLine - 1 - monitorFilled);
        if (got <= 0) {
            close(monitor);
            monitor = -1;
            return;
        }
        monitorFilled += (size_t)got;
        monitorLine[monitorFilled] = '\0';
        char *end;
        while ((end = strchr(monitorLine, '\n'))) {
            *end = '\0';
            takeMonitorLine(monitorLine);
            const size_t used = (size_t)(end + 1 - monitorLine);
            memmove(monitorLine, end + 1, monitorFilled - used + 1);
            monitorFilled -= used;
        }
        if (monitorFilled == sizeof monitorLine - 1)
            monitorFilled = 0;
    }
    if (!awaitingReply) {
        char path[600];
        size_t size = 0;
        pathOf("qmp", ".request", path, sizeof path);
        char *command = takeFile(path, &size);
        if (command) {
            for (char *c = command; *c; ++c) {
                if (*c == '\n')
                    *c = ' ';
            }
            awaitingReply = 2;
            sendMonitor(command);
            free(command);
        }
    }
}

int main(int argc, char **argv)
{
    if (argc < 4 || argc - 3 > maxFarEnds) {
        fprintf(stderr, "usage: guest_agent <dir> <monitor-socket> <name>... (at most %d)\n",
                maxFarEnds);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    dir = argv[1];
    struct FarEnd ends[maxFarEnds];
    memset(ends, 0, sizeof ends);
    const int count = argc - 3;
    for (int i = 0; i < count; ++i) {
        if (openFarEnd(&ends[i], argv[3 + i]) != 0) {
            perror("guest_agent: far end");
            return 1;
        }
    }
    char path[600];
    pathOf("qmp", ".log", path, sizeof path);
    monitorLog = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    struct sockaddr_un address = {.sun_family = AF_UNIX};
    snprintf(address.sun_path, sizeof address.sun_path, "%s", argv[2]);
    unlink(argv[2]);
    monitorListener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (monitorListener < 0 || bind(monitorListener, (struct sockaddr *)&address, sizeof address) != 0
        || listen(monitorListener, 1) != 0) {
        perror("guest_agent: monitor socket");
        return 1;
    }
    pathOf("agent", ".ready", path, sizeof path);
    writeWhole(path, "", 0);

    for (;;) {
        struct pollfd watched[maxFarEnds + 1];
        for (int i = 0; i < count; ++i) {
            watched[i].fd = ends[i].master;
            watched[i].events = POLLIN;
            watched[i].revents = 0;
        }
        watched[count].fd = monitor >= 0 ? monitor : monitorListener;
        watched[count].events = POLLIN;
        watched[count].revents = 0;
        // The guest's files are looked for at every turn: a short bound.
        poll(watched, (nfds_t)count + 1, pollMs);
        for (int i = 0; i < count; ++i)
            pumpFarEnd(&ends[i], watched[i].revents);
        if (monitor < 0) {
            if (watched[count].revents & POLLIN) {
                monitor = accept4(monitorListener, NULL, NULL, SOCK_CLOEXEC);
                if (monitor >= 0) {
                    awaitingReply = 1;
                    sendMonitor("{\"execute\":\"qmp_capabilities\"}");
                }
            }
        } else {
            pumpMonitor(watched[count].revents);
        }
    }
}
