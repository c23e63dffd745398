// The Windows port on a real Win32 (Wine), over the rig's pseudo-terminal
// whose far end echoes: opening, the line settings as they reach the host's
// termios, a polling exchange with time-outs, a write and a close while a
// read waits, copies, handle use over many cycles, and the enumerator.

#include "rig.h"

#include "../process_handles.h"

#include <varnserialenumerator.h>
#include <varnserialport.h>

#include <QtTest>

#include <atomic>

Q_DECLARE_METATYPE(BaudRateType)
Q_DECLARE_METATYPE(DataBitsType)
Q_DECLARE_METATYPE(ParityType)
Q_DECLARE_METATYPE(StopBitsType)
Q_DECLARE_METATYPE(FlowType)
Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

namespace {

constexpr QIODevice::OpenMode readWrite = QIODevice::ReadWrite | QIODevice::Unbuffered;
// The read time-out only bounds a wait for the echo; a read returns as soon as
// what it asked for came.
const PortSettings plain = {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 5000};
// A read time-out that a call queued behind a waiting reader would be held
// for, and the bound such a call must stay under: far above what a write or
// a close takes under Wine.
constexpr long longTimeout = 20000;
constexpr int heldBoundMs = longTimeout / 2;

// Reads until `size` bytes came or a read brought nothing, which with a
// bounded time-out means the line stayed quiet that long.
QByteArray readUpTo(VarnSerialPort &port, qint64 size)
{
    QByteArray received;
    while (received.size() < size) {
        const QByteArray chunk = port.read(size - received.size());
        if (chunk.isEmpty())
            break;
        received += chunk;
    }
    return received;
}


// Tells when a read has got past QIODevice's checks to the port itself.
class ReadWatchPort : public VarnSerialPort
{
public:
    using VarnSerialPort::VarnSerialPort;

    std::atomic<bool> readStarted{false};

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        readStarted = true;
        return VarnSerialPort::readData(data, maxSize);
    }
};

} // namespace

class TestWinePort : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // A refusal or a failed wait is a fault here; portability warnings are not.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("refused|error"))); }
    void openAndClose();
    void lineSettingsReachTheDevice_data();
    void lineSettingsReachTheDevice();
    void breakAndPurge();
    void rateInBitsPerSecond_data();
    void rateInBitsPerSecond();
    void pollingExchange_data();
    void pollingExchange();
    void quietLineEndsARead();
    void aWriteGoesOutWhileAReadWaits();
    void waitForReadyRead_data();
    void waitForReadyRead();
    void lineLoopEndsWithTheLine_data() { waitForReadyRead_data(); }
    void lineLoopEndsWithTheLine();
    void closeEndsAWaitingRead();
    void copiesShareTheDevice();
    void modemLines();
    void cyclesKeepHandlesFlat_data();
    void cyclesKeepHandlesFlat();
    void enumeratorRuns();
};

void TestWinePort::initTestCase()
{
    QVERIFY2(!rig::portName().isEmpty(), "run through the rig's harness, which names the port");
    QVERIFY(rig::setInputs(true, false, false, false));
}

void TestWinePort::openAndClose()
{
    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    QVERIFY(port.isOpen());
    QCOMPARE(port.lastError(), ERR_NONE);
    port.close();
    QVERIFY(!port.isOpen());
    QVERIFY(port.open(readWrite));

    VarnSerialPort missing(QStringLiteral("COM99"));
    QVERIFY(!missing.open(readWrite));
}

