// The network port against scripted servers, for what ser2net and pyserial
// do not show: names, raw servers, telnet without the option, a banner, a
// lost connection, hold and resume of the output, a write beyond what the
// connection holds, line-error reports, purge, a hostile server, and the
// factory.

#include "../heap_in_use.h"
#include "../message_log.h"
#include "../posix/far_end.h"
#include "scripted_server.h"

#include <varnnetworkport.h>
#include <varnserialport.h>

#include <QtTest>

#include <malloc.h>

namespace {

// Each value is cut to its low eight bits, so 255 becomes the byte 0xFF. Telnet codes and
// character literals can stand in one list, as in {'a', IAC, WILL, 'b'}.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// The codes are int so that they fit the lists bytes() and comPort() take; code that needs a
// single byte must cast, as comPort() does with char(IAC).
constexpr int IAC = 255, SB = 250, SE = 240, WILL = 251, WONT = 252, DO = 253, DONT = 254;

// A COM-PORT subnegotiation as it travels, 0xFF in its value doubled.
QByteArray comPort(std::initializer_list<int> value)
{
    // Only the value is doubled: the IAC before SB and the one before SE must stay single, or the
    // frame would not be seen to start or end. comPort({11, 0xff}) travels as 255 250 44 11 255
    // 255 255 240.
    return bytes({IAC, SB, 44}) + bytes(value).replace(char(IAC), bytes({IAC, IAC}))
        + bytes({IAC, SE});
}

// A server that takes the option and answers the settings open() sends:
// 115200 baud, 8N1, no flow control.
void agreeAndAnswerOpen(ScriptedServer &server)
{
    // All five answers leave in one burst once the client has sent command 5 with value 1, and
    // only once, since the server drops a rule it has used. Each answer carries its request's
    // number plus 100; 0, 1, 0xc2, 0 is 0x0001C200, which is 115200. A port opened with settings
    // that send another value for 5 would get no answer at all.
    server.answerWhen(comPort({5, 1}), comPort({101, 0, 1, 0xc2, 0}) + comPort({102, 8})
                                           + comPort({103, 1}) + comPort({104, 1}) + comPort({105, 1}));
}

// These settings must agree with the answers in agreeAndAnswerOpen(): a change to the baud rate or
// the format here needs the same change in the bytes there.
const PortSettings plain{BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};

// The address is the one ScriptedServer binds without its ipv6 flag; the IPv6 case has to build
// its own name.
QString url(const char *scheme, quint16 port)
{
    return QStringLiteral("%1://127.0.0.1:%2").arg(QLatin1String(scheme)).arg(port);
}

// Gathers `count` bytes however the connection splits them. When `ms` runs out it returns what
// came so far, so callers compare the content and a short result fails there.
QByteArray readFor(VarnNetworkPort &port, qsizetype count, int ms = 5000)
{
    QByteArray got;
    const QDeadlineTimer deadline(ms);
    while (got.size() < count && !deadline.hasExpired()) {
        // Waiting in slices of 50 ms lets the loop look at its deadline again. The read asks only
        // for what is still missing, so later bytes stay in the port for the next call.
        if (port.waitForReadyRead(50))
            got += port.read(count - got.size());
    }
    return got;
}

// glibc counts large blocks, which it maps one by one, in hblkhd and not in uordblks. A buffer of
// many megabytes would go unseen by heapInUse() alone. A sanitizer's count already covers blocks
// of every size.
qint64 heapHeld()
{
#ifdef VARNPORT_SANITIZER_HEAP
    return heapInUse();
#else
    return heapInUse() + qint64(mallinfo2().hblkhd);
#endif
}

} // namespace

// QtTest runs each private slot as a case, and a slot ending in _data fills the table for the slot
// it is named after. Where a case has a server, it is declared before the port, so the port is
// destroyed first and the server's thread outlives it.
class TestNetworkPort : public QObject
{
    Q_OBJECT

private slots:
    void refusesNames_data();
    void refusesNames();
    void opensIpv6InBrackets();
    void factoryChoosesByName();
    void serverWithoutTelnetOpensRaw();
    void socketUrlIsRawWithOneWarning();
    void telnetWithoutOptionDropsBannerAndDoublesIac();
    void lostConnectionIsReportedOnce();
    void serverHoldsAndReleasesOutput();
    void writeBeyondWhatTheConnectionHoldsArrivesWhole();
    void lineStateReportsRecordCodes();
    void clearPurgesTheServer_data();
    void clearPurgesTheServer();
    void hostileServerKeepsMemoryBounded();
};

