// The event-driven monitor: which signals a communication event gives and in
// which order, the bytes-written count, notifications held back while one is
// delivered, and how the monitor ends around close(), reopening, copies and
// destruction.

#include "win_fixture.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

using namespace fixture;

namespace {

// Turns the three signals of a port into one, in the order emitted, for one
// QSignalSpy. Everything happens on the emitting thread, the monitor's: the
// test reads the spy only after the monitor has started its next wait
// (settle()) or has been joined, which orders the reads after the writes.
// Queued delivery would order them through QtCore's event queue, where
// ThreadSanitizer cannot see.
class MonitorLog : public QObject
{
    Q_OBJECT

public:
    explicit MonitorLog(VarnSerialBase *port)
    {
        connect(port, &QIODevice::readyRead, this,
                [this] { emit observed(QStringLiteral("readyRead")); }, Qt::DirectConnection);
        connect(
            port, &QIODevice::bytesWritten, this,
            [this](qint64 bytes) { emit observed(QStringLiteral("bytesWritten(%1)").arg(bytes)); },
            Qt::DirectConnection);
        connect(
            port, &VarnSerialBase::dsrChanged, this,
            [this](bool on) {
                emit observed(on ? QStringLiteral("dsrChanged(true)")
                                 : QStringLiteral("dsrChanged(false)"));
            },
            Qt::DirectConnection);
    }

signals:
    void observed(const QString &signal);
};

QStringList seen(const QSignalSpy &spy)
{
    QStringList names;
    for (const QList<QVariant> &arguments : spy)
        names << arguments.at(0).toString();
    return names;
}

int waitsStarted()
{
    return win32emu::callCount("WaitCommEvent");
}

// Without processing events, and without sleeping past the moment: for code
// inside a slot, and for racing the monitor.
bool waitUntil(const std::function<bool()> &condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// The passes begun before `before` waits have ended and the monitor waits
// again.
void settle(int before)
{
    QTRY_VERIFY(waitsStarted() > before && win32emu::waitPending(port1));
}

void openAndWait(VarnSerialPort &port)
{
    QVERIFY(port.open(readWrite));
    QTRY_VERIFY(win32emu::waitPending(port1));
}

enum Stimulus { DataArrives, DsrRises, DsrFalls, WriteDrains, TxEmptyBeforeAnyWrite, AllAtOnce };

// Makes close() run code while it holds the port mutex: its wait for the
// output asks the driver for the queue, and hands what the driver's error
// bits say to translateError(), at least once.
class CloseRacePort : public ProbePort
{
public:
    using ProbePort::ProbePort;

    std::function<void()> duringClose;

    void close() override
    {
        closing = true;
        ProbePort::close();
        closing = false;
    }
    void translateError(ulong error) override
    {
        if (closing && duringClose)
            std::exchange(duringClose, nullptr)();
        ProbePort::translateError(error);
    }

private:
    std::atomic<bool> closing{false};
};

// Tells when the test thread has started to reopen or destroy the port.
class OwnerWatchPort : public ProbePort
{
public:
    OwnerWatchPort(std::atomic<bool> &ownerActing)
        : ProbePort(QStringLiteral("COM1"), VarnSerialBase::EventDriven), ownerActing(ownerActing)
    {
    }
    ~OwnerWatchPort() override { ownerActing = true; }

    bool open(QIODevice::OpenMode mode) override
    {
        ownerActing = true;
        return ProbePort::open(mode);
    }

private:
    std::atomic<bool> &ownerActing;
};

// A port connected to its own readyRead(), as a subclass may be.
class SelfListeningPort : public ProbePort
{
public:
    using ProbePort::ProbePort;

    std::function<void()> whileHandlingOwnSignal;

    void runMonitorPass() { monitorCommEvent(); }

    void handleOwnReadyRead()
    {
        if (whileHandlingOwnSignal)
            std::exchange(whileHandlingOwnSignal, nullptr)();
    }
};

// Keeps the critical messages, wherever they come from, and passes every
// other message on.
class CriticalRecorder
{
public:
    CriticalRecorder() : previous(qInstallMessageHandler(&CriticalRecorder::record))
    {
        current = this;
    }
    ~CriticalRecorder()
    {
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    CriticalRecorder(const CriticalRecorder &) = delete;
    CriticalRecorder &operator=(const CriticalRecorder &) = delete;

    QStringList messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return criticals;
    }

private:
    static void record(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        if (type != QtCriticalMsg) {
            current->previous(type, context, text);
            return;
        }
        std::lock_guard<std::mutex> lock(current->mutex);
        current->criticals << text;
    }

    static inline CriticalRecorder *current = nullptr;
    QtMessageHandler previous;
    std::mutex mutex;
    QStringList criticals;
};

} // namespace

Q_DECLARE_METATYPE(Stimulus)

class TestWinMonitor : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void pollingStartsNoMonitor();
    void eachEvent_data();
    void eachEvent();
    void onePassGivesAllThreeInOrder();
    void heldWriteIsNeitherReportedNorAwaited();
    void writesGoToTheDriverOneAtATime();
    void purgeDropsTheQueuedWrites();
    void closeWhileMonitorWaits();
    void closeFromSlotOnMonitorThread_data();
    void closeFromSlotOnMonitorThread();
    void reopenFromSlotOnMonitorThread();
    void closeReleasesPortMutexForMonitor_data();
    void closeReleasesPortMutexForMonitor();
    void nestedPassWaitsForTheDelivery();
    void waitCommEventFailure_data();
    void waitCommEventFailure();
    void overlappedResultFailure();
    void refusedWriteIsNotCounted();
    void copyReportsThroughTheMonitor();
    void copySharesDeviceNotEvents();
    void closeWithWritesInFlightOnSharedDevice();
    void destroyingStopsMonitor();
    void stopNeverRacesIntoFailedWait();
};

