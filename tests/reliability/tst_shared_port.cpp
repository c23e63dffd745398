// One open port shared by five threads for a few seconds: a writer of
// numbered frames, a reader with read(), a reader with readLine(), a thread
// calling the setters and one asking for the line status, the count and the
// last error. The far end echoes every byte. Every frame must come back
// exactly once, in order and intact, and a watchdog turns a deadlock into a
// failure instead of a hung run. With a long read time-out the readers wait
// for input most of the time, and the writer and the setters must not wait
// with them. Then a call waiting on the port meets close() from another
// thread.

#include "pty_fixture.h"
#include "../frame_stream.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto loadTime = std::chrono::seconds(3);
constexpr auto deadlockBound = std::chrono::seconds(60);
constexpr int frameLimit = 200000;
// A read time-out that a call queued behind a waiting reader would be held
// for, and the bound such a call must stay under: a queueing detector, far
// above what a write or a round of setters takes even under a sanitizer.
constexpr long longTimeout = 10000;
constexpr auto heldBound = std::chrono::milliseconds(longTimeout / 2);

qint64 millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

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
struct Worker
{
    explicit Worker(const char *workerName) : name(workerName) {}

    // Faults are read only after the join; `failed` tells other threads.
    void fault(const QString &text)
    {
        faults << text;
        failed = true;
    }

    const char *name;
    std::atomic<quint64> progress{0};
    std::atomic<bool> failed{false};
    std::atomic<bool> finished{false};
    std::atomic<qint64> longestCall{0}; // milliseconds, of the calls that must not wait
    QStringList faults;
    std::vector<Chunk> chunks;
    QByteArray delivered; // what the reading call handed to its caller
    std::atomic<qint64> fromDriver{0}; // bytes in chunks, for other threads to watch
    std::thread thread;
};

std::atomic<quint64> nextTicket{0};
thread_local Worker *readerOfThisThread = nullptr;
std::atomic<qint64> strayBytes{0};

// Logs every successful readData() with a ticket taken under a lock around
// the read, so the tickets give the order in which bytes left the driver
// whichever thread read them. Readers queue behind each other in the port
// anyway; the port's own mutex stays free, as it does for a reader waiting
// for input.
class RecordingPort : public VarnSerialPort
{
public:
    using VarnSerialPort::VarnSerialPort;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const std::lock_guard<std::mutex> lock(readOrder);
        const qint64 got = VarnSerialPort::readData(data, maxSize);
        if (got > 0) {
            Chunk chunk{nextTicket.fetch_add(1), QByteArray(data, int(got))};
            if (readerOfThisThread) {
                readerOfThisThread->chunks.push_back(std::move(chunk));
                readerOfThisThread->fromDriver += got;
            } else
                strayBytes += got;
        }
        return got;
    }

private:
    std::mutex readOrder;
};

// The far end of the line: sends back whatever reaches it.
void echo(int master, const std::atomic<bool> &stop, std::atomic<qint64> &echoed)
{
    char buffer[4096];
    while (!stop) {
        pollfd request = {master, POLLIN, 0};
        if (::poll(&request, 1, 20) <= 0)
            continue;
        const ssize_t got = ::read(master, buffer, sizeof buffer);
        if (got <= 0)
            continue;
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t written = ::write(master, buffer + sent, size_t(got - sent));
            if (written > 0)
                sent += written;
            else if (errno != EINTR && errno != EAGAIN)
                return;
        }
        echoed += got;
    }
}

// The largest value seen so far.
void keepLongest(std::atomic<qint64> &longest, qint64 value)
{
    qint64 seen = longest;
    while (value > seen && !longest.compare_exchange_weak(seen, value)) {
    }
}

// The call that waits on the port while close() comes from another thread.
enum class Waiting { Read, ReadLine, BytesAvailable, WriteForRoom };

// Sent by the far end to end the readers' last waits; never part of a frame.
constexpr char wakeByte = '~';

} // namespace

Q_DECLARE_METATYPE(Waiting)

class TestSharedPort : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void everyFrameArrivesOnceInOrder_data();
    void everyFrameArrivesOnceInOrder();
    void aWaitingCallHoldsNoOtherCall_data();
    void aWaitingCallHoldsNoOtherCall();
};

void TestSharedPort::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
}

void TestSharedPort::everyFrameArrivesOnceInOrder_data()
{
    QTest::addColumn<QList<int>>("timeouts"); // the port's first, then the setter's turns

    QTest::newRow("short time-outs") << QList<int>{20, 0, 5, 50};
    // The readers wait for input whenever the line is quiet.
    QTest::newRow("long time-out") << QList<int>{int(longTimeout)};
}

