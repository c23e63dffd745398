// The Windows port's EventDriven mode on a real Win32 (Wine), over the rig's
// echoing pseudo-terminal: readyRead() in the receiver's event loop,
// bytesWritten() summing to what was written, dsrChanged() when the far end
// moves DSR, and close() that never waits for an event.

#include "rig.h"

#include <varnserialport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

constexpr QIODevice::OpenMode buffered = QIODevice::ReadWrite;
const PortSettings plain = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};
// A bound for what must not hang, far above any real wait.
constexpr int hangLimitMs = 20000;


// Runs `work` on a thread of its own and says whether it ended within the
// limit; a call that hangs is left behind and the process fails.
template <typename Work>
bool endsInTime(Work work)
{
    std::atomic<bool> done{false};
    std::thread thread([&] {
        work();
        done = true;
    });
    QDeadlineTimer deadline(hangLimitMs);
    while (!done && !deadline.hasExpired())
        QThread::msleep(5);
    if (!done) {
        thread.detach();
        return false;
    }
    thread.join();
    return true;
}

} // namespace

class TestWineEvents : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // A refusal or a failed wait is a fault here; portability warnings are not.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral("refused|error"))); }
    void readyReadInTheReceiversLoop_data();
    void readyReadInTheReceiversLoop();
    void bytesWrittenSumsToWhatWasWritten();
    void bytesWrittenSumsWhileTheEchoIsRead_data();
    void bytesWrittenSumsWhileTheEchoIsRead();
    void writesKeepTheirOrder();
    void dsrChangedFollowsTheFarEnd();
    void closeWithAWaitPending();
    void closeFromASlotMidRead();
};

void TestWineEvents::initTestCase()
{
    QVERIFY2(!rig::portName().isEmpty(), "run through the rig's harness, which names the port");
    QVERIFY(rig::setInputs(true, false, false, false));
}