void TestWinMonitor::pollingStartsNoMonitor()
{
    ProbePort port(QStringLiteral("COM1"));
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    QVERIFY(port.open(readWrite));
    win32emu::pushReceived(port1, "abc");
    setPeerLines(port1, true);
    QCOMPARE(port.write("x", 1), qint64(1));

    QVERIFY(!port.monitorRunning());
    QCOMPARE(waitsStarted(), 0);
    QCOMPARE(win32emu::eventMask(port1), DWORD(0));
    QVERIFY(spy.isEmpty());
}

void TestWinMonitor::eachEvent_data()
{
    QTest::addColumn<Stimulus>("stimulus");
    QTest::addColumn<QStringList>("expected");
    // However many characters arrive, one pass gives one readyRead().
    QTest::newRow("data arrives") << DataArrives << QStringList{"readyRead"};
    QTest::newRow("dsr rises") << DsrRises << QStringList{"dsrChanged(true)"};
    QTest::newRow("dsr falls") << DsrFalls << QStringList{"dsrChanged(false)"};
    QTest::newRow("write drains") << WriteDrains << QStringList{"bytesWritten(4)"};
    // Nothing to wait for and nothing to report.
    QTest::newRow("tx empty before any write") << TxEmptyBeforeAnyWrite << QStringList{};
    // One wait reporting all three bits: one pass, in this order, with
    // nothing written to report.
    QTest::newRow("all three at once")
        << AllAtOnce << QStringList({"readyRead", "dsrChanged(false)"});
}