// `reason` is a fragment to be found in errorString(), not the whole message, so rows may share
// one.
void TestNetworkPort::refusesNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no port") << "rfc2217://host" << "has no port";
    QTest::newRow("empty port") << "rfc2217://host:" << "no port between";
    QTest::newRow("port 0") << "rfc2217://host:0" << "no port between 1 and 65535";
    // 65536 is the first number beyond the 16 bits of a TCP port.
    QTest::newRow("port too large") << "socket://host:65536" << "no port between 1 and 65535";
    QTest::newRow("a path after the port") << "rfc2217://host:2217/x" << "no port between";
    QTest::newRow("a query after the port") << "rfc2217://host:2217?logging=debug" << "no port between";
    QTest::newRow("no host") << "socket://:2000" << "has no host";
    // Without brackets the 2217 could as well be the last group of the address, so the port cannot
    // be told from the host.
    QTest::newRow("IPv6 without brackets") << "rfc2217://::1:2217" << "goes in brackets";
    QTest::newRow("IPv6 without a port") << "rfc2217://[::1]" << "no port after its IPv6 address";
    QTest::newRow("no IPv6 in brackets") << "rfc2217://[host]:2217" << "is no IPv6 address";
    QTest::newRow("a user before the host") << "rfc2217://me@host:2217" << "more than a host";
}

void TestNetworkPort::refusesNames()
{
    QFETCH(QString, name);
    QFETCH(QString, reason);
    VarnNetworkPort port(name);
    // Installed after the port is constructed, so the single warning counted below comes from
    // open().
    MessageLog log;
    QVERIFY(!port.open(QIODevice::ReadWrite));
    QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
    QVERIFY2(port.errorString().contains(reason), qPrintable(port.errorString()));
    QCOMPARE(log.warnings().size(), 1);
}

void TestNetworkPort::opensIpv6InBrackets()
{
    ScriptedServer server(QByteArray(), true);
    // port() stays 0 when the server could not bind or listen on ::1, so a machine without IPv6
    // loopback fails here and not in open().
    QVERIFY(server.port() != 0);
    VarnNetworkPort port(QStringLiteral("socket://[::1]:%1").arg(server.port()), plain);
    // Nothing checks this log; it keeps the raw-port warning of open() out of the test's output.
    MessageLog log;
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(port.write("v6"), 2);
    QCOMPARE(server.receivedContaining("v6"), QByteArray("v6"));
}

void TestNetworkPort::factoryChoosesByName()
{
    // No port is opened in this case, so nothing needs to listen at these addresses and no such
    // device needs to exist.
    const std::unique_ptr<VarnSerialBase> network =
        varnport::createPort(QStringLiteral("rfc2217://127.0.0.1:1"), plain);
    QVERIFY(qobject_cast<VarnNetworkPort *>(network.get()));
    QCOMPARE(network->flowControl(), FLOW_OFF);
    // The scheme in capitals shows that its case does not matter to the choice.
    const std::unique_ptr<VarnSerialBase> raw = varnport::createPort(QStringLiteral("SOCKET://h:1"));
    QVERIFY(qobject_cast<VarnNetworkPort *>(raw.get()));
    const std::unique_ptr<VarnSerialBase> local =
        varnport::createPort(QStringLiteral("ttyUSB0"), VarnSerialBase::EventDriven);
    QVERIFY(qobject_cast<VarnSerialPort *>(local.get()));
    QCOMPARE(local->portName(), QStringLiteral("ttyUSB0"));
    QCOMPARE(local->queryMode(), VarnSerialBase::EventDriven);
}

