// EventDriven ports on a pseudo-terminal: readyRead() and bytesWritten() from
// the port's event loop, output kept while the far end does not read, close()
// and destruction with bytes kept, a port in a worker thread, and the waits of
// both modes.

#include "../qtcore_tsan_options.h"
#include "far_end.h"
#include "pty_fixture.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

qint64 sumOf(const QSignalSpy &spy)
{
    qint64 sum = 0;
    for (const QList<QVariant> &arguments : spy)
        sum += arguments.at(0).toLongLong();
    return sum;
}

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// Deletions that close() hands to the event loop.
void runDeferredDeletions()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Everything the far end can read now, without waiting.
QByteArray drainFarEnd(int master)
{
    QByteArray bytes;
    pollfd request = {master, POLLIN, 0};
    while (::poll(&request, 1, 0) > 0 && (request.revents & POLLIN)) {
        char chunk[4096];
        const ssize_t count = ::read(master, chunk, sizeof chunk);
        if (count <= 0)
            break;
        bytes.append(chunk, int(count));
    }
    return bytes;
}

// A far end that reads `total` bytes a little at a time, as a slow device does.
class SlowReader
{
public:
    SlowReader(int master, qint64 total)
        : thread_([this, master, total] {
              while (received_.size() < total) {
                  pollfd request = {master, POLLIN, 0};
                  if (::poll(&request, 1, 10000) <= 0)
                      return;
                  char chunk[4096];
                  const ssize_t count = ::read(master, chunk, sizeof chunk);
                  if (count <= 0)
                      return;
                  received_.append(chunk, int(count));
                  std::this_thread::sleep_for(std::chrono::microseconds(300));
              }
          })
    {
    }
    ~SlowReader() { join(); }
    SlowReader(const SlowReader &) = delete;
    SlowReader &operator=(const SlowReader &) = delete;

    QByteArray join()
    {
        if (thread_.joinable())
            thread_.join();
        return received_;
    }

private:
    QByteArray received_;
    std::thread thread_;
};

// Sends bytes to the port after a delay, from a thread of its own.
class LateSender
{
public:
    LateSender(int master, QByteArray bytes, int delayMs)
        : thread_([master, bytes, delayMs] {
              std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
              if (::write(master, bytes.constData(), size_t(bytes.size())) != bytes.size())
                  qFatal("the far end could not send");
          })
    {
    }
    ~LateSender() { thread_.join(); }
    LateSender(const LateSender &) = delete;
    LateSender &operator=(const LateSender &) = delete;

private:
    std::thread thread_;
};

// Waits until the line takes no more of the kept output: the pseudo-terminal
// moves what it holds on to the far end's side for a while after a write.
bool stallOutput(VarnSerialPort &port)
{
    for (int i = 0; i < 100; ++i) {
        if (!port.waitForBytesWritten(50))
            return true;
    }
    return false;
}

const PortSettings lineSettings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 200};

bool openPort(VarnSerialPort &port, QIODevice::OpenMode mode)
{
    return port.open(mode);
}

} // namespace

// Opens and deletes a port in the port's own thread, called through QtCore's
// queue, whose hand-over ThreadSanitizer cannot see: each slot first takes the
// lock that the caller released once its set-up was done.
class PortKeeper : public QObject
{
    Q_OBJECT

public:
    void releaseSetUp() { const std::lock_guard<std::mutex> guard(handOver); }

    VarnSerialPort *port = nullptr;
    std::atomic<bool> opened{false};

public slots:
    void loopRuns() {}
    void openPort()
    {
        releaseSetUp();
        opened = port->open(QIODevice::ReadWrite);
    }
    void deletePort()
    {
        releaseSetUp();
        delete port;
    }

private:
    std::mutex handOver;
};

