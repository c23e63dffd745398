// Who VarnPortServer lets in and what a client can cost it: one client at a
// time, the allow list, the warning for an address beyond loopback, memory
// bounded against a client that never reads and one that floods a device
// that never reads, the masks, keeping the port open, and a lost device or
// a closed server reaching the client as a lost device.

#include "../heap_in_use.h"
#include "../qtcore_tsan_options.h"
#include "device_record.h"
#include "served_pty.h"

#include <varnnetworkport.h>

#include <QtTest>

#include <atomic>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251;

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// A client made of a plain socket, which reads only when told to.
class RawClient
{
public:
    explicit RawClient(quint16 port)
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~RawClient() { ::close(fd); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool send(const QByteArray &data) const
    {
        return ::send(fd, data.constData(), size_t(data.size()), MSG_NOSIGNAL) == data.size();
    }
    // What arrives within `ms` of silence, or until the server closes.
    QByteArray receive(int ms = 500, qsizetype atMost = 1 << 30)
    {
        QByteArray got;
        char chunk[65536];
        pollfd request{fd, POLLIN, 0};
        while (got.size() < atMost && ::poll(&request, 1, ms) > 0) {
            const ssize_t n = ::recv(fd, chunk, size_t(qMin<qsizetype>(sizeof chunk, atMost - got.size())), 0);
            if (n <= 0) {
                closedByServer = true;
                break;
            }
            got.append(chunk, qsizetype(n));
        }
        return got;
    }
    // Reads until the server closes, or `ms` pass.
    QByteArray receiveUntilClosed(int ms = 5000)
    {
        QByteArray got;
        const QDeadlineTimer deadline(ms);
        while (!closedByServer && !deadline.hasExpired())
            got += receive(50);
        return got;
    }

    int fd = -1;
    bool connected = false;
    bool closedByServer = false;
};

qint64 heapHeld()
{
#ifdef VARNPORT_SANITIZER_HEAP
    return heapInUse();
#else
    return heapInUse() + qint64(mallinfo2().hblkhd);
#endif
}

bool hasClient(ServedPty &served)
{
    return served.ask<bool>([](InspectablePort &, VarnPortServer &server) { return server.hasClient(); });
}

bool portOpen(ServedPty &served)
{
    return served.ask<bool>([](InspectablePort &port, VarnPortServer &) { return port.isOpen(); });
}

// Data without 0xFF, so that what the client receives is the data itself
// once the server's opening offer is skipped.
QByteArray letters(qint64 size)
{
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    char *bytes = out.data();
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return out;
}

// WILL and DO of BINARY and SUPPRESS-GO-AHEAD: what the server sends first.
const QByteArray serverOffer = bytes({IAC, WILL, 0, IAC, 253, 0, IAC, WILL, 3, IAC, 253, 3});

// Writes `data` to `fd` without blocking, for as long as `running` holds,
// waiting a little whenever it is full; counts what was taken.
void flood(int fd, const QByteArray &data, const std::atomic<bool> &running, std::atomic<qint64> &taken,
           bool socket)
{
    qint64 at = 0;
    while (running && at < data.size()) {
        const ssize_t n = socket ? ::send(fd, data.constData() + at, size_t(qMin<qint64>(65536, data.size() - at)),
                                          MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(fd, data.constData() + at, size_t(qMin<qint64>(65536, data.size() - at)));
        if (n > 0) {
            at += n;
            taken = at;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

} // namespace

class TestPortServerAccess : public QObject
{
    Q_OBJECT

private slots:
    void secondClientIsRefusedWhileTheFirstIsThere();
    void allowList_data();
    void allowList();
    void listeningBeyondLoopbackWarns();
    void clientThatNeverReadsCannotGrowTheServer();
    void floodToADeviceThatNeverReadsIsHeldBack();
    void modemMaskIsHonoured();
    void portClosesWhenTheClientGoesUnlessKeptOpen_data();
    void portClosesWhenTheClientGoesUnlessKeptOpen();
    void closedServerReachesTheClientAsALostDevice();
    void lostDeviceDropsTheClient();
};

void TestPortServerAccess::secondClientIsRefusedWhileTheFirstIsThere()
{
    ServedPty served;
    QVERIFY(served.isReady());
    RawClient first(served.serverPort());
    QVERIFY(first.connected);
    QCOMPARE(first.receive(), serverOffer);

    MessageLog log;
    RawClient second(served.serverPort());
    QVERIFY(second.connected);
    const QByteArray refusal = second.receiveUntilClosed();
    QCOMPARE(QString::fromUtf8(refusal),
             QStringLiteral("varnport: %1 is in use by another client\r\n").arg(served.pty.path));
    QVERIFY(second.closedByServer);
    QVERIFY(QTest::qWaitFor([&] { return !log.warnings().isEmpty(); }, 2000));
    QVERIFY2(log.warnings().first().startsWith(QLatin1String("VarnPortServer: refused 127.0.0.1:")),
             qPrintable(log.warnings().first()));
    // The first client was not disturbed: its bytes still reach the device.
    QVERIFY(first.send("hello"));
    QCOMPARE(served.pty.received(), QByteArray("hello"));

    ::shutdown(first.fd, SHUT_RDWR);
    QVERIFY(QTest::qWaitFor([&] { return !hasClient(served); }, 5000));
    RawClient third(served.serverPort());
    QCOMPARE(third.receive(), serverOffer);
}

void TestPortServerAccess::allowList_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("letIn");
    QTest::newRow("the address") << QStringList{QStringLiteral("127.0.0.1")} << true;
    QTest::newRow("its subnet") << QStringList{QStringLiteral("127.0.0.0/8")} << true;
    QTest::newRow("among others") << QStringList{QStringLiteral("192.0.2.1"), QStringLiteral("127.0.0.1")}
                                  << true;
    QTest::newRow("another address") << QStringList{QStringLiteral("192.0.2.1")} << false;
    QTest::newRow("another subnet") << QStringList{QStringLiteral("127.0.1.0/24")} << false;
    QTest::newRow("IPv6 loopback only") << QStringList{QStringLiteral("::1")} << false;
}

void TestPortServerAccess::allowList()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, letIn);
    bool added = true;
    QStringList listed;
    ServedPty served([&](VarnPortServer &server) {
        for (const QString &entry : entries)
            added = server.allowClient(entry) && added;
        listed = server.allowedClients();
    });
    QVERIFY(served.isReady());
    QVERIFY(added);
    QCOMPARE(listed, entries);
    MessageLog log;
    RawClient client(served.serverPort());
    QVERIFY(client.connected);
    if (letIn) {
        QCOMPARE(client.receive(), serverOffer);
        QVERIFY(hasClient(served));
        QCOMPARE(log.warnings(), QStringList());
        return;
    }
    QCOMPARE(QString::fromUtf8(client.receiveUntilClosed()),
             QStringLiteral("varnport: this address is not allowed to use %1\r\n").arg(served.pty.path));
    QVERIFY(!hasClient(served));
    QVERIFY(!portOpen(served));
    QVERIFY(QTest::qWaitFor([&] { return !log.warnings().isEmpty(); }, 2000));
    QVERIFY2(log.warnings().first().contains(QLatin1String("not allowed")), qPrintable(log.warnings().first()));
}

void TestPortServerAccess::listeningBeyondLoopbackWarns()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    VarnPortServer server(&port);
    {
        MessageLog log;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        QVERIFY(server.listen(QHostAddress::LocalHostIPv6, 0));
        QCOMPARE(log.warnings(), QStringList());
    }
    QVERIFY(!server.allowClient(QStringLiteral("not-an-address")));
    QVERIFY(!server.allowClient(QStringLiteral("10.0.0.0/40")));
    QCOMPARE(server.allowedClients(), QStringList());
    // Every address, for a moment, and only this machine let in meanwhile.
    QVERIFY(server.allowClient(QStringLiteral("127.0.0.1")));
    MessageLog log;
    QVERIFY(server.listen(QHostAddress::AnyIPv4, 0));
    server.close();
    QCOMPARE(log.warnings().size(), 1);
    const QString warning = log.warnings().first();
    for (const char *says : {"anyone who can reach it controls", "RFC 2217 has no authentication",
                             "SSH tunnel", "firewall"})
        QVERIFY2(warning.contains(QLatin1String(says)), qPrintable(warning));
    QVERIFY2(warning.contains(pty.path), qPrintable(warning));
}

