// waitForReadyRead() and waitForBytesWritten() in both modes, on a thread
// with no event loop: what ends each wait, what it returns, and that in
// EventDriven mode the signal came first; the loops Qt programs wait for a
// line in, and what code written against QIODevice sees.

#include "win_fixture.h"

#include <QtCore/QDataStream>
#include <QtCore/QTextStream>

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

// A far end that answers a byte per millisecond, as at about 9600 baud.
class Trickle
{
public:
    explicit Trickle(QByteArray bytes, int gapMs = 1)
        : thread_([this, bytes, gapMs] {
              for (qsizetype i = 0; i < bytes.size() && !stopped_; ++i) {
                  win32emu::pushReceived(fixture::port1, std::string(1, bytes.at(i)));
                  std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
              }
          })
    {
    }
    ~Trickle()
    {
        stopped_ = true;
        thread_.join();
    }
    Trickle(const Trickle &) = delete;
    Trickle &operator=(const Trickle &) = delete;

private:
    std::atomic<bool> stopped_{false};
    std::thread thread_;
};

void addModeRows()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::newRow("polling") << VarnSerialBase::Polling;
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven;
}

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
    void lineLoopEndsWithoutSpinning_data() { addModeRows(); }
    void lineLoopEndsWithoutSpinning();
    void waitEndsOnlyForNewBytes_data() { addModeRows(); }
    void waitEndsOnlyForNewBytes();
    void constCountSeesTheDriver_data() { addModeRows(); }
    void constCountSeesTheDriver();
    void readyReadSlotThroughQIODevice();
    void streamsThroughQIODevice();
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

    // A Polling write returns once its bytes went out: the wait after it is
    // true at once.
    QTest::newRow("polling") << VarnSerialBase::Polling << Stimulus::AlreadyThere
                             << unboundedWait << true;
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
    if (mode == VarnSerialBase::Polling) {
        // Reported once: nothing was written since.
        QVERIFY(!port.waitForBytesWritten(unboundedWait));
        QCOMPARE(bytesWritten.count.load(), 0);
    } else if (result) {
        QVERIFY(signalsAtReturn > 0);
    }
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

// Each wait ends with a new byte, so the waits are at most the bytes of the
// line, and the loop ends with the line.
void TestWinWaits::lineLoopEndsWithoutSpinning()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    ProbePort port(QStringLiteral("COM1"), mode);
    QVERIFY(port.open(readWrite));
    const QByteArray answer("VARN,Model 1,0042,1.0\n");
    const Trickle far(answer);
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

// Bytes the port holds are no news: a wait after them runs out.
void TestWinWaits::waitEndsOnlyForNewBytes()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    ProbePort port(QStringLiteral("COM1"), mode);
    QVERIFY(port.open(readWrite));
    win32emu::pushReceived(port1, "ab");
    QVERIFY(port.waitForReadyRead(unboundedWait));
    QVERIFY(!port.canReadLine());
    QVERIFY(!port.waitForReadyRead(shortWait));
    QVERIFY(!port.waitForReadyRead(0));
    win32emu::pushReceived(port1, "c\n");
    QVERIFY(port.waitForReadyRead(unboundedWait));
    QVERIFY(port.canReadLine());
    QCOMPARE(port.readLine(), QByteArray("abc\n"));
}

// QIODevice's virtual, which QIODevice callers reach, counts the driver's
// queue and the port's store and records nothing.
void TestWinWaits::constCountSeesTheDriver()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    ProbePort port(QStringLiteral("COM1"), mode);
    QVERIFY(port.open(readWrite));
    const QIODevice &device = port;
    QCOMPARE(device.bytesAvailable(), qint64(0));
    win32emu::pushReceived(port1, "xyz");
    QCOMPARE(device.bytesAvailable(), qint64(3));
    QCOMPARE(std::as_const(port).bytesAvailable(), qint64(3));
    QCOMPARE(port.bytesAvailable(), qint64(3));
    // A look for a line moves the bytes into the store; they still count.
    QVERIFY(!port.canReadLine());
    QCOMPARE(device.bytesAvailable(), qint64(3));
    QCOMPARE(port.size(), qint64(3));
    QCOMPARE(port.read(2), QByteArray("xy"));
    QCOMPARE(device.bytesAvailable(), qint64(1));
}

// A slot that reads through the QIODevice it was given, as protocol code
// does, on the monitor thread.
void TestWinWaits::readyReadSlotThroughQIODevice()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    QIODevice *device = &port;
    std::atomic<qint64> seenThroughDevice{-1};
    std::atomic<qint64> seenByPort{-1};
    connect(device, &QIODevice::readyRead, &port, [&] {
        if (seenThroughDevice >= 0)
            return;
        seenThroughDevice = device->bytesAvailable();
        seenByPort = port.bytesAvailable();
    }, Qt::DirectConnection);
    QVERIFY(port.open(readWrite));
    QTRY_VERIFY(win32emu::waitPending(port1));
    win32emu::pushReceived(port1, "twelve bytes");
    QTRY_VERIFY(seenByPort.load() >= 0);
    QCOMPARE(seenByPort.load(), qint64(12));
    QCOMPARE(seenThroughDevice.load(), seenByPort.load());
}

// QTextStream and a QDataStream transaction on a Polling port, through a
// QIODevice pointer, against a far end that sends a byte per millisecond.
void TestWinWaits::streamsThroughQIODevice()
{
    ProbePort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    QIODevice *device = &port;
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    out << QByteArray("payload of a frame");
    const Trickle far("first line\n" + frame);

    int waits = 0;
    while (!device->canReadLine() && waits < 200) {
        device->waitForReadyRead(1000);
        ++waits;
    }
    QTextStream text(device);
    QCOMPARE(text.readLine(), QStringLiteral("first line"));

    QDataStream in(device);
    QByteArray payload;
    for (waits = 0; waits < 200; ++waits) {
        if (device->bytesAvailable() >= qint64(sizeof(quint32))) {
            in.startTransaction();
            in >> payload;
            if (in.commitTransaction())
                break;
        }
        device->waitForReadyRead(1000);
    }
    QCOMPARE(payload, QByteArray("payload of a frame"));
}

QTEST_GUILESS_MAIN(TestWinWaits)
#include "tst_win_waits.moc"
