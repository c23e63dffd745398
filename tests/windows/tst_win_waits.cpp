// waitForReadyRead() and waitForBytesWritten() in both modes, on a thread
// with no event loop: what ends each wait, what it returns, and that in
// EventDriven mode the signal came first.

#include "win_fixture.h"

#include <atomic>
#include <thread>

using namespace fixture;

namespace {

enum class Stimulus { AlreadyThere, ArrivesLater, Nothing, CloseFromAnotherThread };

// How long a wait that must end by itself waits, and how long a stimulus
// from another thread comes after the wait began.
constexpr int shortWait = 100;
constexpr auto stimulusDelay = std::chrono::milliseconds(50);
// A wait that only its stimulus may end: reaching it fails the test.
constexpr int unboundedWait = -1;

// Counts a signal where it is emitted, for the waiting thread to read.
struct SignalCount
{
    std::atomic<int> count{0};
};

} // namespace

Q_DECLARE_METATYPE(Stimulus)

class TestWinWaits : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void waitForReadyRead_data();
    void waitForReadyRead();
    void waitForBytesWritten_data();
    void waitForBytesWritten();
    void reportOfBytesAlreadyReadEndsNoWait();
    void closedPortNeverWaits();
};

void TestWinWaits::waitForReadyRead_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<Stimulus>("stimulus");
    QTest::addColumn<int>("msecs");
    QTest::addColumn<bool>("result");

    for (const auto mode : {VarnSerialBase::Polling, VarnSerialBase::EventDriven}) {
        const char *name = mode == VarnSerialBase::Polling ? "polling" : "event-driven";
        QTest::addRow("%s, bytes already there", name)
            << mode << Stimulus::AlreadyThere << unboundedWait << true;
        QTest::addRow("%s, bytes arrive", name)
            << mode << Stimulus::ArrivesLater << unboundedWait << true;
        QTest::addRow("%s, nothing arrives", name)
            << mode << Stimulus::Nothing << shortWait << false;
        QTest::addRow("%s, nothing arrives, no wait", name)
            << mode << Stimulus::Nothing << 0 << false;
        QTest::addRow("%s, closed by another thread", name)
            << mode << Stimulus::CloseFromAnotherThread << unboundedWait << false;
    }
}

void TestWinWaits::waitForReadyRead()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(Stimulus, stimulus);
    QFETCH(int, msecs);
    QFETCH(bool, result);

    ProbePort port(QStringLiteral("COM1"), mode);
    SignalCount readyReads;
    connect(&port, &QIODevice::readyRead, &port, [&readyReads] { ++readyReads.count; },
            Qt::DirectConnection);
    QVERIFY(port.open(readWrite));
    if (mode == VarnSerialBase::EventDriven)
        QTRY_VERIFY(win32emu::waitPending(port1));
    if (stimulus == Stimulus::AlreadyThere)
        win32emu::pushReceived(port1, "here");

    std::atomic<bool> returned{false};
    std::atomic<bool> got{!result};
    std::atomic<int> signalsAtReturn{-1};
    std::thread waiter([&] {
        got = port.waitForReadyRead(msecs);
        signalsAtReturn = readyReads.count.load();
        returned = true;
    });
    if (stimulus == Stimulus::ArrivesLater || stimulus == Stimulus::CloseFromAnotherThread) {
        std::this_thread::sleep_for(stimulusDelay);
        QVERIFY(!returned);
        if (stimulus == Stimulus::ArrivesLater)
            win32emu::pushReceived(port1, "later");
        else
            port.close();
    }
    waiter.join();
    QCOMPARE(got.load(), result);
    if (stimulus == Stimulus::ArrivesLater) {
        // The port's reader sees what ended the wait; in EventDriven mode
        // readyRead() came before the wait returned.
        QCOMPARE(port.read(16), QByteArray("later"));
        if (mode == VarnSerialBase::EventDriven)
            QVERIFY(signalsAtReturn > 0);
    }
    // Polling waits leave the event mask as they found it.
    if (mode == VarnSerialBase::Polling)
        QCOMPARE(win32emu::eventMask(port1), DWORD(0));
}

