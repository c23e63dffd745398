// What a pty never does: output held by flow control, and a device that
// goes away. The 16550 driver stops on CTS low; close() and a Polling
// write() must end within their bounds however long CTS stays low. A step
// that does not is released by raising CTS after a guard time, so the case
// fails with a message and the suite goes on. An FTDI unplugged through
// QEMU's monitor while open must be reported once, in both modes, and
// leave a port that fails at once and does not spin.

#include "../message_log.h"
#include "guest_fixture.h"

#include <varnserialport.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/resource.h>

namespace {

// Far beyond the port's 500 ms time-out, well short of the kernel's 30 s
// closing wait.
constexpr int guardMs = 8000;

// Raises CTS at the far end when the step it guards has not ended in time.
class CtsRelease
{
public:
    explicit CtsRelease(const guest::FarEnd &farEnd)
        : guard([this, farEnd] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!ended.wait_for(lock, std::chrono::milliseconds(guardMs), [this] { return done; })) {
                  released = true;
                  farEnd.setInputs("CTS DSR");
              }
          })
    {
    }
    ~CtsRelease() { end(); }

    // Returns true when the step ended without the release.
    bool end()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ended.notify_all();
        if (guard.joinable())
            guard.join();
        return !released;
    }

private:
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool released = false;
    std::thread guard;
};

const PortSettings hardwareFlow = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, 500};

QByteArray filler(int size)
{
    return QByteArray(size, 'x');
}

double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
         + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int removals(const QSignalSpy &errors)
{
    int count = 0;
    for (const QList<QVariant> &arguments : errors) {
        if (arguments.at(0).toULongLong() == ERR_DEVICE_REMOVED)
            ++count;
    }
    return count;
}

} // namespace

Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

class TestGuestStalls : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void closeIsBoundedWithOutputHeld_data();
    void closeIsBoundedWithOutputHeld();
    void pollingWriteIsBoundedWithOutputHeld();
    void ftdiModelIgnoresCts();
    void unplugIsReportedOnce_data();
    void unplugIsReportedOnce();
};

void TestGuestStalls::initTestCase()
{
    GUEST_REQUIRE_GUEST();
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestGuestStalls::init()
{
    QVERIFY(guest::FarEnd(QStringLiteral("uart")).setInputs(""));
    QVERIFY(guest::FarEnd(QStringLiteral("ftdi")).setInputs(""));
}

void TestGuestStalls::closeIsBoundedWithOutputHeld_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<int>("size");
    // All of it fits the driver's queue.
    QTest::addRow("Polling, 2 KiB") << VarnSerialBase::Polling << 2048;
    // Half stays with the port, half is queued in the driver.
    QTest::addRow("EventDriven, 8 KiB") << VarnSerialBase::EventDriven << 8192;
}

// What the line did not take is dropped, counted in the warning, and never
// sent later: the driver's queue goes too.
void TestGuestStalls::closeIsBoundedWithOutputHeld()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(int, size);
    const guest::Device target = guest::bootDevice("uart");
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, hardwareFlow, mode);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    const qint64 start = farEnd.receivedSize();
    QCOMPARE(port.write(filler(size)), qint64(size));
    // Lets an EventDriven port hand the driver what it takes.
    QTest::qWait(200);

    QElapsedTimer took;
    took.start();
    QString warnings;
    {
        const MessageLog log;
        CtsRelease release(farEnd);
        port.close();
        warnings = log.warnings().join(QLatin1Char('\n'));
        QVERIFY2(release.end(), qPrintable(QStringLiteral("close() held until CTS rose, %1 ms")
                                               .arg(took.elapsed())));
    }
    qInfo("close() took %lld ms: %s", took.elapsed(), qPrintable(warnings));
    QVERIFY(!port.isOpen());
    QVERIFY2(warnings.contains(QStringLiteral("dropped %1 bytes").arg(size)), qPrintable(warnings));
    QVERIFY(farEnd.setInputs("CTS DSR"));
    QTest::qWait(300);
    QCOMPARE(farEnd.receivedSize() - start, qint64(0));
}

