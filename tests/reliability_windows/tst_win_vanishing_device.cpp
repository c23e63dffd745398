// The device vanishes under open ports, as a USB adapter does when it is
// pulled out: the emulated port is removed while a read, a write and a
// monitor wait are pending, or a call fails with what a vanished driver
// answers. Each port says so once (a warning, errorOccurred() with
// ERR_DEVICE_REMOVED, in its own thread), the monitor ends instead of
// spinning, every later call fails at once with that code without reaching
// the driver, and close() and destruction release everything.

#include "reliability_fixture.h"

#include <QSignalSpy>

#include <algorithm>
#include <atomic>
#include <thread>

using namespace fixture;
using reliability::MessageLog;
using reliability::waitOrAbort;

namespace {

const QString overlappedError = QStringLiteral("warning: Comm event overlapped error 22");

QString lossWarning(const char *port)
{
    return QStringLiteral("warning: Win_VarnSerialPort: the device %1 went away")
        .arg(QLatin1String(port));
}

QStringList sorted(QStringList lines)
{
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The reports errorOccurred() gave, once the port's thread has run its loop.
QList<ulong> reportedErrors(QSignalSpy &spy)
{
    QCoreApplication::processEvents();
    QList<ulong> codes;
    for (const QList<QVariant> &arguments : spy)
        codes << arguments.at(0).value<ulong>();
    return codes;
}

// Calls of the driver a lost port must not make any more.
int driverCalls()
{
    int calls = 0;
    for (const char *name : {"ReadFile", "WriteFile", "ClearCommError", "SetCommConfig",
                             "SetCommTimeouts", "EscapeCommFunction", "GetCommModemStatus",
                             "SetCommBreak", "PurgeComm", "WaitCommEvent", "FlushFileBuffers"})
        calls += win32emu::callCount(name);
    return calls;
}

// A Polling port with a read pending on COM1, an EventDriven port with a
// write held in the driver and its monitor waiting on COM2.
struct PendingOnBothPorts
{
    PendingOnBothPorts()
        : polled(QStringLiteral("COM1")), driven(QStringLiteral("COM2"), VarnSerialBase::EventDriven)
    {
    }
    ~PendingOnBothPorts()
    {
        if (reader.joinable())
            reader.join();
    }

    bool start()
    {
        // A read with a long time-out waits for the full count.
        polled.setTimeout(600000);
        if (!polled.open(readWrite) || !driven.open(readWrite))
            return false;
        waitOrAbort("the monitor's wait", [] { return win32emu::waitPending(port2); });
        win32emu::holdTransmit(port2, true);
        if (driven.write("abc", 3) != 3 || win32emu::pendingWrites(port2) != 1)
            return false;
        reader = std::thread([this] {
            char buffer[8];
            readResult = polled.read(buffer, sizeof buffer);
            readCode = polled.lastError();
            readDone = true;
        });
        waitOrAbort("the read to pend", [] { return win32emu::pendingReads(port1) == 1; });
        return true;
    }

    void removeDevices()
    {
        win32emu::removePort(port1);
        win32emu::removePort(port2);
    }

    void finishRead()
    {
        waitOrAbort("the pending read to end", [this] { return readDone.load(); });
        reader.join();
    }

    ProbePort polled;
    ProbePort driven;
    std::thread reader;
    std::atomic<bool> readDone{false};
    qint64 readResult = 0;
    ulong readCode = ERR_NONE;
};

} // namespace

class TestWinVanishingDevice : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void pendingCallsFailAndTheMonitorGivesUp();
    void everyLaterCallReportsTheLoss();
    void closingAtOnceNeverBlocks();
    void reopensWhenTheDeviceReturns();
    void vanishedDriverErrors_data();
    void vanishedDriverErrors();
    void aWaitTheDriverLeavesPendingEndsOnTheLoss_data();
    void aWaitTheDriverLeavesPendingEndsOnTheLoss();
};

