// The network port's connection and data path: connecting, negotiating,
// reading the server's stream into the store, writing with 0xFF doubled,
// the waits and the signals. The COM-PORT requests and answers are in
// networkportcontrol.cpp.

#include "varnnetworkport_p.h"

#include "networklogging_p.h"
#include "socketsend_p.h"

#include <QtCore/QMetaObject>
#include <QtNetwork/QTcpSocket>

#include <limits>

namespace {

// Application bytes escaped and queued at a time, so that bytesWritten()
// reports a large write as it leaves.
constexpr qint64 sendStep = 16 * 1024;
// The most bytes a server may send before its first telnet command; more
// than a banner, so the server speaks no telnet.
constexpr qsizetype bannerLimit = 64 * 1024;

// A negative msecs, not just -1, waits without limit. 0 gives a deadline that has already expired,
// so a wait looks once and returns.
QDeadlineTimer deadlineOf(int msecs)
{
    return msecs < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(msecs);
}

} // namespace

VarnNetworkPort::VarnNetworkPort(const QString &url, QueryMode mode)
    : VarnSerialBase(url), d(std::make_unique<Private>(this))
{
    // wanted holds what the next open() applies, while Settings holds what the port reports now.
    // They start equal, from the base class's values.
    d->wanted = Settings;
    setQueryMode(mode);
}

VarnNetworkPort::VarnNetworkPort(const QString &url, const PortSettings &settings, QueryMode mode)
    : VarnNetworkPort(url, mode)
{
    setBaudRate(settings.BaudRate);
    setDataBits(settings.DataBits);
    setParity(settings.Parity);
    setStopBits(settings.StopBits);
    setFlowControl(settings.FlowControl);
    setTimeout(settings.Timeout_Millisec);
}

VarnNetworkPort::~VarnNetworkPort()
{
    // Runs while d still exists, since close() works on the socket and the queues in it.
    VarnNetworkPort::close();
}

bool VarnNetworkPort::isNetworkName(const QString &nameOrUrl)
{
    return hasNetworkScheme(nameOrUrl);
}

bool VarnNetworkPort::isRaw() const
{
    // TelnetOnly counts as raw because settings and modem lines have no effect there either, but
    // its data is still escaped and decoded as telnet. A test for escaping must therefore look at
    // the link and not at this.
    return d->link == Private::Link::Raw || d->link == Private::Link::TelnetOnly;
}

bool VarnNetworkPort::open(QIODevice::OpenMode mode)
{
    // An open port keeps its connection and its mode; the new mode is not looked at.
    if (isOpen())
        return true;
    QString why;
    const std::optional<PortAddress> address = parsePortAddress(port, &why);
    if (!address) {
        qCWarning(lcVarnPortNetwork, "VarnNetworkPort: cannot open %s", qPrintable(why));
        setLastError(ERR_BAD_HANDLE);
        setErrorString(why);
        return false;
    }
    // connectTo() has recorded the error code and text itself when it fails.
    if (!d->connectTo(*address))
        return false;
    // QIODevice::open() empties the error string; the recorded code keeps its text.
    QIODevice::open(mode);
    setErrorString(QString());
    setLastError(lastError());
    ++d->generation;
    // Set before negotiate(), because data read during the negotiation already consults it to
    // decide whether a readyRead() must be queued.
    d->eventDriven = _queryMode == EventDriven;
    Settings = d->wanted;
    d->otherRate = d->wantedOtherRate;
    if (address->scheme == PortAddress::Scheme::Socket) {
        d->link = Private::Link::Raw;
        d->warnNoEffect();
    } else {
        d->negotiate();
    }
    // Bytes taken over from a server that speaks no telnet are put into the store without an
    // announcement, so it is made up for here.
    if (!d->received.isEmpty())
        d->queueAnnounce();
    return true;
}

