// Speeds in bits per second, exclusive access, break and purge. This
// executable defines ioctl and tcflush itself, so the calls made inside the
// library land here first: each is recorded and goes on to the C library
// unless a test staged a failure for it. A pseudo-terminal is the device
// underneath; it takes any speed and reads it back.

#include "interposer.h"
#include "pty_fixture.h"

#include <QtCore/QElapsedTimer>
#include <QtTest>

#include <asm/ioctls.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <mutex>
#include <utility>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>

// The kernel's termios2, which TCGETS2 and TCSETS2 name; <asm/termbits.h>
// declares it beside names that clash with <termios.h>.
struct termios2
{
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

namespace sys {

constexpr tcflag_t otherSpeed = 0010000; // BOTHER

struct Call
{
    unsigned long request; // ioctl, or TCFLSH for tcflush
    int argument;          // tcflush's queue
    tcflag_t speedBits;    // TCSETS2: c_cflag & CBAUD
    speed_t speed;         // TCSETS2: c_ospeed
};

std::mutex lock;
QList<Call> calls;
int watched = -1;
unsigned long failing = 0; // a request that fails with failError
int failError = 0;
std::atomic<int> eventfdError{0}; // eventfd() fails with it while it is set

void watch(int fd)
{
    const std::lock_guard<std::mutex> guard(lock);
    watched = fd;
    calls.clear();
    failing = 0;
}

QList<Call> log()
{
    const std::lock_guard<std::mutex> guard(lock);
    return calls;
}

QList<unsigned long> requests()
{
    QList<unsigned long> result;
    for (const Call &call : log())
        result << call.request;
    return result;
}

// Records a call on the watched descriptor; true when it is staged to fail.
bool note(int fd, const Call &call)
{
    const std::lock_guard<std::mutex> guard(lock);
    if (fd != watched)
        return false;
    calls << call;
    if (call.request != failing)
        return false;
    errno = failError;
    return true;
}

using IoctlFn = int (*)(int, unsigned long, ...);
using TcflushFn = int (*)(int, int);
using EventfdFn = int (*)(unsigned int, int);

std::atomic<IoctlFn> nextIoctl{nullptr};
std::atomic<TcflushFn> nextTcflush{nullptr};
std::atomic<EventfdFn> nextEventfd{nullptr};

} // namespace sys

INTERPOSER int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);
    sys::Call call{request, 0, 0, 0};
    if (request == TCSETS2) {
        const auto *image = static_cast<const termios2 *>(argument);
        call.speedBits = image->c_cflag & CBAUD;
        call.speed = image->c_ospeed;
    }
    if (sys::note(fd, call))
        return -1;
    if (sys::IoctlFn real = interposer::next(sys::nextIoctl, "ioctl"))
        return real(fd, request, argument);
    return int(syscall(SYS_ioctl, fd, request, argument));
}

INTERPOSER int tcflush(int fd, int queue) noexcept
{
    if (sys::note(fd, {TCFLSH, queue, 0, 0}))
        return -1;
    return interposer::next(sys::nextTcflush, "tcflush")(fd, queue);
}

INTERPOSER int eventfd(unsigned int count, int flags) noexcept
{
    if (const int error = sys::eventfdError.load()) {
        errno = error;
        return -1;
    }
    return interposer::next(sys::nextEventfd, "eventfd")(count, flags);
}

namespace {

int deviceSpeed(int fd)
{
    termios2 image{};
    if (::ioctl(fd, TCGETS2, &image) < 0)
        return -1;
    return int(image.c_ospeed);
}

bool openQuietly(VarnSerialPort &port, QIODevice::OpenMode mode = QIODevice::ReadWrite)
{
    MessageLog log;
    return port.open(mode);
}

// The speed writes the port made since the log started.
QList<sys::Call> speedWrites()
{
    QList<sys::Call> result;
    for (const sys::Call &call : sys::log()) {
        if (call.request == TCSETS2)
            result << call;
    }
    return result;
}

// Waits until the terminal side has `count` bytes queued.
bool queued(int fd, int count)
{
    for (int i = 0; i < 200; ++i) {
        int waiting = 0;
        if (::ioctl(fd, FIONREAD, &waiting) == 0 && waiting >= count)
            return true;
        QThread::msleep(5);
    }
    return false;
}

} // namespace