void TestNetworkPort::serverWithoutTelnetOpensRaw()
{
    // With no greeting and no rules this server reads and stays silent, so open() has to give up
    // on telnet by itself.
    ScriptedServer server{QByteArray()};
    VarnNetworkPort port(url("rfc2217", server.port()), plain);
    MessageLog log;
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().first().contains("did not answer the telnet negotiation within 1000 ms"),
             qPrintable(log.warnings().first()));
    QVERIFY(port.isRaw());
    // The offer went out as bytes; after it, everything is data both ways.
    const QByteArray offer = server.receivedContaining(bytes({IAC, DO, 44}));
    // receivedContaining() returns all that has come so far, so the size pins the whole offer and
    // not just the three bytes searched for.
    QCOMPARE(offer.size(), 18);
    // IAC WILL in the middle would be taken out by a telnet reader; here all four bytes must come
    // through unchanged.
    server.send(bytes({'a', IAC, WILL, 'b'}));
    QCOMPARE(readFor(port, 4), bytes({'a', IAC, WILL, 'b'}));
    QCOMPARE(port.write(bytes({IAC, 1})), 2);
    // Comparing from the first byte on shows that the 0xFF went out single and that nothing else
    // was sent between the offer and the data.
    QCOMPARE(server.receivedContaining(offer + bytes({IAC, 1})), offer + bytes({IAC, 1}));
    QCOMPARE(log.warnings().size(), 1);
}

void TestNetworkPort::socketUrlIsRawWithOneWarning()
{
    ScriptedServer server{QByteArray()};
    VarnNetworkPort port(url("socket", server.port()), plain);
    MessageLog log;
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(log.warnings(),
             QStringList{QStringLiteral("VarnNetworkPort: %1 is a raw TCP port: settings, modem lines, "
                                        "break and purge have no effect")
                             .arg(url("socket", server.port()))});
    // Stored and reported, said once.
    port.setParity(PAR_EVEN);
    port.setDtr(true);
    QCOMPARE(port.parity(), PAR_EVEN);
    QCOMPARE(port.lineStatus(), 0ul);
    // The break is refused through the return value alone; the warning count below must not rise.
    QVERIFY(!port.sendBreak(10));
    QCOMPARE(log.warnings().size(), 1);
    QCOMPARE(port.write(bytes({IAC, 'x'})), 2);
    QCOMPARE(server.receivedContaining("x"), bytes({IAC, 'x'}));
}

void TestNetworkPort::telnetWithoutOptionDropsBannerAndDoublesIac()
{
    // The banner stands before the first telnet command and "data" after the last, which is what
    // separates text to drop from text to keep.
    ScriptedServer server(QByteArray("Welcome to the bridge\r\n")
                          + bytes({IAC, WONT, 44, IAC, DONT, 44, IAC, WILL, 0}) + "data");
    VarnNetworkPort port(url("rfc2217", server.port()), plain);
    MessageLog log;
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().first().contains("speaks telnet without the COM-PORT option"),
             qPrintable(log.warnings().first()));
    QVERIFY(port.isRaw());
    // Had the banner been kept, the first four bytes would be "Welc".
    QCOMPARE(readFor(port, 4), QByteArray("data"));
    // The count is of the caller's bytes: three are reported written although four travel, the
    // 0xFF being doubled.
    QCOMPARE(port.write(bytes({'<', IAC, '>'})), 3);
    QVERIFY(server.receivedContaining(bytes({'<', IAC, IAC, '>'})).contains(bytes({'<', IAC, IAC, '>'})));
}

void TestNetworkPort::lostConnectionIsReportedOnce()
{
    ScriptedServer server(QByteArray("last words"));
    VarnNetworkPort port(url("socket", server.port()), plain);
    {
        // The raw-port warning of open() goes into this log, which must end before the next one
        // starts: all logs share one list, and each puts back the handler it found.
        MessageLog quiet;
        QVERIFY(port.open(QIODevice::ReadWrite));
    }
    // The greeting has to be in the port before the hang-up, since the case later reads it from a
    // lost connection.
    QVERIFY(port.waitForReadyRead(5000));
    MessageLog log;
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    server.hangUp();
    // No read or write is made while waiting: the event loop alone must bring the loss to light.
    QVERIFY(QTest::qWaitFor([&] { return port.lastError() == ERR_DEVICE_REMOVED; }, 5000));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY2(log.warnings().first().contains("the connection to"), qPrintable(log.warnings().first()));
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).value<ulong>(), ERR_DEVICE_REMOVED);
    // What arrived stays readable; then reads and writes fail, saying nothing more.
    QCOMPARE(port.read(100), QByteArray("last words"));
    char byte;
    // After the loss an empty port answers -1 and not 0, so a caller can tell the end from a quiet
    // line.
    QCOMPARE(port.read(&byte, 1), qint64(-1));
    QCOMPARE(port.write("x"), qint64(-1));
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(errors.size(), 1);
    QCOMPARE(log.warnings().size(), 1);
    port.close();
    QVERIFY(!port.isOpen());
}

