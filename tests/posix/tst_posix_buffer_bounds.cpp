// What an EventDriven port holds in memory, and for how long: the bytes it
// reads ahead of the application (setReadBufferSize(), and the store given
// back once drained), the output it keeps for a far end that does not read,
// and close(), which hands kept output over within the time-out and drops
// the rest.

#include "../qtcore_tsan_options.h"
#include "../heap_in_use.h"
#include "far_end.h"
#include "hang_guard.h"
#include "pty_fixture.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QDeadlineTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>

#include <sys/ioctl.h>

namespace {

constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;
constexpr qint64 keptBound = 64 * MiB;

constexpr int childBoundMs = 120000;

// Sends `bytes` from the far end on a thread of its own; the write blocks
// while the terminal's buffers are full.
class FarEndWriter
{
public:
    FarEndWriter(int master, QByteArray bytes)
        : thread_([this, master, bytes] {
              qint64 sent = 0;
              while (sent < bytes.size()) {
                  const qint64 piece = qMin<qint64>(4 * KiB, bytes.size() - sent);
                  const ssize_t count = ::write(master, bytes.constData() + sent, size_t(piece));
                  if (count <= 0)
                      return;
                  sent += count;
                  sent_ = sent;
              }
          })
    {
    }
    ~FarEndWriter() { thread_.join(); }
    FarEndWriter(const FarEndWriter &) = delete;
    FarEndWriter &operator=(const FarEndWriter &) = delete;

    qint64 sent() const { return sent_.load(); }

private:
    std::atomic<qint64> sent_{0};
    std::thread thread_;
};

// The heap with the chunks malloc maps on its own, where the large stores go.
qint64 heapWithMappedChunks()
{
#ifdef VARNPORT_SANITIZER_HEAP
    return heapInUse();
#else
    return heapInUse() + qint64(mallinfo2().hblkhd);
#endif
}

// The bytes the terminal's driver holds for the port.
int waitingInDriver(int terminal)
{
    int count = -1;
    if (::ioctl(terminal, FIONREAD, &count) < 0)
        return -1;
    return count;
}

} // namespace

class TestPosixBufferBounds : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void readAheadStopsAtTheReadBufferSize();
    void changedReadBufferSizeResumesReading_data();
    void changedReadBufferSizeResumesReading();
    void drainedStoreIsGivenBack();
    void keptOutputIsBounded_data();
    void keptOutputIsBounded();
    void closeIsBoundedByTheTimeout_data();
    void closeIsBoundedByTheTimeout();
};

void TestPosixBufferBounds::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestPosixBufferBounds::readAheadStopsAtTheReadBufferSize()
{
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
    port.setReadBufferSize(4096);
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));

    const QByteArray flood = pattern(64 * KiB);
    FarEndWriter farEnd(pty.master, flood);
    QTest::qWait(500);
    const qint64 held = port.bytesAvailable();
    QVERIFY2(held > 0 && held <= 4096, qPrintable(QStringLiteral("the port holds %1").arg(held)));
    QVERIFY2(waitingInDriver(pty.terminal) > 0, "nothing waits in the driver");
    QVERIFY(farEnd.sent() < flood.size());

    // A few KiB per slot; the first read starts it, since what the port
    // holds was announced already.
    QByteArray got;
    const auto readSome = [&] {
        while (port.bytesAvailable() > 0)
            got += port.read(3000);
    };
    connect(&port, &QIODevice::readyRead, this, readSome);
    readSome();
    QTRY_COMPARE_WITH_TIMEOUT(got.size(), flood.size(), 20000);
    QVERIFY(got == flood);
}

void TestPosixBufferBounds::changedReadBufferSizeResumesReading_data()
{
    QTest::addColumn<qint64>("newSize");

    QTest::newRow("raised") << qint64(16384);
    QTest::newRow("no limit") << qint64(0);
}

// The size is set on the open port, which is full at it; a larger one or
// none lets it read on without the application reading.
void TestPosixBufferBounds::changedReadBufferSizeResumesReading()
{
    QFETCH(qint64, newSize);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    port.setReadBufferSize(4096);

    const QByteArray flood = pattern(64 * KiB);
    FarEndWriter farEnd(pty.master, flood);
    QTest::qWait(500);
    QVERIFY2(port.bytesAvailable() <= 4096,
             qPrintable(QStringLiteral("the port holds %1").arg(port.bytesAvailable())));
    QVERIFY(waitingInDriver(pty.terminal) > 0);

    port.setReadBufferSize(newSize);
    if (newSize > 0) {
        QTRY_VERIFY_WITH_TIMEOUT(port.bytesAvailable() > 4096, 5000);
        QTest::qWait(300);
        QVERIFY(port.bytesAvailable() <= newSize);
        QVERIFY(waitingInDriver(pty.terminal) > 0);
        port.setReadBufferSize(0);
    }
    QTRY_COMPARE_WITH_TIMEOUT(port.bytesAvailable(), flood.size(), 10000);
    QVERIFY(port.read(flood.size()) == flood);
}