class TestPosixEvents : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void readyReadOncePerBatch_data();
    void readyReadOncePerBatch();
    void readyReadIsNeverNested();
    void twoThousandLinesThroughReadLine();
    void noReadyReadAfterClose_data();
    void noReadyReadAfterClose();
    void writeOfOneMiBReturnsAtOnce();
    void writtenBytesAreReportedFromTheLoop();
    void closeHandsOverWhatTheLineTakes_data();
    void closeHandsOverWhatTheLineTakes();
    void flushHandsOverKeptBytes();
    void followsThePortToAWorkerThread_data();
    void followsThePortToAWorkerThread();
    void modeChangesAtTheNextOpen();
    void pseudoTerminalHasNoModemStatusWait();

    void waitForReadyRead_data();
    void waitForReadyRead();
    void waitForReadyReadAnnouncesOnce();
    void waitForBytesWritten_data();
    void waitForBytesWritten();
    void waitsWorkWithoutAnEventLoop();
    void closeEndsAWait_data();
    void closeEndsAWait();
};

void TestPosixEvents::init()
{
    // open() reports its progress in debug messages; the cases that look at
    // messages install their own log.
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestPosixEvents::readyReadOncePerBatch_data()
{
    QTest::addColumn<bool>("buffered");
    QTest::addColumn<bool>("slotReads");

    QTest::newRow("buffered, readAll()") << true << true;
    QTest::newRow("unbuffered, readAll()") << false << true;
    // Bytes left unread are not announced again; only new ones are.
    QTest::newRow("buffered, slot reads nothing") << true << false;
    QTest::newRow("unbuffered, slot reads nothing") << false << false;
}

void TestPosixEvents::readyReadOncePerBatch()
{
    QFETCH(bool, buffered);
    QFETCH(bool, slotReads);

    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(openPort(port, buffered ? QIODevice::ReadWrite
                                    : QIODevice::ReadWrite | QIODevice::Unbuffered));
    QSignalSpy spy(&port, &QIODevice::readyRead);
    QByteArray got;
    QList<QThread *> threads;
    connect(&port, &QIODevice::readyRead, this, [&] {
        threads << QThread::currentThread();
        if (slotReads)
            got += port.readAll();
    });

    QVERIFY(pty.send("first"));
    QTRY_COMPARE(spy.count(), 1);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    QVERIFY(pty.send("second"));
    QTRY_COMPARE(spy.count(), 2);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(threads, QList<QThread *>({QThread::currentThread(), QThread::currentThread()}));
    if (slotReads) {
        QCOMPARE(got, QByteArray("firstsecond"));
        QCOMPARE(port.bytesAvailable(), qint64(0));
    } else {
        QCOMPARE(port.bytesAvailable(), qint64(11));
        QCOMPARE(port.size(), qint64(11));
        QCOMPARE(port.readAll(), QByteArray("firstsecond"));
    }
}

// A slot that runs an event loop while more bytes come gets no readyRead()
// from inside itself; the bytes are announced once it has returned.
void TestPosixEvents::readyReadIsNeverNested()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered));
    int depth = 0;
    int deepest = 0;
    int calls = 0;
    QByteArray got;
    connect(&port, &QIODevice::readyRead, this, [&] {
        ++calls;
        deepest = qMax(deepest, ++depth);
        got += port.readAll();
        if (calls == 1) {
            pty.send("late");
            QTest::qWait(100);
        }
        --depth;
    });

    QVERIFY(pty.send("early"));
    QTRY_COMPARE(got, QByteArray("earlylate"));
    QCOMPARE(calls, 2);
    QCOMPARE(deepest, 1);
}

