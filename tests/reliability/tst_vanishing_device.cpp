// The far end of the line goes away in the middle of a transfer: the
// pseudo-terminal's other side closes, as a USB adapter's tty hangs up when
// it is pulled out. The port says so once, with errorOccurred() and
// ERR_DEVICE_REMOVED; every later call fails at once with that code, nothing
// waits for a device that is gone, and closing and destroying the port work.

#include "pty_fixture.h"

#include <QtTest>
#include <QSignalSpy>

#include <atomic>
#include <memory>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int patience = 60000; // milliseconds: only a hang reaches it

bool openPort(VarnSerialPort &port)
{
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    return port.open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

void closeFarEnd(PtyPair &pty)
{
    ::close(pty.master);
    pty.master = -1;
}

void expectLossWarning(const PtyPair &pty)
{
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Posix_VarnSerialPort: the device %1 went away")
                                        .arg(pty.path)));
}

// The reports errorOccurred() gave, once the port's thread has run its loop.
QList<ulong> reportedErrors(QSignalSpy &spy)
{
    QCoreApplication::processEvents();
    QList<ulong> codes;
    for (const QList<QVariant> &arguments : spy)
        codes << arguments.at(0).value<ulong>();
    return codes;
}

// Runs a call on another thread and waits for it at most `patience`; a call
// still running then has hung, and joining it would hang the run too.
template <typename Call>
void finishesInTime(const char *what, Call call)
{
    std::atomic<bool> done{false};
    std::thread thread([&] {
        call();
        done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(patience);
    while (!done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done)
        qFatal("%s still waits for a device that is gone", what);
    thread.join();
}

} // namespace

class TestVanishingDevice : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void everyCallFailsWithItsCode();
    void pollingLoopEnds();
    void blockedCallsReturn();
    void closeAndDestroyAfterTheLoss();
};

void TestVanishingDevice::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
}

void TestVanishingDevice::everyCallFailsWithItsCode()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    // Long enough that a wait on the lost line could not pass unnoticed.
    port.setTimeout(600000);
    QVERIFY(pty.send("first half"));
    QTRY_COMPARE(port.size(), qint64(10));
    QCOMPARE(port.read(5), QByteArray("first"));
    QCOMPARE(port.write("sent", 4), qint64(4));
    QCOMPARE(pty.received(), QByteArray("sent"));
    QCOMPARE(reportedErrors(errors), QList<ulong>());

    // Expected first: a call waiting on another thread may see it at once.
    expectLossWarning(pty);
    closeFarEnd(pty);

    // Some kernels hand out what was left before the loss; once it is gone
    // every call reports the loss. The read runs on another thread, so its
    // report comes queued to the port's.
    char buffer[16];
    qint64 got = 0;
    finishesInTime("read()", [&] {
        do
            got = port.read(buffer, sizeof buffer);
        while (got > 0);
    });
    QCOMPARE(got, qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QTRY_COMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});

    finishesInTime("bytesAvailable()", [&] { got = port.bytesAvailable(); });
    QCOMPARE(got, qint64(-1));
    finishesInTime("write()", [&] { got = port.write("lost", 4); });
    QCOMPARE(got, qint64(-1));
    char line[16];
    std::memset(line, 'Z', sizeof line);
    finishesInTime("readLine()", [&] { got = port.readLine(line, sizeof line); });
    QCOMPARE(got, qint64(0));
    QCOMPARE(line[0], '\0');
    QVERIFY(!port.waitForReadyRead(600000));
    QVERIFY(!port.sendBreak(10));
    QVERIFY(!port.clear());

    // The setters store and go nowhere: nothing more is said or refused.
    finishesInTime("the setters", [&] {
        port.setBaudRate(BAUD9600);
        port.setTimeout(100);
        port.setDtr(false);
    });
    QCOMPARE(port.lineStatus(), 0ul);
    QCOMPARE(port.baudRate(), BAUD9600);
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.errorString(), QStringLiteral("The device was removed"));
    QCOMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});

    // A port opened again on a live line works, and reports a new loss.
    PtyPair next;
    port.close();
    port.setPortName(next.path);
    QVERIFY(openPort(port));
    QCOMPARE(port.write("back", 4), qint64(4));
    QCOMPARE(next.received(), QByteArray("back"));
    expectLossWarning(next);
    closeFarEnd(next);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(reportedErrors(errors), (QList<ulong>{ERR_DEVICE_REMOVED, ERR_DEVICE_REMOVED}));
}

