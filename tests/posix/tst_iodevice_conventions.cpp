// A port is a QIODevice like any other: the overloads that the port's own
// operations hide by name stay reachable, code written against QIODevice
// sees what the port holds, the loops Qt programs wait in end as soon as a
// line is there, and errorString() explains lastError().

#include "far_end.h"
#include "pty_fixture.h"

#include <QtCore/QDataStream>
#include <QtCore/QTextStream>
#include <QtTest>

namespace {

constexpr int patienceMs = 10000; // a ceiling for waits, never a measure

// Waits for the driver to hold `count` bytes, without running the event loop.
bool driverHolds(const VarnSerialPort &port, qint64 count)
{
    QDeadlineTimer patience(patienceMs);
    while (port.size() < count && !patience.hasExpired())
        QThread::msleep(1);
    return port.size() >= count;
}

QIODevice::OpenMode modeOf(bool buffered)
{
    return buffered ? QIODevice::ReadWrite : QIODevice::ReadWrite | QIODevice::Unbuffered;
}

} // namespace

class TestIODeviceConventions : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void byteArrayLineReads();
    void readAllAndPeek();
    void constCountSeesTheDriver_data();
    void constCountSeesTheDriver();
    void readyReadSlotThroughQIODevice();
    void textStreamThroughQIODevice();
    void dataStreamTransactionInSlot();
    void lineLoopEndsWithoutSpinning_data();
    void lineLoopEndsWithoutSpinning();
    void waitEndsOnlyForNewBytes_data();
    void waitEndsOnlyForNewBytes();
    void writeThenWaitForBytesWritten();
    void errorStringExplainsLastError_data();
    void errorStringExplainsLastError();

private:
    PtyPair pty;
    void openPort(VarnSerialPort &port, QIODevice::OpenMode mode);
};

void addModeRows()
{
    QTest::addColumn<bool>("eventDriven");
    QTest::addColumn<bool>("buffered");
    for (const bool eventDriven : {false, true}) {
        for (const bool buffered : {false, true})
            QTest::addRow("%s, %s", eventDriven ? "EventDriven" : "Polling",
                          buffered ? "buffered" : "unbuffered")
                << eventDriven << buffered;
    }
}

VarnSerialBase::QueryMode queryModeOf(bool eventDriven)
{
    return eventDriven ? VarnSerialBase::EventDriven : VarnSerialBase::Polling;
}

void TestIODeviceConventions::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
    QVERIFY(pty.isValid());
}

void TestIODeviceConventions::openPort(VarnSerialPort &port, QIODevice::OpenMode mode)
{
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    QVERIFY(port.open(mode));
    port.setTimeout(0);
}

void TestIODeviceConventions::byteArrayLineReads()
{
    VarnSerialPort port(pty.path);
    openPort(port, QIODevice::ReadWrite);
    QVERIFY(pty.send("alpha\nbeta\n"));
    QTRY_COMPARE(port.size(), qint64(11));

    QCOMPARE(port.readLine(), QByteArray("alpha\n"));
    char line[16];
    QCOMPARE(port.readLine(line, sizeof line), qint64(5));
    QCOMPARE(QByteArray(line), QByteArray("beta\n"));
}

void TestIODeviceConventions::readAllAndPeek()
{
    VarnSerialPort port(pty.path);
    openPort(port, QIODevice::ReadWrite);
    QVERIFY(pty.send("payload"));
    QTRY_COMPARE(port.size(), qint64(7));
    QCOMPARE(port.peek(3), QByteArray("pay"));
    QCOMPARE(port.readAll(), QByteArray("payload"));
    QVERIFY(port.readAll().isEmpty());
}

void TestIODeviceConventions::constCountSeesTheDriver_data()
{
    QTest::addColumn<bool>("buffered");
    QTest::newRow("unbuffered") << false;
    QTest::newRow("buffered") << true;
}

