#ifndef PTY_FIXTURE_H
#define PTY_FIXTURE_H

// What the POSIX suites share: a pseudo-terminal pair standing in for a
// serial line, a port subclass that shows its protected state, and a log of
// every message the library prints.

#include "../message_log.h"

#include <varnserialport.h>

#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QStringList>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

// The far end ("master") of a pseudo-terminal and the name of the terminal
// side that a port opens. The terminal side stays open too, so the pair
// survives the port closing.
class PtyPair
{
public:
    PtyPair()
    {
        char name[256] = {};
        if (openpty(&master, &terminal, name, nullptr, nullptr) == 0) {
            path = QString::fromLocal8Bit(name);
            termios raw{};
            tcgetattr(master, &raw);
            cfmakeraw(&raw);
            tcsetattr(master, TCSANOW, &raw);
        }
    }
    ~PtyPair()
    {
        if (master >= 0)
            ::close(master);
        if (terminal >= 0)
            ::close(terminal);
    }
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return master >= 0 && terminal >= 0; }

    bool send(const QByteArray &bytes) const
    {
        return ::write(master, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Everything the port sent, waiting up to a second for the first byte.
    QByteArray received() const
    {
        QByteArray bytes;
        pollfd request = {master, POLLIN, 0};
        int wait = 1000;
        while (::poll(&request, 1, wait) > 0 && (request.revents & POLLIN)) {
            char chunk[4096];
            const ssize_t count = ::read(master, chunk, sizeof chunk);
            if (count <= 0)
                break;
            bytes.append(chunk, int(count));
            wait = 50;
        }
        return bytes;
    }

    termios deviceSettings() const
    {
        termios settings{};
        tcgetattr(terminal, &settings);
        return settings;
    }

    int master = -1;
    int terminal = -1;
    QString path;
};

class InspectablePort : public VarnSerialPort
{
public:
    using VarnSerialPort::VarnSerialPort;
    InspectablePort(const InspectablePort &other) : VarnSerialPort(other) {}
    InspectablePort &operator=(const InspectablePort &other)
    {
        VarnSerialPort::operator=(other);
        return *this;
    }

    const termios &image() const { return Posix_CommConfig; }
    int descriptor() const { return Posix_File->handle(); }
    timeval waitRecord() const { return Posix_Copy_Timeout; }
    void storeStopBits(StopBitsType stopBits) { Settings.StopBits = stopBits; }
};


// 115200 baud, 8N1, no flow control and the read time-out `timeoutMs`.
inline PortSettings plainSettings(qint32 timeoutMs)
{
    return {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, timeoutMs};
}

inline int openDescriptorCount()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (readdir(dir))
            ++count;
        closedir(dir);
    }
    return count;
}

#endif