void VarnNetworkPort::close()
{
    if (!isOpen())
        return;
    // What was written has the time-out to leave, as long as it moves.
    if (d->connected() && !d->suspended) {
        d->pushOutput();
        // stallBound() is made anew on each turn, so the limit applies to each step of progress
        // and not to the whole: a slow but moving transfer may take longer than the time-out.
        // Bytes held by a suspension are not waited for and are cleared below.
        while (d->socket->bytesToWrite() > 0 && d->socket->waitForBytesWritten(
                   int(qMax<qint64>(d->stallBound().remainingTime(), 1)))) {
        }
    }
    // From here isOpen() is false, so announce() and report() return without a signal while the
    // rest is taken down.
    QIODevice::close();
    d->disconnectSocket();
    d->link = Private::Link::Closed;
    d->lost = false;
    d->received.clear();
    d->held.clear();
    d->suspended = false;
    d->inFlight.clear();
    d->inFlightApp = 0;
    d->wireCarry = 0;
    d->unreported = 0;
    d->announcePending = false;
    d->requests = {};
    d->modemState = 0;
    d->dtrOn = d->rtsOn = d->breakOn = false;
    d->signatureAnswers = 0;
    // A closed port reports what the next open() applies.
    Settings = d->wanted;
    d->otherRate = d->wantedOtherRate;
}

qint64 VarnNetworkPort::size() const
{
    return qint64(d->received.size());
}

qint64 VarnNetworkPort::bytesAvailable() const
{
    // QIODevice may have moved bytes from the store into its own buffer during an earlier read, so
    // both places count.
    return qint64(d->received.size()) + QIODevice::bytesAvailable();
}

// Unlike the const overload this one reads the socket and, when not event driven, waits up to the
// time-out for a first byte. With nothing there it returns 0 when event driven and -1 after a
// time-out or a lost connection. Bytes that arrived before a loss are still counted.
qint64 VarnNetworkPort::bytesAvailable()
{
    if (!isOpen())
        return 0;
    d->readSocket();
    const auto waiting = [this] { return !d->received.isEmpty() || QIODevice::bytesAvailable() > 0; };
    if (!d->eventDriven && !waiting() && !d->lost)
        d->pumpUntil(QDeadlineTimer(qMax<qint64>(Settings.Timeout_Millisec, 0)), waiting);
    if (!waiting()) {
        // After a loss the recorded error stays as it is, so ERR_DEVICE_REMOVED is not overwritten
        // by a time-out or by success.
        if (!d->lost)
            setLastError(d->eventDriven ? ERR_NONE : ERR_TIMEOUT);
        return d->eventDriven && !d->lost ? 0 : -1;
    }
    if (!d->lost)
        setLastError(ERR_NONE);
    return qint64(d->received.size()) + QIODevice::bytesAvailable();
}

qint64 VarnNetworkPort::bytesToWrite() const
{
    // Counted in application bytes: the doubled 0xFF and the telnet commands on the wire do not
    // show up here.
    return d->inFlightApp + qint64(d->held.size());
}

bool VarnNetworkPort::canReadLine() const
{
    return d->received.contains('\n') || QIODevice::canReadLine();
}

bool VarnNetworkPort::waitForReadyRead(int msecs)
{
    if (!isOpen())
        return false;
    const auto arrived = [this] { return !d->received.isEmpty(); };
    if (QIODevice::bytesAvailable() > 0)
        return true;
    if (!arrived())
        d->pumpUntil(deadlineOf(msecs), arrived);
    if (!arrived())
        return false;
    // The caller learns of the bytes as a slot would, unless a readyRead()
    // slot is asking.
    if (d->eventDriven && d->announcePending && !d->announcing)
        d->announce();
    return true;
}

bool VarnNetworkPort::waitForBytesWritten(int msecs)
{
    if (!isOpen() || !d->connected() || bytesToWrite() == 0)
        return false;
    const QDeadlineTimer deadline = deadlineOf(msecs);
    // writtenTotal just grows while bytes leave, so comparing it with its earlier value notices
    // progress made inside pushOutput() as well as in the wait below.
    const qint64 before = d->writtenTotal;
    while (d->writtenTotal == before) {
        if (d->suspended) {
            // While suspended the port sends no application data, so the wait reads the socket
            // until the suspension ends and then tries again with what is left of the same
            // deadline.
            if (!d->pumpUntil(deadline, [this] { return !d->suspended; }))
                return false;
            continue;
        }
        d->pushOutput();
        // Tested after the push, so a time-out of 0 still makes one attempt, and a connection lost
        // during the push is noticed before the socket is waited on.
        if (deadline.hasExpired() || !d->connected()
            || !d->socket->waitForBytesWritten(int(qMin<qint64>(
                deadline.isForever() ? std::numeric_limits<int>::max() : deadline.remainingTime(),
                std::numeric_limits<int>::max()))))
            return d->writtenTotal != before;
    }
    // Reports now what would otherwise wait for the event loop, unless a bytesWritten() slot is
    // the one waiting.
    if (d->eventDriven && !d->reporting)
        d->report();
    return true;
}