void TestWinVanishingDevice::pendingCallsFailAndTheMonitorGivesUp()
{
    PendingOnBothPorts ports;
    QVERIFY(ports.start());
    QSignalSpy polledErrors(&ports.polled, &VarnSerialBase::errorOccurred);
    QSignalSpy drivenErrors(&ports.driven, &VarnSerialBase::errorOccurred);
    const int waits = win32emu::callCount("WaitCommEvent");
    MessageLog log;

    ports.removeDevices();
    ports.finishRead();
    QCOMPARE(ports.readResult, qint64(-1));
    QCOMPARE(ports.readCode, ERR_DEVICE_REMOVED);

    // The pending wait ends with the device's error, and the monitor ends
    // instead of waiting again.
    waitOrAbort("the monitor to end", [&] { return !ports.driven.monitorRunning(); });
    QCOMPARE(win32emu::callCount("WaitCommEvent"), waits);
    QCOMPARE(sorted(log.take()), sorted({lossWarning("COM1"), overlappedError,
                                          lossWarning("COM2")}));
    // Recorded on the reader's thread and on the monitor's, reported in the
    // ports' own.
    QTRY_COMPARE(reportedErrors(polledErrors), QList<ulong>{ERR_DEVICE_REMOVED});
    QTRY_COMPARE(reportedErrors(drivenErrors), QList<ulong>{ERR_DEVICE_REMOVED});
    QCOMPARE(ports.driven.lastError(), ERR_DEVICE_REMOVED);

    ports.driven.close();
    ports.polled.close();
    QVERIFY(!ports.driven.isOpen());
    QVERIFY(!ports.polled.isOpen());
    QCOMPARE(log.take(), QStringList());
}

void TestWinVanishingDevice::everyLaterCallReportsTheLoss()
{
    PendingOnBothPorts ports;
    QVERIFY(ports.start());
    QSignalSpy polledErrors(&ports.polled, &VarnSerialBase::errorOccurred);
    QSignalSpy drivenErrors(&ports.driven, &VarnSerialBase::errorOccurred);
    MessageLog log;
    ports.removeDevices();
    ports.finishRead();
    waitOrAbort("the monitor to end", [&] { return !ports.driven.monitorRunning(); });
    QTRY_COMPARE(reportedErrors(drivenErrors).size(), 1);
    log.take();
    const int calls = driverCalls();

    for (ProbePort *port : {&ports.polled, &ports.driven}) {
        // A polling loop sees the failure, never an idle line it would wait on.
        for (int poll = 0; poll < 3; ++poll)
            QCOMPARE(port->bytesAvailable(), qint64(-1));
        char byte = 'x';
        QCOMPARE(port->read(&byte, 1), qint64(-1));
        QCOMPARE(port->write(&byte, 1), qint64(-1));
        char line[4] = {'x', 'x', 'x', 'x'};
        QCOMPARE(port->readLine(line, sizeof line), qint64(0));
        QCOMPARE(line[0], '\0');
        QCOMPARE(port->lineStatus(), ulong(0));
        QVERIFY(!port->waitForReadyRead(60000));
        QVERIFY(!port->waitForBytesWritten(60000));
        QVERIFY(!port->sendBreak(10));
        QVERIFY(!port->setBreakEnabled(true));
        QVERIFY(!port->clear());
        // Settings are stored and go nowhere, without a word.
        port->setBaudRate(BAUD9600);
        port->setTimeout(100);
        port->setDtr(false);
        port->flush();
        QCOMPARE(port->baudRate(), BAUD9600);
        QCOMPARE(port->bytesToWrite(), qint64(0));
        QCOMPARE(port->lastError(), ERR_DEVICE_REMOVED);
        QVERIFY(port->isOpen());
    }
    QCOMPARE(driverCalls(), calls);
    QCOMPARE(log.take(), QStringList());
    QCOMPARE(reportedErrors(polledErrors), QList<ulong>{ERR_DEVICE_REMOVED});
    QCOMPARE(reportedErrors(drivenErrors), QList<ulong>{ERR_DEVICE_REMOVED});
}

