// The port server's listener, the allow list, the one client's session and
// the data path between the client and the port, each way bounded. The
// COM-PORT requests and reports are in portserversession.cpp.

#include "varnportserver_p.h"

#include "networklogging_p.h"
#include "socketsend_p.h"

#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

namespace {

// Accepts TCP connections, lets one client at a time hold the serial port, and relays bytes both
// ways. A pending connection is refused with a line of text or becomes the session, whose signal
// handlers call fromDevice() and fromClient(). Each direction pauses when the queue it feeds
// reaches sessionBuffer, and the bytesWritten() signal of that side starts it again. Client bytes
// pass the telnet decoder before the port gets them, and device bytes are escaped on the way out.
// A null client means there is no session; slots and requests may end one midway, so the loops
// test it again.
QString nameOf(const QHostAddress &address, quint16 port)
{
    return address.protocol() == QAbstractSocket::IPv6Protocol
        ? QStringLiteral("[%1]:%2").arg(address.toString()).arg(port)
        : QStringLiteral("%1:%2").arg(address.toString()).arg(port);
}

// An IPv4 client on a dual-stack socket shows as ::ffff:a.b.c.d.
QHostAddress plainAddress(const QHostAddress &address)
{
    bool mapped = false;
    // Succeeds for plain IPv4 too, which is rebuilt unchanged; an IPv6 address with no IPv4 form
    // is returned as it came.
    const quint32 v4 = address.toIPv4Address(&mapped);
    return mapped ? QHostAddress(v4) : address;
}

} // namespace

VarnPortServer::VarnPortServer(VarnSerialBase *port, QObject *parent)
    : QObject(parent), d(std::make_unique<Private>(this, port))
{
}

VarnPortServer::~VarnPortServer()
{
    // Runs while d still exists. It may restore the port's read buffer and close the port, so the
    // port must outlive the server.
    close();
}

bool VarnPortServer::listen(const QHostAddress &address, quint16 port)
{
    // Done before any check, so a call that then fails has still ended the previous listener and
    // session.
    close();
    // Only a port the application opened can still be open here. A closed one passes and is
    // opened, event driven, for the first client.
    if (d->port->isOpen() && d->port->queryMode() != VarnSerialBase::EventDriven) {
        d->listenError = QStringLiteral("%1 is open in Polling mode; the server needs it EventDriven "
                                        "or closed")
                             .arg(d->port->portName());
        return false;
    }
    d->listener = new QTcpServer(this);
    // Connections wait in the listener's backlog, not in the server's memory.
    d->listener->setMaxPendingConnections(4);
    if (!d->listener->listen(address, port)) {
        d->listenError = QStringLiteral("Cannot listen on %1: %2")
                             .arg(nameOf(address, port), d->listener->errorString());
        // Without a listener the getters answer false, a null address and port 0, and
        // errorString() keeps the reason.
        delete d->listener;
        d->listener = nullptr;
        return false;
    }
    d->listenError.clear();
    d->sendsDirectly = !listensThroughProxy(*d->listener, port);
    connect(d->listener, &QTcpServer::newConnection, this, [this] { d->acceptPending(); });
    // Read back from the listener, because asking for port 0 lets the system choose one.
    const QString where = nameOf(d->listener->serverAddress(), d->listener->serverPort());
    if (!address.isLoopback()) {
        qCWarning(lcVarnPortNetwork,
                  "VarnPortServer: listening on %s, beyond this machine's loopback: anyone who can "
                  "reach it controls %s, since RFC 2217 has no authentication. Reach it through an "
                  "SSH tunnel to a loopback address, or limit who can with a firewall and the list "
                  "of allowed clients%s",
                  qPrintable(where), qPrintable(d->port->portName()),
                  d->allowed.empty() ? " (none is set: every client is let in)" : "");
    }
    return true;
}