class TestPosixLineControl : public QObject
{
    Q_OBJECT

private slots:
    // No staged failure outlives its test.
    void cleanup() { sys::watch(-1); }
    void speeds_data();
    void speeds();
    void storedRateIsAppliedByOpen();
    void refusedRatesKeepThePrevious_data();
    void refusedRatesKeepThePrevious();
    void secondPortOnOneDeviceIsRefused();
    void anotherProcessHoldingTheDevice();
    void sharedAccessOpensTwice();
    void exclusiveAccessIsReleasedByClose();
    void failedOpenReleasesExclusiveAccess();
    void breaks();
    void refusedBreak();
    void clearTakesTheQueues_data();
    void clearTakesTheQueues();
    void clearDropsWaitingInput_data();
    void clearDropsWaitingInput();
    void clearDropsKeptOutput();
    void closedPortRefuses_data();
    void closedPortRefuses();
};

void TestPosixLineControl::speeds_data()
{
    QTest::addColumn<int>("enumerator"); // -1: the rate in bits per second
    QTest::addColumn<int>("rate");
    QTest::addColumn<uint>("speed"); // the B constant, or BOTHER

    const struct
    {
        BaudRateType enumerator;
        int rate;
        speed_t speed;
    } named[] = {{BAUD230400, 230400, B230400},    {BAUD460800, 460800, B460800},
                 {BAUD500000, 500000, B500000},    {BAUD576000, 576000, B576000},
                 {BAUD921600, 921600, B921600},    {BAUD1000000, 1000000, B1000000},
                 {BAUD1152000, 1152000, B1152000}, {BAUD1500000, 1500000, B1500000},
                 {BAUD2000000, 2000000, B2000000}, {BAUD2500000, 2500000, B2500000},
                 {BAUD3000000, 3000000, B3000000}, {BAUD3500000, 3500000, B3500000},
                 {BAUD4000000, 4000000, B4000000}};
    for (const auto &row : named) {
        QTest::addRow("BAUD%d", row.rate) << int(row.enumerator) << row.rate << uint(row.speed);
        // The same rate as a number takes the same B constant.
        QTest::addRow("%d", row.rate) << -1 << row.rate << uint(row.speed);
    }
    QTest::newRow("9600 as a number") << -1 << 9600 << uint(B9600);
    for (int rate : {250000, 31250, 1234567, 12000000})
        QTest::addRow("%d, no B constant", rate) << -1 << rate << uint(sys::otherSpeed);
}

// The image carries the B constant, or BOTHER with the rate through TCSETS2;
// the device reads back the rate either way.
void TestPosixLineControl::speeds()
{
    QFETCH(int, enumerator);
    QFETCH(int, rate);
    QFETCH(uint, speed);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openQuietly(port));
    port.setBaudRate(BAUD2400);
    sys::watch(port.descriptor());
    {
        MessageLog log;
        if (enumerator >= 0)
            port.setBaudRate(BaudRateType(enumerator));
        else
            port.setBaudRate(qint32(rate));
        QCOMPARE(log.texts(), QStringList());
    }
    QCOMPARE(uint(port.image().c_cflag & CBAUD), speed);
    const QList<sys::Call> writes = speedWrites();
    if (speed == sys::otherSpeed) {
        QCOMPARE(writes.size(), 1);
        QCOMPARE(writes[0].speedBits, sys::otherSpeed);
        QCOMPARE(int(writes[0].speed), rate);
        QCOMPARE(port.baudRate(), BAUD2400);
    } else {
        QCOMPARE(writes.size(), 0);
    }
    QCOMPARE(deviceSpeed(pty.terminal), rate);
    QCOMPARE(port.baudRateValue(), rate);
    QCOMPARE(port.lastError(), ERR_NONE);

    // The other settings keep the speed.
    port.setDataBits(DATA_7);
    QCOMPARE(deviceSpeed(pty.terminal), rate);
    // An enumerator again leaves termios2 behind.
    port.setBaudRate(BAUD19200);
    QCOMPARE(deviceSpeed(pty.terminal), 19200);
    QCOMPARE(port.baudRateValue(), 19200);
}

void TestPosixLineControl::storedRateIsAppliedByOpen()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    {
        MessageLog log;
        port.setBaudRate(qint32(250000));
        QCOMPARE(log.texts(), QStringList());
    }
    QCOMPARE(port.baudRateValue(), 250000);
    QCOMPARE(port.baudRate(), BAUD115200);
    QVERIFY(openQuietly(port));
    QCOMPARE(deviceSpeed(pty.terminal), 250000);
    QCOMPARE(port.baudRateValue(), 250000);
    port.close();

    // A number an enumerator names exactly is that enumerator.
    port.setBaudRate(qint32(921600));
    QCOMPARE(port.baudRate(), BAUD921600);
    QVERIFY(openQuietly(port));
    QCOMPARE(uint(port.image().c_cflag & CBAUD), uint(B921600));
    QCOMPARE(deviceSpeed(pty.terminal), 921600);
}

