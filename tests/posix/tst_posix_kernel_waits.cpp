// Calls that wait in the kernel, as a UART's do: a drain before new line
// settings (tcsetattr with TCSADRAIN), the start of a break (TIOCSBRK) and
// the last close of the device (the driver's closing wait, 30 s by default)
// wait while CTS is low. A pseudo-terminal never waits there, so this
// executable defines tcsetattr, ioctl, tcflush, close, fstat and write
// itself: while a test stages the port's descriptor, those calls wait until
// tcflush() drops the descriptor's output (or a safety limit passes), the
// bytes written to it before TIOCSBRK are counted, TIOCOUTQ can answer a
// queue that never shrinks, and fstat() can make it pass for a UART. Every
// other call goes on to the C library.

// The fortified inline wrappers would clash with the definitions below.
#undef _FORTIFY_SOURCE

#include "far_end.h"
#include "hang_guard.h"
#include "interposer.h"
#include "pty_fixture.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QThread>
#include <QtTest>

#include <atomic>
#include <cstdarg>
#include <QSignalSpy>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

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

namespace line {

std::atomic<int> portFd{-1};
// Drains and breaks wait on the staged descriptor.
std::atomic<bool> holdsOutput{false};
std::atomic<int> waiting{0};
// tcflush() of the output signals it; never read back, so every wait after
// it ends at once.
std::atomic<int> flushed{-1};
constexpr int safetyLimitMs = 20000;

std::atomic<qint64> written{0};
std::atomic<qint64> writtenAtBreak{-1};
// What TIOCOUTQ answers for the staged descriptor; -1: the driver's count.
std::atomic<int> outputQueue{-1};
// The staged descriptor passes for a UART (major 4, as /dev/ttyS0).
std::atomic<bool> serial{false};
// Whether its close() had to wait for the output to be dropped.
std::atomic<bool> closeWaited{false};
std::atomic<bool> closed{false};

using IoctlFn = int (*)(int, unsigned long, ...);
using TcsetattrFn = int (*)(int, int, const termios *);
using TcflushFn = int (*)(int, int);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using CloseFn = int (*)(int);
using Dup3Fn = int (*)(int, int, int);
std::atomic<Dup3Fn> nextDup3{nullptr};
using FstatFn = int (*)(int, struct stat *);
std::atomic<CloseFn> nextClose{nullptr};
std::atomic<FstatFn> nextFstat{nullptr};
std::atomic<IoctlFn> nextIoctl{nullptr};
std::atomic<TcsetattrFn> nextTcsetattr{nullptr};
std::atomic<TcflushFn> nextTcflush{nullptr};
std::atomic<WriteFn> nextWrite{nullptr};

bool staged(int fd)
{
    return fd >= 0 && fd == portFd.load();
}

// As a drain with CTS low: no end until the output is dropped. True when it
// had to wait.
bool waitForFlush()
{
    ++waiting;
    pollfd request = {flushed.load(), POLLIN, 0};
    const bool dropped = ::poll(&request, 1, 0) > 0;
    if (!dropped)
        ::poll(&request, 1, safetyLimitMs);
    --waiting;
    return !dropped;
}

void stage(int fd, bool holding)
{
    written = 0;
    writtenAtBreak = -1;
    closeWaited = false;
    closed = false;
    holdsOutput = holding;
    portFd = fd;
}

void unstage()
{
    portFd = -1;
    holdsOutput = false;
    outputQueue = -1;
    serial = false;
}

} // namespace line

INTERPOSER int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    if (request == TIOCSBRK && line::staged(fd)) {
        line::writtenAtBreak = line::written.load();
        if (line::holdsOutput)
            line::waitForFlush();
    }
    if (request == TIOCOUTQ && line::staged(fd) && line::outputQueue.load() >= 0) {
        *static_cast<int *>(argument) = line::outputQueue.load();
        return 0;
    }
    if (line::IoctlFn real = interposer::next(line::nextIoctl, "ioctl"))
        return real(fd, request, argument);
    return int(syscall(SYS_ioctl, fd, request, argument));
}