void TestPosixEvents::twoThousandLinesThroughReadLine()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(openPort(port, QIODevice::ReadWrite));
    QByteArray sent;
    for (int i = 0; i < 2000; ++i)
        sent += "line " + QByteArray::number(i) + " of the far end\n";
    QList<QByteArray> lines;
    connect(&port, &QIODevice::readyRead, this, [&] {
        while (port.canReadLine())
            lines << port.readLine();
    });

    // The far end writes as the line takes it, in pieces that cut lines.
    std::thread farEnd([&] {
        for (qsizetype at = 0; at < sent.size();) {
            const qsizetype piece = qMin<qsizetype>(700, sent.size() - at);
            const ssize_t written = ::write(pty.master, sent.constData() + at, size_t(piece));
            if (written <= 0)
                return;
            at += written;
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(lines.size(), 2000, 20000);
    farEnd.join();
    QCOMPARE(lines.join(), sent);
    QCOMPARE(port.bytesAvailable(), qint64(0));
}

void TestPosixEvents::noReadyReadAfterClose_data()
{
    QTest::addColumn<bool>("closeInSlot");

    QTest::newRow("bytes waiting, closed before the loop runs") << false;
    QTest::newRow("closed by a readyRead() slot") << true;
}

void TestPosixEvents::noReadyReadAfterClose()
{
    QFETCH(bool, closeInSlot);

    PtyPair pty;
    const int descriptors = openDescriptorCount();
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(openPort(port, QIODevice::ReadWrite));
    // The device, close()'s wake-up, the store's signal and the epoll set of
    // the output notifier.
    QCOMPARE(openDescriptorCount(), descriptors + 4);
    QSignalSpy spy(&port, &QIODevice::readyRead);
    connect(&port, &QIODevice::readyRead, this, [&] {
        if (closeInSlot)
            port.close();
    });

    QVERIFY(pty.send("bytes"));
    if (closeInSlot) {
        QTRY_COMPARE(spy.count(), 1);
        QVERIFY(!port.isOpen());
    } else {
        // Waited for without an event loop, so the notifier has not run.
        for (int i = 0; i < 500 && port.size() < 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        QCOMPARE(port.size(), qint64(5));
        port.close();
    }
    QVERIFY(pty.send("more"));
    QTest::qWait(100);
    QCOMPARE(spy.count(), closeInSlot ? 1 : 0);
    runDeferredDeletions();
    QCOMPARE(openDescriptorCount(), descriptors);
}

void TestPosixEvents::writeOfOneMiBReturnsAtOnce()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(openPort(port, QIODevice::ReadWrite));
    QSignalSpy written(&port, &QIODevice::bytesWritten);
    QList<QThread *> threads;
    connect(&port, &QIODevice::bytesWritten, this,
            [&] { threads << QThread::currentThread(); });
    const QByteArray payload = pattern(MiB);

    // The far end reads nothing yet: the driver takes a few KiB, the port
    // keeps the rest, and write() returns all the same. Nothing is reported
    // from inside write().
    QCOMPARE(port.write(payload), MiB);
    QCOMPARE(port.bytesToWrite(), MiB);
    QCOMPARE(written.count(), 0);
    QTest::qWait(50);
    QVERIFY(port.bytesToWrite() > MiB / 2);

    SlowReader farEnd(pty.master, MiB);
    QTRY_COMPARE_WITH_TIMEOUT(sumOf(written), MiB, 30000);
    QCOMPARE(farEnd.join(), payload);
    QCOMPARE(port.bytesToWrite(), qint64(0));
    QVERIFY(written.count() > 1);
    QCOMPARE(threads.size(), written.count());
    QCOMPARE(threads.count(QThread::currentThread()), threads.size());
}

// A write the driver takes whole is still reported from the event loop, and
// counted by bytesToWrite() until then.
void TestPosixEvents::writtenBytesAreReportedFromTheLoop()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered));
    QSignalSpy written(&port, &QIODevice::bytesWritten);

    QCOMPARE(port.write("hello"), qint64(5));
    QCOMPARE(port.write(" there"), qint64(6));
    QCOMPARE(written.count(), 0);
    QCOMPARE(port.bytesToWrite(), qint64(11));
    QTRY_COMPARE(sumOf(written), qint64(11));
    QCOMPARE(port.bytesToWrite(), qint64(0));
    QCOMPARE(pty.received(), QByteArray("hello there"));
    QTest::qWait(50);
    QCOMPARE(sumOf(written), qint64(11));
}

void TestPosixEvents::closeHandsOverWhatTheLineTakes_data()
{
    QTest::addColumn<bool>("destroy");

    QTest::newRow("close()") << false;
    // Destruction hands over and drops alike, but reports nothing.
    QTest::newRow("destruction") << true;
}