void VarnNetworkPort::flush()
{
    if (!isOpen() || !d->connected())
        return;
    d->pushOutput();
    while (d->socket->bytesToWrite() > 0) {
        if (!d->socket->waitForBytesWritten(int(qMax<qint64>(d->stallBound().remainingTime(), 1))))
            return;
    }
}

void VarnNetworkPort::ungetChar(char)
{
    qCWarning(lcVarnPortNetwork,
              "VarnNetworkPort: ungetChar() called on an unbuffered sequential device - operation is meaningless");
}

void VarnNetworkPort::translateError(ulong)
{
}

void VarnNetworkPort::setExclusiveAccess(bool exclusive)
{
    storeExclusiveAccess(exclusive);
}

qint64 VarnNetworkPort::readData(char *data, qint64 maxSize)
{
    if (d->dropping || maxSize == 0)
        return 0;
    if (!isOpen())
        return -1;
    d->readSocket();
    // A blocking read waits for the first byte and not for maxSize bytes; it returns what is there
    // once something arrived.
    if (!d->eventDriven && d->received.isEmpty() && !d->lost) {
        d->pumpUntil(QDeadlineTimer(qMax<qint64>(Settings.Timeout_Millisec, 0)),
                     [this] { return !d->received.isEmpty(); });
    }
    const qint64 got = qint64(d->received.take(data, std::size_t(maxSize)));
    if (got > 0) {
        // Room again in the store: the socket's backlog may come in.
        d->readSocket();
        return got;
    }
    // A lost connection gives -1 once the store is empty, so what came before the loss can still
    // be read.
    return d->lost ? -1 : 0;
}

qint64 VarnNetworkPort::writeData(const char *data, qint64 maxSize)
{
    // The loss was recorded when it happened; failing without setting the error keeps it reported
    // once.
    if (d->lost)
        return -1;
    if (!isOpen() || !d->connected()) {
        setLastError(ERR_WRITE_FAILED);
        return -1;
    }
    // A write is taken whole or refused whole. Held bytes are part of bytesToWrite(), so the limit
    // also covers what piles up during a suspension.
    if (bytesToWrite() + maxSize > Private::outputLimit) {
        setLastError(ERR_TX_FULL);
        return -1;
    }
    if (d->suspended) {
        d->held.append(data, std::size_t(maxSize));
        return maxSize;
    }
    d->sendData(data, maxSize);
    d->pushOutput();
    if (!d->eventDriven) {
        // A blocking write waits for the socket's queue to empty, as long as it moves. If it
        // stalls, the bytes stay queued and maxSize is still returned, because they have been
        // accepted.
        while (d->connected() && d->socket->bytesToWrite() > 0
               && d->socket->waitForBytesWritten(int(qMax<qint64>(d->stallBound().remainingTime(), 1)))) {
        }
    }
    return maxSize;
}

bool VarnNetworkPort::Private::connectTo(const PortAddress &address)
{
    socket = new QTcpSocket(q);
    // With a bounded buffer, bytes the store has no room for stay in the socket and then in the
    // kernel, and TCP slows the server down.
    socket->setReadBufferSize(socketReadAhead);
    socket->connectToHost(address.host, address.port);
    if (!socket->waitForConnected(connectTimeoutMs)) {
        const QString reason = QStringLiteral("Cannot connect to %1:%2: %3")
                                   .arg(address.host)
                                   .arg(address.port)
                                   .arg(socket->errorString());
        delete socket;
        socket = nullptr;
        q->setLastError(ERR_BAD_HANDLE);
        q->setErrorString(reason);
        return false;
    }
    // One byte typed must not wait for the next: no Nagle.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The signals are connected after the wait, so a failed attempt is told by the return value
    // and not as a lost connection.
    sendsDirectly = !connectsThroughProxy(*socket, address.host, address.port);
    QObject::connect(socket, &QTcpSocket::readyRead, q, [this] { readSocket(); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, q, [this](qint64 n) { onWireWritten(n); });
    QObject::connect(socket, &QTcpSocket::disconnected, q,
                     [this] { connectionLost(QStringLiteral("the server closed it")); });
    // A wait that ran out reports a time-out error; the connection is still there.
    QObject::connect(socket, &QAbstractSocket::errorOccurred, q, [this](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::SocketTimeoutError)
            connectionLost(socket->errorString());
    });
    return true;
}