INTERPOSER int tcsetattr(int fd, int action, const termios *image) noexcept
{
    if (action == TCSADRAIN && line::holdsOutput && line::staged(fd))
        line::waitForFlush();
    if (line::TcsetattrFn real = interposer::next(line::nextTcsetattr, "tcsetattr"))
        return real(fd, action, image);
    errno = ENOSYS;
    return -1;
}

INTERPOSER int tcflush(int fd, int queues) noexcept
{
    if ((queues == TCOFLUSH || queues == TCIOFLUSH) && line::staged(fd))
        ::eventfd_write(line::flushed.load(), 1);
    if (line::TcflushFn real = interposer::next(line::nextTcflush, "tcflush"))
        return real(fd, queues);
    return int(syscall(SYS_ioctl, fd, TCFLSH, queues));
}

// The last close of a serial device waits for its output, up to the
// driver's closing wait: with flow control holding the line, until the
// output is dropped.
namespace line {
void closing(int fd)
{
    if (!staged(fd))
        return;
    if (holdsOutput && waitForFlush())
        closeWaited = true;
    closed = true;
    portFd = -1;
}
} // namespace line

INTERPOSER int close(int fd)
{
    line::closing(fd);
    if (line::CloseFn real = interposer::next(line::nextClose, "close"))
        return real(fd);
    return int(syscall(SYS_close, fd));
}

// Putting another file at the device's number closes the device there.
INTERPOSER int dup3(int oldFd, int newFd, int flags) noexcept
{
    line::closing(newFd);
    if (line::Dup3Fn real = interposer::next(line::nextDup3, "dup3"))
        return real(oldFd, newFd, flags);
    return int(syscall(SYS_dup3, oldFd, newFd, flags));
}

INTERPOSER int fstat(int fd, struct stat *status) noexcept
{
    const line::FstatFn real = interposer::next(line::nextFstat, "fstat");
    const int result = real ? real(fd, status) : int(syscall(SYS_fstat, fd, status));
    if (result == 0 && line::serial && line::staged(fd))
        status->st_rdev = makedev(4, 64);
    return result;
}

INTERPOSER ssize_t write(int fd, const void *buffer, size_t size)
{
    ssize_t result;
    if (line::WriteFn real = interposer::next(line::nextWrite, "write"))
        result = real(fd, buffer, size);
    else
        result = syscall(SYS_write, fd, buffer, size);
    if (result > 0 && line::staged(fd))
        line::written += result;
    return result;
}

namespace {

constexpr qint64 KiB = 1024;
constexpr int childBoundMs = 60000;

const PortSettings lineSettings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 200};

enum class Blocked { SetBaudRate, SendBreak, SetBreakEnabled };
enum class Far { Silent, Slow };
enum class Other { LineStatus, Close };

const char *nameOf(Blocked call)
{
    switch (call) {
    case Blocked::SetBaudRate:
        return "setBaudRate(BAUD9600)";
    case Blocked::SendBreak:
        return "sendBreak(100)";
    case Blocked::SetBreakEnabled:
        return "setBreakEnabled(true)";
    }
    return "?";
}

template <typename Predicate>
bool spinUntil(Predicate done, int boundMs)
{
    for (int waited = 0; waited < boundMs && !done(); waited += 10)
        QThread::msleep(10);
    return done();
}

} // namespace

Q_DECLARE_METATYPE(Blocked)
Q_DECLARE_METATYPE(Far)
Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)
Q_DECLARE_METATYPE(Other)

class TestPosixKernelWaits : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();

    void callWaitingInTheKernelLeavesThePortFree_data();
    void callWaitingInTheKernelLeavesThePortFree();
    void breakWaitsForTheWrittenBytes();
    void closeDropsTheHeldOutput_data();
    void closeDropsTheHeldOutput();
    void pollingWriteWaitsForRoomAtMostTheTimeout_data();
    void pollingWriteWaitsForRoomAtMostTheTimeout();
};

void TestPosixKernelWaits::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("varnport*.debug=false"));
    line::flushed = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    QVERIFY(line::flushed.load() >= 0);
}

