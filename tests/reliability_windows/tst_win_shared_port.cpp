// One open Windows port shared by five threads for a few seconds: a writer
// of numbered frames, a reader with read(), a reader with readLine(), a
// thread calling the setters and one asking for the line status, the count
// and the last error. The far end of the emulated line echoes every byte. In
// EventDriven mode the monitor's readyRead() drives both readers and its
// bytesWritten() must account for every byte written. Every frame must come
// back exactly once, in order and intact; a watchdog turns a deadlock into a
// failure instead of a hung run.

#include "reliability_fixture.h"
#include "varnportlock_p.h"
#include "../frame_stream.h"

#include <QtCore/QScopeGuard>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace fixture;
using reliability::waitOrAbort;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto loadTime = std::chrono::seconds(3);
constexpr int frameLimit = 200000;
// A read time-out that a call queued behind a waiting reader would be held
// for, and the bound such a call must stay under: a queueing detector, far
// above what a write or a round of setters takes even under a sanitizer.
constexpr long longTimeout = 10000;
constexpr auto heldBound = std::chrono::milliseconds(longTimeout / 2);

enum class Waiting { Read, WriteHeldByCts };
enum class Signal { ReadyRead, BytesWritten, DsrChanged };

// Far below deadlockBound, far above what the lock-order cases take: close()
// waits closeWaitMs for output the line holds.
constexpr auto lockOrderBound = std::chrono::seconds(10);
constexpr long closeWaitMs = 300;

QByteArray frame(int number)
{
    static const char digits[] = "0123456789abcdef";
    QByteArray bytes = "F" + QByteArray::number(number, 16).rightJustified(8, '0') + ':';
    const int length = number % 23;
    for (int i = 0; i < length; ++i)
        bytes += digits[(number * 7 + i * 13) % 16];
    return bytes + '\n';
}

// What one readData() call handed out, and its place among all such calls.
std::atomic<quint64> nextTicket{0};
thread_local std::vector<Chunk> *chunksOfThisThread = nullptr;
std::atomic<qint64> strayBytes{0};
// Everything read so far, for the test thread to watch while the chunks
// still belong to their readers.
std::atomic<qint64> bytesRead{0};

// Logs every successful readData() with a ticket taken under the port's own
// lock, so the tickets give the order in which bytes left the driver,
// whichever thread read them.
class RecordingPort : public ProbePort
{
public:
    using ProbePort::ProbePort;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const VarnPortLock lock(mutex);
        const qint64 got = ProbePort::readData(data, maxSize);
        if (got > 0) {
            bytesRead += got;
            Chunk chunk{nextTicket.fetch_add(1), QByteArray(data, int(got))};
            if (chunksOfThisThread)
                chunksOfThisThread->push_back(std::move(chunk));
            else
                strayBytes += got;
        }
        return got;
    }
};

// Counts the monitor's readyRead() signals; a reader that found nothing
// waits for the next one.
class ArrivalSignal
{
public:
    void announce()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    quint64 count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Returns once a signal came after `seen` was taken, or once released:
    // a signal that never comes leaves the reader waiting.
    void waitBeyond(quint64 seen)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return count_ != seen || released_; });
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    quint64 count_ = 0;
    bool released_ = false;
};

struct Worker
{
    explicit Worker(const char *workerName) : name(workerName) {}

    const char *name;
    std::atomic<quint64> progress{0};
    // Set by a reader that gave up on a fault, so nobody waits for its bytes.
    std::atomic<bool> gaveUp{false};
    // Set once the reading call handed its caller a byte.
    std::atomic<bool> deliveredAny{false};
    QStringList faults;
    std::vector<Chunk> chunks;
    QByteArray delivered; // what the reading call handed to its caller
    std::thread thread;
};

} // namespace

Q_DECLARE_METATYPE(Waiting)
Q_DECLARE_METATYPE(Signal)