// The const count is QIODevice's virtual, which QIODevice callers reach; the
// port's own non-const count keeps waiting for input and returning -1 on a
// time-out.
void TestIODeviceConventions::constCountSeesTheDriver()
{
    QFETCH(bool, buffered);
    VarnSerialPort port(pty.path);
    openPort(port, modeOf(buffered));
    port.setTimeout(2000);
    const VarnSerialPort &constPort = port;
    const QIODevice &device = port;

    // Nothing waits: the const count answers 0 at once and records nothing.
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(device.bytesAvailable(), qint64(0));
    QCOMPARE(constPort.bytesAvailable(), qint64(0));
    QCOMPARE(port.lastError(), ERR_NONE);
    port.setTimeout(0);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);

    QVERIFY(pty.send("xyz"));
    QVERIFY(driverHolds(port, 3));
    QCOMPARE(constPort.bytesAvailable(), qint64(3));
    QCOMPARE(device.bytesAvailable(), qint64(3));
    QCOMPARE(port.lastError(), ERR_TIMEOUT); // the const count records nothing
    QCOMPARE(port.bytesAvailable(), qint64(3));
    QCOMPARE(port.lastError(), ERR_NONE);
    // Part read: QIODevice's buffer may hold the rest, and counts with it.
    QCOMPARE(port.read(1), QByteArray("x"));
    QCOMPARE(device.bytesAvailable(), qint64(2));
    QCOMPARE(port.read(2), QByteArray("yz"));
    QCOMPARE(device.bytesAvailable(), qint64(0));
}

// A slot that reads through the QIODevice it was given, as protocol code
// does, sees the bytes the port announced.
void TestIODeviceConventions::readyReadSlotThroughQIODevice()
{
    VarnSerialPort port(pty.path, VarnSerialBase::EventDriven);
    openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    QIODevice *device = &port;
    qint64 seenThroughDevice = -1;
    qint64 seenByPort = -1;
    QByteArray read;
    connect(device, &QIODevice::readyRead, this, [&] {
        seenThroughDevice = device->bytesAvailable();
        seenByPort = port.bytesAvailable();
        read = device->read(device->bytesAvailable());
    });
    QVERIFY(pty.send("twelve bytes"));
    QTRY_VERIFY_WITH_TIMEOUT(!read.isEmpty(), patienceMs);
    QCOMPARE(seenByPort, qint64(12));
    QCOMPARE(seenThroughDevice, seenByPort);
    QCOMPARE(read, QByteArray("twelve bytes"));
}

// QTextStream reads whole lines through a QIODevice pointer once the
// device says a line is there, from a far end that sends a byte per
// millisecond.
void TestIODeviceConventions::textStreamThroughQIODevice()
{
    VarnSerialPort port(pty.path);
    openPort(port, QIODevice::ReadWrite);
    port.setTimeout(500);
    QIODevice *device = &port;
    const TrickleSender far(pty.master, "first line\nsecond\n");
    QTextStream in(device);
    QStringList lines;
    int waits = 0;
    while (lines.size() < 2 && waits < 200) {
        while (!device->canReadLine() && waits < 200) {
            device->waitForReadyRead(1000);
            ++waits;
        }
        if (device->canReadLine())
            lines << in.readLine();
    }
    QCOMPARE(lines, QStringList({QStringLiteral("first line"), QStringLiteral("second")}));
}

// The usual length-prefixed parser in a readyRead() slot: it asks the
// QIODevice how much is there before it reads a frame, and rolls the
// transaction back while the frame is incomplete.
void TestIODeviceConventions::dataStreamTransactionInSlot()
{
    VarnSerialPort port(pty.path, VarnSerialBase::EventDriven);
    openPort(port, QIODevice::ReadWrite);
    QIODevice *device = &port;
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << QByteArray("payload of a frame");
    QDataStream in(device);
    QByteArray got;
    int slotCalls = 0;
    connect(device, &QIODevice::readyRead, this, [&] {
        ++slotCalls;
        if (device->bytesAvailable() < qint64(sizeof(quint32)))
            return;
        in.startTransaction();
        QByteArray payload;
        in >> payload;
        if (in.commitTransaction())
            got = payload;
    });
    const TrickleSender far(pty.master, frame, 2);
    QTRY_VERIFY_WITH_TIMEOUT(!got.isEmpty(), patienceMs);
    QCOMPARE(got, QByteArray("payload of a frame"));
    QVERIFY(slotCalls > 1); // the frame came in pieces
}