void TestWinMonitor::eachEvent()
{
    QFETCH(Stimulus, stimulus);
    QFETCH(QStringList, expected);

    setPeerLines(port1, stimulus == DsrFalls);
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    openAndWait(port);

    const int before = waitsStarted();
    switch (stimulus) {
    case DataArrives:
        win32emu::pushReceived(port1, "abc");
        break;
    case DsrRises:
    case DsrFalls:
        setPeerLines(port1, stimulus == DsrRises);
        break;
    case WriteDrains:
        QCOMPARE(port.write("1234", 4), qint64(4));
        break;
    case TxEmptyBeforeAnyWrite:
        win32emu::raiseEvents(port1, EV_TXEMPTY);
        break;
    case AllAtOnce:
        win32emu::raiseEvents(port1, EV_RXCHAR | EV_TXEMPTY | EV_DSR);
        break;
    }
    settle(before);
    QCOMPARE(seen(spy), expected);
    QCOMPARE(port.bytesToWrite(), qint64(0));
    QCOMPARE(win32emu::liveHandles(), eventsPerPort + 1);

    // The monitor carries on.
    const int next = waitsStarted();
    win32emu::pushReceived(port1, "z");
    settle(next);
    QCOMPARE(seen(spy), expected + QStringList{"readyRead"});
}

void TestWinMonitor::onePassGivesAllThreeInOrder()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    Gate gate;
    // Holds the monitor in a pass while the next events pile up in the driver.
    connect(&port, &VarnSerialBase::dsrChanged, [&gate](bool on) {
        if (on)
            gate.arriveAndWait();
    });
    openAndWait(port);

    win32emu::holdTransmit(port1, true);
    const QByteArray sent = QByteArray(10, 'a') + QByteArray(20, 'b') + QByteArray(5, 'c');
    QCOMPARE(port.write(sent.left(10)), qint64(10));
    QCOMPARE(port.write(sent.mid(10, 20)), qint64(20));
    QCOMPARE(port.write(sent.mid(30)), qint64(5));
    QCOMPARE(port.bytesToWrite(), qint64(35));
    QCOMPARE(win32emu::liveHandles(), eventsPerPort + 1 + 3); // each write in flight has its event

    setPeerLines(port1, true);
    QVERIFY(gate.waitForArrival());
    win32emu::pushReceived(port1, "x");
    win32emu::holdTransmit(port1, false);
    setPeerLines(port1, false);
    const int before = waitsStarted();
    gate.open();
    settle(before);

    QCOMPARE(seen(spy), QStringList({"dsrChanged(true)", "readyRead", "bytesWritten(35)",
                                     "dsrChanged(false)"}));
    QCOMPARE(port.bytesToWrite(), qint64(0));
    QCOMPARE(win32emu::takeTransmitted(port1), sent.toStdString());
    QCOMPARE(win32emu::liveHandles(), eventsPerPort + 1);
}

void TestWinMonitor::heldWriteIsNeitherReportedNorAwaited()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    openAndWait(port);

    win32emu::holdTransmit(port1, true);
    QCOMPARE(port.write("123456", 6), qint64(6));
    int before = waitsStarted();
    win32emu::raiseEvents(port1, EV_TXEMPTY);
    settle(before);
    QCOMPARE(seen(spy), QStringList{});
    QCOMPARE(port.bytesToWrite(), qint64(6));

    before = waitsStarted();
    win32emu::holdTransmit(port1, false);
    settle(before);
    QCOMPARE(seen(spy), QStringList{"bytesWritten(6)"});
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("123456"));

    // Held again, a write stays in flight while the port closes: close()
    // waits the time-out for it, then drops it, and its record lives until
    // the cancelled write has ended.
    win32emu::holdTransmit(port1, true);
    QCOMPARE(port.write("78", 2), qint64(2));
    before = waitsStarted();
    win32emu::raiseEvents(port1, EV_TXEMPTY);
    settle(before);
    port.setTimeout(50);
    QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: closing COM1 dropped 2 bytes the line "
                                       "did not take in time");
    port.close();
    QVERIFY(!port.monitorRunning());
    QVERIFY(!win32emu::isOpen(port1));
    QCOMPARE(win32emu::liveHandles(), eventsPerPort);
    win32emu::holdTransmit(port1, false);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string());
}