void VarnNetworkPort::Private::negotiate()
{
    // Set before anything is read: process() must decode telnet here, and connectionLost() ignores
    // a link that is still Closed.
    link = Link::Negotiating;
    decoder = telnet::Decoder();
    negotiation.emplace(std::vector<quint8>{telnet::OPTION_BINARY, telnet::OPTION_SUPPRESS_GO_AHEAD,
                                            telnet::OPTION_COM_PORT});
    beforeTelnet.clear();
    const QByteArray offer = negotiation->offer();
    // Three options, each offered with WILL and DO at three bytes a command, make 18 bytes. They
    // count as 0 application bytes, so bytesWritten() does not mention them.
    sendWire(offer, 0);
    pushOutput();
    const auto agreed = [this] {
        return negotiation->localEnabled(telnet::OPTION_COM_PORT)
            || negotiation->remoteEnabled(telnet::OPTION_COM_PORT);
    };
    // Agreement on either side is enough. Without it the wait ends early once both the WILL and
    // the DO for COM-PORT have been refused; a peer that answers one of them is given the rest of
    // the time.
    pumpUntil(QDeadlineTimer(negotiationTimeoutMs), [&] {
        return agreed() || (decoder.commandSeen() && !negotiation->pending(telnet::OPTION_COM_PORT))
            || beforeTelnet.size() >= bannerLimit;
    });
    if (!decoder.commandSeen()) {
        link = Link::Raw;
        qCWarning(lcVarnPortNetwork,
                  "VarnNetworkPort: %s did not answer the telnet negotiation within %d ms; it is "
                  "used as a raw TCP port, where settings, modem lines, break and purge have no "
                  "effect, and the %d bytes of the offer reached the device as data",
                  qPrintable(q->port), negotiationTimeoutMs, int(offer.size()));
        received.append(beforeTelnet.constData(), std::size_t(beforeTelnet.size()));
    } else if (!agreed()) {
        link = Link::TelnetOnly;
        qCWarning(lcVarnPortNetwork,
                  "VarnNetworkPort: %s speaks telnet without the COM-PORT option; settings, modem "
                  "lines, break and purge have no effect",
                  qPrintable(q->port));
    } else {
        link = Link::ComPort;
        sendStoredSettings();
    }
    beforeTelnet.clear();
}

void VarnNetworkPort::Private::disconnectSocket()
{
    if (!socket)
        return;
    // Cut first, so that the closing made here does not come back as a lost connection.
    QObject::disconnect(socket, nullptr, q, nullptr);
    socket->disconnectFromHost();
    if (socket->state() != QAbstractSocket::UnconnectedState)
        socket->waitForDisconnected(answerTimeoutMs);
    delete socket;
    socket = nullptr;
}

bool VarnNetworkPort::Private::connected() const
{
    return socket && !lost && socket->state() == QAbstractSocket::ConnectedState;
}

QDeadlineTimer VarnNetworkPort::Private::stallBound() const
{
    // A time-out of 0 or less does not wait for reads; output still gets 500 ms.
    const long ms = q->timeout();
    return QDeadlineTimer(ms > 0 ? qint64(ms) : 500);
}

