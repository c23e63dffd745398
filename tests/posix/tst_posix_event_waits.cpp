// The waits, locks and threads of an EventDriven port: notifications after
// waits that found nothing, slots that call back into the port while another
// thread closes it, waits that must hand kept output over in a thread
// without an event loop, waits that must leave the other calls free, a port
// moved to another thread after open(), and a break cut short by close().
// Every case that can deadlock runs in a child process with a bound.

#include "../qtcore_tsan_options.h"
#include "far_end.h"
#include "hang_guard.h"
#include "interposer.h"
#include "pty_fixture.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QSemaphore>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <memory>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace late {

using PollFn = int (*)(pollfd *, nfds_t, int);
std::atomic<PollFn> nextPoll{nullptr};
// Set by a thread for its next wait on the port: that wait reaches the
// kernel this late, as a preempted thread would.
thread_local int nextWaitDelayMs = 0;

} // namespace late

// The port's own waits ask for the device and its wake-up descriptors
// together; Qt's event loop is left alone, since only the flagged thread is
// held back.
INTERPOSER int poll(pollfd *requests, nfds_t count, int timeout)
{
    if (count >= 2 && late::nextWaitDelayMs > 0)
        ::usleep(useconds_t(std::exchange(late::nextWaitDelayMs, 0)) * 1000);
    if (late::PollFn real = interposer::next(late::nextPoll, "poll"))
        return real(requests, count, timeout);
    return int(syscall(SYS_poll, requests, count, timeout));
}

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// Well above the child's own set-up, far below the waits the cases start.
constexpr int childBoundMs = 60000;
constexpr int callBoundMs = 4000;

// Waits until the line takes no more of the kept output and bytesWritten()
// has reported what it took: the pseudo-terminal moves what it holds on to
// the far end's side for a while after a write.
bool stallOutput(VarnSerialPort &port)
{
    for (int i = 0; i < 100; ++i) {
        if (!port.waitForBytesWritten(50))
            return true;
    }
    return false;
}

enum class Worker { None, TimedOut, LoopReadFirst };
enum class Wait { ReadyRead, BytesWritten, Break, Flush };
enum class Call { BytesAvailable, Write, BytesToWrite, LineStatus, SetBaudRate };
enum class Slot { BytesWrittenAsksAvailable, ReadyReadWrites };

const char *nameOf(Call call)
{
    switch (call) {
    case Call::BytesAvailable:
        return "bytesAvailable()";
    case Call::Write:
        return "write(\"x\")";
    case Call::BytesToWrite:
        return "bytesToWrite()";
    case Call::LineStatus:
        return "lineStatus()";
    case Call::SetBaudRate:
        return "setBaudRate(BAUD9600)";
    }
    return "?";
}

void make(VarnSerialPort &port, Call call)
{
    switch (call) {
    case Call::BytesAvailable:
        port.bytesAvailable();
        return;
    case Call::Write:
        port.write("x");
        return;
    case Call::BytesToWrite:
        port.bytesToWrite();
        return;
    case Call::LineStatus:
        port.lineStatus();
        return;
    case Call::SetBaudRate:
        port.setBaudRate(BAUD9600);
        return;
    }
}

// A data row for each query mode.
void addBothModes()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");

    QTest::newRow("Polling") << VarnSerialBase::Polling;
    QTest::newRow("EventDriven") << VarnSerialBase::EventDriven;
}

} // namespace

Q_DECLARE_METATYPE(Worker)
Q_DECLARE_METATYPE(Wait)
Q_DECLARE_METATYPE(Call)
Q_DECLARE_METATYPE(Slot)
Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