// A write made while another is with the driver waits in the port and goes
// once that one is done, so the line carries the writes in the order made,
// whatever order a driver would finish several in.
void TestWinMonitor::writesGoToTheDriverOneAtATime()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    openAndWait(port);

    win32emu::holdTransmit(port1, true);
    const QByteArray sent = QByteArray(10, 'a') + QByteArray(20, 'b') + QByteArray(5, 'c');
    const int writesBefore = win32emu::callCount("WriteFile");
    QCOMPARE(port.write(sent.left(10)), qint64(10));
    QCOMPARE(port.write(sent.mid(10, 20)), qint64(20));
    QCOMPARE(port.write(sent.mid(30)), qint64(5));
    QCOMPARE(win32emu::pendingWrites(port1), 1);
    QCOMPARE(win32emu::callCount("WriteFile"), writesBefore + 1);
    QCOMPARE(port.bytesToWrite(), qint64(35));

    // The first one done, the monitor hands over the second.
    QCOMPARE(win32emu::trickleTransmit(port1, 10), std::size_t(10));
    QTRY_COMPARE(win32emu::callCount("WriteFile"), writesBefore + 2);
    QCOMPARE(win32emu::pendingWrites(port1), 1);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string(10, 'a'));

    const int before = waitsStarted();
    win32emu::holdTransmit(port1, false);
    QTRY_COMPARE(port.bytesToWrite(), qint64(0));
    settle(before);
    QCOMPARE(win32emu::callCount("WriteFile"), writesBefore + 3);
    QCOMPARE(win32emu::takeTransmitted(port1), sent.mid(10).toStdString());
    qint64 reported = 0;
    for (const QString &signal : seen(spy)) {
        QVERIFY2(signal.startsWith(QLatin1String("bytesWritten(")), qPrintable(signal));
        reported += signal.mid(13).chopped(1).toLongLong();
    }
    QCOMPARE(reported, qint64(35));
}

// A purge of the output takes the queued writes with the one it aborts:
// none of them goes to the line after it.
void TestWinMonitor::purgeDropsTheQueuedWrites()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    openAndWait(port);
    win32emu::holdTransmit(port1, true);
    const int writesBefore = win32emu::callCount("WriteFile");
    QCOMPARE(port.write("first", 5), qint64(5));
    QCOMPARE(port.write("second", 6), qint64(6));
    QCOMPARE(port.bytesToWrite(), qint64(11));

    QVERIFY(port.clear(VarnSerialBase::Output));
    // A queued write that went on after the purge would stay counted here
    // until the line took it.
    QTRY_COMPARE(port.bytesToWrite(), qint64(0));
    win32emu::holdTransmit(port1, false);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string());
    QCOMPARE(win32emu::callCount("WriteFile"), writesBefore + 1);
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestWinMonitor::closeWhileMonitorWaits()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    openAndWait(port);

    port.close();
    QVERIFY(!port.monitorRunning());
    QVERIFY(!win32emu::isOpen(port1));
    QVERIFY(spy.isEmpty());

    openAndWait(port);
    QVERIFY(port.monitorRunning());
    const int before = waitsStarted();
    win32emu::pushReceived(port1, "a");
    settle(before);
    QCOMPARE(seen(spy), QStringList{"readyRead"});
}

void TestWinMonitor::closeFromSlotOnMonitorThread_data()
{
    QTest::addColumn<bool>("destroyAtOnce");
    QTest::newRow("then reopened at once") << false;
    QTest::newRow("then destroyed at once") << true;
}