void TestPosixEvents::closeHandsOverWhatTheLineTakes()
{
    QFETCH(bool, destroy);

    PtyPair pty;
    const int descriptors = openDescriptorCount();
    auto port = std::make_unique<VarnSerialPort>(pty.path, lineSettings,
                                                 VarnSerialBase::EventDriven);
    port->setTimeout(50);
    QVERIFY(openPort(*port, QIODevice::ReadWrite));
    qint64 reported = 0;
    connect(port.get(), &QIODevice::bytesWritten, this, [&](qint64 n) { reported += n; });
    const QByteArray payload = pattern(256 * KiB);
    QCOMPARE(port->write(payload), payload.size());
    // The output notifier is armed and bytes are kept when close() comes.
    QVERIFY(port->bytesToWrite() > 0);

    qint64 dropped = -1;
    {
        MessageLog log;
        if (destroy)
            port.reset();
        else
            port->close();
        const QRegularExpression said(QStringLiteral(
            "^Posix_VarnSerialPort: closing %1 dropped (\\d+) bytes the line did not take in "
            "time$")
                                          .arg(QRegularExpression::escape(pty.path)));
        for (const QString &text : log.texts()) {
            const QRegularExpressionMatch match = said.match(text);
            if (match.hasMatch())
                dropped = match.captured(1).toLongLong();
        }
    }
    QVERIFY(dropped > 0);
    // The far end gets exactly what was not dropped, in order.
    const QByteArray arrived = drainFarEnd(pty.master);
    QCOMPARE(arrived.size() + dropped, payload.size());
    QCOMPARE(arrived, payload.left(arrived.size()));
    if (destroy) {
        QCOMPARE(reported, qint64(0));
    } else {
        QCOMPARE(reported, arrived.size());
        QCOMPARE(port->bytesToWrite(), qint64(0));
        QTest::qWait(50);
        QCOMPARE(reported, arrived.size());
    }
    runDeferredDeletions();
    QCOMPARE(openDescriptorCount(), descriptors);
}

void TestPosixEvents::flushHandsOverKeptBytes()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    port.setTimeout(2000);
    QVERIFY(openPort(port, QIODevice::ReadWrite));
    QSignalSpy written(&port, &QIODevice::bytesWritten);
    const QByteArray payload = pattern(128 * KiB);
    QCOMPARE(port.write(payload), payload.size());

    // flush() waits while the far end reads; the reports still come from
    // the loop afterwards.
    SlowReader farEnd(pty.master, payload.size());
    port.flush();
    QCOMPARE(port.bytesToWrite(), payload.size());
    QCOMPARE(written.count(), 0);
    QCOMPARE(farEnd.join(), payload);
    QTRY_COMPARE(sumOf(written), payload.size());
    QCOMPARE(port.bytesToWrite(), qint64(0));
}

void TestPosixEvents::followsThePortToAWorkerThread_data()
{
    QTest::addColumn<bool>("openInWorker");

    QTest::newRow("opened from the main thread") << false;
    QTest::newRow("opened in the worker") << true;
}

void TestPosixEvents::followsThePortToAWorkerThread()
{
    QFETCH(bool, openInWorker);

    PtyPair pty;
    QThread worker;
    worker.start();
    const auto stopWorker = qScopeGuard([&worker] {
        worker.quit();
        worker.wait();
    });
    PortKeeper keeper;
    keeper.moveToThread(&worker);
    // Once the worker's loop runs, its dispatcher holds its descriptors.
    QVERIFY(QMetaObject::invokeMethod(&keeper, "loopRuns", Qt::BlockingQueuedConnection));
    const int descriptors = openDescriptorCount();
    auto *port = new VarnSerialPort(pty.path, lineSettings, VarnSerialBase::EventDriven);
    keeper.port = port;
    port->moveToThread(&worker);
    std::mutex lock;
    QByteArray got;
    QList<QThread *> threads;
    connect(port, &QIODevice::readyRead, port, [&] {
        const QByteArray bytes = port->readAll();
        const std::lock_guard<std::mutex> guard(lock);
        threads << QThread::currentThread();
        got += bytes;
    }, Qt::DirectConnection);
    const auto gotSoFar = [&] {
        const std::lock_guard<std::mutex> guard(lock);
        return got;
    };

    if (openInWorker) {
        keeper.releaseSetUp();
        QVERIFY(QMetaObject::invokeMethod(&keeper, "openPort", Qt::BlockingQueuedConnection));
    } else {
        keeper.opened = openPort(*port, QIODevice::ReadWrite);
    }
    QVERIFY(keeper.opened.load());
    QVERIFY(pty.send("to the worker"));
    QTRY_COMPARE(gotSoFar(), QByteArray("to the worker"));

    // Closed from a thread other than its own, the port falls silent at once.
    port->close();
    QVERIFY(pty.send("after close"));
    QTest::qWait(100);
    {
        const std::lock_guard<std::mutex> guard(lock);
        QCOMPARE(got, QByteArray("to the worker"));
        QCOMPARE(threads, QList<QThread *>({&worker}));
    }
    keeper.releaseSetUp();
    QVERIFY(QMetaObject::invokeMethod(&keeper, "deletePort", Qt::BlockingQueuedConnection));
    // The worker's loop deletes the notifiers and lets go of the number they
    // watched.
    QTRY_COMPARE(openDescriptorCount(), descriptors);
}