void TestWinVanishingDevice::closingAtOnceNeverBlocks()
{
    PendingOnBothPorts ports;
    QVERIFY(ports.start());
    MessageLog log;

    // close() races the monitor noticing the loss.
    ports.removeDevices();
    ports.driven.close();
    ports.polled.close();
    ports.finishRead();
    QVERIFY(!ports.driven.monitorRunning());
    QVERIFY(!ports.driven.isOpen());
    QCOMPARE(ports.readResult, qint64(-1));

    // Whichever way the race went, no message came twice and none other came.
    const QStringList messages = log.take();
    const QStringList allowed = {overlappedError, lossWarning("COM1"), lossWarning("COM2")};
    for (const QString &message : messages)
        QVERIFY2(allowed.contains(message) && messages.count(message) == 1,
                 qPrintable(messages.join(QLatin1Char('|'))));
}

void TestWinVanishingDevice::reopensWhenTheDeviceReturns()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    QVERIFY(port.open(readWrite));
    waitOrAbort("the monitor's wait", [] { return win32emu::waitPending(port1); });
    {
        MessageLog log;
        win32emu::removePort(port1);
        waitOrAbort("the monitor to end", [&] { return !port.monitorRunning(); });
        QCOMPARE(log.take(), QStringList({overlappedError, lossWarning("COM1")}));
    }
    win32emu::addPort(port1);
    setPeerLines(port1, false);
    // The old handle names the device that went away.
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    port.close();
    QTRY_COMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});

    std::atomic<int> readyReads{0};
    connect(&port, &QIODevice::readyRead, [&readyReads] { ++readyReads; });
    QVERIFY(port.open(readWrite));
    QVERIFY(port.monitorRunning());
    waitOrAbort("the new monitor's wait", [] { return win32emu::waitPending(port1); });
    win32emu::pushReceived(port1, "back");
    waitOrAbort("readyRead", [&readyReads] { return readyReads > 0; });
    QCOMPARE(port.read(4), QByteArray("back"));
    QCOMPARE(port.bytesAvailable(), qint64(0));
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});
}

void TestWinVanishingDevice::vanishedDriverErrors_data()
{
    QTest::addColumn<QString>("call"); // read, write or bytesAvailable, on a Polling port
    QTest::addColumn<QString>("function"); // the Win32 call that fails
    QTest::addColumn<uint>("error");
    QTest::addColumn<bool>("answers"); // the driver still answers ClearCommError
    QTest::addColumn<ulong>("code");

    QTest::newRow("ReadFile, device removed")
        << "read" << "ReadFile" << uint(ERROR_DEVICE_REMOVED) << false << ERR_DEVICE_REMOVED;
    QTest::newRow("WriteFile, bad command")
        << "write" << "WriteFile" << uint(ERROR_BAD_COMMAND) << false << ERR_DEVICE_REMOVED;
    QTest::newRow("ClearCommError, device removed")
        << "bytesAvailable" << "ClearCommError" << uint(ERROR_DEVICE_REMOVED) << false
        << ERR_DEVICE_REMOVED;
    QTest::newRow("WriteFile, device not connected")
        << "write" << "WriteFile" << uint(ERROR_DEVICE_NOT_CONNECTED) << false << ERR_DEVICE_REMOVED;
    // What Wine answers once the terminal behind the port hung up.
    QTest::newRow("ClearCommError, not ready")
        << "bytesAvailable" << "ClearCommError" << uint(ERROR_NOT_READY) << false
        << ERR_DEVICE_REMOVED;
    QTest::newRow("ReadFile, broken pipe")
        << "read" << "ReadFile" << uint(ERROR_BROKEN_PIPE) << false << ERR_DEVICE_REMOVED;
    QTest::newRow("ReadFile aborted by a driver that no longer answers")
        << "read" << "ReadFile" << uint(ERROR_OPERATION_ABORTED) << false << ERR_DEVICE_REMOVED;
    // An abort the driver answers after is a failed transfer, no loss.
    QTest::newRow("ReadFile aborted by a driver still there")
        << "read" << "ReadFile" << uint(ERROR_OPERATION_ABORTED) << true << ERR_READ_FAILED;
    QTest::newRow("WriteFile, generic failure")
        << "write" << "WriteFile" << uint(ERROR_GEN_FAILURE) << true << ERR_WRITE_FAILED;
}