void TestWinePort::lineSettingsReachTheDevice_data()
{
    QTest::addColumn<BaudRateType>("baudRate");
    QTest::addColumn<DataBitsType>("dataBits");
    QTest::addColumn<ParityType>("parity");
    QTest::addColumn<StopBitsType>("stopBits");
    QTest::addColumn<FlowType>("flow");
    QTest::addColumn<quint64>("speed");
    QTest::addColumn<quint32>("cflag");
    QTest::addColumn<quint32>("iflag");

    auto row = [](const char *name, BaudRateType baudRate, DataBitsType dataBits,
                  ParityType parity, StopBitsType stopBits, FlowType flow, quint64 speed,
                  quint32 cflag, quint32 iflag) {
        QTest::newRow(name) << baudRate << dataBits << parity << stopBits << flow << speed << cflag
                            << iflag;
    };
    using namespace rig;
    row("9600 8N1", BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 9600, cs8, 0);
    row("19200", BAUD19200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 19200, cs8, 0);
    row("38400", BAUD38400, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 38400, cs8, 0);
    row("57600", BAUD57600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 57600, cs8, 0);
    row("115200", BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 115200, cs8, 0);
    const struct
    {
        BaudRateType speed;
        quint64 rate;
    } todaysSpeeds[] = {// 576000 is missing from Wine: rateInBitsPerSecond.
                        {BAUD230400, 230400},   {BAUD460800, 460800},   {BAUD500000, 500000},
                        {BAUD921600, 921600},   {BAUD1000000, 1000000},
                        {BAUD1152000, 1152000}, {BAUD1500000, 1500000}, {BAUD2000000, 2000000},
                        {BAUD2500000, 2500000}, {BAUD3000000, 3000000}, {BAUD3500000, 3500000},
                        {BAUD4000000, 4000000}};
    for (const auto &today : todaysSpeeds) {
        const QByteArray name = QByteArray::number(today.rate);
        row(name.constData(), today.speed, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, today.rate, cs8, 0);
    }
    row("7 data bits", BAUD9600, DATA_7, PAR_NONE, STOP_1, FLOW_OFF, 9600, cs7, 0);
    row("6 data bits", BAUD9600, DATA_6, PAR_NONE, STOP_1, FLOW_OFF, 9600, cs6, 0);
    row("5 data bits", BAUD9600, DATA_5, PAR_NONE, STOP_1, FLOW_OFF, 9600, cs5, 0);
    row("odd parity", BAUD9600, DATA_7, PAR_ODD, STOP_1, FLOW_OFF, 9600, cs7 | parenb | parodd,
        0);
    row("even parity", BAUD9600, DATA_7, PAR_EVEN, STOP_1, FLOW_OFF, 9600, cs7 | parenb, 0);
    row("mark parity", BAUD9600, DATA_7, PAR_MARK, STOP_1, FLOW_OFF, 9600,
        cs7 | parenb | parodd | cmspar, 0);
    row("space parity", BAUD9600, DATA_7, PAR_SPACE, STOP_1, FLOW_OFF, 9600,
        cs7 | parenb | cmspar, 0);
    row("2 stop bits", BAUD9600, DATA_8, PAR_NONE, STOP_2, FLOW_OFF, 9600, cs8 | cstopb, 0);
    row("1.5 stop bits", BAUD9600, DATA_5, PAR_NONE, STOP_1_5, FLOW_OFF, 9600, cs5 | cstopb, 0);
    row("hardware flow", BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, 9600, cs8 | crtscts,
        0);
    row("XON/XOFF flow", BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_XONXOFF, 9600, cs8,
        ixon | ixoff);
    row("all at once", BAUD57600, DATA_7, PAR_EVEN, STOP_2, FLOW_HARDWARE, 57600,
        cs7 | parenb | cstopb | crtscts, 0);
}

// Each setting applied on an open port reaches the device: the termios that
// Wine asks the host for carries it, and the driver refuses none of them.
void TestWinePort::lineSettingsReachTheDevice()
{
    QFETCH(BaudRateType, baudRate);
    QFETCH(DataBitsType, dataBits);
    QFETCH(ParityType, parity);
    QFETCH(StopBitsType, stopBits);
    QFETCH(FlowType, flow);
    QFETCH(quint64, speed);
    QFETCH(quint32, cflag);
    QFETCH(quint32, iflag);
    const quint32 checkedCflag = rig::csize | rig::cstopb | rig::parenb | rig::parodd
        | rig::cmspar | rig::crtscts;
    const quint32 checkedIflag = rig::ixon | rig::ixoff;

    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    const quint64 setsBefore = rig::readState(QStringLiteral("termios")).value("sets");
    // Portability warnings come and go with the row; refusals are checked
    // through lastError().
    port.setBaudRate(baudRate);
    port.setDataBits(dataBits);
    port.setParity(parity);
    port.setStopBits(stopBits);
    port.setFlowControl(flow);
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(port.baudRate(), baudRate);
    QCOMPARE(port.dataBits(), dataBits);
    QCOMPARE(port.parity(), parity);
    QCOMPARE(port.stopBits(), stopBits);
    QCOMPARE(port.flowControl(), flow);

    const QMap<QString, quint64> termios = rig::readState(QStringLiteral("termios"));
    QVERIFY(termios.value("sets") > setsBefore);
    QCOMPARE(termios.value("ospeed"), speed);
    QCOMPARE(termios.value("ispeed"), speed);
    QCOMPARE(quint32(termios.value("cflag")) & checkedCflag, cflag);
    QCOMPARE(quint32(termios.value("iflag")) & checkedIflag, iflag);
}