void TestPosixLineControl::refusedRatesKeepThePrevious_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<bool>("driverRefuses");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<ulong>("error");

    QTest::newRow("driver refuses") << 1234567 << true
                                    << QStringLiteral("Posix_VarnSerialPort: the device refused "
                                                      "the baud rate 1234567, Invalid argument")
                                    << ERR_IO;
    QTest::newRow("zero") << 0 << false
                          << QStringLiteral("Posix_VarnSerialPort: refusing the baud rate 0, "
                                            "which is no number of bits per second")
                          << ERR_NONE;
    QTest::newRow("negative") << -9600 << false
                              << QStringLiteral("Posix_VarnSerialPort: refusing the baud rate "
                                                "-9600, which is no number of bits per second")
                              << ERR_NONE;
}

void TestPosixLineControl::refusedRatesKeepThePrevious()
{
    QFETCH(int, rate);
    QFETCH(bool, driverRefuses);
    QFETCH(QString, warning);
    QFETCH(ulong, error);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openQuietly(port));
    port.setBaudRate(qint32(500001));
    sys::watch(port.descriptor());
    if (driverRefuses) {
        sys::failing = TCSETS2;
        sys::failError = EINVAL;
    }
    {
        MessageLog log;
        port.setBaudRate(qint32(rate));
        QCOMPARE(log.warnings(), QStringList{warning});
    }
    sys::failing = 0;
    QCOMPARE(port.lastError(), error);
    QCOMPARE(port.baudRateValue(), 500001);
    QCOMPARE(deviceSpeed(pty.terminal), 500001);
    // What open() applies next is the rate the device kept.
    port.close();
    QCOMPARE(port.baudRateValue(), 500001);
}

void TestPosixLineControl::secondPortOnOneDeviceIsRefused()
{
    PtyPair pty;
    VarnSerialPort first(pty.path);
    VarnSerialPort second(pty.path);
    QVERIFY(openQuietly(first));
    QVERIFY(!openQuietly(second));
    QVERIFY(!second.isOpen());
    QCOMPARE(second.lastError(), ERR_BAD_HANDLE);
    const QString holder = QStringLiteral("process %1 (").arg(::getpid());
    QVERIFY2(second.errorString().startsWith(QStringLiteral("Device or resource busy: %1 is in use by %2")
                                                 .arg(pty.path, holder)),
             qPrintable(second.errorString()));

    // The first port goes on working.
    QCOMPARE(first.write("ping"), qint64(4));
    QCOMPARE(pty.received(), QByteArray("ping"));

    first.close();
    QVERIFY(openQuietly(second));
    QCOMPARE(second.write("pong"), qint64(4));
    QCOMPARE(pty.received(), QByteArray("pong"));
}

