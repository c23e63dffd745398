// What a port owns of its device and of the process: exclusive access kept
// by a copy and by a forked child's close, never taken from another holder,
// the holder's name shown safely, and the descriptors an open port holds,
// every one close-on-exec and every one given back, whichever thread closes
// or destroys the port.

#include "hang_guard.h"
#include "pty_fixture.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QSet>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>

#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#if defined(__SANITIZE_THREAD__)
// QtCore is not built with ThreadSanitizer here, so QThread's start and
// teardown, moveToThread() and the posting of events order their libc calls
// through QtCore's own mutexes, which it cannot see. What QtCore does inside
// libc is left unjudged; every access made by the port and the tests is still
// checked.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace {

constexpr int childBoundMs = 60000;

const PortSettings lineSettings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 200};

// The terminal's TIOCEXCL as its own descriptor sees it: 1 set, 0 clear.
int exclusiveFlag(int terminal)
{
    int flag = -1;
    if (::ioctl(terminal, TIOCGEXCL, &flag) < 0)
        return -1;
    return flag;
}

QSet<int> openDescriptors()
{
    QSet<int> numbers;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (dirent *entry = readdir(dir)) {
            bool number = false;
            const int fd = QByteArray(entry->d_name).toInt(&number);
            if (number && fd != dirfd(dir))
                numbers.insert(fd);
        }
        closedir(dir);
    }
    return numbers;
}

// The descriptors opened since `before` that programs we exec would inherit.
QStringList inheritedSince(const QSet<int> &before)
{
    QStringList inherited;
    for (int fd : openDescriptors()) {
        if (before.contains(fd))
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) {
            char target[256] = {};
            const QByteArray link = "/proc/self/fd/" + QByteArray::number(fd);
            const ssize_t length = ::readlink(link.constData(), target, sizeof target - 1);
            inherited << QStringLiteral("%1 -> %2").arg(fd).arg(
                QString::fromLocal8Bit(target, length > 0 ? int(length) : 0));
        }
    }
    return inherited;
}

// Waits up to `boundMs` for the child's status byte, kills it if none came
// and reaps it. Returns the byte, or 0 for a hang.
char statusOfChild(pid_t child, int statusPipe, int boundMs, int &exitStatus)
{
    pollfd request = {statusPipe, POLLIN, 0};
    char byte = 0;
    if (::poll(&request, 1, boundMs) <= 0 || ::read(statusPipe, &byte, 1) != 1) {
        byte = 0;
        ::kill(child, SIGKILL);
    }
    exitStatus = -1;
    ::waitpid(child, &exitStatus, 0);
    return byte;
}

// What the main thread's loop would do once: deferred deletions wait for a
// loop that runs.
void runPostedEvents()
{
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

} // namespace

Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

class TestPosixDeviceOwnership : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void copyKeepsTheDeviceExclusive_data();
    void copyKeepsTheDeviceExclusive();
    void forkedChildLeavesTheDeviceExclusive_data();
    void forkedChildLeavesTheDeviceExclusive();
    void anotherHoldersExclusiveAccessIsKept();
    void holderNameIsFiltered();
    void descriptorsGiveBackAfterCloseFromAnotherThread_data();
    void descriptorsGiveBackAfterCloseFromAnotherThread();
    void descriptorsGiveBackAfterThreadEnds();
    void descriptorsAreCloseOnExec_data();
    void descriptorsAreCloseOnExec();
};

void TestPosixDeviceOwnership::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
}

void TestPosixDeviceOwnership::copyKeepsTheDeviceExclusive_data()
{
    QTest::addColumn<bool>("destroyOriginal");

    QTest::newRow("original closed") << false;
    QTest::newRow("original destroyed") << true;
}

void TestPosixDeviceOwnership::copyKeepsTheDeviceExclusive()
{
    QFETCH(bool, destroyOriginal);

    PtyPair pty;
    QVERIFY(pty.isValid());
    auto original = std::make_unique<InspectablePort>(pty.path, lineSettings);
    QVERIFY(original->open(QIODevice::ReadWrite));
    QCOMPARE(exclusiveFlag(pty.terminal), 1);
    auto copy = std::make_unique<InspectablePort>(*original);
    QVERIFY(copy->isOpen());

    if (destroyOriginal)
        original.reset();
    else
        original->close();
    QCOMPARE(exclusiveFlag(pty.terminal), 1);
    VarnSerialPort third(pty.path, lineSettings);
    QVERIFY(!third.open(QIODevice::ReadWrite));
    QCOMPARE(third.lastError(), ERR_BAD_HANDLE);
    QCOMPARE(copy->write("copy"), qint64(4));
    QCOMPARE(pty.received(), QByteArray("copy"));

    copy->close();
    QCOMPARE(exclusiveFlag(pty.terminal), 0);
    QVERIFY(third.open(QIODevice::ReadWrite));
}