class TestPosixEventWaits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void readyReadAfterWaitsThatFoundNothing_data();
    void readyReadAfterWaitsThatFoundNothing();
    void slotCallingInWhileAnotherThreadCloses_data();
    void slotCallingInWhileAnotherThreadCloses();
    void aboutToCloseSlotStillWrites_data();
    void aboutToCloseSlotStillWrites();
    void waitHandsKeptOutputOverWithoutEventLoop();
    void waitLeavesOtherCallsFree_data();
    void waitLeavesOtherCallsFree();
    void movedPortSignalsInItsNewThread_data();
    void movedPortSignalsInItsNewThread();
    void breakCutShortByCloseFails_data();
    void breakCutShortByCloseFails();
};

void TestPosixEventWaits::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestPosixEventWaits::readyReadAfterWaitsThatFoundNothing_data()
{
    QTest::addColumn<Worker>("worker");

    QTest::newRow("waits of the port's thread") << Worker::None;
    QTest::newRow("and a worker's wait that timed out") << Worker::TimedOut;
    // The loop's notifier reads the arrivals after the worker's wait found
    // the store empty and before that wait reaches the kernel.
    QTest::newRow("and a worker's wait that the loop's read came before")
        << Worker::LoopReadFirst;
}

// With a read time-out of 0 a read of an empty terminal returns 0 bytes:
// an idle line, not a hang-up.
void TestPosixEventWaits::readyReadAfterWaitsThatFoundNothing()
{
    QFETCH(Worker, worker);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    port.setTimeout(0);
    std::atomic<int> readyReads{0};
    connect(&port, &QIODevice::readyRead, &port, [&] { ++readyReads; }, Qt::DirectConnection);

    for (int i = 0; i < 3; ++i) {
        QVERIFY(!port.waitForReadyRead(0));
        QCoreApplication::processEvents();
    }
    if (worker == Worker::TimedOut) {
        std::atomic<bool> found{true};
        hangGuard::finishWithin(callBoundMs, "waitForReadyRead(50) on a worker",
                                [&] { found = port.waitForReadyRead(50); });
        QVERIFY(!found);
    }
    if (worker == Worker::LoopReadFirst) {
        std::atomic<bool> found{false};
        hangGuard::Background waiting([&] {
            late::nextWaitDelayMs = 400;
            found = port.waitForReadyRead(5000);
        });
        QThread::msleep(100);
        QVERIFY(pty.send("early"));
        QTRY_VERIFY_WITH_TIMEOUT(!waiting.running(), 8000);
        waiting.expectFinished(callBoundMs, "waitForReadyRead(5000) on a worker");
        QVERIFY(found);
        QCOMPARE(readyReads.load(), 1);
        QCOMPARE(port.read(5), QByteArray("early"));
        readyReads = 0;
    }
    QTest::qWait(100);
    QCOMPARE(readyReads.load(), 0);

    QVERIFY(pty.send(pattern(20)));
    QTRY_COMPARE_WITH_TIMEOUT(readyReads.load(), 1, 5000);
    QCOMPARE(port.bytesAvailable(), qint64(20));
    QCOMPARE(port.read(20), pattern(20));
}

void TestPosixEventWaits::slotCallingInWhileAnotherThreadCloses_data()
{
    QTest::addColumn<Slot>("slot");

    QTest::newRow("bytesWritten() slot calls bytesAvailable()") << Slot::BytesWrittenAsksAvailable;
    QTest::newRow("readyRead() slot calls bytesToWrite() and write()") << Slot::ReadyReadWrites;
}

