// One open port shared by five threads for a few seconds: a writer of
// numbered frames, a reader with read(), a reader with readLine(), a thread
// calling the setters and one asking for the line status, the count and the
// last error. The far end echoes every byte. Every frame must come back
// exactly once, in order and intact, and a watchdog turns a deadlock into a
// failure instead of a hung run.

#include "pty_fixture.h"
#include "varnportlock_p.h"
#include "../frame_stream.h"

#include <QtTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto loadTime = std::chrono::seconds(3);
constexpr auto deadlockBound = std::chrono::seconds(60);
constexpr int frameLimit = 200000;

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
    QStringList faults;
    std::vector<Chunk> chunks;
    QByteArray delivered; // what the reading call handed to its caller
    std::atomic<qint64> fromDriver{0}; // bytes in chunks, for other threads to watch
    std::thread thread;
};

std::atomic<quint64> nextTicket{0};
thread_local Worker *readerOfThisThread = nullptr;
std::atomic<qint64> strayBytes{0};

// Logs every successful readData() with a ticket taken under the port's own
// lock, so the tickets give the order in which bytes left the driver whichever
// thread read them.
class RecordingPort : public VarnSerialPort
{
public:
    using VarnSerialPort::VarnSerialPort;

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const VarnPortLock lock(mutex);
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

} // namespace

class TestSharedPort : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void everyFrameArrivesOnceInOrder();
};

void TestSharedPort::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
}

void TestSharedPort::everyFrameArrivesOnceInOrder()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 20};
    RecordingPort port(pty.path, settings);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    // Unbuffered: QIODevice's own read buffer lies outside the port's lock.
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.setTimeout(20);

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
            const qint64 written = port.write(bytes);
            if (written != bytes.size()) {
                writer.fault(QStringLiteral("frame %1: write gave %2").arg(number).arg(written));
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
    });
    setter.thread = std::thread([&] {
        static const BaudRateType rates[] = {BAUD9600, BAUD19200, BAUD38400, BAUD57600,
                                             BAUD115200, BAUD2400, BAUD300};
        static const DataBitsType sizes[] = {DATA_8, DATA_7, DATA_6};
        static const ParityType parities[] = {PAR_NONE, PAR_ODD, PAR_EVEN};
        static const StopBitsType stops[] = {STOP_1, STOP_2};
        static const FlowType flows[] = {FLOW_OFF, FLOW_HARDWARE, FLOW_XONXOFF};
        static const long timeouts[] = {20, 0, 5, 50};
        for (unsigned turn = 0; !stopOthers; ++turn) {
            port.setBaudRate(rates[turn % std::size(rates)]);
            port.setDataBits(sizes[turn % std::size(sizes)]);
            port.setParity(parities[turn % std::size(parities)]);
            port.setStopBits(stops[turn % std::size(stops)]);
            port.setFlowControl(flows[turn % std::size(flows)]);
            port.setTimeout(timeouts[turn % std::size(timeouts)]);
            port.setDtr(turn % 2);
            port.setRts(turn % 3);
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

    const QString difference = firstFrameDifference(
        mergedByTicket(reader.chunks, lineReader.chunks), expected, framesWritten.load());
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
    // Each call handed its caller exactly what the driver gave it, in order.
    for (const Worker *worker : {&reader, &lineReader})
        QCOMPARE(worker->delivered, concatenated(worker->chunks));
    QVERIFY(reader.progress > 0 && lineReader.progress > 0 && setter.progress > 0
            && watcher.progress > 0);
    qInfo("%d frames, %lld bytes each way: %lld through read(), %lld through readLine(); "
          "%llu setter rounds, %llu status rounds",
          framesWritten.load(), qint64(expected.size()), qint64(reader.delivered.size()),
          qint64(lineReader.delivered.size()), quint64(setter.progress),
          quint64(watcher.progress));
}

QTEST_GUILESS_MAIN(TestSharedPort)
#include "tst_shared_port.moc"