void TestWinWaits::waitForBytesWritten_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<Stimulus>("stimulus");
    QTest::addColumn<int>("msecs");
    QTest::addColumn<bool>("result");

    // A Polling write returns once its bytes went out: nothing is left to
    // wait for.
    QTest::newRow("polling") << VarnSerialBase::Polling << Stimulus::AlreadyThere
                             << unboundedWait << false;
    QTest::newRow("event-driven, the line takes the bytes")
        << VarnSerialBase::EventDriven << Stimulus::ArrivesLater << unboundedWait << true;
    QTest::newRow("event-driven, the line holds them")
        << VarnSerialBase::EventDriven << Stimulus::Nothing << shortWait << false;
    QTest::newRow("event-driven, closed by another thread")
        << VarnSerialBase::EventDriven << Stimulus::CloseFromAnotherThread << unboundedWait
        << false;
}

void TestWinWaits::waitForBytesWritten()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(Stimulus, stimulus);
    QFETCH(int, msecs);
    QFETCH(bool, result);

    ProbePort port(QStringLiteral("COM1"), mode);
    SignalCount bytesWritten;
    connect(&port, &QIODevice::bytesWritten, &port, [&bytesWritten] { ++bytesWritten.count; },
            Qt::DirectConnection);
    // close() drops what the line still holds, and says so, after this.
    port.setTimeout(20);
    QVERIFY(port.open(readWrite));
    if (mode == VarnSerialBase::EventDriven) {
        QTRY_VERIFY(win32emu::waitPending(port1));
        win32emu::holdTransmit(port1, true);
    }
    QCOMPARE(port.write("sent", 4), qint64(4));

    std::atomic<bool> returned{false};
    std::atomic<bool> got{!result};
    std::atomic<int> signalsAtReturn{-1};
    std::thread waiter([&] {
        got = port.waitForBytesWritten(msecs);
        signalsAtReturn = bytesWritten.count.load();
        returned = true;
    });
    if (stimulus == Stimulus::ArrivesLater || stimulus == Stimulus::CloseFromAnotherThread) {
        std::this_thread::sleep_for(stimulusDelay);
        QVERIFY(!returned);
        if (stimulus == Stimulus::ArrivesLater) {
            win32emu::holdTransmit(port1, false);
        } else {
            QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: closing COM1 dropped 4 bytes "
                                               "the line did not take in time");
            port.close();
        }
    }
    waiter.join();
    QCOMPARE(got.load(), result);
    if (result)
        QVERIFY(signalsAtReturn > 0);
    if (stimulus == Stimulus::Nothing) {
        QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: closing COM1 dropped 4 bytes the "
                                           "line did not take in time");
        port.close();
    }
}

// The monitor reports an arrival after its bytes were read (its slot ran
// long): a wait that began after the read finds nothing to read and goes on
// waiting, to its limit.
void TestWinWaits::reportOfBytesAlreadyReadEndsNoWait()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    Gate gate;
    connect(&port, &QIODevice::readyRead, &port, [&gate] { gate.arriveAndWait(); },
            Qt::DirectConnection);
    QVERIFY(port.open(readWrite));
    QTRY_VERIFY(win32emu::waitPending(port1));
    win32emu::pushReceived(port1, "a");
    QVERIFY(gate.waitForArrival());
    QCOMPARE(port.read(4), QByteArray("a"));

    std::atomic<bool> got{true};
    std::thread waiter([&] { got = port.waitForReadyRead(shortWait); });
    std::this_thread::sleep_for(stimulusDelay);
    // The report of "a" now completes, while the wait runs.
    gate.open();
    waiter.join();
    QVERIFY(!got);
}

void TestWinWaits::closedPortNeverWaits()
{
    for (const auto mode : {VarnSerialBase::Polling, VarnSerialBase::EventDriven}) {
        ProbePort port(QStringLiteral("COM1"), mode);
        QVERIFY(!port.waitForReadyRead(unboundedWait));
        QVERIFY(!port.waitForBytesWritten(unboundedWait));
        QVERIFY(port.open(readWrite));
        port.close();
        QVERIFY(!port.waitForReadyRead(unboundedWait));
        QVERIFY(!port.waitForBytesWritten(unboundedWait));
    }
}

QTEST_GUILESS_MAIN(TestWinWaits)
#include "tst_win_waits.moc"