class TestWinSharedPort : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void everyFrameArrivesOnceInOrder_data();
    void everyFrameArrivesOnceInOrder();
    void aWaitingCallHoldsNoOtherCall_data();
    void aWaitingCallHoldsNoOtherCall();
    void slotCallsInWhileAnotherThreadCloses_data();
    void slotCallsInWhileAnotherThreadCloses();
    void aboutToCloseSlotCallsInWhileAnotherThreadWrites();
};

void TestWinSharedPort::everyFrameArrivesOnceInOrder_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::newRow("event-driven") << VarnSerialBase::EventDriven;
    QTest::newRow("polling") << VarnSerialBase::Polling;
}

void TestWinSharedPort::everyFrameArrivesOnceInOrder()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    const bool eventDriven = mode == VarnSerialBase::EventDriven;
    nextTicket = 0;
    strayBytes = 0;
    bytesRead = 0;

    // A peer ready to receive: CTS up, so no flow control holds the line.
    setPeerLines(port1, false);
    ArrivalSignal arrivals;
    std::atomic<qint64> reportedWritten{0};
    const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, -1};
    RecordingPort port(QStringLiteral("COM1"), settings, mode);
    connect(&port, &QIODevice::readyRead, [&arrivals] { arrivals.announce(); });
    connect(&port, &QIODevice::bytesWritten,
            [&reportedWritten](qint64 bytes) { reportedWritten += bytes; });
    QVERIFY(port.open(readWrite));

    std::atomic<bool> stopEcho{false};
    std::atomic<bool> stopOthers{false};
    std::atomic<qint64> echoed{0};
    std::atomic<int> framesWritten{0};
    std::atomic<qint64> bytesWritten{0};
    std::atomic<bool> writerDone{false};
    // The far end of the line: sends back whatever reaches it.
    std::thread farEnd([&] {
        while (!stopEcho) {
            const std::string bytes = win32emu::takeTransmitted(port1);
            if (bytes.empty()) {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            win32emu::pushReceived(port1, bytes);
            echoed += qint64(bytes.size());
        }
    });
    // EventDriven readers wait for readyRead() once they found nothing;
    // Polling readers only give the others a turn.
    auto nothingRead = [&](quint64 seen) {
        if (eventDriven)
            arrivals.waitBeyond(seen);
        else
            std::this_thread::yield();
    };

    Worker writer("writer");
    Worker reader("read()");
    Worker lineReader("readLine()");
    Worker setter("setters");
    Worker watcher("status");

    // Two readers share one read lock, which is not fair: on a loaded
    // machine one of them can hold it through the whole load time. The
    // writer goes on, within a bound, until both have been handed bytes.
    const auto bothReadersServed = [&] {
        return (reader.deliveredAny && lineReader.deliveredAny) || reader.gaveUp
               || lineReader.gaveUp;
    };
    writer.thread = std::thread([&] {
        const auto start = Clock::now();
        const auto loadOver = [&] {
            const auto elapsed = Clock::now() - start;
            return elapsed >= loadTime * 5 || (elapsed >= loadTime && bothReadersServed());
        };
        for (int number = 0; number < frameLimit && !loadOver(); ++number) {
            const QByteArray bytes = frame(number);
            const qint64 written = port.write(bytes);
            if (written != bytes.size()) {
                writer.faults << QStringLiteral("frame %1: write gave %2, code %3")
                                     .arg(number)
                                     .arg(written)
                                     .arg(port.lastError());
                break;
            }
            bytesWritten += written;
            framesWritten = number + 1;
            ++writer.progress;
        }
        writerDone = true;
    });
    reader.thread = std::thread([&] {
        chunksOfThisThread = &reader.chunks;
        char buffer[64];
        while (!stopOthers) {
            const quint64 seen = arrivals.count();
            const qint64 got = port.read(buffer, sizeof buffer);
            if (got < 0)
                reader.faults << QStringLiteral("read() gave -1, code %1").arg(port.lastError());
            else if (got == 0)
                nothingRead(seen);
            else {
                reader.delivered.append(buffer, int(got));
                reader.deliveredAny = true;
            }
            ++reader.progress;
            if (reader.faults.size() > 10)
                break;
        }
        reader.gaveUp = !reader.faults.isEmpty();
    });
    lineReader.thread = std::thread([&] {
        chunksOfThisThread = &lineReader.chunks;
        char line[96];
        for (qint64 maxSize = 2; !stopOthers; maxSize = maxSize % 90 + 2) {
            const quint64 seen = arrivals.count();
            std::memset(line, 'X', sizeof line);
            const qint64 got = port.readLine(line, maxSize);
            const char *newline =
                got > 0 ? static_cast<const char *>(std::memchr(line, '\n', size_t(got))) : nullptr;
            // At most maxSize - 1 bytes, NUL-terminated, a newline only at the end.
            if (got < 0 || got >= maxSize || line[got] != '\0'
                || (newline && newline != line + got - 1)) {
                lineReader.faults << QStringLiteral("readLine(%1) gave %2").arg(maxSize).arg(got);
                lineReader.gaveUp = true;
                break;
            }
            if (got == 0)
                nothingRead(seen);
            lineReader.delivered.append(line, int(got));
            if (got > 0)
                lineReader.deliveredAny = true;
            ++lineReader.progress;
        }
    });
    setter.thread = std::thread([&] {
        // Values that are stored and applied without a warning.
        static const BaudRateType rates[] = {BAUD9600, BAUD19200, BAUD38400, BAUD57600,
                                             BAUD115200, BAUD2400, BAUD300};
        static const DataBitsType sizes[] = {DATA_8, DATA_7, DATA_6};
        static const ParityType parities[] = {PAR_NONE, PAR_ODD, PAR_EVEN};
        static const StopBitsType stops[] = {STOP_1, STOP_2};
        static const FlowType flows[] = {FLOW_OFF, FLOW_HARDWARE, FLOW_XONXOFF};
        // A polling read waits at most this long while it holds the port.
        static const long timeouts[] = {-1, 5, 20, -1};
        for (unsigned turn = 0; !stopOthers; ++turn) {
            port.setBaudRate(rates[turn % std::size(rates)]);
            port.setDataBits(sizes[turn % std::size(sizes)]);
            port.setParity(parities[turn % std::size(parities)]);
            port.setStopBits(stops[turn % std::size(stops)]);
            const FlowType flow = flows[turn % std::size(flows)];
            port.setFlowControl(flow);
            port.setTimeout(timeouts[turn % std::size(timeouts)]);
            port.setDtr(turn % 2);
            // Under hardware flow control RTS is the driver's to move.
            if (flow != FLOW_HARDWARE)
                port.setRts(turn % 4 < 2);
            ++setter.progress;
        }
    });
    watcher.thread = std::thread([&] {
        while (!stopOthers) {
            const ulong lines = port.lineStatus();
            if (lines != LINE_CTS)
                watcher.faults << QStringLiteral("lineStatus() gave %1").arg(lines);
            const qint64 count = port.bytesAvailable();
            const ulong code = port.lastError();
            if (count < 0 || code != ERR_NONE)
                watcher.faults << QStringLiteral("bytesAvailable() gave %1, code %2")
                                      .arg(count)
                                      .arg(code);
            if (port.bytesToWrite() < 0)
                watcher.faults << QStringLiteral("bytesToWrite() gave %1").arg(port.bytesToWrite());
            ++watcher.progress;
            if (watcher.faults.size() > 10)
                break;
        }
    });

    Worker *const workers[] = {&writer, &reader, &lineReader, &setter, &watcher};
    const auto state = [&] {
        QString text = QStringLiteral("echoed %1 bytes; progress:").arg(echoed.load());
        for (Worker *worker : workers)
            text += QStringLiteral(" %1 %2").arg(QLatin1String(worker->name)).arg(worker->progress);
        return text;
    };

    waitOrAbort("the writer", [&] { return writerDone.load(); }, state);
    writer.thread.join();
    QByteArray expected;
    for (int number = 0; number < framesWritten; ++number)
        expected += frame(number);
    waitOrAbort("the last frames", [&] {
        return bytesRead >= expected.size() || reader.gaveUp || lineReader.gaveUp;
    }, state);
    // Every write drained, so the monitor reports every byte, once.
    if (eventDriven)
        waitOrAbort("bytesWritten() to account for every byte",
                    [&] { return reportedWritten >= bytesWritten; }, state);
    stopOthers = true;
    arrivals.release();
    for (Worker *worker : {&reader, &lineReader, &setter, &watcher})
        worker->thread.join();
    port.close();
    stopEcho = true;
    farEnd.join();

    for (Worker *worker : workers)
        QVERIFY2(worker->faults.isEmpty(),
                 qPrintable(QLatin1String(worker->name) + QLatin1String(": ")
                            + worker->faults.join(QLatin1String("; "))));
    QCOMPARE(strayBytes.load(), qint64(0));
    QCOMPARE(bytesWritten.load(), qint64(expected.size()));
    QCOMPARE(echoed.load(), qint64(expected.size()));
    QCOMPARE(reportedWritten.load(), eventDriven ? bytesWritten.load() : qint64(0));

    const QString difference = firstFrameDifference(
        mergedByTicket(reader.chunks, lineReader.chunks), expected, framesWritten.load());
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // Each call handed its caller exactly what the driver gave it, in order.
    for (const Worker *worker : {&reader, &lineReader})
        QCOMPARE(worker->delivered, concatenated(worker->chunks));
    QVERIFY(reader.progress > 0 && lineReader.progress > 0 && setter.progress > 0
            && watcher.progress > 0);
    QVERIFY2(!reader.delivered.isEmpty(), "read() was never handed a byte");
    QVERIFY2(!lineReader.delivered.isEmpty(), "readLine() was never handed a byte");
    qInfo("%s: %d frames, %lld bytes each way: %lld through read(), %lld through readLine(); "
          "%llu setter rounds, %llu status rounds, %lld bytes reported written",
          QTest::currentDataTag(), framesWritten.load(), qint64(expected.size()),
          qint64(reader.delivered.size()), qint64(lineReader.delivered.size()),
          quint64(setter.progress), quint64(watcher.progress), reportedWritten.load());
}

