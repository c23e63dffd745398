#ifndef COMPORT_SERVERS_H
#define COMPORT_SERVERS_H

// COM-PORT servers written elsewhere, each serving a pseudo-terminal on
// 127.0.0.1 for as long as the object lives: Debian's ser2net, and a server
// made from pyserial's PortManager (pyserial_server.py beside this file),
// which also keeps a record of every setting it applies.

#include "../posix/pty_fixture.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>


// A port on 127.0.0.1 that nothing listens on at the moment of asking.
inline quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

class ComPortServer
{
public:
    enum class Kind { Ser2net, Pyserial };

    explicit ComPortServer(Kind kind) : kind_(kind), port_(freeLoopbackPort())
    {
        if (!pty.isValid() || !dir.isValid())
            return;
        if (kind == Kind::Ser2net) {
            const QString config = dir.filePath(QStringLiteral("ser2net.yaml"));
            QFile file(config);
            file.open(QIODevice::WriteOnly);
            // chardelay off: the server forwards each byte at once.
            file.write(QStringLiteral("connection: &port\n"
                                      "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,%1\n"
                                      "  connector: serialdev,%2,9600n81,local\n"
                                      "  options:\n"
                                      "    chardelay: false\n")
                           .arg(port_)
                           .arg(pty.path)
                           .toUtf8());
            file.close();
            process.start(QStringLiteral("ser2net"),
                          {QStringLiteral("-n"), QStringLiteral("-c"), config, QStringLiteral("-P"),
                           dir.filePath(QStringLiteral("ser2net.pid"))});
        } else {
            process.start(QStringLiteral("/usr/bin/python3"),
                          {QStringLiteral(VARNPORT_NET_TEST_DIR "/pyserial_server.py"), pty.path,
                           QString::number(port_), recordPath()});
        }
        ready_ = process.waitForStarted(5000) && awaitListening();
    }
    ~ComPortServer()
    {
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    ComPortServer(const ComPortServer &) = delete;
    ComPortServer &operator=(const ComPortServer &) = delete;

    bool isReady() const { return ready_; }
    Kind kind() const { return kind_; }
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(port_); }
    quint16 port() const { return port_; }

    // The pyserial server's record: one "name value" line per setting applied.
    QStringList record() const
    {
        QFile file(recordPath());
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The modem lines the pyserial server reports as on ("cts dsr").
    void setModemLines(const QByteArray &names) const
    {
        QFile file(recordPath() + QStringLiteral(".lines"));
        file.open(QIODevice::WriteOnly);
        file.write(names);
    }

    PtyPair pty;

private:
    QString recordPath() const { return dir.filePath(QStringLiteral("record")); }

    // Listening shows as a connection that is accepted; the pyserial server
    // says so on its output first, so that no probe takes its one client slot.
    bool awaitListening()
    {
        const QDeadlineTimer deadline(10000);
        if (kind_ == Kind::Pyserial) {
            while (!deadline.hasExpired()) {
                if (process.canReadLine() && process.readLine().startsWith("listening"))
                    return true;
                process.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)));
            }
            return false;
        }
        while (!deadline.hasExpired()) {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port_);
            if (probe.waitForConnected(500)) {
                probe.abort();
                // ser2net takes a moment to let the probe's slot go.
                QThread::msleep(100);
                return true;
            }
            QThread::msleep(50);
        }
        return false;
    }

    Kind kind_;
    quint16 port_;
    QTemporaryDir dir;
    QProcess process;
    bool ready_ = false;
};

#endif
