#ifndef VARNPORTSERVER_P_H
#define VARNPORTSERVER_P_H

// The state of a port server: the listener, the allow list and the one
// client's session with its data path (varnportserver.cpp), and the
// COM-PORT requests applied to the port with the reports sent back
// (portserversession.cpp). Not installed.

#include "varnportserver.h"

#include "comportoption_p.h"
#include "telnetcodec_p.h"

#include <QtCore/QList>
#include <QtCore/QMetaObject>

#include <optional>
#include <vector>

QT_BEGIN_NAMESPACE
class QTcpServer;
class QTcpSocket;
class QTimer;
QT_END_NAMESPACE

class VarnPortServer::Private
{
public:
    // How often the modem lines are looked at while a client is there.
    static constexpr int modemPollMs = 20;
    // Bytes moved at a time each way.
    static constexpr qint64 step = 16 * 1024;
    // A refused client has this long to take its line of text.
    static constexpr int refusalLingerMs = 1000;

    Private(VarnPortServer *server, VarnSerialBase *served) : q(server), port(served) {}

    // --- listening, clients and data (varnportserver.cpp)
    void acceptPending();
    std::optional<QString> refusalOf(const QHostAddress &address) const;
    void refuse(QTcpSocket *socket, const QString &peer, const QString &reason);
    void startSession(QTcpSocket *socket, const QString &peer);
    bool openPort(QString *why);
    void endSession(const QString &why);
    void fromDevice();
    void fromClient();
    void process(const char *bytes, qsizetype size);
    void writeToDevice(const char *bytes, qsizetype size);
    void onDeviceWritten();
    void onPortError(ulong code);
    bool clientHasRoom() const;
    bool deviceHasRoom() const;
    void sendToClient(const QByteArray &wire);

    // --- COM-PORT session (portserversession.cpp)
    bool comPortAgreed() const;
    void handleRequest(const comport::Message &message);
    void answer(comport::Command command, const QByteArray &value);
    void answerByte(comport::Command command, quint8 value);
    void applyBaudRate(const QByteArray &value);
    void applyDataSize(std::optional<quint8> value);
    void applyParity(std::optional<quint8> value);
    void applyStopSize(std::optional<quint8> value);
    void applyControl(std::optional<quint8> value);
    void applyPurge(std::optional<quint8> value);
    void notifyModemState(bool always);
    void notifyLineError(ulong code);
    void holdClient(bool hold);
    void refuseRequest(const char *what, const QByteArray &value);

    VarnPortServer *q;
    VarnSerialBase *port;
    QTcpServer *listener = nullptr;
    QString listenError;
    // Whether writes to a client may go to its descriptor past the socket's
    // queue: not when listening through a proxy.
    bool sendsDirectly = false;

    struct Allowed
    {
        QString text;
        QHostAddress address;
        int prefix;
    };
    std::vector<Allowed> allowed;
    bool keepOpen = false;
    qint64 bufferSize = defaultClientBufferSize;
    // Whether the server opened the port, and so closes it.
    bool openedPort = false;

    // --- the one client
    QTcpSocket *client = nullptr;
    QString peer;
    qint64 sessionBuffer = defaultClientBufferSize;
    qint64 portReadBufferBefore = 0;
    QList<QMetaObject::Connection> portConnections;
    QTimer *modemTimer = nullptr;
    telnet::Decoder decoder;
    std::optional<telnet::Negotiation> negotiation;
    bool agreedSeen = false;
    // The masks the client set: modem lines on by default, line errors off.
    quint8 modemMask = comport::MODEMSTATE_ALL;
    quint8 lineMask = 0;
    // The modem lines as last reported; reportDue when a change waits for
    // room in the client's queue.
    quint8 modemState = 0;
    bool reportDue = false;
    // The client asked the server to hold what the device sends.
    bool clientSuspended = false;
    // The server asked the client to hold what it sends.
    bool clientHeld = false;
    // DTR, RTS and break as last applied: the port has no getter for them
    // that every backend fills.
    bool dtrOn = true;
    bool rtsOn = true;
    bool breakOn = false;
    // Bytes the port refused, said once per session.
    bool writeRefusalSaid = false;
};

#endif