// A caller that polls and waits again on a time-out must leave its loop at
// once after the loss, neither spinning on what looks like an idle line nor
// waiting for bytes that cannot come.
void TestVanishingDevice::pollingLoopEnds()
{
    PtyPair pty;
    VarnSerialPort port(pty.path);
    QVERIFY(openPort(port));
    port.setTimeout(20);
    QCOMPARE(port.bytesAvailable(), qint64(-1)); // an idle spell first
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    QVERIFY(pty.send("tail"));
    // Expected first: a call waiting on another thread may see it at once.
    expectLossWarning(pty);
    closeFarEnd(pty);

    int turns = 0;
    QByteArray received;
    finishesInTime("the polling loop", [&] {
        for (; turns < 1000; ++turns) {
            const qint64 ready = port.bytesAvailable();
            if (ready > 0) {
                const QByteArray bytes = port.read(ready);
                if (bytes.isEmpty())
                    break;
                received += bytes;
            } else if (ready < 0 && port.lastError() == ERR_TIMEOUT) {
                continue;
            } else {
                break;
            }
        }
    });
    QVERIFY2(turns < 3, qPrintable(QStringLiteral("%1 turns").arg(turns)));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QVERIFY(QByteArray("tail").startsWith(received));
}

// Calls already waiting when the far end goes: a reader in a long read and
// a writer waiting for room on a line whose far end reads nothing.
void TestVanishingDevice::blockedCallsReturn()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    port.setTimeout(25000); // VTIME at its longest, 25.5 s

    // Expected before the threads start: a waiting call sees the loss at once.
    expectLossWarning(pty);
    std::atomic<qint64> readResult{1};
    std::atomic<qint64> writeResult{0};
    std::atomic<bool> writing{false};
    std::thread reader([&] {
        char byte;
        readResult = port.read(&byte, 1);
    });
    std::thread writer([&] {
        const QByteArray block(1 << 20, 'w');
        writing = true;
        writeResult = port.write(block);
    });
    QTRY_VERIFY(writing);
    // Let both settle into their waits before the far end goes.
    QTest::qWait(200);
    closeFarEnd(pty);

    finishesInTime("the blocked reader", [&] { reader.join(); });
    finishesInTime("the blocked writer", [&] { writer.join(); });
    QCOMPARE(readResult.load(), qint64(-1));
    // The writer reports what the line took before it went, or -1.
    QVERIFY(writeResult == -1 || (writeResult > 0 && writeResult < (1 << 20)));
}

void TestVanishingDevice::closeAndDestroyAfterTheLoss()
{
    PtyPair pty;
    const int descriptors = openDescriptorCount();
    {
        auto port = std::make_unique<VarnSerialPort>(pty.path);
        QVERIFY(openPort(*port));
        VarnSerialPort copy(*port);
        // Each port finds the loss for itself.
        expectLossWarning(pty);
        expectLossWarning(pty);
        closeFarEnd(pty);
        QCOMPARE(port->write("x", 1), qint64(-1));
        finishesInTime("close()", [&] { port->close(); });
        QVERIFY(!port->isOpen());
        QCOMPARE(port->bytesAvailable(), qint64(0));
        QVERIFY(copy.isOpen());
        QCOMPARE(copy.bytesAvailable(), qint64(-1));
        QCOMPARE(copy.lastError(), ERR_DEVICE_REMOVED);
        finishesInTime("destroying an open port", [&] { port.reset(); });
    }
    QCOMPARE(openDescriptorCount(), descriptors - 1); // the far end is gone
}

QTEST_GUILESS_MAIN(TestVanishingDevice)
#include "tst_vanishing_device.moc"