void TestNetworkPort::serverHoldsAndReleasesOutput()
{
    ScriptedServer server(bytes({IAC, DO, 44, IAC, WILL, 44}));
    agreeAndAnswerOpen(server);
    VarnNetworkPort port(url("rfc2217", server.port()), plain, VarnSerialBase::EventDriven);
    MessageLog log;
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(log.warnings(), QStringList());
    QVERIFY(!port.isRaw());

    server.send(comPort({108}));
    // Takes the server's request in.
    QVERIFY(!port.waitForReadyRead(300));
    const qsizetype before = server.received().size();
    // The write is accepted in full while output is held; the four bytes show up in bytesToWrite()
    // and not at the server.
    QCOMPARE(port.write("held"), 4);
    QTest::qWait(300);
    QCOMPARE(server.received().size(), before);
    QCOMPARE(port.bytesToWrite(), qint64(4));

    // Set up before the release is sent, so the signal for the held bytes cannot slip by unseen.
    QSignalSpy written(&port, &QIODevice::bytesWritten);
    server.send(comPort({109}));
    // The event loop takes the server's release in and sends what was held.
    QVERIFY(QTest::qWaitFor([&] { return server.received().endsWith("held"); }, 5000));
    // The server's thread may have the bytes before or after the signal is emitted here. wait()
    // sees only signals still to come, so the count is looked at first.
    QVERIFY(written.count() > 0 || written.wait(5000));
    QCOMPARE(written.first().at(0).toLongLong(), qint64(4));
    QCOMPARE(port.bytesToWrite(), qint64(0));
}

void TestNetworkPort::writeBeyondWhatTheConnectionHoldsArrivesWhole()
{
    // A server that reads nothing for now: the first bytes go to the
    // kernel's buffers, the rest wait in the port behind them.
    ScriptedServer server{QByteArray()};
    // Held before open(), so not one byte is read early. The server still accepts its client, as
    // the hold stops only reading.
    server.holdReading(true);
    VarnNetworkPort port(url("socket", server.port()), plain, VarnSerialBase::EventDriven);
    {
        MessageLog quiet;
        QVERIFY(port.open(QIODevice::ReadWrite));
    }
    qint64 reported = 0;
    QObject::connect(&port, &QIODevice::bytesWritten, &port, [&](qint64 n) { reported += n; });
    const QByteArray data = pattern(16 * 1024 * 1024);
    // write() takes all 16 MiB at once, whatever the connection can hold.
    QCOMPARE(port.write(data), data.size());
    QTest::qWait(200);
    QVERIFY2(port.bytesToWrite() > 0, "the connection took all of it: nothing was left to queue");
    QVERIFY(reported < data.size());
    // Every byte is either reported or still queued, none twice: if the kernel had taken 4 MiB, 12
    // MiB would be waiting.
    QCOMPARE(reported + port.bytesToWrite(), data.size());

    server.holdReading(false);
    QVERIFY(QTest::qWaitFor([&] { return reported >= data.size(); }, 30000));
    QCOMPARE(reported, data.size());
    QCOMPARE(port.bytesToWrite(), qint64(0));
    // bytesWritten() tells that the bytes left the port, not that the server has read them, so its
    // side needs a wait of its own.
    QVERIFY(QTest::qWaitFor([&] { return server.received().size() >= data.size(); }, 10000));
    QVERIFY(server.received() == data);
}

void TestNetworkPort::lineStateReportsRecordCodes()
{
    ScriptedServer server(bytes({IAC, DO, 44}));
    agreeAndAnswerOpen(server);
    VarnNetworkPort port(url("rfc2217", server.port()), plain);
    QVERIFY(port.open(QIODevice::ReadWrite));
    // The masks open() sends: errors and break, and every modem line.
    QVERIFY(server.received().contains(comPort({10, 0x1e})));
    QVERIFY(server.received().contains(comPort({11, 0xff})));

    // The four bits used here, 0x02, 0x04, 0x08 and 0x10, make up the mask 0x1e. The last row sets
    // break and framing together, 0x10 + 0x08, and break must win.
    const struct
    {
        int lineState;
        ulong code;
    } reports[] = {{0x08, ERR_FRAMING}, {0x04, ERR_RX_PARITY}, {0x02, ERR_OVERRUN}, {0x18, ERR_BREAK}};
    for (const auto &report : reports) {
        // The "z" gives waitForReadyRead() something to return for. It follows the report in the
        // stream, so the report has been taken in by the time it is read. Neighbouring rows expect
        // different codes, so an error left from the row before cannot pass.
        server.send(comPort({106, report.lineState}) + "z");
        QVERIFY(port.waitForReadyRead(5000));
        QCOMPARE(port.read(1), QByteArray("z"));
        QCOMPARE(port.lastError(), report.code);
    }
}

