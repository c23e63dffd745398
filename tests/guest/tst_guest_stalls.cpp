// Output held by flow control on a real driver: the 16550 driver stops on
// CTS low, where a pty never holds anything. close() and a Polling write()
// must end within their bounds however long CTS stays low. A step that
// does not is released by raising CTS after a guard time, so the case
// fails with a message and the suite goes on.

#include "../message_log.h"
#include "guest_fixture.h"

#include <varnserialport.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QLoggingCategory>
#include <QtTest>

#include <condition_variable>
#include <mutex>
#include <thread>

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

QTEST_GUILESS_MAIN(TestGuestStalls)
#include "tst_guest_stalls.moc"