void TestWinMonitor::closeFromSlotOnMonitorThread()
{
    QFETCH(bool, destroyAtOnce);

    setPeerLines(port1, true);
    std::atomic<bool> ownerActing{false};
    auto port = std::make_unique<OwnerWatchPort>(ownerActing);
    OwnerWatchPort *watched = port.get();
    MonitorLog log(watched);
    QSignalSpy spy(&log, &MonitorLog::observed);
    // The pass goes on after the close, held until the test thread acts.
    const QMetaObject::Connection closer =
        connect(watched, &QIODevice::readyRead, [watched] { watched->close(); });
    connect(watched, &QIODevice::readyRead,
            [&ownerActing] { waitUntil([&ownerActing] { return ownerActing.load(); }); });
    openAndWait(*port);
    ownerActing = false;

    win32emu::raiseEvents(port1, EV_RXCHAR | EV_DSR);
    QVERIFY(waitUntil([] { return !win32emu::isOpen(port1); }));
    if (destroyAtOnce) {
        port.reset();
        return;
    }
    disconnect(closer);
    QVERIFY(port->open(readWrite));
    QVERIFY(port->monitorRunning());
    // The rest of the pass ran on the closed port, whose line status is 0.
    QCOMPARE(seen(spy), QStringList({"readyRead", "dsrChanged(false)"}));

    QTRY_VERIFY(win32emu::waitPending(port1));
    const int before = waitsStarted();
    win32emu::pushReceived(port1, "a");
    settle(before);
    QCOMPARE(seen(spy), QStringList({"readyRead", "dsrChanged(false)", "readyRead"}));
}

void TestWinMonitor::reopenFromSlotOnMonitorThread()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    std::atomic<int> reopened{-1};
    const QMetaObject::Connection reopener =
        connect(&port, &QIODevice::readyRead, [&port, &reopened] {
            port.close();
            reopened = port.open(readWrite) ? 1 : 0;
        });
    openAndWait(port);

    win32emu::pushReceived(port1, "a");
    QTRY_COMPARE(reopened.load(), 1);
    disconnect(reopener);
    QTRY_VERIFY(win32emu::waitPending(port1));
    QVERIFY(port.monitorRunning());
    QVERIFY(port.isOpen());
    const int before = waitsStarted();
    win32emu::pushReceived(port1, "b");
    settle(before);
    QCOMPARE(seen(spy), QStringList({"readyRead", "readyRead"}));
}

void TestWinMonitor::closeReleasesPortMutexForMonitor_data()
{
    QTest::addColumn<bool>("throughSlot");
    QTest::addColumn<QStringList>("expected");
    // The pass that needs the mutex runs while close() waits for the output
    // and has not yet stopped the monitor: the port is still open then.
    QTest::newRow("dsr step reads the line status") << false << QStringList{"dsrChanged(true)"};
    QTest::newRow("slot connected directly calls the port") << true << QStringList{"readyRead"};
}

void TestWinMonitor::closeReleasesPortMutexForMonitor()
{
    QFETCH(bool, throughSlot);
    QFETCH(QStringList, expected);

    CloseRacePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    std::atomic<qint64> availableInSlot{-1};
    if (throughSlot)
        connect(&port, &QIODevice::readyRead, [&] { availableInSlot = port.bytesAvailable(); });
    openAndWait(port);

    // Once its wait has completed, the monitor goes for the mutex that
    // close() holds.
    bool monitorWoke = false;
    port.duringClose = [&] {
        const int results = win32emu::callCount("GetOverlappedResult");
        if (throughSlot)
            win32emu::pushReceived(port1, "abc");
        else
            setPeerLines(port1, true);
        monitorWoke = waitUntil(
            [results] { return win32emu::callCount("GetOverlappedResult") > results; });
    };
    port.close();

    QVERIFY(monitorWoke);
    QVERIFY(!port.monitorRunning());
    QVERIFY(!port.isOpen());
    QCOMPARE(seen(spy), expected);
    if (throughSlot)
        QCOMPARE(availableInSlot.load(), qint64(3));
}