void TestPosixEvents::modeChangesAtTheNextOpen()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::Polling);
    QVERIFY(openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered));
    QSignalSpy spy(&port, &QIODevice::readyRead);
    port.setQueryMode(VarnSerialBase::EventDriven);
    QVERIFY(pty.send("polled"));
    QTest::qWait(100);
    QCOMPARE(spy.count(), 0);
    QCOMPARE(port.read(16), QByteArray("polled"));

    port.close();
    QVERIFY(openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.setQueryMode(VarnSerialBase::Polling);
    QVERIFY(pty.send("announced"));
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(port.read(16), QByteArray("announced"));
}

// A pseudo-terminal has no TIOCMIWAIT: no thread is started, and the port
// says so once.
void TestPosixEvents::pseudoTerminalHasNoModemStatusWait()
{
    PtyPair pty;
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=true"));
    const int threads = threadCount();
    const QString said = QStringLiteral("Posix_VarnSerialPort: %1 has no modem-status wait "
                                        "(TIOCMIWAIT), so dsrChanged() is not emitted")
                             .arg(pty.path);
    MessageLog log;
    {
        // Constructing in this mode says nothing.
        VarnSerialPort quiet(pty.path, lineSettings, VarnSerialBase::EventDriven);
        QCOMPARE(log.texts(), QStringList());
    }
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    for (int open = 0; open < 2; ++open) {
        QVERIFY(openPort(port, QIODevice::ReadWrite));
        QCOMPARE(threadCount(), threads);
        port.close();
    }
    QCOMPARE(log.texts().count(said), 1);
    QCOMPARE(log.types().count(QtWarningMsg), 0);
}

void TestPosixEvents::waitForReadyRead_data()
{
    QTest::addColumn<bool>("eventDriven");
    QTest::addColumn<bool>("buffered");
    QTest::addColumn<QByteArray>("before"); // sent before the wait
    QTest::addColumn<int>("lateMs");        // -1: nothing sent during the wait
    QTest::addColumn<int>("msecs");
    QTest::addColumn<bool>("result");

    for (const bool eventDriven : {false, true}) {
        const QByteArray mode = eventDriven ? "EventDriven, " : "Polling, ";
        for (const bool buffered : {false, true}) {
            const QByteArray tag = mode + (buffered ? "buffered, " : "unbuffered, ");
            QTest::newRow(tag + "bytes there") << eventDriven << buffered << QByteArray("x")
                                               << -1 << 1000 << true;
            QTest::newRow(tag + "bytes come during the wait")
                << eventDriven << buffered << QByteArray() << 100 << 5000 << true;
            QTest::newRow(tag + "no limit") << eventDriven << buffered << QByteArray() << 100
                                            << -1 << true;
            QTest::newRow(tag + "time-out") << eventDriven << buffered << QByteArray() << -1
                                            << 100 << false;
            QTest::newRow(tag + "0 looks once, nothing") << eventDriven << buffered
                                                         << QByteArray() << -1 << 0 << false;
            QTest::newRow(tag + "0 looks once, bytes") << eventDriven << buffered
                                                       << QByteArray("x") << -1 << 0 << true;
        }
    }
}