void TestWinSharedPort::aWaitingCallHoldsNoOtherCall_data()
{
    QTest::addColumn<Waiting>("waiting");
    // What the waiting call gives once close() has ended its wait.
    QTest::addColumn<qint64>("result");
    QTest::addColumn<ulong>("code");

    QTest::newRow("read()") << Waiting::Read << qint64(-1) << ERR_READ_FAILED;
    // Hardware flow control with CTS low: nothing goes out, and close()
    // drops what waits.
    QTest::newRow("write() held by CTS") << Waiting::WriteHeldByCts << qint64(-1)
                                         << ERR_WRITE_FAILED;
}

// A Polling call waits with nothing coming; meanwhile another thread uses
// the port, then closes it. Only the calls that queue with the waiting one
// (reads behind a read, writes behind a write) are left out.
void TestWinSharedPort::aWaitingCallHoldsNoOtherCall()
{
    QFETCH(Waiting, waiting);
    QFETCH(qint64, result);
    QFETCH(ulong, code);

    const bool heldByCts = waiting == Waiting::WriteHeldByCts;
    win32emu::setModemLines(port1, !heldByCts, false, false, false);
    ProbePort port(QStringLiteral("COM1"));
    port.setTimeout(longTimeout);
    QVERIFY(port.open(readWrite));

    std::atomic<qint64> got{-2};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        char buffer[64];
        switch (waiting) {
        case Waiting::Read:
            got = port.read(buffer, sizeof buffer);
            break;
        case Waiting::WriteHeldByCts:
            got = port.write("held", 4);
            break;
        }
        returned = true;
    });
    // Whatever fails, the waiter ends before the port goes.
    const auto joinWaiter = qScopeGuard([&] {
        port.close();
        waiter.join();
    });
    if (heldByCts)
        QTRY_COMPARE(win32emu::pendingWrites(port1), 1);
    else
        QTRY_COMPARE(win32emu::pendingReads(port1), 1);

    QStringList held;
    const auto timed = [&](const char *what, const auto &call) {
        const auto start = Clock::now();
        call();
        if (Clock::now() - start >= heldBound)
            held << QLatin1String(what);
    };
    if (!heldByCts) {
        timed("write()", [&] { QCOMPARE(port.write("ping", 4), qint64(4)); });
        QCOMPARE(win32emu::takeTransmitted(port1), std::string("ping"));
    }
    timed("bytesAvailable()", [&] { QCOMPARE(port.bytesAvailable(), qint64(0)); });
    timed("setBaudRate()", [&] { port.setBaudRate(BAUD9600); });
    timed("setTimeout()", [&] { port.setTimeout(longTimeout); });
    timed("setDtr()", [&] { port.setDtr(false); });
    timed("lineStatus()", [&] { QCOMPARE(port.lineStatus(), heldByCts ? 0ul : LINE_CTS); });
    QCOMPARE(win32emu::dcb(port1).BaudRate, DWORD(CBR_9600));
    if (heldByCts) {
        // How long close() waits for output that does not move.
        port.setTimeout(100);
        QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: closing COM1 dropped 4 bytes the "
                                           "line did not take in time");
    }
    port.close();
    QVERIFY(!port.isOpen());
    QVERIFY2(held.isEmpty(), qPrintable(held.join(QLatin1String(", "))
                                        + QLatin1String(" waited for the waiting call")));
    // close() ended the wait; the waiter goes on from there.
    QTRY_VERIFY_WITH_TIMEOUT(returned, int(heldBound.count()));
    QCOMPARE(got.load(), result);
    QCOMPARE(port.lastError(), code);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string());
}