// A break goes out and the line carries data after it; purged input is gone
// and what comes next is read.
void TestWinePort::breakAndPurge()
{
    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    QVERIFY(port.sendBreak(50));
    QVERIFY(port.setBreakEnabled(true));
    QVERIFY(port.setBreakEnabled(false));
    QCOMPARE(port.write("stale", 5), qint64(5));
    QTRY_COMPARE_WITH_TIMEOUT(port.bytesAvailable(), qint64(5), heldBoundMs);
    QVERIFY(port.clear(VarnSerialBase::Input));
    QCOMPARE(port.bytesAvailable(), qint64(0));
    QCOMPARE(port.write("fresh", 5), qint64(5));
    QCOMPARE(readUpTo(port, 5), QByteArray("fresh"));
    QVERIFY(port.clear(VarnSerialBase::Output));
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestWinePort::rateInBitsPerSecond_data()
{
    QTest::addColumn<qint32>("rate");
    // What the device runs at afterwards, and the warning on the way.
    QTest::addColumn<qint32>("runsAt");
    QTest::addColumn<QString>("warning");
    QTest::newRow("a rate the termios speeds carry") << qint32(921600) << qint32(921600)
                                                     << QString();
    // Wine runs a rate without a termios speed at 38400 and says so only in
    // what it reads back: the port keeps the rate it had.
    // Wine has no termios speed for 576000 either, where Windows drivers
    // take any rate.
    QTest::newRow("576000, missing from Wine")
        << qint32(576000) << qint32(9600)
        << QStringLiteral("Win_VarnSerialPort: the device did not take the baud rate 576000; it "
                          "stays at 9600");
    QTest::newRow("DMX, no termios speed")
        << qint32(250000) << qint32(9600)
        << QStringLiteral("Win_VarnSerialPort: the device did not take the baud rate 250000; it "
                          "stays at 9600");
}

void TestWinePort::rateInBitsPerSecond()
{
    QFETCH(qint32, rate);
    QFETCH(qint32, runsAt);
    QFETCH(QString, warning);
    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    port.setBaudRate(rate);
    QCOMPARE(port.baudRateValue(), runsAt);
    QCOMPARE(port.lastError(), warning.isEmpty() ? ERR_NONE : ERR_IO);
    const QMap<QString, quint64> termios = rig::readState(QStringLiteral("termios"));
    QCOMPARE(termios.value("ospeed"), quint64(runsAt));
    QCOMPARE(termios.value("ispeed"), quint64(runsAt));
}

void TestWinePort::pollingExchange_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("one byte") << 1;
    QTest::newRow("a line") << 32;
    QTest::newRow("more than a pty buffers at once") << 3000;
}