void TestSharedPort::everyFrameArrivesOnceInOrder()
{
    QFETCH(QList<int>, timeouts);

    PtyPair pty;
    QVERIFY(pty.isValid());
    const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF,
                                   timeouts.first()};
    RecordingPort port(pty.path, settings);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    // Unbuffered: QIODevice's own read buffer lies outside the port's lock.
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));

    std::atomic<bool> stopEcho{false};
    std::atomic<bool> stopOthers{false};
    std::atomic<qint64> echoed{0};
    std::atomic<int> framesWritten{0};
    std::atomic<bool> writerDone{false};
    std::thread farEnd(echo, pty.master, std::cref(stopEcho), std::ref(echoed));

    Worker writer("writer");
    Worker reader("read()");
    Worker lineReader("readLine()");
    Worker setter("setters");
    Worker watcher("status");

    writer.thread = std::thread([&] {
        const auto end = Clock::now() + loadTime;
        for (int number = 0; number < frameLimit && Clock::now() < end; ++number) {
            const QByteArray bytes = frame(number);
            // A write waits for room at most the time-out, which the
            // readers' load may pass: what did not go is written again. The
            // code of a write that sent nothing is not its own to read here,
            // since the other threads record theirs meanwhile: only a line
            // that takes nothing for many turns is a fault.
            qint64 sent = 0;
            for (int idle = 0; sent < bytes.size() && idle < 20;) {
                const auto start = Clock::now();
                const qint64 written = port.write(bytes.constData() + sent, bytes.size() - sent);
                keepLongest(writer.longestCall, millisecondsSince(start));
                idle = written > 0 ? 0 : idle + 1;
                sent += qMax<qint64>(written, 0);
            }
            if (sent != bytes.size()) {
                writer.fault(QStringLiteral("frame %1: write gave %2, code %3")
                                 .arg(number)
                                 .arg(sent)
                                 .arg(port.lastError()));
                break;
            }
            framesWritten = number + 1;
            ++writer.progress;
        }
        writerDone = true;
    });
    reader.thread = std::thread([&] {
        readerOfThisThread = &reader;
        char buffer[64];
        while (!stopOthers) {
            const qint64 got = port.read(buffer, sizeof buffer);
            if (got < 0)
                reader.fault(QStringLiteral("read() gave -1, code %1").arg(port.lastError()));
            else
                reader.delivered.append(buffer, int(got));
            ++reader.progress;
        }
        reader.finished = true;
    });
    lineReader.thread = std::thread([&] {
        readerOfThisThread = &lineReader;
        char line[96];
        for (qint64 maxSize = 2; !stopOthers; maxSize = maxSize % 90 + 2) {
            std::memset(line, 'X', sizeof line);
            const qint64 got = port.readLine(line, maxSize);
            const char *newline =
                got > 0 ? static_cast<const char *>(std::memchr(line, '\n', size_t(got))) : nullptr;
            // At most maxSize - 1 bytes, NUL-terminated, a newline only at the end.
            if (got < 0 || got >= maxSize || line[got] != '\0'
                || (newline && newline != line + got - 1)) {
                lineReader.fault(QStringLiteral("readLine(%1) gave %2").arg(maxSize).arg(got));
                break;
            }
            lineReader.delivered.append(line, int(got));
            ++lineReader.progress;
        }
        lineReader.finished = true;
    });
    setter.thread = std::thread([&] {
        static const BaudRateType rates[] = {BAUD9600, BAUD19200, BAUD38400, BAUD57600,
                                             BAUD115200, BAUD2400, BAUD300};
        static const DataBitsType sizes[] = {DATA_8, DATA_7, DATA_6};
        static const ParityType parities[] = {PAR_NONE, PAR_ODD, PAR_EVEN};
        static const StopBitsType stops[] = {STOP_1, STOP_2};
        static const FlowType flows[] = {FLOW_OFF, FLOW_HARDWARE, FLOW_XONXOFF};
        for (unsigned turn = 0; !stopOthers; ++turn) {
            const auto start = Clock::now();
            port.setBaudRate(rates[turn % std::size(rates)]);
            port.setDataBits(sizes[turn % std::size(sizes)]);
            port.setParity(parities[turn % std::size(parities)]);
            port.setStopBits(stops[turn % std::size(stops)]);
            port.setFlowControl(flows[turn % std::size(flows)]);
            port.setTimeout(timeouts.at(int(turn % unsigned(timeouts.size()))));
            port.setDtr(turn % 2);
            port.setRts(turn % 3);
            keepLongest(setter.longestCall, millisecondsSince(start));
            ++setter.progress;
        }
    });
    watcher.thread = std::thread([&] {
        while (!stopOthers) {
            // A pseudo-terminal has no modem lines to report.
            const ulong lines = port.lineStatus();
            if (lines != 0)
                watcher.fault(QStringLiteral("lineStatus() gave %1").arg(lines));
            const qint64 count = port.bytesAvailable();
            const ulong code = port.lastError();
            if (count < -1 || (code != ERR_NONE && code != ERR_TIMEOUT))
                watcher.fault(QStringLiteral("bytesAvailable() gave %1, code %2")
                                      .arg(count)
                                      .arg(code));
            ++watcher.progress;
            if (watcher.faults.size() > 10)
                break;
        }
        watcher.finished = true;
    });

    Worker *const workers[] = {&writer, &reader, &lineReader, &setter, &watcher};
    // Waits for a condition; a bound passed with some thread standing still
    // is a deadlock, and joining would hang the run, so it ends the process.
    const auto waitFor = [&](const char *what, const auto &done) {
        const auto end = Clock::now() + deadlockBound;
        while (!done()) {
            if (Clock::now() < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            QString stalled;
            for (Worker *worker : workers) {
                const quint64 before = worker->progress;
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                if (worker->progress == before && worker->thread.joinable())
                    stalled += QLatin1Char(' ') + QLatin1String(worker->name);
            }
            if (stalled.isEmpty())
                return false;
            std::fprintf(stderr, "deadlock while waiting for %s; stalled:%s\n", what,
                         qPrintable(stalled));
            std::fflush(stderr);
            std::abort();
        }
        return true;
    };

    QVERIFY(waitFor("the writer", [&] { return writerDone.load(); }));
    writer.thread.join();
    QByteArray expected;
    for (int number = 0; number < framesWritten; ++number)
        expected += frame(number);
    const bool drained = waitFor("the last frames", [&] {
        return reader.fromDriver + lineReader.fromDriver + strayBytes >= expected.size()
            || reader.failed || lineReader.failed;
    });
    stopOthers = true;
    // The far end ends the waits of those still waiting for input.
    waitFor("the waiting readers", [&] {
        if (reader.finished && lineReader.finished && watcher.finished)
            return true;
        pty.send(QByteArray(1, wakeByte));
        return false;
    });
    for (Worker *worker : {&reader, &lineReader, &setter, &watcher})
        worker->thread.join();
    stopEcho = true;
    farEnd.join();

    for (Worker *worker : workers)
        QVERIFY2(worker->faults.isEmpty(),
                 qPrintable(QLatin1String(worker->name) + QLatin1String(": ")
                            + worker->faults.join(QLatin1String("; "))));
    QVERIFY(drained);
    QCOMPARE(strayBytes.load(), qint64(0));
    QCOMPARE(echoed.load(), qint64(expected.size()));

    const QByteArray merged = mergedByTicket(reader.chunks, lineReader.chunks);
    const QString difference =
        firstFrameDifference(merged.left(expected.size()), expected, framesWritten.load());
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    const QByteArray woken = merged.mid(expected.size());
    QCOMPARE(woken.count(wakeByte), woken.size());
    // Each call handed its caller exactly what the driver gave it, in order.
    for (const Worker *worker : {&reader, &lineReader})
        QCOMPARE(worker->delivered, concatenated(worker->chunks));
    QVERIFY(reader.progress > 0 && lineReader.progress > 0 && setter.progress > 0
            && watcher.progress > 0);
    // No write and no round of setters waited for a reader's time-out.
    for (const Worker *worker : {&writer, &setter})
        QVERIFY2(worker->longestCall < heldBound.count(),
                 qPrintable(QStringLiteral("%1 held for %2 ms")
                                .arg(QLatin1String(worker->name))
                                .arg(worker->longestCall.load())));
    qInfo("%d frames, %lld bytes each way: %lld through read(), %lld through readLine(); "
          "%llu setter rounds, %llu status rounds",
          framesWritten.load(), qint64(expected.size()), qint64(reader.delivered.size()),
          qint64(lineReader.delivered.size()), quint64(setter.progress),
          quint64(watcher.progress));
}