// A slot of readyRead() that runs a pass of the monitor itself is not
// entered again from inside itself: what that pass reports, but dsrChanged(),
// follows once the slot has returned, with the bytes-written count whole.
void TestWinMonitor::nestedPassWaitsForTheDelivery()
{
    SelfListeningPort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    connect(&port, &QIODevice::readyRead, &port, &SelfListeningPort::handleOwnReadyRead,
            Qt::DirectConnection);
    openAndWait(port);
    win32emu::holdTransmit(port1, true);
    QCOMPARE(port.write("123456", 6), qint64(6));

    QStringList seenInSlot;
    port.whileHandlingOwnSignal = [&] {
        // No wait is pending while the slot runs, so the driver keeps these
        // for the pass below.
        win32emu::holdTransmit(port1, false);
        win32emu::pushReceived(port1, "b");
        setPeerLines(port1, true);
        port.runMonitorPass();
        seenInSlot = seen(spy);
    };
    const int before = waitsStarted();
    win32emu::pushReceived(port1, "a");
    settle(before);
    QCOMPARE(seenInSlot, QStringList({"readyRead", "dsrChanged(true)"}));
    QCOMPARE(seen(spy),
             QStringList({"readyRead", "dsrChanged(true)", "readyRead", "bytesWritten(6)"}));
    QCOMPARE(port.bytesToWrite(), qint64(0));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("123456"));
}

void TestWinMonitor::waitCommEventFailure_data()
{
    QTest::addColumn<int>("failures");
    QTest::newRow("fails once") << 1;
    // As on a device that went away: retrying would spin and flood the log.
    QTest::newRow("keeps failing") << 1000;
}

void TestWinMonitor::waitCommEventFailure()
{
    QFETCH(int, failures);

    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    CriticalRecorder recorder;
    win32emu::failNext("WaitCommEvent", ERROR_GEN_FAILURE, failures);
    QVERIFY(port.open(readWrite));
    // The monitor says so once and ends.
    QTRY_VERIFY(!port.monitorRunning());
    QCOMPARE(waitsStarted(), 1);
    QCOMPARE(recorder.messages(), QStringList{"WaitCommEvent error 31\n"});
    QVERIFY(port.isOpen());

    port.close();
    QVERIFY(!port.isOpen());
    QVERIFY(spy.isEmpty());

    // Reopened, the port has its monitor again.
    win32emu::failNext("WaitCommEvent", ERROR_GEN_FAILURE, 0);
    openAndWait(port);
    const int before = waitsStarted();
    win32emu::pushReceived(port1, "a");
    settle(before);
    QCOMPARE(seen(spy), QStringList{"readyRead"});
    QCOMPARE(recorder.messages(), QStringList{"WaitCommEvent error 31\n"});
}

void TestWinMonitor::overlappedResultFailure()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    openAndWait(port);

    const int before = waitsStarted();
    win32emu::failNext("GetOverlappedResult", ERROR_GEN_FAILURE);
    QTest::ignoreMessage(QtWarningMsg, "Comm event overlapped error 31");
    win32emu::pushReceived(port1, "a");
    settle(before);
    QVERIFY(spy.isEmpty());

    const int next = waitsStarted();
    win32emu::pushReceived(port1, "b");
    settle(next);
    QCOMPARE(seen(spy), QStringList{"readyRead"});
}

// Only what the driver accepted is reported.
void TestWinMonitor::refusedWriteIsNotCounted()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    openAndWait(port);

    win32emu::failNext("WriteFile", ERROR_GEN_FAILURE);
    QCOMPARE(port.write("abc", 3), qint64(-1));
    QCOMPARE(port.lastError(), ERR_WRITE_FAILED);
    QCOMPARE(port.bytesToWrite(), qint64(0));
    QCOMPARE(win32emu::liveHandles(), eventsPerPort + 1);

    const int before = waitsStarted();
    QCOMPARE(port.write("de", 2), qint64(2));
    settle(before);
    QCOMPARE(seen(spy), QStringList{"bytesWritten(2)"});
    QCOMPARE(port.bytesToWrite(), qint64(0));
}