void TestPortServerAccess::clientThatNeverReadsCannotGrowTheServer()
{
    ServedPty served;
    QVERIFY(served.isReady());
    RawClient client(served.serverPort());
    QVERIFY(client.connected);
    QVERIFY(QTest::qWaitFor([&] { return portOpen(served); }, 5000));
    ::fcntl(served.pty.master, F_SETFL, ::fcntl(served.pty.master, F_GETFL) | O_NONBLOCK);

    // The device offers 256 MiB while the client reads nothing.
    const QByteArray data = letters(256 * 1024 * 1024);
    std::atomic<bool> running{true};
    std::atomic<qint64> taken{0};
    const qint64 before = heapHeld();
    std::thread device([&] { flood(served.pty.master, data, running, taken, false); });
    qint64 highest = before;
    qint64 lastTaken = -1;
    // Until the device is held back: nothing more taken for half a second.
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && taken.load() != lastTaken) {
        lastTaken = taken.load();
        QTest::qSleep(500);
        highest = qMax(highest, heapHeld());
    }
    running = false;
    device.join();
    QVERIFY(!deadline.hasExpired());
    QVERIFY(hasClient(served));
    // The socket buffers of the kernel hold some MiB; the server holds its
    // bounds, a few times 64 KiB.
    QVERIFY2(taken.load() < 32 * 1024 * 1024, qPrintable(QString::number(taken.load())));
    QVERIFY2(highest - before < 2 * 1024 * 1024, qPrintable(QString::number(highest - before)));

    // Held back, not dropped: once the client reads, it gets all of it.
    QByteArray got = client.receive(1000, serverOffer.size() + taken.load());
    QVERIFY(got.startsWith(serverOffer));
    got.remove(0, serverOffer.size());
    QCOMPARE(got.size(), taken.load());
    QVERIFY(got == data.left(qsizetype(taken.load())));
}