void VarnPortServer::close()
{
    // The session goes first, while the port is still open, so that endSession() can restore its
    // read buffer.
    if (d->client)
        d->endSession(QStringLiteral("the server closed"));
    if (d->listener) {
        d->listener->close();
        delete d->listener;
        d->listener = nullptr;
    }
    // Closes a port that keepOpen left open after its last client. One the application opened has
    // openedPort false and stays open.
    if (d->openedPort) {
        d->port->close();
        d->openedPort = false;
    }
}

bool VarnPortServer::isListening() const
{
    return d->listener && d->listener->isListening();
}

QHostAddress VarnPortServer::serverAddress() const
{
    return d->listener ? d->listener->serverAddress() : QHostAddress();
}

quint16 VarnPortServer::serverPort() const
{
    return d->listener ? d->listener->serverPort() : 0;
}

QString VarnPortServer::errorString() const
{
    return d->listenError;
}

bool VarnPortServer::allowClient(const QString &entry)
{
    const QString text = entry.trimmed();
    // A prefix of -1 marks a single address, which refusalOf() compares whole; an entry ending in
    // /24 stores 24 and is matched as a subnet.
    Private::Allowed allowed{text, QHostAddress(), -1};
    if (text.contains(QLatin1Char('/'))) {
        const QPair<QHostAddress, int> subnet = QHostAddress::parseSubnet(text);
        if (subnet.first.isNull())
            return false;
        allowed.address = subnet.first;
        allowed.prefix = subnet.second;
    } else if (!allowed.address.setAddress(text)) {
        // Only address literals parse; a host name is not looked up. A rejected entry leaves the
        // list as it was.
        return false;
    }
    d->allowed.push_back(allowed);
    return true;
}

QStringList VarnPortServer::allowedClients() const
{
    QStringList texts;
    for (const Private::Allowed &entry : d->allowed)
        texts << entry.text;
    return texts;
}

void VarnPortServer::clearAllowedClients()
{
    // An empty list admits every client. The list is read when a connection is accepted, so a
    // running session goes on.
    d->allowed.clear();
}

void VarnPortServer::setKeepPortOpen(bool keep)
{
    // Takes effect when a session ends. Turning it off between clients leaves a kept port open
    // until close() or the end of the next session.
    d->keepOpen = keep;
}

bool VarnPortServer::keepPortOpen() const
{
    return d->keepOpen;
}

void VarnPortServer::setClientBufferSize(qint64 bytes)
{
    // Asking for 100 gives 1024. A running session keeps the size that startSession() copied into
    // sessionBuffer.
    d->bufferSize = qMax<qint64>(bytes, 1024);
}

qint64 VarnPortServer::clientBufferSize() const
{
    return d->bufferSize;
}

bool VarnPortServer::hasClient() const
{
    return d->client != nullptr;
}

QString VarnPortServer::clientName() const
{
    return d->peer;
}

void VarnPortServer::Private::acceptPending()
{
    // One signal may stand for several connections, so the queue is emptied. The listener is
    // tested on each pass because a slot on clientRefused() or clientConnected() may call close().
    while (listener && listener->hasPendingConnections()) {
        QTcpSocket *socket = listener->nextPendingConnection();
        const QString name = nameOf(plainAddress(socket->peerAddress()), socket->peerPort());
        // Asked anew for each connection: when two wait, the first may become the client and the
        // second is then refused as in use.
        if (const std::optional<QString> reason = refusalOf(socket->peerAddress()))
            refuse(socket, name, *reason);
        else
            startSession(socket, name);
    }
}

std::optional<QString> VarnPortServer::Private::refusalOf(const QHostAddress &address) const
{
    // The list is checked before the port's use, so an unlisted client is told only that its
    // address is not allowed.
    if (!allowed.empty()) {
        const QHostAddress plain = plainAddress(address);
        const bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const Allowed &entry) {
            // Strict: ::1 is no entry for 127.0.0.1.
            return entry.prefix < 0
                ? plainAddress(entry.address).isEqual(plain, QHostAddress::StrictConversion)
                : plain.isInSubnet(entry.address, entry.prefix);
        });
        if (!listed)
            return QStringLiteral("this address is not allowed to use %1").arg(port->portName());
    }
    if (client)
        return QStringLiteral("%1 is in use by another client").arg(port->portName());
    return std::nullopt;
}