// A copy has no monitor of its own: what it writes is reported by the port
// that runs one, and its count falls when that report comes.
void TestWinMonitor::copyReportsThroughTheMonitor()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog log(&port);
    QSignalSpy spy(&log, &MonitorLog::observed);
    openAndWait(port);
    ProbePort copy(port);
    win32emu::holdTransmit(port1, true);
    QCOMPARE(copy.write("copied", 6), qint64(6));
    QCOMPARE(copy.bytesToWrite(), qint64(6));
    QCOMPARE(port.bytesToWrite(), qint64(6));

    const int before = waitsStarted();
    win32emu::holdTransmit(port1, false);
    settle(before);
    QCOMPARE(seen(spy), QStringList{"bytesWritten(6)"});
    QCOMPARE(copy.bytesToWrite(), qint64(0));
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("copied"));
}

void TestWinMonitor::copySharesDeviceNotEvents()
{
    auto source = std::make_unique<ProbePort>(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    MonitorLog sourceLog(source.get());
    QSignalSpy sourceSpy(&sourceLog, &MonitorLog::observed);
    openAndWait(*source);

    // One wait per device: the copy leaves the events to the source.
    ProbePort copy(*source);
    MonitorLog copyLog(&copy);
    QSignalSpy copySpy(&copyLog, &MonitorLog::observed);
    QVERIFY(copy.isOpen());
    QCOMPARE(copy.queryMode(), VarnSerialBase::EventDriven);
    QVERIFY(!copy.monitorRunning());
    QVERIFY(source->monitorRunning());

    const int before = waitsStarted();
    win32emu::pushReceived(port1, "ab");
    settle(before);
    QCOMPARE(seen(sourceSpy), QStringList{"readyRead"});
    source.reset();
    QVERIFY(win32emu::isOpen(port1));
    QCOMPARE(copy.read(2), QByteArray("ab"));
    QVERIFY(copySpy.isEmpty());
}

void TestWinMonitor::closeWithWritesInFlightOnSharedDevice()
{
    ProbePort source(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    openAndWait(source);
    win32emu::holdTransmit(port1, true);
    QCOMPARE(source.write("1234", 4), qint64(4));
    ProbePort copy(source);

    source.close();
    QVERIFY(win32emu::isOpen(port1));
    QCOMPARE(source.bytesToWrite(), qint64(0));
    // The events of both ports, the device, and the event of the write in
    // flight.
    QCOMPARE(win32emu::liveHandles(), 2 * eventsPerPort + 2);
    win32emu::holdTransmit(port1, false);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string("1234"));

    copy.close();
    QVERIFY(!win32emu::isOpen(port1));
    QCOMPARE(win32emu::liveHandles(), 2 * eventsPerPort);
}

void TestWinMonitor::destroyingStopsMonitor()
{
    {
        ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
        openAndWait(port);
    }
    QVERIFY(!win32emu::isOpen(port1));
}

void TestWinMonitor::stopNeverRacesIntoFailedWait()
{
    CriticalRecorder recorder;
    std::atomic<bool> streaming{true};
    std::thread events([&streaming] {
        while (streaming)
            win32emu::raiseEvents(port1, EV_RXCHAR);
    });
    // Events keep the monitor cycling, so close() often stops it between its
    // flag test and its next wait.
    for (int cycle = 0; cycle < 300; ++cycle) {
        ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
        const int before = waitsStarted();
        QVERIFY(port.open(readWrite));
        QVERIFY(waitUntil([before] { return waitsStarted() > before + 2; }));
        port.close();
        QVERIFY(!port.monitorRunning());
    }
    streaming = false;
    events.join();
    QCOMPARE(recorder.messages(), QStringList());
}

QTEST_GUILESS_MAIN(TestWinMonitor)
#include "tst_win_monitor.moc"