// The slot waits a little so that close() is under way when it calls in.
void TestPosixEventWaits::slotCallingInWhileAnotherThreadCloses()
{
    QFETCH(Slot, slot);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));

    std::atomic<bool> entered{false};
    std::atomic<bool> slotReturned{false};
    std::unique_ptr<hangGuard::Background> closer;
    const auto callIn = [&] {
        if (entered.exchange(true))
            return;
        closer = std::make_unique<hangGuard::Background>([&] { port.close(); });
        QThread::msleep(200);
        if (slot == Slot::BytesWrittenAsksAvailable) {
            port.bytesAvailable();
        } else {
            port.bytesToWrite();
            port.write("x");
        }
        slotReturned = true;
    };
    if (slot == Slot::BytesWrittenAsksAvailable)
        connect(&port, &QIODevice::bytesWritten, &port, callIn, Qt::DirectConnection);
    else
        connect(&port, &QIODevice::readyRead, &port, callIn, Qt::DirectConnection);

    const hangGuard::Watchdog watchdog(10000, "the slot calling into the port during close()");
    if (slot == Slot::BytesWrittenAsksAvailable)
        QCOMPARE(port.write("hello"), qint64(5));
    else
        QVERIFY(pty.send("ping"));
    QTRY_VERIFY_WITH_TIMEOUT(slotReturned.load(), 8000);
    closer->expectFinished(8000, "close() on another thread");
    QVERIFY(!port.isOpen());
}

// The port is made and opened in a thread without an event loop, so only
// its waits can move the kept output.
void TestPosixEventWaits::aboutToCloseSlotStillWrites_data()
{
    addBothModes();
}

// aboutToClose() comes before the port takes its locks for closing: the
// slot's last words still reach the line.
void TestPosixEventWaits::aboutToCloseSlotStillWrites()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), mode);
    QVERIFY(port.open(QIODevice::ReadWrite));
    qint64 written = 0;
    qint64 available = -2;
    connect(&port, &QIODevice::aboutToClose, &port, [&] {
        written = port.write("bye\n");
        available = port.bytesAvailable();
    }, Qt::DirectConnection);
    hangGuard::finishWithin(callBoundMs, "close() with an aboutToClose() slot that writes",
                            [&] { port.close(); });
    QCOMPARE(written, qint64(4));
    QVERIFY(available != -2);
    QCOMPARE(pty.received(), QByteArray("bye\n"));
}

void TestPosixEventWaits::waitHandsKeptOutputOverWithoutEventLoop()
{
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    const QByteArray request = pattern(64 * KiB);
    const QByteArray reply("reply\n");
    FarEndReader farEnd(pty.master, request.size(), 4096, 0, [&] { pty.send(reply); });

    bool opened = false;
    qint64 written = -1;
    bool ready = false;
    qint64 receivedWhenWaitEnded = 0;
    QByteArray answer;
    hangGuard::finishWithin(20000, "the worker's write and waitForReadyRead(3000)", [&] {
        VarnSerialPort port(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
        opened = port.open(QIODevice::ReadWrite);
        if (!opened)
            return;
        written = port.write(request);
        ready = port.waitForReadyRead(3000);
        receivedWhenWaitEnded = farEnd.count();
        answer = port.readAll();
    });
    farEnd.stop();
    const QByteArray received = farEnd.join();

    QVERIFY(opened);
    QCOMPARE(written, request.size());
    QCOMPARE(receivedWhenWaitEnded, request.size());
    QCOMPARE(received.size(), request.size());
    QVERIFY(received == request);
    QVERIFY(ready);
    QCOMPARE(answer, reply);
}

void TestPosixEventWaits::waitLeavesOtherCallsFree_data()
{
    QTest::addColumn<Wait>("wait");
    QTest::addColumn<Call>("call");

    for (Call call : {Call::BytesAvailable, Call::Write, Call::BytesToWrite, Call::LineStatus,
                      Call::SetBaudRate})
        QTest::addRow("waitForReadyRead(30000), %s", nameOf(call)) << Wait::ReadyRead << call;
    for (Call call : {Call::Write, Call::BytesAvailable})
        QTest::addRow("waitForBytesWritten(30000), %s", nameOf(call)) << Wait::BytesWritten << call;
    for (Call call : {Call::Write, Call::BytesAvailable})
        QTest::addRow("sendBreak(5000), %s", nameOf(call)) << Wait::Break << call;
    QTest::addRow("flush(), %s", nameOf(Call::Write)) << Wait::Flush << Call::Write;
}

// A worker waits; the call from the main thread must return long before the
// wait ends, and close() then ends the wait.
void TestPosixEventWaits::waitLeavesOtherCallsFree()
{
    QFETCH(Wait, wait);
    QFETCH(Call, call);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    // flush() goes on while some output leaves within the time-out; the
    // pseudo-terminal makes room for a slow reader only every few hundred ms.
    VarnSerialPort port(pty.path, plainSettings(wait == Wait::Flush ? 1000 : 200),
                        VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));

    std::unique_ptr<FarEndReader> slowFarEnd;
    if (wait == Wait::BytesWritten || wait == Wait::Flush) {
        // More than the pseudo-terminal's buffers take: the rest is kept.
        QCOMPARE(port.write(pattern(MiB)), MiB);
        QVERIFY(stallOutput(port));
        QVERIFY(port.bytesToWrite() > 0);
    }
    if (wait == Wait::Flush) {
        // Some of the output leaves all the time, so flush() goes on.
        slowFarEnd = std::make_unique<FarEndReader>(pty.master, MiB, 64, 10);
    }

    hangGuard::Background worker([&] {
        switch (wait) {
        case Wait::ReadyRead:
            port.waitForReadyRead(30000);
            return;
        case Wait::BytesWritten:
            port.waitForBytesWritten(30000);
            return;
        case Wait::Break:
            port.sendBreak(5000);
            return;
        case Wait::Flush:
            port.flush();
            return;
        }
    });
    QThread::msleep(300);
    QVERIFY2(worker.running(), "the worker's wait ended before the call was made");

    hangGuard::finishWithin(callBoundMs, nameOf(call), [&] { make(port, call); });
    hangGuard::finishWithin(10000, "close() during the wait", [&] { port.close(); });
    worker.expectFinished(5000, "the worker's wait after close()");
}