void TestWinSharedPort::slotCallsInWhileAnotherThreadCloses_data()
{
    QTest::addColumn<Signal>("signal");
    QTest::newRow("readyRead()") << Signal::ReadyRead;
    QTest::newRow("bytesWritten()") << Signal::BytesWritten;
    QTest::newRow("dsrChanged()") << Signal::DsrChanged;
}

// A slot connected directly runs on the monitor thread and calls into the
// port while another thread is inside close(), holding the port mutex while
// it waits for output the line holds. Were the signal emitted under any lock
// of the port that close() takes meanwhile (the bytes-to-write records, the
// deliveries' lock, the read or write lock, ...), the slot would wait for
// close() and close() for the slot: the watchdog names that and ends the run.
void TestWinSharedPort::slotCallsInWhileAnotherThreadCloses()
{
    QFETCH(Signal, signal);
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    port.setTimeout(closeWaitMs);
    Gate gate;
    std::atomic<bool> slotReturned{false};
    std::atomic<qint64> available{-2}, toWrite{-2};
    std::atomic<ulong> status{~0ul};
    const auto slot = [&] {
        if (slotReturned)
            return;
        gate.arriveAndWait();
        available = port.bytesAvailable();
        status = port.lineStatus();
        toWrite = port.bytesToWrite();
        slotReturned = true;
    };
    switch (signal) {
    case Signal::ReadyRead:
        connect(&port, &QIODevice::readyRead, &port, slot, Qt::DirectConnection);
        break;
    case Signal::BytesWritten:
        connect(&port, &QIODevice::bytesWritten, &port, slot, Qt::DirectConnection);
        break;
    case Signal::DsrChanged:
        connect(&port, &VarnSerialBase::dsrChanged, &port, slot, Qt::DirectConnection);
        break;
    }
    QVERIFY(port.open(readWrite));
    QTRY_VERIFY(win32emu::waitPending(port1));
    switch (signal) {
    case Signal::ReadyRead:
        win32emu::pushReceived(port1, "in");
        break;
    case Signal::BytesWritten:
        QCOMPARE(port.write("out", 3), qint64(3));
        break;
    case Signal::DsrChanged:
        setPeerLines(port1, true);
        break;
    }
    QVERIFY(gate.waitForArrival());

    // Output the line holds keeps close() in its wait, under the port mutex.
    win32emu::holdTransmit(port1, true);
    QCOMPARE(port.write("held", 4), qint64(4));
    QTest::ignoreMessage(QtWarningMsg, "Win_VarnSerialPort: closing COM1 dropped 4 bytes the "
                                       "line did not take in time");
    std::atomic<bool> closed{false};
    const int asked = win32emu::callCount("ClearCommError");
    std::thread closer([&] {
        port.close();
        closed = true;
    });
    waitOrAbort(
        "close() to wait for the held output",
        [&] { return win32emu::callCount("ClearCommError") > asked + 2 || closed; }, {},
        lockOrderBound);
    gate.open();
    waitOrAbort(
        "the slot and close() to return",
        [&] { return slotReturned && closed; },
        [&] {
            return QStringLiteral("slot returned: %1, close() returned: %2")
                .arg(slotReturned.load())
                .arg(closed.load());
        },
        lockOrderBound);
    closer.join();
    QVERIFY(!port.isOpen());
    // The slot ran once close() let the mutex go: on a closed port, or on
    // one about to close.
    QVERIFY(available >= 0);
    QVERIFY(toWrite >= 0);
    QVERIFY(status != ~0ul);
    win32emu::holdTransmit(port1, false);
}