// The store of a port that read 32 MiB ahead is given back once the
// application has read it all; the port stays open.
void TestPosixBufferBounds::drainedStoreIsGivenBack()
{
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    const QByteArray flood = pattern(32 * MiB);
    const qint64 before = heapWithMappedChunks();
    qint64 peak = 0;
    {
        FarEndWriter farEnd(pty.master, flood);
        QTRY_COMPARE_WITH_TIMEOUT(port.bytesAvailable(), flood.size(), 60000);
        peak = heapWithMappedChunks();
    }
    bool same = true;
    qint64 offset = 0;
    while (port.bytesAvailable() > 0) {
        const QByteArray piece = port.read(64 * KiB);
        same = same && piece == flood.mid(qsizetype(offset), piece.size());
        offset += piece.size();
    }
    QCOMPARE(offset, flood.size());
    QVERIFY(same);
    QTest::qWait(100);
    const qint64 after = heapWithMappedChunks();
    QVERIFY2(peak - before >= 16 * MiB,
             qPrintable(QStringLiteral("the heap held %1 bytes more at the peak").arg(peak - before)));
    QVERIFY2(after - before < 4 * MiB,
             qPrintable(QStringLiteral("%1 bytes more on the heap after the store was read "
                                       "(%2 more at the peak)")
                            .arg(after - before)
                            .arg(peak - before)));
}

void TestPosixBufferBounds::keptOutputIsBounded_data()
{
    QTest::addColumn<QList<qint64>>("sizes");
    QTest::addColumn<QList<bool>>("accepted");

    QTest::newRow("a write beyond what is kept")
        << QList<qint64>{keptBound, MiB, 64 * KiB} << QList<bool>{true, false, false};
    QTest::newRow("one write over the bound")
        << QList<qint64>{keptBound + MiB, MiB} << QList<bool>{false, true};
}

// The far end does not read while the writes are made; then it reads all.
void TestPosixBufferBounds::keptOutputIsBounded()
{
    QFETCH(QList<qint64>, sizes);
    QFETCH(QList<bool>, accepted);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(200), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));

    QByteArray expected;
    for (int i = 0; i < sizes.size(); ++i) {
        const QByteArray bytes = pattern(sizes.at(i), i + 1);
        const qint64 keptBefore = port.bytesToWrite();
        const qint64 result = port.write(bytes);
        if (accepted.at(i)) {
            QCOMPARE(result, bytes.size());
            expected += bytes;
        } else {
            QCOMPARE(result, qint64(-1));
            QCOMPARE(port.lastError(), ERR_TX_FULL);
            QCOMPARE(port.bytesToWrite(), keptBefore);
        }
    }

    FarEndReader farEnd(pty.master, expected.size(), 64 * KiB);
    // The loop runs without QTest::qWait()'s pauses, which would hand the
    // line one pty buffer per pause.
    const QDeadlineTimer drained(90000);
    while (farEnd.count() < expected.size() && !drained.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QCOMPARE(farEnd.count(), expected.size());
    QTest::qWait(200);
    farEnd.stop();
    const QByteArray received = farEnd.join();
    QCOMPARE(received.size(), expected.size());
    QVERIFY(received == expected);
    QVERIFY(pty.received().isEmpty());

    QCOMPARE(port.write("tail"), qint64(4));
    // received() waits for the first byte; a second call would find none.
    QCOMPARE(pty.received(), QByteArray("tail"));
}

void TestPosixBufferBounds::closeIsBoundedByTheTimeout_data()
{
    QTest::addColumn<qint32>("timeout");
    QTest::addColumn<bool>("farEndReads");

    QTest::newRow("500 ms, far end reading slowly") << 500 << true;
    QTest::newRow("0, far end reading slowly") << 0 << true;
    QTest::newRow("-1, far end reading slowly") << -1 << true;
    QTest::newRow("500 ms, far end not reading") << 500 << false;
}

// 4 MiB kept for a far end that takes 64 bytes a millisecond would need
// minutes (the pseudo-terminal makes room for it every few hundred ms): close() hands over what it can within the time-out (500 ms for
// 0 or less) and drops the rest, saying so.
void TestPosixBufferBounds::closeIsBoundedByTheTimeout()
{
    QFETCH(qint32, timeout);
    QFETCH(bool, farEndReads);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, plainSettings(timeout), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(port.write(pattern(4 * MiB)), 4 * MiB);
    std::unique_ptr<FarEndReader> farEnd;
    if (farEndReads)
        farEnd = std::make_unique<FarEndReader>(pty.master, 4 * MiB, 64, 1);
    QTest::qWait(100);

    const MessageLog log;
    hangGuard::finishWithin(10000, "close() with 4 MiB kept", [&] { port.close(); });
    if (farEnd)
        farEnd->stop();
    const QRegularExpression dropped(
        QStringLiteral("^Posix_VarnSerialPort: closing %1 dropped (\\d+) bytes the line did not "
                       "take in time$")
            .arg(QRegularExpression::escape(pty.path)));
    qint64 count = 0;
    for (const QString &warning : log.warnings()) {
        const QRegularExpressionMatch match = dropped.match(warning);
        if (match.hasMatch())
            count = match.captured(1).toLongLong();
    }
    QVERIFY2(count > 0, qPrintable(log.labelled().join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(TestPosixBufferBounds)
#include "tst_posix_buffer_bounds.moc"