// A write waits for room at most the port's time-out and returns what the
// driver took.
void TestGuestStalls::pollingWriteIsBoundedWithOutputHeld()
{
    const guest::Device target = guest::bootDevice("uart");
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, hardwareFlow);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    const int size = 8192;
    qint64 wrote = 0;
    QElapsedTimer took;
    took.start();
    {
        CtsRelease release(farEnd);
        wrote = port.write(filler(size));
        QVERIFY2(release.end(), qPrintable(QStringLiteral("write() held until CTS rose, %1 ms, returned %2")
                                               .arg(took.elapsed())
                                               .arg(wrote)));
    }
    qInfo("write() took %lld ms and returned %lld", took.elapsed(), wrote);
    QVERIFY2(wrote > 0 && wrote < size, qPrintable(QString::number(wrote)));
    CtsRelease release(farEnd);
    port.close();
    QVERIFY2(release.end(), "close() held until CTS rose");
}

// The FTDI model keeps flow control to itself: with CTS low the bytes flow.
void TestGuestStalls::ftdiModelIgnoresCts()
{
    const guest::Device target = guest::bootDevice("ftdi");
    const guest::FarEnd farEnd(QLatin1String(target.farEnd));
    VarnSerialPort port(target.node, hardwareFlow);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));
    QVERIFY(!(port.lineStatus() & LINE_CTS));
    const qint64 start = farEnd.receivedSize();
    QCOMPARE(port.write(filler(2048)), qint64(2048));
    guest::waitFor([&] { return farEnd.receivedSize() - start >= 2048; }, 5000);
    QCOMPARE(farEnd.receivedSize() - start, qint64(2048));
    port.close();
}

void TestGuestStalls::unplugIsReportedOnce_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<QByteArray>("serial");
    QTest::addRow("Polling") << VarnSerialBase::Polling << QByteArray("VARNGONE1");
    QTest::addRow("EventDriven") << VarnSerialBase::EventDriven << QByteArray("VARNGONE2");
}

void TestGuestStalls::unplugIsReportedOnce()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(QByteArray, serial);
    // A device of its own for each row, on the spare chardev the row before
    // let go of.
    const QByteArray plugged = guest::monitor(
        "{\"execute\":\"device_add\",\"arguments\":{\"driver\":\"usb-serial\",\"bus\":\"xhci.0\","
        "\"chardev\":\"spare_usb\",\"always-plugged\":true,\"id\":\"gone\",\"serial\":\""
        + serial + "\"}}");
    QVERIFY2(plugged.contains("\"return\""), plugged.constData());
    QString node;
    QVERIFY2(guest::waitFor([&] {
                 node = guest::usbSerialNode(QString::fromLatin1(serial));
                 return !node.isEmpty() && QFileInfo::exists(node);
             }),
             "the plugged FTDI got no tty");
    VarnSerialPort port(node, {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500}, mode);
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    QVERIFY2(port.open(QIODevice::ReadWrite), qPrintable(port.errorString()));

    const QByteArray unplugged =
        guest::monitor("{\"execute\":\"device_del\",\"arguments\":{\"id\":\"gone\"}}");
    QVERIFY2(unplugged.contains("\"return\""), unplugged.constData());
    QVERIFY(guest::waitFor([&] { return !QFileInfo::exists(node); }));
    if (mode == VarnSerialBase::Polling) {
        // A Polling program learns of it from its next call.
        QVERIFY2(guest::waitFor([&] { return port.bytesAvailable() < 0; }),
                 "bytesAvailable() still succeeds on the unplugged device");
    } else {
        QVERIFY2(guest::waitFor([&] { return removals(errors) > 0; }),
                 "no errorOccurred(ERR_DEVICE_REMOVED) from the event loop");
    }
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);

    // Idle now: a notifier left on the dead descriptor would keep the
    // process busy through the wait.
    const double cpuBefore = cpuSeconds();
    QElapsedTimer idle;
    idle.start();
    QTest::qWait(1000);
    const double busy = (cpuSeconds() - cpuBefore) / (double(idle.elapsed()) / 1000.0);
    QVERIFY2(busy < 0.3, qPrintable(QStringLiteral("%1% of a CPU while idle").arg(busy * 100, 0, 'f', 0)));
    QCOMPARE(removals(errors), 1);

    // Every call fails with the code, none waits its time-out.
    QElapsedTimer calls;
    calls.start();
    char byte = 0;
    QCOMPARE(port.read(&byte, 1), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.write("x", 1), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QVERIFY2(calls.elapsed() < port.timeout(), qPrintable(QString::number(calls.elapsed())));
    QCOMPARE(removals(errors), 1);
    port.close();
    QVERIFY(!port.isOpen());
}

QTEST_GUILESS_MAIN(TestGuestStalls)
#include "tst_guest_stalls.moc"