// QIODevice's close() emits aboutToClose(). A slot connected directly runs on
// the closing thread and writes while another thread's write waits for the
// port mutex holding the write lock: were aboutToClose() emitted under the
// port mutex, the slot would wait for that write lock and the writer for the
// mutex, for good.
void TestWinSharedPort::aboutToCloseSlotCallsInWhileAnotherThreadWrites()
{
    ProbePort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    std::atomic<bool> writerEntered{false}, slotReturned{false}, closed{false};
    std::atomic<qint64> writerGot{-2}, slotGot{-2};
    std::thread writer;
    connect(
        &port, &QIODevice::aboutToClose, &port,
        [&] {
            writer = std::thread([&] {
                writerEntered = true;
                writerGot = port.write("w", 1);
            });
            while (!writerEntered)
                std::this_thread::yield();
            // Long enough for the writer to take the write lock and go for
            // the port mutex.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            slotGot = port.write("s", 1);
            slotReturned = true;
        },
        Qt::DirectConnection);
    std::thread closer([&] {
        port.close();
        closed = true;
    });
    waitOrAbort(
        "the aboutToClose() slot and close() to return",
        [&] { return slotReturned && closed; },
        [&] {
            return QStringLiteral("slot returned: %1, close() returned: %2, writer got %3")
                .arg(slotReturned.load())
                .arg(closed.load())
                .arg(writerGot.load());
        },
        lockOrderBound);
    closer.join();
    writer.join();
    QVERIFY(!port.isOpen());
    // The device had gone already: both writes fail, and nothing went out.
    QCOMPARE(writerGot.load(), qint64(-1));
    QCOMPARE(slotGot.load(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_WRITE_FAILED);
    QCOMPARE(win32emu::takeTransmitted(port1), std::string());
}

QTEST_GUILESS_MAIN(TestWinSharedPort)
#include "tst_win_shared_port.moc"
