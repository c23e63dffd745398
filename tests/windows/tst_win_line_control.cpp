// Any speed in bits per second, the break condition, purging the queues and
// exclusive access, over the emulated Win32 layer.

#include "win_fixture.h"

using namespace fixture;

Q_DECLARE_METATYPE(BaudRateType)

class TestWinLineControl : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void anyRate_data();
    void anyRate();
    void refusedRateKeepsThePrevious();
    void sendBreak();
    void breakHeldUntilReleased();
    void breakRefused();
    void clearInput_data();
    void clearInput();
    void clearOutput();
    void closedPortRefusesEachOperation();
    void accessStaysExclusive();
};

void TestWinLineControl::anyRate_data()
{
    QTest::addColumn<qint32>("rate");
    // What baudRate() names afterwards: the enumerator of an exact rate, the
    // one before for any other.
    QTest::addColumn<BaudRateType>("named");

    QTest::newRow("DMX, no enumerator") << qint32(250000) << BAUD115200;
    QTest::newRow("an enumerated rate") << qint32(921600) << BAUD921600;
    QTest::newRow("an older enumerated rate") << qint32(9600) << BAUD9600;
    QTest::newRow("odd") << qint32(31250) << BAUD115200;
}

// Stored on a closed port, applied exactly by open(), written at once on an
// open one.
void TestWinLineControl::anyRate()
{
    QFETCH(qint32, rate);
    QFETCH(BaudRateType, named);

    ProbePort port(QStringLiteral("COM1"));
    port.setBaudRate(rate);
    QCOMPARE(port.baudRateValue(), rate);
    QCOMPARE(port.baudRate(), named);
    QVERIFY(port.open(readWrite));
    QCOMPARE(win32emu::dcb(port1).BaudRate, DWORD(rate));
    QCOMPARE(port.baudRateValue(), rate);

    port.setBaudRate(BAUD19200);
    QCOMPARE(win32emu::dcb(port1).BaudRate, DWORD(19200));
    QCOMPARE(port.baudRateValue(), qint32(19200));
    port.setBaudRate(rate);
    QCOMPARE(win32emu::dcb(port1).BaudRate, DWORD(rate));
    QCOMPARE(port.baudRateValue(), rate);
    QCOMPARE(port.lastError(), ERR_NONE);

    // No rate is a number of bits per second below 1.
    for (const qint32 nonsense : {0, -9600}) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Win_VarnSerialPort: refusing the baud rate "
                                                       "%1, which is no number of bits per second")
                                            .arg(nonsense)));
        port.setBaudRate(nonsense);
        QCOMPARE(port.baudRateValue(), rate);
        QCOMPARE(win32emu::dcb(port1).BaudRate, DWORD(rate));
    }
}

void TestWinLineControl::refusedRateKeepsThePrevious()
{
    ProbePort port(QStringLiteral("COM1"));
    port.setBaudRate(BAUD57600);
    QVERIFY(port.open(readWrite));
    win32emu::failNext("SetCommConfig", ERROR_INVALID_PARAMETER);
    QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: the device refused the baud rate "
                                       "3000000, system error 87");
    port.setBaudRate(3000000);
    QCOMPARE(port.baudRateValue(), qint32(57600));
    QCOMPARE(port.baudRate(), BAUD57600);
    QCOMPARE(win32emu::dcb(port1).BaudRate, DWORD(57600));
    QCOMPARE(port.lastError(), ERR_IO);
}

// The line is held for the time asked, and released after.
void TestWinLineControl::sendBreak()
{
    ProbePort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    QVERIFY(port.sendBreak(20));
    QCOMPARE(win32emu::callCount("SetCommBreak"), 1);
    QCOMPARE(win32emu::callCount("ClearCommBreak"), 1);
    QVERIFY(!win32emu::breakOn(port1));
    // The line still carries data afterwards.
    QCOMPARE(port.write("after", 5), qint64(5));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("after"));
}

void TestWinLineControl::breakHeldUntilReleased()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QVERIFY(port.open(readWrite));
    QVERIFY(port.setBreakEnabled(true));
    QVERIFY(win32emu::breakOn(port1));
    // What is written meanwhile waits for the line.
    QCOMPARE(port.write("held", 4), qint64(4));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string());
    QVERIFY(port.setBreakEnabled(false));
    QVERIFY(!win32emu::breakOn(port1));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("held"));
}