// What goes out comes back from the echoing far end, in order and complete,
// read with a bounded time-out.
void TestWinePort::pollingExchange()
{
    QFETCH(int, size);
    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    QByteArray sent(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        sent[i] = char('a' + i % 26);
    sent[size - 1] = '\n';

    QCOMPARE(port.write(sent), qint64(size));
    QCOMPARE(readUpTo(port, size), sent);
    QCOMPARE(port.lastError(), ERR_NONE);

    if (size == 32) {
        // The port's own line reader reads what has arrived, which on
        // Windows it never waits for, and stops at the newline.
        port.write("first\nsecond\n");
        QTRY_COMPARE_WITH_TIMEOUT(port.bytesAvailable(), qint64(13), 20000);
        char line[64];
        QCOMPARE(port.readLine(line, sizeof line), qint64(6));
        QCOMPARE(QByteArray(line), QByteArray("first\n"));
        QCOMPARE(port.readLine(line, sizeof line), qint64(7));
        QCOMPARE(QByteArray(line), QByteArray("second\n"));
    }
}

// With nothing arriving, a bounded read returns empty after its time-out and
// one that asked not to wait returns at once; neither blocks for good.
void TestWinePort::quietLineEndsARead()
{
    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    char byte = 0;
    port.setTimeout(100);
    QCOMPARE(port.read(&byte, 1), qint64(0));
    port.setTimeout(-1);
    QCOMPARE(port.read(&byte, 1), qint64(0));
    QCOMPARE(port.bytesAvailable(), qint64(0));

    port.write("x");
    port.setTimeout(5000);
    QCOMPARE(port.read(&byte, 1), qint64(1));
    QCOMPARE(byte, 'x');
}

// A serial line is full duplex: a read waiting for input on one thread does
// not hold back a write from another, whose echo then ends the read. Were
// the write queued behind the read, neither would end before the read's
// time-out.
void TestWinePort::aWriteGoesOutWhileAReadWaits()
{
    ReadWatchPort port(rig::portName(), plain);
    port.setTimeout(longTimeout);
    QVERIFY(port.open(readWrite));
    QByteArray received;
    QThread *reader = QThread::create([&] { received = port.read(4); });
    reader->start();
    // Let the read settle into its wait.
    QTRY_VERIFY_WITH_TIMEOUT(port.readStarted, heldBoundMs);
    QTest::qWait(100);
    QElapsedTimer writing;
    writing.start();
    QCOMPARE(port.write("ping", 4), qint64(4));
    QVERIFY2(writing.elapsed() < heldBoundMs, "the write waited for the read");
    QVERIFY(reader->wait(heldBoundMs));
    delete reader;
    QCOMPARE(received, QByteArray("ping"));
}

void TestWinePort::waitForReadyRead_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::newRow("polling") << VarnSerialBase::Polling;
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven;
}

// A quiet line ends the wait at its limit; the echo of a write ends it
// early, and the bytes are there to read.
void TestWinePort::waitForReadyRead()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    VarnSerialPort port(rig::portName(), plain, mode);
    QVERIFY(port.open(readWrite));
    QVERIFY(!port.waitForReadyRead(200));
    QCOMPARE(port.write("wait", 4), qint64(4));
    QVERIFY(port.waitForReadyRead(heldBoundMs));
    // The echo may come in pieces, and an EventDriven read takes only what
    // has come.
    QTRY_COMPARE_WITH_TIMEOUT(port.bytesAvailable(), qint64(4), heldBoundMs);
    QCOMPARE(readUpTo(port, 4), QByteArray("wait"));
    QVERIFY(!port.waitForReadyRead(0));
}

// The loop Qt programs wait for a line in: canReadLine() sees the echoed
// line in the driver's queue, and each wait ends with new bytes only, so the
// loop ends with the line after at most a wait per byte; a wait after it,
// with nothing new, runs out.
void TestWinePort::lineLoopEndsWithTheLine()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    VarnSerialPort port(rig::portName(), plain, mode);
    QVERIFY(port.open(readWrite));
    const QByteArray line("VARN,Model 1,0042\n");
    QCOMPARE(port.write(line), qint64(line.size()));
    QVERIFY(mode == VarnSerialBase::EventDriven || port.waitForBytesWritten(0));
    int waits = 0;
    while (!port.canReadLine() && waits < 10 * int(line.size())) {
        port.waitForReadyRead(heldBoundMs);
        ++waits;
    }
    QVERIFY2(waits <= int(line.size()), qPrintable(QString::number(waits)));
    QVERIFY(!port.waitForReadyRead(100));
    QCOMPARE(port.readLine(), line);
}