void TestPortServerAccess::floodToADeviceThatNeverReadsIsHeldBack()
{
    ServedPty served;
    QVERIFY(served.isReady());
    RawClient client(served.serverPort());
    QVERIFY(client.connected);
    QCOMPARE(client.receive(), serverOffer);

    const QByteArray data = letters(256 * 1024 * 1024);
    std::atomic<bool> running{true};
    std::atomic<qint64> taken{0};
    const qint64 before = heapHeld();
    std::thread sender([&] { flood(client.fd, data, running, taken, true); });
    qint64 highest = before;
    qint64 lastTaken = -1;
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && taken.load() != lastTaken) {
        lastTaken = taken.load();
        QTest::qSleep(500);
        highest = qMax(highest, heapHeld());
    }
    running = false;
    sender.join();
    QVERIFY(!deadline.hasExpired());
    QVERIFY(hasClient(served));
    QVERIFY2(taken.load() < 32 * 1024 * 1024, qPrintable(QString::number(taken.load())));
    QVERIFY2(highest - before < 2 * 1024 * 1024, qPrintable(QString::number(highest - before)));

    // Once the device reads, all of it arrives.
    QByteArray got;
    const QDeadlineTimer reading(30000);
    while (got.size() < taken.load() && !reading.hasExpired())
        got += served.pty.received();
    QCOMPARE(got.size(), taken.load());
    QVERIFY(got == data.left(qsizetype(taken.load())));
}

void TestPortServerAccess::modemMaskIsHonoured()
{
    ServedPty served;
    QVERIFY(served.isReady());
    device::watch(served.pty.terminal);
    RawClient client(served.serverPort());
    QVERIFY(client.connected);
    QCOMPARE(client.receive(), serverOffer);

    // COM-PORT from the client, and a mask of DSR alone.
    QVERIFY(client.send(bytes({IAC, WILL, 44, IAC, SB, 44, 11, 0x20, IAC, SE})));
    const QByteArray agreed = client.receive();
    QVERIFY2(agreed.startsWith(bytes({IAC, 253, 44})), agreed.toHex(' ').constData());
    QVERIFY2(agreed.contains(bytes({IAC, SB, 44, 111, 0x20, IAC, SE})), agreed.toHex(' ').constData());

    device::setInputLines(TIOCM_CTS | TIOCM_CAR);
    QCOMPARE(client.receive(300).toHex(' '), QByteArray());
    device::setInputLines(TIOCM_CTS | TIOCM_CAR | TIOCM_DSR);
    QCOMPARE(client.receive(300).toHex(' '), bytes({IAC, SB, 44, 107, 0x20, IAC, SE}).toHex(' '));

    // A wider mask, every line and the change bits, its 0xFF doubled.
    QVERIFY(client.send(bytes({IAC, SB, 44, 11, 0xff, 0xff, IAC, SE})));
    QCOMPARE(client.receive(300).toHex(' '),
             (bytes({IAC, SB, 44, 111, 0xff, 0xff, IAC, SE}) + bytes({IAC, SB, 44, 107, 0xb0, IAC, SE}))
                 .toHex(' '));
    device::setInputLines(TIOCM_CAR | TIOCM_DSR);
    // CTS dropped: its change bit with the lines that hold.
    QCOMPARE(client.receive(300).toHex(' '), bytes({IAC, SB, 44, 107, 0xa1, IAC, SE}).toHex(' '));
}