void TestWineEvents::readyReadInTheReceiversLoop_data()
{
    QTest::addColumn<QIODevice::OpenMode>("mode");
    QTest::newRow("buffered") << QIODevice::OpenMode(QIODevice::ReadWrite);
    QTest::newRow("unbuffered") << QIODevice::OpenMode(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

// The slot runs queued, in this thread, and readAll() there returns the
// echoed bytes instead of waiting for more.
void TestWineEvents::readyReadInTheReceiversLoop()
{
    QFETCH(QIODevice::OpenMode, mode);
    VarnSerialPort port(rig::portName(), plain, VarnSerialBase::EventDriven);
    QByteArray received;
    bool slotOnOwnThread = true;
    // Calls the monitor queued for this context go with it, before the port
    // and what the slot captured.
    QObject context;
    connect(&port, &QIODevice::readyRead, &context, [&] {
        slotOnOwnThread = slotOnOwnThread && QThread::currentThread() == thread();
        received += port.readAll();
    });
    QVERIFY(port.open(mode));

    const QByteArray sent("ping over the echo\n");
    QCOMPARE(port.write(sent), qint64(sent.size()));
    QTRY_COMPARE_WITH_TIMEOUT(received, sent, hangLimitMs);
    QVERIFY(slotOnOwnThread);

    // A second batch after the first was taken.
    QCOMPARE(port.write("again\n"), qint64(6));
    QTRY_COMPARE_WITH_TIMEOUT(received, sent + "again\n", hangLimitMs);
    QVERIFY(endsInTime([&] { port.close(); }));
}

void TestWineEvents::bytesWrittenSumsToWhatWasWritten()
{
    VarnSerialPort port(rig::portName(), plain, VarnSerialBase::EventDriven);
    // The monitor emits on its own thread; a QSignalSpy would record there
    // while this thread reads it, so the reports are summed here, queued.
    qint64 reported = 0;
    QObject context;
    connect(&port, &QIODevice::bytesWritten, &context, [&](qint64 bytes) { reported += bytes; });
    QVERIFY(port.open(buffered | QIODevice::Unbuffered));
    qint64 accepted = 0;
    for (const QByteArray &chunk : {QByteArray("one\n"), QByteArray(500, 'x'), QByteArray("3\n")}) {
        const qint64 count = port.write(chunk);
        QCOMPARE(count, qint64(chunk.size()));
        accepted += count;
    }
    QTRY_COMPARE_WITH_TIMEOUT(reported, accepted, hangLimitMs);
    QCOMPARE(port.bytesToWrite(), qint64(0));
    // The echo is taken, so that the next test starts on a quiet line, and
    // nothing was reported twice meanwhile.
    QByteArray echoed;
    QTRY_COMPARE_WITH_TIMEOUT((echoed += port.readAll()).size(), int(accepted), hangLimitMs);
    QCOMPARE(reported, accepted);
    QVERIFY(endsInTime([&] { port.close(); }));
}

// One write of each size while a readyRead() slot takes the echo. Wine
// completes a large overlapped write only after the pseudo-terminal has
// taken it piece by piece, and its EV_TXEMPTY may come while the write is
// still pending and not again once it has completed: the reports must still
// add up to the write, within the bound.
void TestWineEvents::bytesWrittenSumsWhileTheEchoIsRead_data()
{
    QTest::addColumn<int>("size");
    for (int size : {506, 32 * 1024, 64 * 1024, 256 * 1024})
        QTest::addRow("%d bytes", size) << size;
}

void TestWineEvents::bytesWrittenSumsWhileTheEchoIsRead()
{
    QFETCH(int, size);
    VarnSerialPort port(rig::portName(), plain, VarnSerialBase::EventDriven);
    qint64 reported = 0;
    QByteArray echoed;
    QObject context;
    connect(&port, &QIODevice::bytesWritten, &context, [&](qint64 bytes) { reported += bytes; });
    connect(&port, &QIODevice::readyRead, &context, [&] { echoed += port.readAll(); });
    QVERIFY(port.open(buffered | QIODevice::Unbuffered));

    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = char('a' + i % 26);
    QCOMPARE(port.write(data), qint64(size));
    QTRY_COMPARE_WITH_TIMEOUT(echoed.size(), size, hangLimitMs);
    QVERIFY(echoed == data);
    QTRY_COMPARE_WITH_TIMEOUT(reported, qint64(size), hangLimitMs);
    QCOMPARE(port.bytesToWrite(), qint64(0));
    // Nothing is reported twice.
    QTest::qWait(100);
    QCOMPARE(reported, qint64(size));
    QVERIFY(endsInTime([&] { port.close(); }));
}

// Writes made one after the other, none waited for, while the echo is
// read: the line carries them in the order made. Wine lets an overlapped
// write that waits for room in the terminal be overtaken by a later one,
// so the port hands it one write at a time. Each write's bytes name it and
// their place in it.
void TestWineEvents::writesKeepTheirOrder()
{
    constexpr int writes = 64;
    constexpr int writeSize = 4096;
    for (int round = 0; round < 5; ++round) {
        VarnSerialPort port(rig::portName(), plain, VarnSerialBase::EventDriven);
        qint64 reported = 0;
        QByteArray echoed;
        QObject context;
        connect(&port, &QIODevice::bytesWritten, &context, [&](qint64 bytes) { reported += bytes; });
        connect(&port, &QIODevice::readyRead, &context, [&] { echoed += port.readAll(); });
        QVERIFY(port.open(buffered | QIODevice::Unbuffered));

        QByteArray sent;
        for (int write = 0; write < writes; ++write) {
            QByteArray bytes(writeSize, Qt::Uninitialized);
            for (int i = 0; i < writeSize; i += 4) {
                const quint32 word = quint32(round) << 24 | quint32(write) << 16 | quint32(i / 4);
                for (int b = 0; b < 4; ++b)
                    bytes[i + b] = char(word >> (8 * (3 - b)));
            }
            QCOMPARE(port.write(bytes), qint64(writeSize));
            sent += bytes;
        }
        QTRY_COMPARE_WITH_TIMEOUT(echoed.size(), sent.size(), hangLimitMs);
        QVERIFY2(echoed == sent, qPrintable(QStringLiteral("round %1").arg(round)));
        QTRY_COMPARE_WITH_TIMEOUT(reported, qint64(sent.size()), hangLimitMs);
        QCOMPARE(port.bytesToWrite(), qint64(0));
        QVERIFY(endsInTime([&] { port.close(); }));
    }
}

void TestWineEvents::dsrChangedFollowsTheFarEnd()
{
    VarnSerialPort port(rig::portName(), plain, VarnSerialBase::EventDriven);
    QList<bool> changes;
    QObject context;
    connect(&port, &VarnSerialBase::dsrChanged, &context, [&](bool dsr) { changes << dsr; });
    QVERIFY(port.open(buffered));

    QVERIFY(rig::setInputs(true, true, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), hangLimitMs);
    QCOMPARE(changes.takeLast(), true);
    QVERIFY(port.lineStatus() & LINE_DSR);

    changes.clear();
    QVERIFY(rig::setInputs(true, false, false, false));
    QTRY_VERIFY_WITH_TIMEOUT(!changes.isEmpty(), hangLimitMs);
    QCOMPARE(changes.takeLast(), false);
    QVERIFY(endsInTime([&] { port.close(); }));
}

// Nothing arrives, so the monitor sits in its wait; close() must end it.
void TestWineEvents::closeWithAWaitPending()
{
    for (int round = 0; round < 3; ++round) {
        VarnSerialPort port(rig::portName(), plain, VarnSerialBase::EventDriven);
        QVERIFY(port.open(buffered));
        QTest::qWait(50);
        QVERIFY(endsInTime([&] { port.close(); }));
        QVERIFY(!port.isOpen());
    }
}

// A slot connected directly runs on the monitor thread; one that reads and
// then closes the port must neither hang nor lose what it read, and the port
// opens again afterwards.
void TestWineEvents::closeFromASlotMidRead()
{
    VarnSerialPort port(rig::portName(), plain, VarnSerialBase::EventDriven);
    QByteArray received;
    std::atomic<bool> closedInSlot{false};
    connect(
        &port, &QIODevice::readyRead, &port,
        [&] {
            received += port.readAll();
            if (received.endsWith('\n')) {
                port.close();
                closedInSlot = true;
            }
        },
        Qt::DirectConnection);
    QVERIFY(port.open(buffered | QIODevice::Unbuffered));
    QCOMPARE(port.write("closing\n"), qint64(8));
    QTRY_VERIFY_WITH_TIMEOUT(closedInSlot.load(), hangLimitMs);
    QCOMPARE(received, QByteArray("closing\n"));
    QVERIFY(!port.isOpen());

    bool reopened = false;
    QVERIFY(endsInTime([&] { reopened = port.open(buffered); }));
    QVERIFY(reopened);
    QVERIFY(endsInTime([&] { port.close(); }));
}

RIG_TEST_MAIN(TestWineEvents)
#include "tst_wine_events.moc"