void TestIODeviceConventions::lineLoopEndsWithoutSpinning_data()
{
    addModeRows();
}

// The loop Qt programs wait for a line in, without an event loop: each wait
// ends with a new byte (or a batch of them), so the waits are at most the
// bytes of the line and the loop ends with the line.
void TestIODeviceConventions::lineLoopEndsWithoutSpinning()
{
    QFETCH(bool, eventDriven);
    QFETCH(bool, buffered);
    VarnSerialPort port(pty.path, queryModeOf(eventDriven));
    openPort(port, modeOf(buffered));
    const QByteArray answer("VARN,Model 1,0042,1.0\n");
    const TrickleSender far(pty.master, answer);
    int waits = 0;
    const int bound = 10 * int(answer.size());
    while (!port.canReadLine() && waits < bound) {
        port.waitForReadyRead(1000);
        ++waits;
    }
    QVERIFY2(waits <= int(answer.size()), qPrintable(QString::number(waits)));
    QCOMPARE(port.readLine(), answer);
    QVERIFY(!port.canReadLine());
}

void TestIODeviceConventions::waitEndsOnlyForNewBytes_data()
{
    addModeRows();
}

// Bytes the port holds are no news: a wait after them runs out, one during
// which a byte comes ends.
void TestIODeviceConventions::waitEndsOnlyForNewBytes()
{
    QFETCH(bool, eventDriven);
    QFETCH(bool, buffered);
    VarnSerialPort port(pty.path, queryModeOf(eventDriven));
    openPort(port, modeOf(buffered));
    QVERIFY(pty.send("ab"));
    QVERIFY(driverHolds(port, 2));
    QVERIFY(port.waitForReadyRead(patienceMs));
    QVERIFY(!port.canReadLine());
    QVERIFY(!port.waitForReadyRead(50));
    QVERIFY(!port.waitForReadyRead(0));
    const TrickleSender far(pty.master, "c\n");
    QVERIFY(port.waitForReadyRead(patienceMs));
    QTRY_VERIFY_WITH_TIMEOUT(port.canReadLine(), patienceMs);
    QCOMPARE(port.readLine(), QByteArray("abc\n"));
    QCOMPARE(std::as_const(port).bytesAvailable(), qint64(0));
}

// The usual check after a request: the bytes of the write reached the driver.
void TestIODeviceConventions::writeThenWaitForBytesWritten()
{
    VarnSerialPort port(pty.path);
    openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    QVERIFY(!port.waitForBytesWritten(100)); // nothing written yet
    QCOMPARE(port.write("*IDN?\n"), qint64(6));
    QVERIFY(port.waitForBytesWritten(100));
    QVERIFY(!port.waitForBytesWritten(0)); // reported once
    QCOMPARE(pty.received(), QByteArray("*IDN?\n"));
}

void TestIODeviceConventions::errorStringExplainsLastError_data()
{
    QTest::addColumn<bool>("waitForNothing");
    QTest::addColumn<ulong>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("after a successful count") << false << ERR_NONE << QStringLiteral("No error");
    QTest::newRow("after a time-out")
        << true << ERR_TIMEOUT << QStringLiteral("No data arrived within the time-out");
}

void TestIODeviceConventions::errorStringExplainsLastError()
{
    QFETCH(bool, waitForNothing);
    QFETCH(ulong, code);
    QFETCH(QString, text);

    VarnSerialPort port(pty.path);
    QCOMPARE(port.errorString(), QStringLiteral("No error"));
    openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered);
    if (!waitForNothing) {
        QVERIFY(pty.send("x"));
        QTRY_COMPARE(port.size(), qint64(1));
    }
    port.bytesAvailable();
    QCOMPARE(port.lastError(), code);
    QCOMPARE(port.errorString(), text);

    // Copies carry the code and its text together.
    VarnSerialPort copy(port);
    QCOMPARE(copy.lastError(), code);
    QCOMPARE(copy.errorString(), text);
}

QTEST_GUILESS_MAIN(TestIODeviceConventions)
#include "tst_iodevice_conventions.moc"
