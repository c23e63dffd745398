// The device vanishes under open ports, as a USB adapter does when it is
// pulled out: the emulated port is removed while a read, a write and a
// monitor wait are pending. Everything pending fails with its code, every
// later call reports the failure instead of an idle line, the monitor gives
// up after one message instead of spinning, and close() and destruction
// release everything.

#include "reliability_fixture.h"

#include <atomic>
#include <thread>

using namespace fixture;
using reliability::MessageLog;
using reliability::waitOrAbort;

namespace {

const QString overlappedError = QStringLiteral("warning: Comm event overlapped error 22");
const QString waitError = QStringLiteral("critical: WaitCommEvent error 22\n");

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
};

void TestWinVanishingDevice::pendingCallsFailAndTheMonitorGivesUp()
{
    PendingOnBothPorts ports;
    QVERIFY(ports.start());
    const int waits = win32emu::callCount("WaitCommEvent");
    MessageLog log;

    ports.removeDevices();
    ports.finishRead();
    QCOMPARE(ports.readResult, qint64(-1));
    QCOMPARE(ports.readCode, ERR_READ_FAILED);

    // The pending wait ends with the device's error; the next one cannot
    // start, and the monitor ends instead of retrying at full speed.
    waitOrAbort("the monitor to end", [&] { return !ports.driven.monitorRunning(); });
    QCOMPARE(win32emu::callCount("WaitCommEvent"), waits + 1);
    QCOMPARE(log.take(), QStringList({overlappedError, waitError}));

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
    MessageLog log;
    ports.removeDevices();
    ports.finishRead();
    waitOrAbort("the monitor to end", [&] { return !ports.driven.monitorRunning(); });
    log.take();

    for (ProbePort *port : {&ports.polled, &ports.driven}) {
        // A polling loop sees the failure, never an idle line it would wait on.
        for (int poll = 0; poll < 3; ++poll) {
            QCOMPARE(port->bytesAvailable(), qint64(-1));
            QCOMPARE(port->lastError(), ERR_IO);
        }
        char byte = 'x';
        QCOMPARE(port->read(&byte, 1), qint64(-1));
        QCOMPARE(port->lastError(), ERR_READ_FAILED);
        QCOMPARE(port->write(&byte, 1), qint64(-1));
        QCOMPARE(port->lastError(), ERR_WRITE_FAILED);
        char line[4] = {'x', 'x', 'x', 'x'};
        QCOMPARE(port->readLine(line, sizeof line), qint64(0));
        QCOMPARE(line[0], '\0');
        QCOMPARE(port->lineStatus(), ulong(0));
        QCOMPARE(port->size(), qint64(0));
        // Settings go nowhere and say so; with nothing to read back, what was
        // asked for is kept.
        port->setBaudRate(BAUD9600);
        QCOMPARE(port->lastError(), ERR_IO);
        port->setDtr(false);
        QCOMPARE(port->lastError(), ERR_IO);
        port->flush();
        QCOMPARE(port->baudRate(), BAUD9600);
        QVERIFY(port->isOpen());
    }
    const QString refusal = QStringLiteral("warning: Win_VarnSerialPort: the device refused the %1, "
                                           "system error %2");
    const QString baudRate = refusal.arg(QStringLiteral("baud rate")).arg(ERROR_BAD_COMMAND);
    const QString dtr = refusal.arg(QStringLiteral("lowering of DTR")).arg(ERROR_BAD_COMMAND);
    QCOMPARE(log.take(), QStringList({baudRate, dtr, baudRate, dtr}));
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
    QVERIFY2(messages.count(overlappedError) <= 1 && messages.count(waitError) <= 1
                 && messages.size() == messages.count(overlappedError) + messages.count(waitError),
             qPrintable(messages.join(QLatin1Char('|'))));
}

void TestWinVanishingDevice::reopensWhenTheDeviceReturns()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QVERIFY(port.open(readWrite));
    waitOrAbort("the monitor's wait", [] { return win32emu::waitPending(port1); });
    {
        MessageLog log;
        win32emu::removePort(port1);
        waitOrAbort("the monitor to end", [&] { return !port.monitorRunning(); });
        QCOMPARE(log.take(), QStringList({overlappedError, waitError}));
    }
    win32emu::addPort(port1);
    setPeerLines(port1, false);
    // The old handle names the device that went away.
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    port.close();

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
}

QTEST_GUILESS_MAIN(TestWinVanishingDevice)
#include "tst_win_vanishing_device.moc"