void VarnNetworkPort::Private::sendWire(const QByteArray &wire, qint64 appBytes)
{
    if (wire.isEmpty() || !connected())
        return;
    // The entry must be there before any byte goes out, since onWireWritten() matches written
    // bytes against the front of this queue.
    inFlight.emplace_back(wire.size(), appBytes);
    inFlightApp += appBytes;
    const qint64 sent = sendsDirectly ? sendNow(socket, wire.constData(), wire.size()) : 0;
    // What the kernel did not take goes into the socket's queue. Later calls keep the order,
    // because sendNow() takes nothing while that queue holds bytes.
    if (sent < wire.size())
        socket->write(wire.constData() + sent, wire.size() - sent);
    // The socket's bytesWritten() covers what went through its own queue, so the directly sent
    // part is counted by hand.
    if (sent > 0)
        onWireWritten(sent);
}

void VarnNetworkPort::Private::sendData(const char *data, qint64 size)
{
    // A write of 40000 bytes goes out as steps of 16384, 16384 and 7232, each with its own entry
    // in the in-flight queue.
    for (qint64 start = 0; start < size; start += sendStep) {
        const qint64 count = qMin(sendStep, size - start);
        if (link == Link::Raw) {
            sendWire(QByteArray(data + start, qsizetype(count)), count);
            continue;
        }
        QByteArray wire;
        wire.reserve(qsizetype(count + count / 8));
        telnet::appendEscaped(wire, data + start, qsizetype(count));
        sendWire(wire, count);
    }
}

void VarnNetworkPort::Private::pushOutput()
{
    if (connected())
        socket->flush();
}

// Turns wire bytes back into application bytes, one whole entry at a time. If 100 bytes with three
// 0xFF among them make 103 on the wire, 60 written bytes are carried and report nothing; 43 more
// complete the entry and report 100. Entries for telnet commands are removed with 0 and cause no
// report.
void VarnNetworkPort::Private::onWireWritten(qint64 wireBytes)
{
    wireCarry += wireBytes;
    qint64 done = 0;
    while (!inFlight.empty() && wireCarry >= inFlight.front().first) {
        wireCarry -= inFlight.front().first;
        done += inFlight.front().second;
        inFlight.pop_front();
    }
    if (done == 0)
        return;
    inFlightApp -= done;
    writtenTotal += done;
    if (eventDriven) {
        unreported += done;
        queueReport();
    }
}

// With a read buffer size of 4096 and 4000 bytes stored, 96 are left. The result can be negative
// if the size was lowered later, so callers test for 0 or less.
qint64 VarnNetworkPort::Private::readRoom() const
{
    const qint64 limit = q->readBufferSize() > 0 ? q->readBufferSize() : outputLimit;
    return limit - qint64(received.size());
}

void VarnNetworkPort::Private::readSocket()
{
    if (!socket)
        return;
    char chunk[16 * 1024];
    while (socket->bytesAvailable() > 0) {
        const qint64 room = readRoom();
        if (room <= 0)
            return;
        const qint64 got = socket->read(chunk, qMin<qint64>(sizeof chunk, room));
        if (got <= 0)
            return;
        process(chunk, got);
    }
}

void VarnNetworkPort::Private::process(const char *bytes, qint64 size)
{
    if (link == Link::Raw) {
        received.append(bytes, std::size_t(size));
        queueAnnounce();
        return;
    }
    // Keeps the bytes as they came, before the decoder takes them apart, because negotiate() hands
    // them on as data if the server turns out to speak no telnet.
    if (!decoder.commandSeen() && beforeTelnet.size() < bannerLimit)
        beforeTelnet.append(bytes, qsizetype(qMin<qint64>(size, bannerLimit - beforeTelnet.size())));
    const telnet::Decoded out = decoder.feed(bytes, qsizetype(size));
    if (out.bannerBytes > 0 && decoder.commandSeen()) {
        qCDebug(lcVarnPortNetwork, "VarnNetworkPort: %s sent %lld bytes before negotiating; dropped",
                qPrintable(q->port), qlonglong(out.bannerBytes));
    }
    for (const telnet::OptionCommand &command : out.commands)
        sendWire(negotiation->receive(command), 0);
    // Data and the server's reports in the order they came: a purge's answer
    // parts what it dropped from what came after.
    qsizetype stored = 0;
    // stored marks how much of this chunk's data is in the store. With 10 data bytes and a report
    // after the fourth, 4 are stored, the report is handled and the other 6 follow.
    const auto storeUpTo = [&](qsizetype end) {
        if (end > stored)
            received.append(out.data.constData() + stored, std::size_t(end - stored));
        stored = qMax(stored, end);
    };
    for (const telnet::Subnegotiation &sub : out.subnegotiations) {
        if (sub.option != telnet::OPTION_COM_PORT)
            continue;
        const std::optional<comport::Message> message = comport::parse(sub.value);
        if (!message || !message->fromServer)
            continue;
        storeUpTo(sub.dataBefore);
        handleComPort(*message);
    }
    storeUpTo(out.data.size());
    if (!received.isEmpty() && !out.data.isEmpty())
        queueAnnounce();
}