// A child holds the device's flock; open() in the parent fails at once and
// names it.
void TestPosixLineControl::anotherProcessHoldingTheDevice()
{
    PtyPair pty;
    int ready[2];
    int release[2];
    QVERIFY(::pipe(ready) == 0 && ::pipe(release) == 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // The parent's end of `release` closing is the child's cue.
        ::close(release[1]);
        const int fd = ::open(QFile::encodeName(pty.path).constData(), O_RDWR | O_NOCTTY);
        char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        if (::write(ready[1], &byte, 1) != 1 || ::read(release[0], &byte, 1) < 0)
            ::_exit(2);
        ::_exit(0);
    }
    char byte = 0;
    QCOMPARE(::read(ready[0], &byte, 1), ssize_t(1));
    QCOMPARE(byte, 'y');

    VarnSerialPort port(pty.path);
    QElapsedTimer timer;
    timer.start();
    const bool opened = openQuietly(port);
    const QString reason = port.errorString();
    ::close(release[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    for (int fd : {ready[0], ready[1], release[0]})
        ::close(fd);
    QVERIFY(!opened);
    QVERIFY(timer.elapsed() < 5000);
    QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
    QVERIFY2(reason.startsWith(QStringLiteral("Device or resource busy: %1 is in use by process %2")
                                   .arg(pty.path)
                                   .arg(child)),
             qPrintable(reason));

    // Once the child is gone the device is free.
    QVERIFY(openQuietly(port));
}

void TestPosixLineControl::sharedAccessOpensTwice()
{
    PtyPair pty;
    VarnSerialPort first(pty.path);
    VarnSerialPort second(pty.path);
    first.setExclusiveAccess(false);
    second.setExclusiveAccess(false);
    QVERIFY(!first.exclusiveAccess());
    QVERIFY(openQuietly(first));
    QVERIFY(openQuietly(second));
    // Neither took the device: a third, exclusive port gets it.
    VarnSerialPort third(pty.path);
    QVERIFY(openQuietly(third));
    third.close();

    // A shared port does not stop an exclusive one, but an exclusive one
    // stops the next exclusive.
    VarnSerialPort fourth(pty.path);
    QVERIFY(openQuietly(fourth));
    QVERIFY(!openQuietly(third));
}

// TIOCEXCL goes with open() and is dropped by close(), which a terminal the
// far side keeps open would otherwise keep.
void TestPosixLineControl::exclusiveAccessIsReleasedByClose()
{
    PtyPair pty;
    sys::watch(pty.terminal);
    VarnSerialPort port(pty.path, VarnSerialBase::EventDriven);
    QVERIFY(openQuietly(port));
    // The descriptor is known only now; open() asked first thing.
    int fd = -1;
    for (int candidate = 3; candidate < 1024 && fd < 0; ++candidate) {
        char link[64];
        char target[256] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", candidate);
        if (candidate != pty.terminal && ::readlink(link, target, sizeof target - 1) > 0
            && QString::fromLocal8Bit(target) == pty.path)
            fd = candidate;
    }
    QVERIFY(fd >= 0);
    int excluded = 0;
    QVERIFY(::ioctl(fd, TIOCGEXCL, &excluded) == 0);
    QCOMPARE(excluded, 1);
    sys::watch(fd);
    port.close();
    QVERIFY(sys::requests().contains(TIOCNXCL));
    QVERIFY(::ioctl(pty.terminal, TIOCGEXCL, &excluded) == 0);
    QCOMPARE(excluded, 0);
}

// An open() that fails once it holds the terminal gives it back: TIOCEXCL
// would otherwise outlive the descriptor while the far side keeps the
// terminal open.
void TestPosixLineControl::failedOpenReleasesExclusiveAccess()
{
    PtyPair pty;
    VarnSerialPort port(pty.path);
    sys::eventfdError = EMFILE;
    const bool opened = openQuietly(port);
    sys::eventfdError = 0;
    QVERIFY(!opened);
    QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
    int excluded = -1;
    QVERIFY(::ioctl(pty.terminal, TIOCGEXCL, &excluded) == 0);
    QCOMPARE(excluded, 0);
    // Nor is the flock left behind.
    VarnSerialPort other(pty.path);
    QVERIFY(openQuietly(other));
}

void TestPosixLineControl::breaks()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openQuietly(port));
    sys::watch(port.descriptor());
    QElapsedTimer timer;
    timer.start();
    QVERIFY(port.sendBreak(40));
    // The duration asked for is the one the line is held.
    QVERIFY(timer.elapsed() >= 40);
    QCOMPARE(sys::requests(), (QList<unsigned long>{TIOCSBRK, TIOCCBRK}));

    sys::watch(port.descriptor());
    QVERIFY(port.setBreakEnabled(true));
    QVERIFY(port.setBreakEnabled(false));
    QCOMPARE(sys::requests(), (QList<unsigned long>{TIOCSBRK, TIOCCBRK}));

    // 0 asks for the default of about 250 ms.
    timer.restart();
    QVERIFY(port.sendBreak(0));
    QVERIFY(timer.elapsed() >= 250);
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestPosixLineControl::refusedBreak()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openQuietly(port));
    sys::watch(port.descriptor());
    sys::failing = TIOCSBRK;
    sys::failError = EIO;
    {
        MessageLog log;
        QVERIFY(!port.sendBreak(10));
        QVERIFY(!port.setBreakEnabled(true));
        const QString refusal = QStringLiteral(
            "Posix_VarnSerialPort: the device refused the break condition, Input/output error");
        QCOMPARE(log.warnings(), (QStringList{refusal, refusal}));
    }
    // A refused start leaves nothing to end.
    QCOMPARE(sys::requests(), (QList<unsigned long>{TIOCSBRK, TIOCSBRK}));
    QCOMPARE(port.lastError(), ERR_IO);
}

void TestPosixLineControl::clearTakesTheQueues_data()
{
    QTest::addColumn<int>("directions");
    QTest::addColumn<int>("queue");

    QTest::newRow("input") << int(VarnSerialBase::Input) << TCIFLUSH;
    QTest::newRow("output") << int(VarnSerialBase::Output) << TCOFLUSH;
    QTest::newRow("both") << int(VarnSerialBase::AllDirections) << TCIOFLUSH;
}