void TestPosixDeviceOwnership::forkedChildLeavesTheDeviceExclusive_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<bool>("destroy");

    QTest::newRow("Polling, close()") << VarnSerialBase::Polling << false;
    QTest::newRow("EventDriven, close()") << VarnSerialBase::EventDriven << false;
    QTest::newRow("EventDriven, destroyed") << VarnSerialBase::EventDriven << true;
}

// The child's port is the parent's inherited: its close() must not take
// the device's TIOCEXCL away from the parent's open port.
void TestPosixDeviceOwnership::forkedChildLeavesTheDeviceExclusive()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(bool, destroy);

    PtyPair pty;
    QVERIFY(pty.isValid());
    auto port = std::make_unique<VarnSerialPort>(pty.path, lineSettings, mode);
    QVERIFY(port->open(QIODevice::ReadWrite));
    QCOMPARE(exclusiveFlag(pty.terminal), 1);

    int status[2];
    QVERIFY(::pipe2(status, O_CLOEXEC) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (destroy)
            port.reset();
        else
            port->close();
        const char done = 'c';
        ::_exit(::write(status[1], &done, 1) == 1 ? 0 : 2);
    }
    ::close(status[1]);
    int exitStatus = -1;
    const char byte = statusOfChild(child, status[0], 10000, exitStatus);
    ::close(status[0]);
    QVERIFY2(byte == 'c', "hang detected: the child's close() did not return within 10000 ms");
    QVERIFY(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);

    QCOMPARE(exclusiveFlag(pty.terminal), 1);
    QCOMPARE(port->write("still"), qint64(5));
    QCOMPARE(pty.received(), QByteArray("still"));
}

// Root passes another holder's TIOCEXCL; the port must still not take the
// device, nor clear the holder's flag.
void TestPosixDeviceOwnership::anotherHoldersExclusiveAccessIsKept()
{
    if (::geteuid() != 0)
        QSKIP("only root opens a terminal that another holds with TIOCEXCL");
    PtyPair pty;
    QVERIFY(pty.isValid());
    QVERIFY(::ioctl(pty.terminal, TIOCEXCL) == 0);
    {
        VarnSerialPort port(pty.path, lineSettings);
        const bool opened = port.open(QIODevice::ReadWrite);
        QVERIFY2(!opened, "open() took a device another program holds");
        QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
        QVERIFY2(port.errorString().contains(QStringLiteral("busy")), qPrintable(port.errorString()));
        QCOMPARE(exclusiveFlag(pty.terminal), 1);
    }
    QCOMPARE(exclusiveFlag(pty.terminal), 1);
    ::ioctl(pty.terminal, TIOCNXCL);
}