// What a vanished driver answers, one call at a time, on a Polling port
// without a monitor: recorded in the caller's own thread, the report comes
// at once.
void TestWinVanishingDevice::vanishedDriverErrors()
{
    QFETCH(QString, call);
    QFETCH(QString, function);
    QFETCH(uint, error);
    QFETCH(bool, answers);
    QFETCH(ulong, code);

    ProbePort port(QStringLiteral("COM1"));
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    QVERIFY(port.open(readWrite));
    win32emu::failNext(function.toStdString(), DWORD(error));
    if (!answers && function != QLatin1String("ClearCommError"))
        win32emu::failNext("ClearCommError", ERROR_BAD_COMMAND);
    MessageLog log;
    char byte = 'x';
    if (call == QLatin1String("read"))
        QCOMPARE(port.read(&byte, 1), qint64(-1));
    else if (call == QLatin1String("write"))
        QCOMPARE(port.write(&byte, 1), qint64(-1));
    else
        QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), code);
    QCOMPARE(reportedErrors(errors), QList<ulong>{code});
    const bool lost = code == ERR_DEVICE_REMOVED;
    QCOMPARE(log.take(), lost ? QStringList{lossWarning("COM1")} : QStringList());

    // A lost port fails the next call at once; a port still there works on.
    win32emu::failNext("ClearCommError", 0, 0);
    const int calls = driverCalls();
    QCOMPARE(port.write("ok", 2), lost ? qint64(-1) : qint64(2));
    QCOMPARE(driverCalls() == calls, lost);
    QCOMPARE(reportedErrors(errors), QList<ulong>{code});
    port.close();
    QVERIFY(!port.isOpen());
}

void TestWinVanishingDevice::aWaitTheDriverLeavesPendingEndsOnTheLoss_data()
{
    QTest::addColumn<uint>("error"); // what GetCommState answers once the device is gone
    QTest::addColumn<bool>("lost");

    QTest::newRow("not ready") << uint(ERROR_NOT_READY) << true;
    QTest::newRow("device removed") << uint(ERROR_DEVICE_REMOVED) << true;
    // A refusal of another kind says nothing of the device being there.
    QTest::newRow("generic failure") << uint(ERROR_GEN_FAILURE) << false;
}

// A driver that goes away with the monitor's wait pending and never ends it
// (Wine's, once the terminal behind the port hung up): the monitor asks the
// device now and then while it waits, and ends the wait itself on a loss.
void TestWinVanishingDevice::aWaitTheDriverLeavesPendingEndsOnTheLoss()
{
    QFETCH(uint, error);
    QFETCH(bool, lost);

    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    QVERIFY(port.open(readWrite));
    waitOrAbort("the monitor's wait", [] { return win32emu::waitPending(port1); });
    const int checks = win32emu::callCount("GetCommState");
    MessageLog log;
    win32emu::failNext("GetCommState", DWORD(error), 1000);
    waitOrAbort("the monitor to ask the device",
                [checks] { return win32emu::callCount("GetCommState") > checks; });
    if (lost) {
        waitOrAbort("the monitor to end", [&] { return !port.monitorRunning(); });
        QTRY_COMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});
        QCOMPARE(log.take(), QStringList{lossWarning("COM1")});
        QVERIFY(!win32emu::waitPending(port1));
        QCOMPARE(port.write("x", 1), qint64(-1));
        QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    } else {
        QVERIFY(port.monitorRunning());
        QVERIFY(win32emu::waitPending(port1));
        win32emu::failNext("GetCommState", 0, 0);
        win32emu::pushReceived(port1, "on");
        QTRY_COMPARE(port.bytesAvailable(), qint64(2));
        QCOMPARE(reportedErrors(errors), QList<ulong>());
        QCOMPARE(log.take(), QStringList());
    }
    port.close();
    QVERIFY(!port.isOpen());
}

QTEST_GUILESS_MAIN(TestWinVanishingDevice)
#include "tst_win_vanishing_device.moc"