void TestPosixKernelWaits::cleanup()
{
    line::unstage();
}

void TestPosixKernelWaits::callWaitingInTheKernelLeavesThePortFree_data()
{
    QTest::addColumn<Blocked>("blocked");
    QTest::addColumn<Other>("other");

    for (Blocked blocked : {Blocked::SetBaudRate, Blocked::SendBreak, Blocked::SetBreakEnabled}) {
        QTest::addRow("%s, lineStatus()", nameOf(blocked)) << blocked << Other::LineStatus;
        QTest::addRow("%s, close()", nameOf(blocked)) << blocked << Other::Close;
    }
}

// Thread A waits in the kernel; thread B's calls return, and B's close(),
// which drops the output the line did not take, ends A's wait.
void TestPosixKernelWaits::callWaitingInTheKernelLeavesThePortFree()
{
    QFETCH(Blocked, blocked);
    QFETCH(Other, other);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    InspectablePort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    line::stage(port.descriptor(), true);

    hangGuard::Background threadA([&] {
        switch (blocked) {
        case Blocked::SetBaudRate:
            port.setBaudRate(BAUD9600);
            return;
        case Blocked::SendBreak:
            port.sendBreak(100);
            return;
        case Blocked::SetBreakEnabled:
            port.setBreakEnabled(true);
            return;
        }
    });
    QVERIFY2(spinUntil([] { return line::waiting.load() > 0; }, 5000),
             "the call did not reach the kernel's wait");

    if (other == Other::LineStatus)
        hangGuard::finishWithin(5000, "lineStatus() while another call waits in the kernel",
                                [&] { port.lineStatus(); });
    hangGuard::finishWithin(5000, "close() while another call waits in the kernel",
                            [&] { port.close(); });
    threadA.expectFinished(5000, nameOf(blocked));
    QVERIFY(!port.isOpen());
}

// The break goes out after the bytes written before it, not in between.
void TestPosixKernelWaits::breakWaitsForTheWrittenBytes()
{
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    InspectablePort port(pty.path, lineSettings, VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    line::stage(port.descriptor(), false);
    const QByteArray bytes = pattern(64 * KiB);
    FarEndReader farEnd(pty.master, bytes.size());

    QCOMPARE(port.write(bytes), bytes.size());
    std::atomic<bool> sent{false};
    hangGuard::finishWithin(10000, "sendBreak(100) after a 64 KiB write",
                            [&] { sent = port.sendBreak(100); });
    QVERIFY(sent);
    QCOMPARE(line::writtenAtBreak.load(), bytes.size());
    QTRY_COMPARE_WITH_TIMEOUT(farEnd.count(), bytes.size(), 10000);
    QVERIFY(farEnd.join() == bytes);
}

void TestPosixKernelWaits::closeDropsTheHeldOutput_data()
{
    QTest::addColumn<VarnSerialBase::QueryMode>("mode");
    QTest::addColumn<int>("queue"); // what TIOCOUTQ answers throughout

    for (VarnSerialBase::QueryMode mode : {VarnSerialBase::Polling, VarnSerialBase::EventDriven}) {
        const char *name = mode == VarnSerialBase::Polling ? "Polling" : "EventDriven";
        QTest::addRow("%s, 2 KiB queued", name) << mode << int(2 * KiB);
        // A driver that holds bytes it does not count (in flight to the
        // device, say) still waits for them at the last close.
        QTest::addRow("%s, nothing counted", name) << mode << 0;
    }
}

// Output that flow control holds: close() waits its bound, then drops what
// the driver holds (tcflush) and says how many bytes, before the descriptor
// closes, so that the driver's closing wait has nothing to wait for.
void TestPosixKernelWaits::closeDropsTheHeldOutput()
{
    QFETCH(VarnSerialBase::QueryMode, mode);
    QFETCH(int, queue);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    InspectablePort port(pty.path, lineSettings, mode);
    QVERIFY(port.open(QIODevice::ReadWrite));
    line::serial = true;
    line::outputQueue = queue;
    line::stage(port.descriptor(), true);
    // The far end reads nothing: an EventDriven port keeps what the
    // pseudo-terminal does not take.
    const qint64 size = mode == VarnSerialBase::Polling ? KiB : 256 * KiB;
    QCOMPARE(port.write(pattern(size)), size);
    // Once what the pseudo-terminal took is reported, bytesToWrite() counts
    // the kept bytes and the driver's queue.
    QTest::qWait(50);
    const qint64 kept = port.bytesToWrite() - queue;
    QVERIFY(mode == VarnSerialBase::Polling ? kept == 0 : kept > 0);

    if (kept + queue > 0)
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Posix_VarnSerialPort: closing %1 dropped "
                                                       "%2 bytes the line did not take in time")
                                            .arg(pty.path)
                                            .arg(kept + queue)));
    QElapsedTimer closing;
    closing.start();
    hangGuard::finishWithin(30000, "close() with held output", [&] { port.close(); });
    qInfo("close() took %lld ms", closing.elapsed());
    QVERIFY(line::closed);
    QVERIFY2(!line::closeWaited, "the descriptor closed with the output still held");
    QVERIFY(!port.isOpen());
}

