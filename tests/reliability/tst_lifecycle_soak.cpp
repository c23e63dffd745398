// Thousands of lifecycles of a port: open and close on one object, and
// construction, copying, assignment and destruction around an open port.
// Afterwards the process holds the descriptors it held before and its heap
// has not grown by as much as one allocation a cycle.

#include "pty_fixture.h"

#include "../heap_in_use.h"

#include <QtTest>

namespace {

constexpr int cycles = 10000;
constexpr int warmUp = 200;
// The smallest heap block is larger than this, so one block kept per cycle
// exceeds the bound however the allocator rounds.
constexpr qint64 allowedGrowthPerCycle = 4;

// Counts messages instead of keeping them, so the log itself does not grow
// the heap: the expected progress messages of open(), and everything else.
struct MessageCounter
{
    static inline int progress = 0;
    static inline int unexpected = 0;
    static inline QString firstUnexpected;

    static void count(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        if (type == QtDebugMsg
            && (text == QLatin1String("Trying to open File")
                || text == QLatin1String("Opened File succesfully"))) {
            ++progress;
            return;
        }
        if (unexpected++ == 0)
            firstUnexpected = text;
    }

    MessageCounter() : previous(qInstallMessageHandler(&MessageCounter::count))
    {
        progress = 0;
        unexpected = 0;
        firstUnexpected.clear();
    }
    ~MessageCounter() { stop(); }
    void stop()
    {
        if (previous)
            qInstallMessageHandler(previous);
        previous = nullptr;
    }
    MessageCounter(const MessageCounter &) = delete;
    MessageCounter &operator=(const MessageCounter &) = delete;

    QtMessageHandler previous;
};

// Takes what reached the far end, so the line never fills up.
qint64 drain(const PtyPair &pty)
{
    qint64 total = 0;
    char buffer[256];
    pollfd request = {pty.master, POLLIN, 0};
    while (::poll(&request, 1, 0) > 0 && (request.revents & POLLIN)) {
        const ssize_t got = ::read(pty.master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        total += got;
    }
    return total;
}

} // namespace

class TestLifecycleSoak : public QObject
{
    Q_OBJECT

private slots:
    void openCloseCycles();
    void constructCopyAssignDestroyCycles();
};

void TestLifecycleSoak::openCloseCycles()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path);
    MessageCounter messages;
    int failures = 0;
    qint64 arrived = 0;
    const auto cycle = [&] {
        if (!port.open(QIODevice::ReadWrite))
            ++failures;
        port.setTimeout(10);
        if (port.write("x", 1) != 1)
            ++failures;
        port.close();
        arrived += drain(pty);
    };
    for (int i = 0; i < warmUp; ++i)
        cycle();
    const int descriptors = openDescriptorCount();
    const qint64 heap = heapInUse();

    for (int i = 0; i < cycles; ++i)
        cycle();

    QCOMPARE(failures, 0);
    QCOMPARE(openDescriptorCount(), descriptors);
    const qint64 growth = heapInUse() - heap;
    QVERIFY2(growth < cycles * allowedGrowthPerCycle,
             qPrintable(QStringLiteral("heap grew by %1 bytes").arg(growth)));
    QCOMPARE(MessageCounter::progress, 2 * (warmUp + cycles));
    QVERIFY2(MessageCounter::unexpected == 0, qPrintable(MessageCounter::firstUnexpected));
    messages.stop();
    QVERIFY(!port.isOpen());
    arrived += drain(pty);
    QCOMPARE(arrived, qint64(warmUp + cycles));
    qInfo("%d open/close cycles; heap change %lld bytes", warmUp + cycles, growth);
}

void TestLifecycleSoak::constructCopyAssignDestroyCycles()
{
    PtyPair first;
    PtyPair second;
    QVERIFY(first.isValid() && second.isValid());
    const PortSettings settings = {BAUD9600, DATA_7, PAR_EVEN, STOP_2, FLOW_OFF, 100};
    MessageCounter messages;
    VarnSerialPort source(first.path, settings);
    QVERIFY(source.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    VarnSerialPort other(second.path);
    QVERIFY(other.open(QIODevice::ReadWrite | QIODevice::Unbuffered));

    int failures = 0;
    qint64 arrived = 0;
    const auto cycle = [&](int i) {
        VarnSerialPort copy(source);
        VarnSerialPort target(second.path, settings);
        VarnSerialPort byDefault;
        if (i % 2)
            target = other;
        target = copy;
        byDefault = target;
        byDefault = byDefault;
        if (!copy.isOpen() || !target.isOpen() || !byDefault.isOpen()
            || byDefault.dataBits() != DATA_7 || byDefault.write("c", 1) != 1)
            ++failures;
        arrived += drain(first);
    };
    for (int i = 0; i < warmUp; ++i)
        cycle(i);
    const int descriptors = openDescriptorCount();
    const qint64 heap = heapInUse();

    for (int i = 0; i < cycles; ++i)
        cycle(i);

    QCOMPARE(failures, 0);
    QCOMPARE(openDescriptorCount(), descriptors);
    const qint64 growth = heapInUse() - heap;
    QVERIFY2(growth < cycles * allowedGrowthPerCycle,
             qPrintable(QStringLiteral("heap grew by %1 bytes").arg(growth)));
    messages.stop();
    QVERIFY2(MessageCounter::unexpected == 0, qPrintable(MessageCounter::firstUnexpected));
    // Every copy wrote through the source's device, which stays open.
    QVERIFY(source.isOpen());
    arrived += drain(first);
    QCOMPARE(arrived, qint64(warmUp + cycles));
    qInfo("%d construct/copy/assign/destroy cycles; heap change %lld bytes", warmUp + cycles,
          growth);
}

QTEST_GUILESS_MAIN(TestLifecycleSoak)
#include "tst_lifecycle_soak.moc"