void TestSharedPort::aWaitingCallHoldsNoOtherCall_data()
{
    QTest::addColumn<Waiting>("waiting");
    // What the waiting call gives once close() has ended its wait.
    QTest::addColumn<qint64>("lowest");
    QTest::addColumn<qint64>("highest");
    QTest::addColumn<ulong>("code");

    constexpr qint64 block = 1 << 20;
    QTest::newRow("read()") << Waiting::Read << qint64(-1) << qint64(-1) << ERR_READ_FAILED;
    QTest::newRow("readLine()") << Waiting::ReadLine << qint64(0) << qint64(0) << ERR_NONE;
    QTest::newRow("bytesAvailable()") << Waiting::BytesAvailable << qint64(0) << qint64(0)
                                      << ERR_NONE;
    // The far end reads nothing, so the writer waits for room with part of
    // the block written.
    QTest::newRow("write() waiting for room")
        << Waiting::WriteForRoom << qint64(1) << block - 1 << ERR_WRITE_FAILED;
}

// The call waits with nothing coming; meanwhile another thread uses the port,
// then closes it. Only the calls that queue with the waiting one (reads
// behind a read, writes behind a write, and the setters that wait for output
// to drain behind a writer that cannot drain) are left out.
void TestSharedPort::aWaitingCallHoldsNoOtherCall()
{
    QFETCH(Waiting, waiting);
    QFETCH(qint64, lowest);
    QFETCH(qint64, highest);
    QFETCH(ulong, code);

    PtyPair pty;
    QVERIFY(pty.isValid());
    InspectablePort port(pty.path);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.setTimeout(longTimeout);
    const int descriptor = port.descriptor();

    std::atomic<qint64> result{-2};
    std::atomic<bool> returned{false};
    std::thread waiter([&] {
        char buffer[64];
        switch (waiting) {
        case Waiting::Read:
            result = port.read(buffer, sizeof buffer);
            break;
        case Waiting::ReadLine:
            result = port.readLine(buffer, sizeof buffer);
            break;
        case Waiting::BytesAvailable:
            result = port.bytesAvailable();
            break;
        case Waiting::WriteForRoom:
            result = port.write(QByteArray(1 << 20, 'w'));
            break;
        }
        returned = true;
    });
    // Whatever fails, the waiter ends before the port goes.
    const auto joinWaiter = qScopeGuard([&] {
        port.close();
        if (waiter.joinable())
            waiter.join();
    });
    // Let the call settle into its wait.
    QTest::qWait(200);
    QVERIFY(!returned);

    QStringList held;
    const auto timed = [&](const char *what, const auto &call) {
        const auto start = Clock::now();
        call();
        if (millisecondsSince(start) >= heldBound.count())
            held << QLatin1String(what);
    };
    if (waiting != Waiting::WriteForRoom) {
        timed("write()", [&] { QCOMPARE(port.write("ping", 4), qint64(4)); });
        QCOMPARE(pty.received(), QByteArray("ping"));
        timed("setBaudRate()", [&] { port.setBaudRate(BAUD9600); });
        timed("setTimeout()", [&] { port.setTimeout(longTimeout); });
        QCOMPARE(port.baudRate(), BAUD9600);
    }
    timed("setDtr()", [&] { port.setDtr(false); });
    timed("lineStatus()", [&] { QCOMPARE(port.lineStatus(), 0ul); });
    timed("close()", [&] { port.close(); });
    QVERIFY2(held.isEmpty(), qPrintable(held.join(QLatin1String(", "))
                                        + QLatin1String(" waited for the waiting call")));
    QVERIFY(!port.isOpen());

    // The descriptor's number now names another file. A waiter still
    // holding it would read the byte waiting there, or write into it.
    int other[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, other), 0);
    QCOMPARE(::dup2(other[0], descriptor), descriptor);
    QCOMPARE(::write(other[1], "r", 1), ssize_t(1));
    const auto start = Clock::now();
    while (!returned && Clock::now() - start < heldBound)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    QVERIFY2(returned, "close() did not end the wait");
    waiter.join();
    int unread = 0;
    int written = 0;
    QCOMPARE(::ioctl(descriptor, FIONREAD, &unread), 0);
    QCOMPARE(::ioctl(other[1], FIONREAD, &written), 0);
    for (int fd : {descriptor, other[0], other[1]})
        ::close(fd);
    QCOMPARE(unread, 1);
    QCOMPARE(written, 0);

    QVERIFY2(result >= lowest && result <= highest,
             qPrintable(QStringLiteral("gave %1").arg(result.load())));
    QCOMPARE(port.lastError(), code);
}

QTEST_GUILESS_MAIN(TestSharedPort)
#include "tst_shared_port.moc"