void TestPosixKernelWaits::pollingWriteWaitsForRoomAtMostTheTimeout_data()
{
    QTest::addColumn<Far>("far");
    QTest::addColumn<int>("timeout");

    QTest::newRow("silent far end, 200 ms") << Far::Silent << 200;
    QTest::newRow("silent far end, time-out 0: 500 ms") << Far::Silent << 0;
    // Each wait for room is bounded, not the write: a line that keeps
    // taking bytes gets them all.
    QTest::newRow("slow far end, 200 ms") << Far::Slow << 200;
}

// A Polling write waits for room at most the time-out (500 ms when it is 0
// or less), then returns what went out, or -1 with ERR_TIMEOUT when nothing
// did: flow control may hold the line for ever.
void TestPosixKernelWaits::pollingWriteWaitsForRoomAtMostTheTimeout()
{
    QFETCH(Far, far);
    QFETCH(int, timeout);
    RUN_IN_CHILD(childBoundMs);

    PtyPair pty;
    QVERIFY(pty.isValid());
    PortSettings settings = lineSettings;
    settings.Timeout_Millisec = timeout;
    InspectablePort port(pty.path, settings);
    QVERIFY(port.open(QIODevice::ReadWrite | QIODevice::Unbuffered));
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    const QByteArray bytes = pattern(1024 * KiB);

    if (far == Far::Slow) {
        FarEndReader farEnd(pty.master, bytes.size(), 64 * KiB, 20);
        qint64 written = 0;
        hangGuard::finishWithin(30000, "a 1 MiB write to a slow far end",
                                [&] { written = port.write(bytes); });
        QCOMPARE(written, bytes.size());
        QTRY_COMPARE_WITH_TIMEOUT(farEnd.count(), bytes.size(), 10000);
        QVERIFY(farEnd.join() == bytes);
        QCOMPARE(errors.count(), 0);
        return;
    }
    qint64 first = 0;
    QElapsedTimer writing;
    writing.start();
    hangGuard::finishWithin(10000, "a 1 MiB write to a silent far end",
                            [&] { first = port.write(bytes); });
    qInfo("the first write returned %lld bytes after %lld ms", first, writing.elapsed());
    QVERIFY2(first > 0 && first < bytes.size(), qPrintable(QString::number(first)));
    QCOMPARE(errors.count(), 0);

    qint64 second = 0;
    hangGuard::finishWithin(10000, "a write to a full line", [&] { second = port.write("more", 4); });
    QCOMPARE(second, qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    // The write ran on another thread: its report comes queued.
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.at(0).at(0).value<ulong>(), ERR_TIMEOUT);

    // What went out is what the far end gets, in order.
    FarEndReader farEnd(pty.master, first);
    QTRY_COMPARE_WITH_TIMEOUT(farEnd.count(), first, 10000);
    QVERIFY(farEnd.join() == bytes.left(first));
}

QTEST_GUILESS_MAIN(TestPosixKernelWaits)
#include "tst_posix_kernel_waits.moc"