// Reads and sends until done() holds, and is the wait behind the blocking calls and the
// negotiation. done() is tested after each read and before the deadline, so data that is already
// there counts even when the time is up. False means a time-out, a lost connection or a full
// store.
bool VarnNetworkPort::Private::pumpUntil(const QDeadlineTimer &deadline,
                                         const std::function<bool()> &done)
{
    for (;;) {
        readSocket();
        if (done())
            return true;
        // A full store takes nothing more until the application reads.
        if (!connected() || deadline.hasExpired() || readRoom() <= 0)
            return false;
        // The bytes waited for may be the answer to output that is still queued, so that leaves
        // first.
        pushOutput();
        // -1 tells the socket to wait without limit; a limited wait is at least 1 ms.
        const qint64 left = deadline.isForever() ? -1 : qMax<qint64>(deadline.remainingTime(), 1);
        // False also comes from a plain time-out, so the state decides whether the connection is
        // gone. An expired deadline is caught on the next turn.
        if (!socket->waitForReadyRead(int(qMin<qint64>(left, std::numeric_limits<int>::max())))
            && socket->state() != QAbstractSocket::ConnectedState) {
            connectionLost(socket->errorString());
        }
    }
}

// The one place a lost connection is reported: as a lost device.
void VarnNetworkPort::Private::connectionLost(const QString &why)
{
    if (lost || link == Link::Closed)
        return;
    // Set before the last read: connected() is now false, so nothing is sent in answer to what
    // that read brings, and a nested call returns at once. The read saves what arrived before the
    // end, as far as the store has room.
    lost = true;
    readSocket();
    qCWarning(lcVarnPortNetwork, "VarnNetworkPort: the connection to %s was lost: %s",
              qPrintable(q->port), qPrintable(why));
    // Recorded once: later calls fail without recording again, so
    // errorOccurred() says it once.
    q->setLastError(ERR_DEVICE_REMOVED);
}

void VarnNetworkPort::Private::queueAnnounce()
{
    if (!eventDriven)
        return;
    announcePending = true;
    // One queued call is enough for many chunks, as the slot finds everything stored by then.
    if (announcePosted)
        return;
    announcePosted = true;
    const quint64 forOpen = generation;
    QMetaObject::invokeMethod(
        q,
        [this, forOpen] {
            announcePosted = false;
            if (forOpen == generation && announcePending)
                announce();
        },
        Qt::QueuedConnection);
}

void VarnNetworkPort::Private::announce()
{
    // Cleared before the signal, so bytes that arrive while a slot runs mark a new announcement.
    // The announcing flag keeps readyRead() from being emitted inside its own slot when that slot
    // waits or runs an event loop.
    announcePending = false;
    if (announcing || !q->isOpen())
        return;
    announcing = true;
    emit q->readyRead();
    announcing = false;
}

void VarnNetworkPort::Private::queueReport()
{
    if (reportPosted)
        return;
    reportPosted = true;
    const quint64 forOpen = generation;
    QMetaObject::invokeMethod(
        q,
        [this, forOpen] {
            reportPosted = false;
            if (forOpen == generation)
                report();
        },
        Qt::QueuedConnection);
}

void VarnNetworkPort::Private::report()
{
    if (reporting || unreported == 0 || !q->isOpen())
        return;
    reporting = true;
    // Taken and zeroed before the signal, so bytes that leave while a slot runs are added to a
    // fresh count and not reported twice.
    const qint64 count = unreported;
    unreported = 0;
    emit q->bytesWritten(count);
    reporting = false;
}