void TestPortServerAccess::portClosesWhenTheClientGoesUnlessKeptOpen_data()
{
    QTest::addColumn<bool>("keepOpen");
    QTest::newRow("closed when the client goes") << false;
    QTest::newRow("kept open") << true;
}

void TestPortServerAccess::portClosesWhenTheClientGoesUnlessKeptOpen()
{
    QFETCH(bool, keepOpen);
    ServedPty served([&](VarnPortServer &server) { server.setKeepPortOpen(keepOpen); });
    QVERIFY(served.isReady());
    device::watch(served.pty.terminal);
    QVERIFY(!portOpen(served));
    {
        VarnNetworkPort port(served.url(), plainSettings(500));
        QVERIFY(port.open(QIODevice::ReadWrite));
        QVERIFY(portOpen(served));
        port.setBaudRate(BAUD19200);
        port.setDtr(false);
        QCOMPARE(device::snapshot().modemWord & TIOCM_DTR, 0);
    }
    QVERIFY(QTest::qWaitFor([&] { return !hasClient(served); }, 5000));
    QCOMPARE(portOpen(served), keepOpen);
    if (keepOpen) {
        // Between clients the line stays as the last one left it.
        QCOMPARE(device::snapshot().modemWord & TIOCM_DTR, 0);
        QCOMPARE(served.ask<qlonglong>([](InspectablePort &port, VarnPortServer &) -> qlonglong {
                     return port.baudRateValue();
                 }),
                 19200ll);
    }

    // The next client is served on the port as it stands, open or opened again.
    VarnNetworkPort next(served.url(), plainSettings(500));
    next.setDtr(true);
    QVERIFY(next.open(QIODevice::ReadWrite));
    QCOMPARE(device::snapshot().modemWord & TIOCM_DTR, TIOCM_DTR);
}

void TestPortServerAccess::closedServerReachesTheClientAsALostDevice()
{
    ServedPty served;
    QVERIFY(served.isReady());
    VarnNetworkPort port(served.url(), plainSettings(500), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    MessageLog log;
    served.ask<bool>([](InspectablePort &, VarnPortServer &server) {
        server.close();
        return true;
    });
    QVERIFY(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 5000));
    QCOMPARE(errors.first().at(0).value<ulong>(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.write("x"), qint64(-1));
    QCOMPARE(errors.size(), 1);
    QVERIFY(!portOpen(served));
}

void TestPortServerAccess::lostDeviceDropsTheClient()
{
    ServedPty served;
    QVERIFY(served.isReady());
    RawClient client(served.serverPort());
    QVERIFY(client.connected);
    QCOMPARE(client.receive(), serverOffer);
    MessageLog log;
    // The far end hangs up: the device is gone.
    ::close(served.pty.master);
    served.pty.master = -1;
    client.receiveUntilClosed();
    QVERIFY(client.closedByServer);
    QVERIFY(QTest::qWaitFor([&] { return !hasClient(served); }, 5000));
    QVERIFY(!portOpen(served));
    QVERIFY2(log.warnings().filter(QStringLiteral("VarnPortServer: ")).size() == 1,
             qPrintable(log.warnings().join(QLatin1String(" | "))));
    QVERIFY(log.warnings().filter(QStringLiteral("VarnPortServer: ")).first().contains(
        QLatin1String("was lost")));
}

QTEST_GUILESS_MAIN(TestPortServerAccess)
#include "tst_port_server_access.moc"