void TestPosixEvents::waitForReadyRead()
{
    QFETCH(bool, eventDriven);
    QFETCH(bool, buffered);
    QFETCH(QByteArray, before);
    QFETCH(int, lateMs);
    QFETCH(int, msecs);
    QFETCH(bool, result);

    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings,
                        eventDriven ? VarnSerialBase::EventDriven : VarnSerialBase::Polling);
    QVERIFY(!port.waitForReadyRead(0)); // closed
    QVERIFY(openPort(port, buffered ? QIODevice::ReadWrite
                                    : QIODevice::ReadWrite | QIODevice::Unbuffered));
    QSignalSpy spy(&port, &QIODevice::readyRead);
    if (!before.isEmpty()) {
        QVERIFY(pty.send(before));
        // Without the event loop, so that the bytes are still new to the
        // port when the wait begins.
        QDeadlineTimer patience(5000);
        while (port.size() == 0 && !patience.hasExpired())
            QThread::msleep(1);
        QVERIFY(port.size() > 0);
    }
    const ulong code = port.lastError();
    std::optional<LateSender> late;
    if (lateMs >= 0)
        late.emplace(pty.master, "y", lateMs);

    QCOMPARE(port.waitForReadyRead(msecs), result);
    // A wait records nothing: the code stays as it was.
    QCOMPARE(port.lastError(), code);
    // An EventDriven wait that finds bytes has announced them first.
    QCOMPARE(spy.count(), eventDriven && result ? 1 : 0);
    if (result)
        QVERIFY(port.read(4).size() == 1);
}

// Announced by the wait, the batch is not announced again by the notifier,
// and an announced batch is no news to a later wait.
void TestPosixEvents::waitForReadyReadAnnouncesOnce()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered));
    QSignalSpy spy(&port, &QIODevice::readyRead);
    int slotCalls = 0;
    bool waitedInSlot = true;
    bool lateInSlot = false;
    connect(&port, &QIODevice::readyRead, this, [&] {
        if (++slotCalls > 1)
            return;
        // Inside the slot the batch is no news; a byte that comes during a
        // wait there is, without a nested signal.
        waitedInSlot = port.waitForReadyRead(0);
        pty.send("d");
        lateInSlot = port.waitForReadyRead(5000);
    });
    QVERIFY(pty.send("abc"));
    QVERIFY(port.waitForReadyRead(5000));
    QVERIFY(!waitedInSlot);
    QVERIFY(lateInSlot);
    // The late byte is announced once the slot has returned.
    QCOMPARE(spy.count(), 2);
    QTest::qWait(100);
    QCOMPARE(spy.count(), 2);
    QCOMPARE(port.readAll(), QByteArray("abcd"));
    // Announced by the notifier, the batch does not end a later wait.
    QVERIFY(pty.send("ef"));
    QTRY_COMPARE(spy.count(), 3);
    QVERIFY(!port.waitForReadyRead(100));
    QCOMPARE(spy.count(), 3);
    QCOMPARE(port.readAll(), QByteArray("ef"));
}

void TestPosixEvents::waitForBytesWritten_data()
{
    QTest::addColumn<bool>("eventDriven");
    QTest::addColumn<qint64>("size");

    // A Polling write returns once the driver has the bytes: the wait after
    // it is true at once, and the next one false.
    QTest::newRow("Polling") << false << qint64(64);
    QTest::newRow("EventDriven, taken whole") << true << qint64(64);
    QTest::newRow("EventDriven, kept") << true << 256 * KiB;
}