void VarnPortServer::Private::refuse(QTcpSocket *socket, const QString &name, const QString &reason)
{
    qCWarning(lcVarnPortNetwork, "VarnPortServer: refused %s: %s", qPrintable(name),
              qPrintable(reason));
    socket->write(QStringLiteral("varnport: %1\r\n").arg(reason).toUtf8());
    // Connected before the disconnect starts, so the socket is freed whether it closes in good
    // order or through the abort below. disconnectFromHost() lets the queued line go out first.
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
    // A client that never takes the line must not keep the socket.
    QTimer::singleShot(refusalLingerMs, socket, [socket] { socket->abort(); });
    emit q->clientRefused(name, reason);
}

bool VarnPortServer::Private::openPort(QString *why)
{
    // Leaves openedPort as it is: false for the application's port, true for one kept from an
    // earlier client.
    if (port->isOpen())
        return true;
    // The session follows the port's signals.
    port->setQueryMode(VarnSerialBase::EventDriven);
    if (!port->open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        *why = QStringLiteral("cannot open %1: %2").arg(port->portName(), port->errorString());
        return false;
    }
    // Marks the port as the server's to close; endSession(), close() and onPortError() close it
    // only when this is set.
    openedPort = true;
    // Opening a port raises DTR and RTS on both platforms.
    dtrOn = rtsOn = true;
    breakOn = false;
    return true;
}