// A holder whose name carries terminal controls: errorString() shows them
// as U+FFFD, as the enumerator does.
void TestPosixDeviceOwnership::holderNameIsFiltered()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    int ready[2];
    int release[2];
    QVERIFY(::pipe2(ready, O_CLOEXEC) == 0 && ::pipe2(release, O_CLOEXEC) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The parent's end of `release` closing is the child's cue.
        ::close(release[1]);
        const int fd = ::open(QFile::encodeName(pty.path).constData(), O_RDWR | O_NOCTTY);
        const bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::prctl(PR_SET_NAME, "bad\x1b[31m\x07name", 0, 0, 0) == 0;
        char byte = held ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    pollfd request = {ready[0], POLLIN, 0};
    char byte = 0;
    const bool answered = ::poll(&request, 1, 10000) > 0 && ::read(ready[0], &byte, 1) == 1;

    VarnSerialPort port(pty.path, lineSettings);
    const bool opened = answered && port.open(QIODevice::ReadWrite);
    const QString reason = port.errorString();
    ::close(release[1]);
    ::close(ready[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    QVERIFY(answered);
    QCOMPARE(byte, 'y');
    QVERIFY(!opened);
    QVERIFY2(!reason.contains(QChar(0x1b)) && !reason.contains(QChar(0x07)),
             qPrintable(reason.toUtf8().toPercentEncoding(" :()/")));
    const QString named = QStringLiteral("is in use by process %1 (bad%2[31m%2name)")
                              .arg(child)
                              .arg(QChar(0xfffd));
    QVERIFY2(reason.endsWith(named), qPrintable(reason.toUtf8().toPercentEncoding(" :()/")));
}

void TestPosixDeviceOwnership::descriptorsGiveBackAfterCloseFromAnotherThread_data()
{
    QTest::addColumn<bool>("openElsewhere");

    // Notifiers made in the port's thread go in that thread: once its loop
    // runs again.
    QTest::newRow("opened in the port's thread, whose loop runs afterwards") << false;
    // Nothing may wait for a loop that never runs.
    QTest::newRow("opened in the closing thread, the port's loop never runs") << true;
}

// The port lives in the main thread, whose loop does not run meanwhile.
void TestPosixDeviceOwnership::descriptorsGiveBackAfterCloseFromAnotherThread()
{
    QFETCH(bool, openElsewhere);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    VarnSerialPort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    const int before = openDescriptorCount();
    for (int cycle = 0; cycle < 200; ++cycle) {
        std::atomic<bool> opened{false};
        if (!openElsewhere)
            opened = port.open(QIODevice::ReadWrite);
        hangGuard::finishWithin(10000, "open() and close() on another thread", [&] {
            if (openElsewhere)
                opened = port.open(QIODevice::ReadWrite);
            port.close();
        });
        QVERIFY(opened);
    }
    if (!openElsewhere) {
        runPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    QCOMPARE(openDescriptorCount(), before);
}

void TestPosixDeviceOwnership::descriptorsGiveBackAfterThreadEnds()
{
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    const int before = openDescriptorCount();
    {
        QThread worker;
        worker.start();
        // QtCore's queue hands the call over where ThreadSanitizer cannot
        // see it; the call first takes the lock held until it was queued. A
        // static lock, since reading a capture would come before the lock.
        static std::mutex handOver;
        std::unique_lock<std::mutex> settingUp(handOver);
        auto *port = new VarnSerialPort(pty.path, lineSettings, VarnSerialBase::EventDriven);
        port->moveToThread(&worker);
        std::promise<bool> opening;
        std::future<bool> opened = opening.get_future();
        QMetaObject::invokeMethod(port, [&] {
            const std::lock_guard<std::mutex> setUp(handOver);
            opening.set_value(port->open(QIODevice::ReadWrite));
        }, Qt::QueuedConnection);
        settingUp.unlock();
        QVERIFY2(opened.wait_for(std::chrono::seconds(10)) == std::future_status::ready,
                 "hang detected: open() in the port's thread did not return within 10 s");
        QVERIFY(opened.get());
        QVERIFY(openDescriptorCount() > before);
        worker.quit();
        QVERIFY(worker.wait(10000));
        hangGuard::finishWithin(10000, "delete of the port whose thread ended",
                                [&] { delete port; });
    }
    runPostedEvents();
    QCOMPARE(openDescriptorCount(), before);
}

void TestPosixDeviceOwnership::descriptorsAreCloseOnExec_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");

    QTest::newRow("Polling") << VarnSerialBase::Polling;
    QTest::newRow("EventDriven") << VarnSerialBase::EventDriven;
}

// Checked while the port is open, and after a close() from another thread
// than the port's, before the port's thread has run its loop.
void TestPosixDeviceOwnership::descriptorsAreCloseOnExec()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    const QSet<int> before = openDescriptors();
    VarnSerialPort port(pty.path, lineSettings, mode);
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY(openDescriptors().size() > before.size());
    QStringList inherited = inheritedSince(before);
    QVERIFY2(inherited.isEmpty(), qPrintable(QStringLiteral("while open: ") + inherited.join(QStringLiteral(", "))));

    hangGuard::finishWithin(10000, "close() on another thread", [&] { port.close(); });
    inherited = inheritedSince(before);
    QVERIFY2(inherited.isEmpty(), qPrintable(QStringLiteral("after close(): ") + inherited.join(QStringLiteral(", "))));
    runPostedEvents();
}

QTEST_GUILESS_MAIN(TestPosixDeviceOwnership)
#include "tst_posix_device_ownership.moc"
