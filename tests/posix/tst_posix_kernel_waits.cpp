// Calls that wait in the kernel, as a UART's do: a drain before new line
// settings (tcsetattr with TCSADRAIN) and the start of a break (TIOCSBRK)
// wait while CTS is low. A pseudo-terminal never waits there, so this
// executable defines tcsetattr, ioctl, tcflush and write itself: while a test
// stages the port's descriptor, those two calls wait until tcflush() drops
// the descriptor's output (or a safety limit passes), and the bytes written
// to it before TIOCSBRK are counted. Every other call goes on to the C
// library.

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
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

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

using IoctlFn = int (*)(int, unsigned long, ...);
using TcsetattrFn = int (*)(int, int, const termios *);
using TcflushFn = int (*)(int, int);
using WriteFn = ssize_t (*)(int, const void *, size_t);
std::atomic<IoctlFn> nextIoctl{nullptr};
std::atomic<TcsetattrFn> nextTcsetattr{nullptr};
std::atomic<TcflushFn> nextTcflush{nullptr};
std::atomic<WriteFn> nextWrite{nullptr};

bool staged(int fd)
{
    return fd >= 0 && fd == portFd.load();
}

// As a drain with CTS low: no end until the output is dropped.
void waitForFlush()
{
    ++waiting;
    pollfd request = {flushed.load(), POLLIN, 0};
    ::poll(&request, 1, safetyLimitMs);
    --waiting;
}

void stage(int fd, bool holding)
{
    written = 0;
    writtenAtBreak = -1;
    holdsOutput = holding;
    portFd = fd;
}

void unstage()
{
    portFd = -1;
    holdsOutput = false;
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

QTEST_GUILESS_MAIN(TestPosixKernelWaits)
#include "tst_posix_kernel_waits.moc"