void TestNetworkPort::clearPurgesTheServer_data()
{
    // `purge` is the value expected after command 12: 1 for input, 2 for output, and 3 for both.
    QTest::addColumn<int>("directions");
    QTest::addColumn<int>("purge");
    QTest::newRow("input") << int(VarnSerialBase::Input) << 1;
    QTest::newRow("output") << int(VarnSerialBase::Output) << 2;
    QTest::newRow("both") << int(VarnSerialBase::AllDirections) << 3;
}

void TestNetworkPort::clearPurgesTheServer()
{
    QFETCH(int, directions);
    QFETCH(int, purge);
    ScriptedServer server(bytes({IAC, DO, 44}));
    agreeAndAnswerOpen(server);
    // The answer 112 stands between "old" and "new", so it marks the exact point in the stream up
    // to which input is thrown away. If clear() sends another value, the rule never matches and no
    // answer comes.
    server.answerWhen(comPort({12, purge}), QByteArray("old") + comPort({112, purge}) + "new");
    VarnNetworkPort port(url("rfc2217", server.port()), plain);
    QVERIFY(port.open(QIODevice::ReadWrite));
    MessageLog log;
    QVERIFY(port.clear(VarnSerialBase::Directions(directions)));
    QCOMPARE(log.warnings(), QStringList());
    // What came before the server's answer went with the purge of input.
    const bool input = directions & VarnSerialBase::Input;
    // With input purged three bytes are left, otherwise all six; an "old" wrongly kept would fill
    // the three bytes asked for and fail.
    QCOMPARE(readFor(port, input ? 3 : 6, 1000), QByteArray(input ? "new" : "oldnew"));
}

void TestNetworkPort::hostileServerKeepsMemoryBounded()
{
    // It takes the option, answers nothing, and then sends a subnegotiation
    // without end.
    ScriptedServer server(bytes({IAC, DO, 44, IAC, SB, 44}));
    VarnNetworkPort port(url("rfc2217", server.port()), plain);
    MessageLog log;
    QVERIFY(port.open(QIODevice::ReadWrite));
    // Each setting open() sent is said to be unanswered.
    QCOMPARE(log.warnings().size(), 5);
    QCOMPARE(port.lastError(), ERR_TIMEOUT);

    // The flood holds no 0xFF, so nothing in it can end the subnegotiation. It is allocated before
    // the first measurement and does not count as growth.
    const QByteArray flood(1024 * 1024, 'x');
    const qint64 before = heapHeld();
    qint64 highest = before;
    for (int i = 1; i <= 32; ++i) {
        // The server lives in this process, so its own queue is measured too. Sending one mebibyte
        // at a time and waiting for it to leave keeps that share small.
        server.send(flood);
        const QDeadlineTimer deadline(10000);
        // waitForReadyRead() is what makes the port take bytes in; without it the kernel's buffers
        // would fill and the server would stall.
        while (server.sent() < i * flood.size() && !deadline.hasExpired())
            port.waitForReadyRead(5);
        // A port that kept its memory low by no longer reading would fail here.
        QVERIFY(server.sent() >= i * flood.size());
        highest = qMax(highest, heapHeld());
    }
    // None of the flood may turn up as data from the device.
    QCOMPARE(port.size(), qint64(0));
    // 32 MiB were sent, so a port that stored the subnegotiation would grow well past the 16 MiB
    // allowed.
    QVERIFY2(highest - before < 16 * 1024 * 1024, qPrintable(QString::number(highest - before)));
}

// The main it makes runs a QCoreApplication: the cases need its event loop, but no display.
QTEST_GUILESS_MAIN(TestNetworkPort)
#include "tst_network_port.moc"
