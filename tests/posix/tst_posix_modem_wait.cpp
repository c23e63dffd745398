// dsrChanged() of an EventDriven port over a driver with a modem-status
// wait. A pseudo-terminal has none, so this executable defines ioctl itself
// (modem_wait_shim.c): while a test stages it, TIOCGICOUNT succeeds on the port's descriptor,
// TIOCMIWAIT waits until the test signals a line change (or close() cancels
// the port's wait), and TIOCMGET answers the staged modem lines. Every
// other call goes on to the C library.

#include "modem_wait_standin.h"
#include "pty_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <cerrno>
#include <sys/ioctl.h>


namespace modem {

std::atomic<bool> staged{false};
std::atomic<int> portFd{-1};
std::atomic<int> lines{0};
std::atomic<int> waits{0};
// The test writes a byte for each change it announces.
int changes[2] = {-1, -1};

// Interrupted by a signal, poll fails with EINTR, as the real wait does; it
// is a cancellation point, as the real wait is made one by the port.
__attribute__((no_sanitize_address)) int waitForChange()
{
    ++waits;
    pollfd request = {changes[0], POLLIN, 0};
    const int ready = ::poll(&request, 1, -1);
    if (ready < 0)
        return -1;
    char c = 0;
    if (::read(changes[0], &c, 1) != 1)
        return -1;
    return 0;
}

} // namespace modem


namespace {

int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

void announceChange(int word)
{
    modem::lines = word;
    const char c = 'c';
    if (::write(modem::changes[1], &c, 1) != 1)
        qFatal("cannot announce a line change");
}

template <typename Predicate>
bool spinUntil(Predicate done)
{
    for (int i = 0; i < 500 && !done(); ++i)
        QThread::msleep(10);
    return done();
}

const PortSettings lineSettings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 200};

} // namespace

class TestPosixModemWait : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void dsrChangesArriveInThePortsThread();
    void closeEndsTheWait_data();
    void closeEndsTheWait();
    void pollingPortStartsNoThread();
};

void TestPosixModemWait::initTestCase()
{
    QVERIFY(::pipe2(modem::changes, O_CLOEXEC | O_NONBLOCK) == 0);
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestPosixModemWait::init()
{
    modem::lines = 0;
    modem::waits = 0;
    modem::portFd = -1;
    modem::staged = true;
}

void TestPosixModemWait::cleanup()
{
    modem::staged = false;
    char c;
    while (::read(modem::changes[0], &c, 1) == 1) {
    }
}

void TestPosixModemWait::dsrChangesArriveInThePortsThread()
{
    PtyPair pty;
    const int threads = threadCount();
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QSignalSpy spy(&port, &VarnSerialBase::dsrChanged);
    QList<QThread *> deliveredIn;
    connect(&port, &VarnSerialBase::dsrChanged, this,
            [&] { deliveredIn << QThread::currentThread(); });
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(threadCount(), threads + 1);
    QTRY_COMPARE(modem::waits.load(), 1);

    announceChange(TIOCM_DSR | TIOCM_CTS);
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    // A change of another line leaves DSR as it was: no signal.
    QTRY_COMPARE(modem::waits.load(), 2);
    announceChange(TIOCM_DSR);
    QTRY_COMPARE(modem::waits.load(), 3);
    QTest::qWait(50);
    QCOMPARE(spy.count(), 1);
    announceChange(0);
    QTRY_COMPARE(spy.count(), 2);
    QCOMPARE(spy.at(1).at(0).toBool(), false);
    QCOMPARE(deliveredIn, QList<QThread *>({QThread::currentThread(), QThread::currentThread()}));

    port.close();
    QCOMPARE(threadCount(), threads);
}

void TestPosixModemWait::closeEndsTheWait_data()
{
    QTest::addColumn<bool>("changeQueued");

    QTest::newRow("waiting") << false;
    // A change already on its way to the port's thread is not delivered
    // after close().
    QTest::newRow("change queued") << true;
}

void TestPosixModemWait::closeEndsTheWait()
{
    QFETCH(bool, changeQueued);

    PtyPair pty;
    const int threads = threadCount();
    auto port = std::make_unique<VarnSerialPort>(pty.path, lineSettings,
                                                 VarnSerialBase::EventDriven);
    QSignalSpy spy(port.get(), &VarnSerialBase::dsrChanged);
    for (int open = 1; open <= 3; ++open) {
        QVERIFY(port->open(QIODevice::ReadWrite));
        // Waited for without an event loop: nothing queued is delivered.
        QVERIFY(spinUntil([&] { return modem::waits.load() == open; }));
        if (changeQueued) {
            announceChange(open % 2 ? TIOCM_DSR : 0);
            QVERIFY(spinUntil([&] { return modem::waits.load() == open + 1; }));
            modem::waits = open;
        }
        port->close();
        QCOMPARE(threadCount(), threads);
    }
    QTest::qWait(50);
    QCOMPARE(spy.count(), 0);
    // Destruction of an open port ends the wait as well.
    QVERIFY(port->open(QIODevice::ReadWrite));
    QCOMPARE(threadCount(), threads + 1);
    port.reset();
    QCOMPARE(threadCount(), threads);
}

void TestPosixModemWait::pollingPortStartsNoThread()
{
    PtyPair pty;
    const int threads = threadCount();
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::Polling);
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(threadCount(), threads);
    QCOMPARE(modem::portFd.load(), -1);
    QTest::qWait(50);
    QCOMPARE(modem::waits.load(), 0);
}

QTEST_GUILESS_MAIN(TestPosixModemWait)
#include "tst_posix_modem_wait.moc"