// close() ends a read another thread is waiting on, long before its time-out.
void TestWinePort::closeEndsAWaitingRead()
{
    ReadWatchPort port(rig::portName(), plain);
    port.setTimeout(longTimeout);
    QVERIFY(port.open(readWrite));
    qint64 got = -2;
    QThread *reader = QThread::create([&] {
        char byte = 0;
        got = port.read(&byte, 1);
    });
    reader->start();
    // Whether close() comes before the read waits or while it does, the
    // read fails; it must only have got past QIODevice's own checks.
    QTRY_VERIFY_WITH_TIMEOUT(port.readStarted, heldBoundMs);
    QTest::qWait(100);
    port.close();
    QVERIFY2(reader->wait(heldBoundMs), "close() did not end the read");
    delete reader;
    QCOMPARE(got, qint64(-1));
    QCOMPARE(port.lastError(), ERR_READ_FAILED);
}

void TestWinePort::copiesShareTheDevice()
{
    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    {
        VarnSerialPort copy(port);
        QVERIFY(copy.isOpen());
        QCOMPARE(copy.write("copy\n"), qint64(5));
        QCOMPARE(readUpTo(port, 5), QByteArray("copy\n"));
    }
    // The copy let go of its share; the device stays open for the original.
    QCOMPARE(port.write("still\n"), qint64(6));
    QCOMPARE(readUpTo(port, 6), QByteArray("still\n"));

    VarnSerialPort assigned(QStringLiteral("COM99"));
    assigned = port;
    QVERIFY(assigned.isOpen());
    port.close();
    QCOMPARE(assigned.write("assigned\n"), qint64(9));
    QCOMPARE(readUpTo(assigned, 9), QByteArray("assigned\n"));
    assigned.close();

    // The last share closed the device: it opens again.
    QVERIFY(port.open(readWrite));
}

void TestWinePort::modemLines()
{
    VarnSerialPort port(rig::portName(), plain);
    QVERIFY(port.open(readWrite));
    QVERIFY(rig::setInputs(true, true, false, true));
    QCOMPARE(port.lineStatus(), LINE_CTS | LINE_DSR | LINE_RI);
    QVERIFY(rig::setInputs(false, false, true, false));
    QCOMPARE(port.lineStatus(), LINE_DCD);
    QVERIFY(rig::setInputs(true, false, false, false));

    port.setDtr(false);
    port.setRts(true);
    QMap<QString, quint64> outputs = rig::readState(QStringLiteral("outputs"));
    QCOMPARE(outputs.value("dtr"), quint64(0));
    QCOMPARE(outputs.value("rts"), quint64(1));
    port.setDtr(true);
    port.setRts(false);
    outputs = rig::readState(QStringLiteral("outputs"));
    QCOMPARE(outputs.value("dtr"), quint64(1));
    QCOMPARE(outputs.value("rts"), quint64(0));
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestWinePort::cyclesKeepHandlesFlat_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<int>("cycles");
    QTest::newRow("polling") << VarnSerialBase::Polling << 1000;
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven << 1000;
}

// Every handle a cycle makes (the device, events, the monitor thread) is
// closed by the end of it.
void TestWinePort::cyclesKeepHandlesFlat()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(int, cycles);
    auto cycle = [&] {
        VarnSerialPort port(rig::portName(), plain, mode);
        if (!port.open(readWrite))
            return false;
        port.close();
        return !port.isOpen();
    };
    // The first cycle loads what the process keeps loaded.
    QVERIFY(cycle());
    const long before = processHandles();
    QVERIFY(before > 0);
    {
        // The count sees a port's handles: the device, and its events.
        VarnSerialPort port(rig::portName(), plain, mode);
        QVERIFY(port.open(readWrite));
        QVERIFY(processHandles() > before);
    }
    for (int i = 0; i < cycles; ++i)
        QVERIFY2(cycle(), qPrintable(QStringLiteral("cycle %1").arg(i)));
    QCOMPARE(processHandles(), before);
}

// Wine lists whatever it has; every port it reports can be named.
void TestWinePort::enumeratorRuns()
{
    const QList<VarnPortInfo> ports = VarnSerialEnumerator::getPorts();
    for (const VarnPortInfo &info : ports)
        QVERIFY2(!info.portName.isEmpty(), qPrintable(info.friendName));
}

RIG_TEST_MAIN(TestWinePort)
#include "tst_wine_port.moc"
