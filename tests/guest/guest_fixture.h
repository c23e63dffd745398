#ifndef GUEST_FIXTURE_H
#define GUEST_FIXTURE_H

// What the guest suites share. They run inside the QEMU guest that
// scripts/check-guest boots, with two devices whose far ends are host
// pseudo-terminals: "ftdi", QEMU's FTDI FT232 model on xHCI (the guest's
// ftdi_sio), and "uart", its PCI 16550A (the guest's 8250_pci). The host
// side is reached through files in VARNPORT_GUEST_DIR, shared with the
// host (tests/guest/guest_agent.c and qemu_interposer.c say what each
// file is). Outside such a guest every suite skips.

#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QThread>
#include <QtTest>

#include <functional>

namespace guest {

// Large enough for the slowest step under software emulation, so that only
// a hang runs into it.
constexpr int stepBoundMs = 20000;

inline QString sharedDir()
{
    return qEnvironmentVariable("VARNPORT_GUEST_DIR");
}

// Polls `done` every 10 ms until it holds or `boundMs` passed.
inline bool waitFor(const std::function<bool()> &done, int boundMs = stepBoundMs)
{
    const QDeadlineTimer deadline(boundMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(10);
    }
    return true;
}

inline QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Written whole under another name and renamed, so that the host never
// reads half of it.
inline bool replaceFile(const QString &path, const QByteArray &content)
{
    const QString temporary = path + QLatin1String(".part");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

// The host end of one device.
class FarEnd
{
public:
    explicit FarEnd(const QString &name) : name(name) {}

    QString file(const char *suffix) const
    {
        return sharedDir() + QLatin1Char('/') + name + QLatin1Char('.') + QLatin1String(suffix);
    }

    // The modem inputs the device sees: words out of CTS DSR DCD RI.
    bool setInputs(const QByteArray &lines) const { return replaceFile(file("lines"), lines + '\n'); }

    // DTR and RTS as QEMU last drove them on the host terminal.
    QByteArray outputs() const { return readFile(file("outputs")).trimmed(); }

    // The line settings QEMU asked of the host terminal, oldest first.
    QList<QByteArray> settings() const
    {
        QList<QByteArray> records = readFile(file("termios")).split('\n');
        records.removeAll(QByteArray());
        return records;
    }
    QByteArray lastSettings() const
    {
        const QList<QByteArray> records = settings();
        return records.isEmpty() ? QByteArray() : records.last();
    }

    int breaks() const { return readFile(file("breaks")).count('\n'); }

    qint64 receivedSize() const { return QFileInfo(file("received")).size(); }
    QByteArray receivedFrom(qint64 offset) const
    {
        QFile received(file("received"));
        if (!received.open(QIODevice::ReadOnly) || !received.seek(offset))
            return QByteArray();
        return received.readAll();
    }

    // Hands `data` to the host to send down the line.
    bool send(const QByteArray &data) const { return replaceFile(file("outbox"), data); }
    bool sent() const { return !QFileInfo::exists(file("outbox")); }

private:
    QString name;
};

// Sends one QMP command through the host and returns QEMU's reply, or an
// empty array when none came within the bound.
inline QByteArray monitor(const QByteArray &command)
{
    const QString reply = sharedDir() + QLatin1String("/qmp.reply");
    QFile::remove(reply);
    if (!replaceFile(sharedDir() + QLatin1String("/qmp.request"), command))
        return QByteArray();
    if (!waitFor([&] { return QFileInfo::exists(reply); }, 10000))
        return QByteArray();
    return readFile(reply);
}

inline QString sysfsLink(const QString &path)
{
    return QFileInfo(path).canonicalFilePath();
}

// The node of the tty whose device lies under a USB device with serial
// number `serial`, or an empty string.
inline QString usbSerialNode(const QString &serial)
{
    const QDir ttys(QStringLiteral("/sys/class/tty"));
    for (const QString &name : ttys.entryList({QStringLiteral("ttyUSB*")}, QDir::AllEntries | QDir::System)) {
        QString dir = sysfsLink(ttys.filePath(name) + QLatin1String("/device"));
        for (int depth = 0; depth < 8 && dir.startsWith(QLatin1String("/sys/devices/")); ++depth) {
            if (readFile(dir + QLatin1String("/serial")).trimmed() == serial.toUtf8())
                return QLatin1String("/dev/") + name;
            dir = QFileInfo(dir).path();
        }
    }
    return QString();
}

// The nodes of the ttys on PCI UARTs, by name.
inline QStringList pciUartNodes()
{
    QStringList nodes;
    const QDir ttys(QStringLiteral("/sys/class/tty"));
    for (const QString &name : ttys.entryList({QStringLiteral("ttyS*")}, QDir::AllEntries | QDir::System)) {
        const QString bus = sysfsLink(ttys.filePath(name) + QLatin1String("/device/subsystem"));
        if (bus.endsWith(QLatin1String("/pci")))
            nodes << QLatin1String("/dev/") + name;
    }
    return nodes;
}

// The serial number QEMU gives the FTDI model that boots with the guest.
inline QString bootFtdiSerial()
{
    return QStringLiteral("VARNFTDI1");
}

struct Device
{
    const char *farEnd;
    QString node;
};

// The two devices the guest boots with.
inline Device bootDevice(const QByteArray &farEnd)
{
    if (farEnd == "ftdi")
        return {"ftdi", usbSerialNode(bootFtdiSerial())};
    const QStringList uarts = pciUartNodes();
    return {"uart", uarts.isEmpty() ? QString() : uarts.first()};
}

// Skips the suite outside a guest run.
#define GUEST_REQUIRE_GUEST()                                                                 \
    do {                                                                                       \
        if (guest::sharedDir().isEmpty())                                                      \
            QSKIP("runs inside the QEMU guest of scripts/check-guest (VARNPORT_GUEST_DIR)");   \
    } while (false)

} // namespace guest

#endif