void TestPosixEventWaits::movedPortSignalsInItsNewThread_data()
{
    QTest::addColumn<bool>("mainBlocked");

    QTest::newRow("main thread runs its loop") << false;
    QTest::newRow("main thread blocked") << true;
}

void TestPosixEventWaits::movedPortSignalsInItsNewThread()
{
    QFETCH(bool, mainBlocked);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    QThread worker;
    worker.start();
    auto *port = new VarnSerialPort(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
    QVERIFY(port->open(QIODevice::ReadWrite));
    // Connected before the move, which hands the port to the worker.
    QSemaphore arrived;
    std::atomic<QThread *> deliveredIn{nullptr};
    connect(port, &QIODevice::readyRead, port, [&] {
        deliveredIn = QThread::currentThread();
        arrived.release();
    }, Qt::DirectConnection);
    port->moveToThread(&worker);

    QVERIFY(pty.send("hello"));
    bool signalled;
    if (mainBlocked) {
        signalled = arrived.tryAcquire(1, 5000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(arrived.available() > 0, 5000);
        signalled = arrived.tryAcquire(1);
    }
    hangGuard::finishWithin(10000, "close() of the moved port", [&] { port->close(); });
    worker.quit();
    QVERIFY(worker.wait(10000));
    delete port;

    QVERIFY2(signalled, "readyRead() was not emitted");
    QCOMPARE(deliveredIn.load(), &worker);
}

void TestPosixEventWaits::breakCutShortByCloseFails_data()
{
    addBothModes();
}

void TestPosixEventWaits::breakCutShortByCloseFails()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), mode);
    QVERIFY(port.open(QIODevice::ReadWrite));

    std::atomic<bool> sent{true};
    hangGuard::Background breaker([&] { sent = port.sendBreak(5000); });
    QThread::msleep(200);
    hangGuard::finishWithin(10000, "close() during sendBreak(5000)", [&] { port.close(); });
    breaker.expectFinished(10000, "sendBreak(5000) after close()");
    QVERIFY2(!sent, "sendBreak() cut short by close() reported success");
}

QTEST_GUILESS_MAIN(TestPosixEventWaits)
#include "tst_posix_event_waits.moc"