void TestPosixLineControl::clearTakesTheQueues()
{
    QFETCH(int, directions);
    QFETCH(int, queue);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openQuietly(port));
    sys::watch(port.descriptor());
    QVERIFY(port.clear(VarnSerialBase::Directions(directions)));
    QList<int> flushed;
    for (const sys::Call &call : sys::log()) {
        if (call.request == TCFLSH)
            flushed << call.argument;
    }
    QCOMPARE(flushed, QList<int>{queue});

    sys::watch(port.descriptor());
    sys::failing = TCFLSH;
    sys::failError = EIO;
    MessageLog log;
    QVERIFY(!port.clear(VarnSerialBase::Directions(directions)));
    QCOMPARE(log.warnings().size(), 1);
    QVERIFY(log.warnings().constFirst().startsWith(
        QStringLiteral("Posix_VarnSerialPort: the device refused the purge of")));
    QCOMPARE(port.lastError(), ERR_IO);
}

void TestPosixLineControl::clearDropsWaitingInput_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("openMode");

    QTest::newRow("polling") << int(VarnSerialBase::Polling) << int(QIODevice::ReadWrite);
    QTest::newRow("polling, unbuffered")
        << int(VarnSerialBase::Polling) << int(QIODevice::ReadWrite | QIODevice::Unbuffered);
    QTest::newRow("event-driven") << int(VarnSerialBase::EventDriven) << int(QIODevice::ReadWrite);
}

// What was waiting is gone, in the driver, in the port's own store and in
// QIODevice's buffer; what comes after is read.
void TestPosixLineControl::clearDropsWaitingInput()
{
    QFETCH(int, mode);
    QFETCH(int, openMode);

    PtyPair pty;
    VarnSerialPort port(pty.path, VarnSerialBase::QueryMode(mode));
    port.setTimeout(0);
    QVERIFY(openQuietly(port, QIODevice::OpenMode(openMode)));
    QVERIFY(pty.send("stale reply\n"));
    if (mode == VarnSerialBase::EventDriven) {
        QVERIFY(port.waitForReadyRead(2000));
        QVERIFY(port.bytesAvailable() > 0);
    } else {
        QVERIFY(queued(pty.terminal, 12));
        // One byte read leaves the rest in QIODevice's buffer, where it buffers.
        char first = 0;
        QCOMPARE(port.read(&first, 1), qint64(1));
    }
    QVERIFY(port.clear(VarnSerialBase::Input));
    // The driver's queue with what the port has announced, then QIODevice's
    // buffer.
    QCOMPARE(port.size(), qint64(0));
    QCOMPARE(std::as_const(port).bytesAvailable(), qint64(0));
    QCOMPARE(port.readAll(), QByteArray());

    QVERIFY(pty.send("fresh\n"));
    if (mode == VarnSerialBase::EventDriven)
        QVERIFY(port.waitForReadyRead(2000));
    else
        QVERIFY(queued(pty.terminal, 6));
    QCOMPARE(port.readAll(), QByteArray("fresh\n"));
}

// The bytes an EventDriven port keeps for a far end that reads nothing yet
// are dropped with the driver's queue: nothing waits, nothing more is
// reported.
void TestPosixLineControl::clearDropsKeptOutput()
{
    PtyPair pty;
    VarnSerialPort port(pty.path, VarnSerialBase::EventDriven);
    QVERIFY(openQuietly(port));
    QSignalSpy written(&port, &QIODevice::bytesWritten);
    const qint64 size = 1 << 20;
    QCOMPARE(port.write(QByteArray(int(size), 'x')), size);
    QCOMPARE(port.bytesToWrite(), size);
    QVERIFY(port.clear(VarnSerialBase::Output));
    QCOMPARE(port.bytesToWrite(), qint64(0));
    QVERIFY(!port.waitForBytesWritten(0));
    QVERIFY(pty.received().size() < size);
    QTest::qWait(50);
    QCOMPARE(written.count(), 0);
}

void TestPosixLineControl::closedPortRefuses_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("sendBreak") << 0;
    QTest::newRow("setBreakEnabled") << 1;
    QTest::newRow("clear") << 2;
}

void TestPosixLineControl::closedPortRefuses()
{
    QFETCH(int, operation);

    PtyPair pty;
    VarnSerialPort port(pty.path);
    MessageLog log;
    const bool done = operation == 0   ? port.sendBreak(10)
                      : operation == 1 ? port.setBreakEnabled(true)
                                       : port.clear(VarnSerialBase::AllDirections);
    QVERIFY(!done);
    QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
    QCOMPARE(log.texts(), QStringList());
    QCOMPARE(port.bytesToWrite(), qint64(0));
}

QTEST_GUILESS_MAIN(TestPosixLineControl)
#include "tst_posix_line_control.moc"