void TestPosixEvents::waitForBytesWritten()
{
    QFETCH(bool, eventDriven);
    QFETCH(qint64, size);

    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings,
                        eventDriven ? VarnSerialBase::EventDriven : VarnSerialBase::Polling);
    QVERIFY(openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered));
    QSignalSpy written(&port, &QIODevice::bytesWritten);
    QVERIFY(!port.waitForBytesWritten(1000)); // nothing to write
    const QByteArray payload = pattern(size);
    QCOMPARE(port.write(payload), size);
    if (!eventDriven) {
        QVERIFY(port.waitForBytesWritten(0));
        QVERIFY(!port.waitForBytesWritten(0));
        QCOMPARE(written.count(), 0);
        QCOMPARE(pty.received(), payload);
        return;
    }

    // What went to the driver in write() is reported by the first wait.
    QVERIFY(port.waitForBytesWritten(1000));
    QCOMPARE(written.count(), 1);
    if (size > 64) {
        // The far end reads nothing: once the kernel's buffers are full, a
        // wait runs out.
        QVERIFY(stallOutput(port));
        QVERIFY(port.bytesToWrite() > 0);
        const int reports = written.count();
        QVERIFY(!port.waitForBytesWritten(100));
        QCOMPARE(written.count(), reports);
        SlowReader farEnd(pty.master, size);
        while (port.bytesToWrite() > 0)
            QVERIFY(port.waitForBytesWritten(5000));
        QCOMPARE(farEnd.join(), payload);
    } else {
        QCOMPARE(pty.received(), payload);
    }
    QCOMPARE(sumOf(written), size);
    QVERIFY(!port.waitForBytesWritten(0));
    QTest::qWait(50);
    QCOMPARE(sumOf(written), size);
}

// A port made and used in a thread that never runs an event loop gets its
// signals from the waits, in that thread.
void TestPosixEvents::waitsWorkWithoutAnEventLoop()
{
    PtyPair pty;
    std::mutex lock;
    std::condition_variable changed;
    bool waiting = false;
    bool readyRead = false;
    QByteArray got;
    qint64 reported = 0;
    std::thread user([&] {
        VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
        QThread *own = QThread::currentThread();
        QObject::connect(&port, &QIODevice::readyRead, [&] {
            readyRead = QThread::currentThread() == own;
        });
        QObject::connect(&port, &QIODevice::bytesWritten,
                         [&](qint64 n) { reported += QThread::currentThread() == own ? n : 0; });
        if (!port.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
            return;
        {
            const std::lock_guard<std::mutex> guard(lock);
            waiting = true;
        }
        changed.notify_all();
        if (port.waitForReadyRead(5000))
            got = port.readAll();
        port.write("reply");
        port.waitForBytesWritten(5000);
    });
    {
        std::unique_lock<std::mutex> guard(lock);
        QVERIFY(changed.wait_for(guard, std::chrono::seconds(5), [&] { return waiting; }));
    }
    QVERIFY(pty.send("question"));
    user.join();
    QVERIFY(readyRead);
    QCOMPARE(got, QByteArray("question"));
    QCOMPARE(reported, qint64(5));
    QCOMPARE(pty.received(), QByteArray("reply"));
}

void TestPosixEvents::closeEndsAWait_data()
{
    QTest::addColumn<bool>("eventDriven");
    QTest::addColumn<bool>("forBytesWritten");

    QTest::newRow("Polling, waitForReadyRead(-1)") << false << false;
    QTest::newRow("EventDriven, waitForReadyRead(-1)") << true << false;
    QTest::newRow("EventDriven, waitForBytesWritten(-1)") << true << true;
}

void TestPosixEvents::closeEndsAWait()
{
    QFETCH(bool, eventDriven);
    QFETCH(bool, forBytesWritten);

    PtyPair pty;
    VarnSerialPort port(pty.path, lineSettings,
                        eventDriven ? VarnSerialBase::EventDriven : VarnSerialBase::Polling);
    port.setTimeout(50);
    QVERIFY(openPort(port, QIODevice::ReadWrite | QIODevice::Unbuffered));
    if (forBytesWritten) {
        // Fill the line and report what it took, so that only kept bytes wait.
        QCOMPARE(port.write(pattern(256 * KiB)), 256 * KiB);
        QVERIFY(port.waitForBytesWritten(1000));
        QVERIFY(stallOutput(port));
    }
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        result = forBytesWritten ? port.waitForBytesWritten(-1) : port.waitForReadyRead(-1);
    });
    QTest::qWait(100);
    QCOMPARE(result.load(), -1);
    if (forBytesWritten)
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("closing .* dropped \\d+ bytes")));
    port.close();
    waiter.join();
    QCOMPARE(result.load(), 0);
}

QTEST_GUILESS_MAIN(TestPosixEvents)
#include "tst_posix_events.moc"