void VarnPortServer::Private::startSession(QTcpSocket *socket, const QString &name)
{
    QString why;
    // Comes before any session state is set, so a port that fails to open costs just a refusal and
    // the next client can try again.
    if (!openPort(&why))
        return refuse(socket, name, why);
    client = socket;
    peer = name;
    sessionBuffer = bufferSize;
    // Saved for endSession(), which puts it back; a port the application opened keeps its own
    // limit after the session.
    portReadBufferBefore = port->readBufferSize();
    port->setReadBufferSize(sessionBuffer);
    // With a bounded buffer the socket stops reading when it is full, and TCP then slows the
    // client down.
    socket->setReadBufferSize(sessionBuffer);
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    decoder = telnet::Decoder(telnet::Decoder::Leading::Data);
    negotiation.emplace(std::vector<quint8>{telnet::OPTION_BINARY, telnet::OPTION_SUPPRESS_GO_AHEAD},
                        std::vector<quint8>{telnet::OPTION_BINARY, telnet::OPTION_SUPPRESS_GO_AHEAD,
                                            telnet::OPTION_COM_PORT});
    agreedSeen = false;
    modemMask = comport::MODEMSTATE_ALL;
    lineMask = 0;
    modemState = comport::modemStateOf(port->lineStatus());
    reportDue = clientSuspended = clientHeld = writeRefusalSaid = false;

    // The port outlives the session and may have other listeners, so these connections are kept
    // one by one for endSession() to cut just them.
    portConnections << QObject::connect(port, &QIODevice::readyRead, q, [this] { fromDevice(); })
                    << QObject::connect(port, &QIODevice::bytesWritten, q, [this] { onDeviceWritten(); })
                    << QObject::connect(port, &VarnSerialBase::dsrChanged, q,
                                        [this] { notifyModemState(false); })
                    << QObject::connect(port, &VarnSerialBase::errorOccurred, q,
                                        [this](ulong code) { onPortError(code); });
    QObject::connect(socket, &QIODevice::readyRead, q, [this] { fromClient(); });
    QObject::connect(socket, &QIODevice::bytesWritten, q, [this] {
        // A due report goes out ahead of more device data. Both directions are then tried, since
        // fromClient() also stops while the client's queue is full.
        if (reportDue)
            notifyModemState(true);
        fromDevice();
        fromClient();
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, q,
                     [this] { endSession(QStringLiteral("the client left")); });
    modemTimer = new QTimer(q);
    QObject::connect(modemTimer, &QTimer::timeout, q, [this] { notifyModemState(false); });
    modemTimer->start(modemPollMs);

    // The client offers COM-PORT itself; asking for it first would let a
    // client that takes the request for its own answer skip its WILL.
    sendToClient(negotiation->offer({telnet::OPTION_BINARY, telnet::OPTION_SUPPRESS_GO_AHEAD}));
    qCDebug(lcVarnPortNetwork, "VarnPortServer: %s serves %s", qPrintable(peer),
           qPrintable(port->portName()));
    // A slot may end the session here; the two calls below then find no client and do nothing.
    emit q->clientConnected(peer);
    // What waited in the port, and what the client sent already.
    fromDevice();
    fromClient();
}

void VarnPortServer::Private::endSession(const QString &why)
{
    if (!client)
        return;
    for (const QMetaObject::Connection &connection : portConnections)
        QObject::disconnect(connection);
    portConnections.clear();
    delete modemTimer;
    modemTimer = nullptr;
    QTcpSocket *leaving = client;
    // Cleared before the socket is touched, so a nested call returns at the top. The disconnect
    // must precede abort(), whose disconnected() signal would otherwise come back here.
    client = nullptr;
    QObject::disconnect(leaving, nullptr, q, nullptr);
    leaving->abort();
    // Deferred because this may be running inside one of the socket's own signals.
    leaving->deleteLater();
    port->setReadBufferSize(portReadBufferBefore);
    if (openedPort && !keepOpen) {
        port->close();
        openedPort = false;
    }
    // Copied so that peer can be cleared before the signal: slots already see hasClient() false
    // and clientName() empty, and the port closed unless it is kept.
    const QString name = peer;
    peer.clear();
    negotiation.reset();
    qCDebug(lcVarnPortNetwork, "VarnPortServer: %s left %s: %s", qPrintable(name),
           qPrintable(port->portName()), qPrintable(why));
    emit q->clientDisconnected(name);
}

bool VarnPortServer::Private::clientHasRoom() const
{
    return client && client->bytesToWrite() < sessionBuffer;
}

bool VarnPortServer::Private::deviceHasRoom() const
{
    return port->bytesToWrite() < sessionBuffer;
}

void VarnPortServer::Private::sendToClient(const QByteArray &wire)
{
    if (!client || wire.isEmpty())
        return;
    // Out now while the kernel takes them, so a reply from the device waits
    // for no turn of the event loop.
    const qint64 sent = sendsDirectly ? sendNow(client, wire.constData(), wire.size()) : 0;
    // Whatever did not go out directly is queued in order: of 100 bytes with 60 sent, the last 40.
    if (sent < wire.size())
        client->write(wire.constData() + sent, wire.size() - sent);
}

// Device to client: nothing is read from the port while the client's queue
// is full, so the port's bounded buffer and the driver hold the rest.
void VarnPortServer::Private::fromDevice()
{
    // Leaving the loop loses nothing. A full client queue is taken up again from the socket's
    // bytesWritten(), an empty port from its readyRead().
    while (client && !clientSuspended && clientHasRoom() && port->isOpen()) {
        // The room is measured before escaping: with 65536 allowed and 65000 queued, at most 536
        // bytes are read. Telnet doubles each 0xFF byte, so the queue can pass the limit by up to
        // the size of one read.
        const QByteArray data =
            port->read(qMin(step, sessionBuffer - client->bytesToWrite()));
        if (data.isEmpty())
            return;
        sendToClient(telnet::escaped(data));
    }
}

// Client to device: the client is read while the device and the client's
// own answers have room; TCP holds it back otherwise.
void VarnPortServer::Private::fromClient()
{
    char chunk[step];
    bool taken = false;
    while (client && client->bytesAvailable() > 0 && clientHasRoom()) {
        // One look at the device's queue per chunk: each asks the driver.
        const qint64 deviceRoom = sessionBuffer - port->bytesToWrite();
        // The unread bytes stay in the socket's buffer until onDeviceWritten() calls back here.
        if (deviceRoom <= 0) {
            holdClient(true);
            return;
        }
        // Never takes more than the device has room for: with 4096 allowed and 4000 queued, 96
        // bytes at most.
        const qint64 got = client->read(chunk, qMin<qint64>(step, deviceRoom));
        if (got <= 0)
            break;
        process(chunk, qsizetype(got));
        taken = true;
    }
    // With nothing taken and nothing waiting, the device's queue is as the
    // last pass left it.
    if (client && (taken || client->bytesAvailable() > 0) && !deviceHasRoom())
        holdClient(true);
}

void VarnPortServer::Private::process(const char *bytes, qsizetype size)
{
    // The decoder lives as long as the session, because a telnet sequence may be split between two
    // chunks.
    const telnet::Decoded out = decoder.feed(bytes, size);
    // Option commands are answered before the chunk's data and requests, so a COM-PORT option
    // agreed in this chunk already holds for a request that follows in it.
    for (const telnet::OptionCommand &command : out.commands)
        sendToClient(negotiation->receive(command));
    // Happens once per session and forces a first modem report, so the client learns the line
    // states without waiting for a change.
    if (!agreedSeen && comPortAgreed()) {
        agreedSeen = true;
        notifyModemState(true);
    }
    // Data and requests in stream order: a purge drops only what came before it.
    qsizetype written = 0;
    for (const telnet::Subnegotiation &sub : out.subnegotiations) {
        // An earlier write or request may have ended the session, and the rest of the chunk is
        // then dropped.
        if (!client)
            return;
        // dataBefore counts the chunk's data bytes ahead of this request. With 10 data bytes and a
        // request after the fourth, 4 are written, the request is handled, and the other 6 follow.
        if (sub.dataBefore > written) {
            writeToDevice(out.data.constData() + written, sub.dataBefore - written);
            written = sub.dataBefore;
        }
        const std::optional<comport::Message> message = comport::parse(sub.value);
        if (sub.option != telnet::OPTION_COM_PORT || !message || !comPortAgreed()) {
            qCDebug(lcVarnPortNetwork, "VarnPortServer: %s sent a subnegotiation of option %u "
                                       "outside the COM-PORT session; ignored",
                    qPrintable(peer), unsigned(sub.option));
            continue;
        }
        handleRequest(*message);
    }
    if (client && out.data.size() > written)
        writeToDevice(out.data.constData() + written, out.data.size() - written);
}

void VarnPortServer::Private::writeToDevice(const char *bytes, qsizetype size)
{
    // The write has to stay on the left of the test: with the flag first, nothing more would be
    // written after the first refusal. The flag only limits the warning to one per session, and
    // bytes not taken are not tried again.
    if (port->write(bytes, size) == size || writeRefusalSaid)
        return;
    writeRefusalSaid = true;
    qCWarning(lcVarnPortNetwork, "VarnPortServer: %s did not take %lld bytes from %s: %s",
              qPrintable(port->portName()), qlonglong(size), qPrintable(peer),
              qPrintable(port->errorString()));
}

void VarnPortServer::Private::onDeviceWritten()
{
    // The hold begins at a full sessionBuffer and ends below half, 32768 for 65536, so it does not
    // flip with every write. Reading below resumes as soon as there is any room.
    if (clientHeld && port->bytesToWrite() < sessionBuffer / 2)
        holdClient(false);
    fromClient();
}

void VarnPortServer::Private::onPortError(ulong code)
{
    if (code != ERR_DEVICE_REMOVED) {
        notifyLineError(code);
        return;
    }
    qCWarning(lcVarnPortNetwork, "VarnPortServer: %s was lost; %s is dropped",
              qPrintable(port->portName()), qPrintable(peer));
    // Noted before endSession(), whose signal lets slots run and which itself closes the port
    // unless it is kept.
    const bool reopen = openedPort;
    endSession(QStringLiteral("the device was lost"));
    // The next client opens the device again.
    if (reopen && openedPort) {
        // Reached for a kept port. Left open, it would make openPort() return early and hand the
        // lost device to the next client.
        port->close();
        openedPort = false;
    }
}