void TestWinLineControl::breakRefused()
{
    ProbePort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    win32emu::failNext("SetCommBreak", ERROR_GEN_FAILURE, 2);
    QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: the device refused the break "
                                       "condition, system error 31");
    QVERIFY(!port.sendBreak(10));
    QCOMPARE(port.lastError(), ERR_IO);
    QCOMPARE(win32emu::callCount("ClearCommBreak"), 0);
    QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: the device refused the break "
                                       "condition, system error 31");
    QVERIFY(!port.setBreakEnabled(true));
    QVERIFY(!win32emu::breakOn(port1));
}

void TestWinLineControl::clearInput_data()
{
    // As int: Qt 5 does not register QIODevice::OpenMode as a meta-type.
    QTest::addColumn<int>("mode");
    QTest::newRow("unbuffered") << int(readWrite);
    // QIODevice's buffer holds what the first read took beyond its byte.
    QTest::newRow("buffered") << int(QIODevice::ReadWrite);
}

// Input that waited is gone, the driver's and QIODevice's alike; what comes
// after is read as usual.
void TestWinLineControl::clearInput()
{
    QFETCH(int, mode);
    ProbePort port(QStringLiteral("COM1"));
    port.setTimeout(-1);
    QVERIFY(port.open(QIODevice::OpenMode(mode)));
    win32emu::pushReceived(port1, "stale reply");
    QCOMPARE(port.read(1), QByteArray("s"));
    QVERIFY(port.clear(VarnSerialBase::Input));
    QCOMPARE(port.bytesAvailable(), qint64(0));
    QCOMPARE(port.read(16), QByteArray());
    win32emu::pushReceived(port1, "fresh");
    QCOMPARE(port.read(16), QByteArray("fresh"));
}

// Output the line held is dropped, and the driver's count says so.
void TestWinLineControl::clearOutput()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QVERIFY(port.open(readWrite));
    win32emu::holdTransmit(port1, true);
    QCOMPARE(port.write("stale", 5), qint64(5));
    QCOMPARE(port.bytesToWrite(), qint64(5));
    win32emu::pushReceived(port1, "kept");
    QVERIFY(port.clear(VarnSerialBase::Output));
    QCOMPARE(port.bytesToWrite(), qint64(0));
    win32emu::holdTransmit(port1, false);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string());
    // The other direction is left alone.
    QCOMPARE(port.read(16), QByteArray("kept"));
}

void TestWinLineControl::closedPortRefusesEachOperation()
{
    ProbePort port(QStringLiteral("COM1"));
    // Each call records the code anew over another one.
    const auto refused = [&port](bool result) {
        const bool ok = !result && port.lastError() == ERR_BAD_HANDLE;
        port.translateError(CE_FRAME);
        return ok;
    };
    port.translateError(CE_FRAME);
    QVERIFY(refused(port.sendBreak(10)));
    QVERIFY(refused(port.setBreakEnabled(true)));
    QVERIFY(refused(port.clear()));
    QVERIFY(port.open(readWrite));
    port.close();
    QVERIFY(refused(port.sendBreak(10)));
    QVERIFY(refused(port.clear(VarnSerialBase::Input)));
    QCOMPARE(win32emu::callCount("SetCommBreak"), 0);
    QCOMPARE(win32emu::callCount("PurgeComm"), 0);
}

void TestWinLineControl::accessStaysExclusive()
{
    ProbePort port(QStringLiteral("COM1"));
    QVERIFY(port.exclusiveAccess());
    QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: Windows opens a serial port for one "
                                       "program at a time; access stays exclusive");
    port.setExclusiveAccess(false);
    QVERIFY(port.exclusiveAccess());
    QVERIFY(port.open(readWrite));
    ProbePort other(QStringLiteral("COM1"));
    QVERIFY(!other.open(readWrite));
}

QTEST_GUILESS_MAIN(TestWinLineControl)
#include "tst_win_line_control.moc"
