// What the port asks of the system, seen from inside the test executable: it
// defines ioctl, poll, read, write, open, fstat, tcgetattr and tcsetattr itself, so
// the calls made inside the library land here first. Each one records the
// call and forwards it to the next definition (the C library, or a
// sanitizer's interceptor) unless a test staged a fault or a value for the
// port's descriptor or path. A pseudo-terminal is the device underneath.

// The fortified inline wrappers of read, poll and open would clash with the
// definitions below.
#undef _FORTIFY_SOURCE

#include "interposer.h"
#include "pty_fixture.h"

#include <QtCore/QTemporaryDir>
#include <QtTest>
#include <QSignalSpy>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

// Modem bits that glibc's headers leave out; the kernel's values.
#ifndef TIOCM_OUT1
#  define TIOCM_OUT1 0x2000
#  define TIOCM_OUT2 0x4000
#  define TIOCM_LOOP 0x8000
#endif

namespace sys {

enum class Kind { Open, Ioctl, Poll, Read, Write, Tcgetattr, Tcsetattr };

struct Call
{
    Kind kind;
    int fd;
    unsigned long request; // ioctl
    int word;              // TIOCMGET as answered, TIOCMSET, TIOCMBIS and TIOCMBIC as passed
    int timeout;           // poll
    int action;            // tcsetattr
    int flags;             // open
    termios image;         // tcsetattr
    char path[256];        // open
};

// A fault for the staged descriptor: `skip` calls pass, then `remaining`
// calls (-1: all) give `result` with `error`.
struct Fault
{
    int skip;
    int remaining;
    long result;
    int error;

    bool take()
    {
        if (remaining == 0)
            return false;
        if (skip > 0) {
            --skip;
            return false;
        }
        if (remaining > 0)
            --remaining;
        return true;
    }
};

enum class Modem { Real, Word, Fail };

// Terminal faults apply to every descriptor: the one a port is about to open
// is not known before.
constexpr int everyTerminal = -2;

struct Stage
{
    int fd = -1;      // the descriptor the faults apply to, -1 for none
    Modem modem = Modem::Real; // Word: TIOCMGET answers `word`, the others change it
    int word = 0;
    int modemError = 0;  // Fail: TIOCMGET fails with this errno
    int modemChangeError = 0; // Word: TIOCMBIS and TIOCMBIC fail with this errno
    int othersChange = 0; // Word: lines another party raises just after each TIOCMGET
    int fionreadError = 0;
    Fault poll{};
    Fault read{};
    Fault write{};
    bool fionreadStaged = false; // FIONREAD answers fionreadCount
    int fionreadCount = 0;
    int terminalFd = -1;  // the descriptor, or everyTerminal, the next three apply to
    Fault tcsetattr{};
    Fault tcgetattr{};
    bool deviceStaged = false; // tcgetattr answers `device`
    termios device{};
    char refusedPath[256] = {}; // open of this path fails with openError
    int openError = 0;
    int serialFd = -1; // fstat gives it the device number of a serial UART
};

// Plain data, constant-initialised: usable before main and from any call.
Stage stage;
constexpr int capacity = 4096;
Call calls[capacity];
std::atomic<int> callCount{0};
std::atomic<bool> overflowed{false};
std::atomic<bool> recording{false};

void resetStage()
{
    stage = Stage{};
}

bool terminalStaged(int fd)
{
    return fd >= 0 && (stage.terminalFd == fd || stage.terminalFd == everyTerminal);
}

void startLog()
{
    recording = false;
    callCount = 0;
    overflowed = false;
    recording = true;
}

Call *record(Kind kind, int fd)
{
    if (!recording)
        return nullptr;
    const int index = callCount.fetch_add(1);
    if (index >= capacity) {
        callCount = capacity;
        overflowed = true;
        return nullptr;
    }
    Call *call = &calls[index];
    std::memset(call, 0, sizeof *call);
    call->kind = kind;
    call->fd = fd;
    return call;
}

QList<Call> callsOn(int fd, Kind kind)
{
    QList<Call> result;
    const int count = qMin(callCount.load(), capacity);
    for (int i = 0; i < count; ++i) {
        if (calls[i].fd == fd && calls[i].kind == kind)
            result << calls[i];
    }
    return result;
}

// Terminal calls on one descriptor, in order, as one comparable line;
// without `reads` only the writes.
QStringList terminalCallsOn(int fd, bool reads = true)
{
    QStringList result;
    const int count = qMin(callCount.load(), capacity);
    for (int i = 0; i < count; ++i) {
        if (calls[i].fd != fd)
            continue;
        if (calls[i].kind == Kind::Tcgetattr && reads)
            result << QStringLiteral("get");
        else if (calls[i].kind == Kind::Tcsetattr)
            result << (calls[i].action == TCSADRAIN   ? QStringLiteral("set drain")
                           : calls[i].action == TCSAFLUSH ? QStringLiteral("set flush")
                                                          : QStringLiteral("set other"));
    }
    return result;
}

QList<unsigned long> ioctlRequestsOn(int fd)
{
    QList<unsigned long> result;
    for (const Call &call : callsOn(fd, Kind::Ioctl))
        result << call.request;
    return result;
}

int modemCallsAnywhere()
{
    int count = 0;
    const int total = qMin(callCount.load(), capacity);
    for (int i = 0; i < total; ++i) {
        const unsigned long r = calls[i].request;
        if (calls[i].kind == Kind::Ioctl
            && (r == TIOCMGET || r == TIOCMSET || r == TIOCMBIS || r == TIOCMBIC))
            ++count;
    }
    return count;
}

QList<Call> opensOf(const QByteArray &path)
{
    QList<Call> result;
    const int count = qMin(callCount.load(), capacity);
    for (int i = 0; i < count; ++i) {
        if (calls[i].kind == Kind::Open && path == calls[i].path)
            result << calls[i];
    }
    return result;
}

using interposer::next;

using OpenFn = int (*)(const char *, int, ...);
using IoctlFn = int (*)(int, unsigned long, ...);
using PollFn = int (*)(pollfd *, nfds_t, int);
using ReadFn = ssize_t (*)(int, void *, size_t);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using TcgetattrFn = int (*)(int, termios *);
using TcsetattrFn = int (*)(int, int, const termios *);
using FstatFn = int (*)(int, struct stat *);

std::atomic<OpenFn> nextOpen{nullptr};
std::atomic<IoctlFn> nextIoctl{nullptr};
std::atomic<PollFn> nextPoll{nullptr};
std::atomic<ReadFn> nextRead{nullptr};
std::atomic<WriteFn> nextWrite{nullptr};
std::atomic<TcgetattrFn> nextTcgetattr{nullptr};
std::atomic<TcsetattrFn> nextTcsetattr{nullptr};
std::atomic<FstatFn> nextFstat{nullptr};

long fail(int error, long result = -1)
{
    if (result < 0)
        errno = error;
    return result;
}

} // namespace sys

// The tree builds with hidden visibility; these must be in the dynamic symbol
// table for the library's references to bind to them.
INTERPOSER int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = mode_t(va_arg(args, unsigned int));
        va_end(args);
    }
    if (sys::Call *call = sys::record(sys::Kind::Open, -1)) {
        call->flags = flags;
        std::strncpy(call->path, path, sizeof call->path - 1);
    }
    if (sys::stage.openError != 0 && std::strcmp(path, sys::stage.refusedPath) == 0)
        return int(sys::fail(sys::stage.openError));
    if (sys::OpenFn real = sys::next(sys::nextOpen, "open"))
        return real(path, flags, mode);
    return int(syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}

INTERPOSER int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list args;
    va_start(args, request);
    void *argument = va_arg(args, void *);
    va_end(args);

    sys::Call *call = sys::record(sys::Kind::Ioctl, fd);
    if (call)
        call->request = request;
    int *word = static_cast<int *>(argument);
    if (fd >= 0 && fd == sys::stage.fd) {
        if ((request == TIOCMSET || request == TIOCMBIS || request == TIOCMBIC) && call)
            call->word = *word;
        if (sys::stage.modem == sys::Modem::Fail && request == TIOCMGET)
            return int(sys::fail(sys::stage.modemError));
        if (sys::stage.modem == sys::Modem::Word) {
            switch (request) {
            case TIOCMGET:
                *word = sys::stage.word;
                if (call)
                    call->word = *word;
                sys::stage.word |= sys::stage.othersChange;
                return 0;
            case TIOCMSET:
                sys::stage.word = *word;
                return 0;
            case TIOCMBIS:
                if (sys::stage.modemChangeError != 0)
                    return int(sys::fail(sys::stage.modemChangeError));
                sys::stage.word |= *word;
                return 0;
            case TIOCMBIC:
                if (sys::stage.modemChangeError != 0)
                    return int(sys::fail(sys::stage.modemChangeError));
                sys::stage.word &= ~*word;
                return 0;
            default:
                break;
            }
        }
        if (request == FIONREAD && sys::stage.fionreadError != 0)
            return int(sys::fail(sys::stage.fionreadError));
        if (request == FIONREAD && sys::stage.fionreadStaged) {
            *word = sys::stage.fionreadCount;
            return 0;
        }
    }
    if (sys::IoctlFn real = sys::next(sys::nextIoctl, "ioctl"))
        return real(fd, request, argument);
    return int(syscall(SYS_ioctl, fd, request, argument));
}

// glibc declares the descriptor array write-only, though poll reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
INTERPOSER int poll(pollfd *fds, nfds_t count, int timeout)
{
    const int fd = count > 0 ? fds[0].fd : -1;
    if (sys::Call *call = sys::record(sys::Kind::Poll, fd))
        call->timeout = timeout;
    if (fd >= 0 && fd == sys::stage.fd && sys::stage.poll.take())
        return int(sys::fail(sys::stage.poll.error, sys::stage.poll.result));
    if (sys::PollFn real = sys::next(sys::nextPoll, "poll"))
        return real(fds, count, timeout);
    timespec wait = {timeout / 1000, long(timeout % 1000) * 1000000};
    return int(syscall(SYS_ppoll, fds, count, timeout < 0 ? nullptr : &wait, nullptr, 0));
}
#pragma GCC diagnostic pop

INTERPOSER ssize_t read(int fd, void *buffer, size_t size)
{
    sys::record(sys::Kind::Read, fd);
    if (fd >= 0 && fd == sys::stage.fd && sys::stage.read.take())
        return sys::fail(sys::stage.read.error, sys::stage.read.result);
    if (sys::ReadFn real = sys::next(sys::nextRead, "read"))
        return real(fd, buffer, size);
    return syscall(SYS_read, fd, buffer, size);
}

INTERPOSER ssize_t write(int fd, const void *buffer, size_t size)
{
    sys::record(sys::Kind::Write, fd);
    if (fd >= 0 && fd == sys::stage.fd && sys::stage.write.take())
        return sys::fail(sys::stage.write.error, sys::stage.write.result);
    if (sys::WriteFn real = sys::next(sys::nextWrite, "write"))
        return real(fd, buffer, size);
    return syscall(SYS_write, fd, buffer, size);
}

INTERPOSER int tcgetattr(int fd, termios *image) noexcept
{
    sys::record(sys::Kind::Tcgetattr, fd);
    if (sys::terminalStaged(fd) && sys::stage.tcgetattr.take())
        return int(sys::fail(sys::stage.tcgetattr.error, sys::stage.tcgetattr.result));
    if (sys::terminalStaged(fd) && sys::stage.deviceStaged) {
        *image = sys::stage.device;
        return 0;
    }
    if (sys::TcgetattrFn real = sys::next(sys::nextTcgetattr, "tcgetattr"))
        return real(fd, image);
    return int(sys::fail(ENOSYS));
}

INTERPOSER int tcsetattr(int fd, int action, const termios *image) noexcept
{
    if (sys::Call *call = sys::record(sys::Kind::Tcsetattr, fd)) {
        call->action = action;
        if (image)
            call->image = *image;
    }
    if (sys::terminalStaged(fd) && sys::stage.tcsetattr.take())
        return int(sys::fail(sys::stage.tcsetattr.error, sys::stage.tcsetattr.result));
    if (sys::TcsetattrFn real = sys::next(sys::nextTcsetattr, "tcsetattr"))
        return real(fd, action, image);
    return int(sys::fail(ENOSYS));
}

// A pseudo-terminal passes for a UART (major 4, as /dev/ttyS0): the port
// tells pseudo-terminals by their device number.
INTERPOSER int fstat(int fd, struct stat *status) noexcept
{
    const sys::FstatFn real = sys::next(sys::nextFstat, "fstat");
    const int result = real ? real(fd, status) : int(syscall(SYS_fstat, fd, status));
    const bool staged = fd >= 0
        && (fd == sys::stage.serialFd
            || (sys::stage.serialFd == sys::everyTerminal && major(status->st_rdev) >= 136
                && major(status->st_rdev) <= 143));
    if (result == 0 && staged)
        status->st_rdev = makedev(4, 64);
    return result;
}

namespace {

enum class Setter { BaudRate, DataBits, Parity, StopBits, FlowControl, Timeout };

void apply(VarnSerialPort &port, Setter setter, uint value)
{
    switch (setter) {
    case Setter::BaudRate:
        port.setBaudRate(BaudRateType(value));
        return;
    case Setter::DataBits:
        port.setDataBits(DataBitsType(value));
        return;
    case Setter::Parity:
        port.setParity(ParityType(value));
        return;
    case Setter::StopBits:
        port.setStopBits(StopBitsType(value));
        return;
    case Setter::FlowControl:
        port.setFlowControl(FlowType(value));
        return;
    case Setter::Timeout:
        port.setTimeout(long(value));
        return;
    }
}

// The line settings a port reports, as one comparable line.
QString storedOf(const PortSettings &s)
{
    return QStringLiteral("baud %1 data %2 parity %3 stop %4 flow %5")
        .arg(s.BaudRate)
        .arg(s.DataBits)
        .arg(s.Parity)
        .arg(s.StopBits)
        .arg(s.FlowControl);
}

QString storedOf(const VarnSerialBase &port)
{
    return storedOf(PortSettings{port.baudRate(), port.dataBits(), port.parity(),
                                 port.stopBits(), port.flowControl(), 0});
}

constexpr PortSettings defaults = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, 500};

PortSettings with(DataBitsType data, ParityType parity, StopBitsType stop,
                  FlowType flow = FLOW_HARDWARE)
{
    return {BAUD115200, data, parity, stop, flow, 500};
}

bool openPort(VarnSerialPort &port,
              QIODevice::OpenMode mode = QIODevice::ReadWrite | QIODevice::Unbuffered)
{
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    return port.open(mode);
}

// A read fault leaves the code that only a read can record, so any later
// change of lastError() is the operation's own.
bool recordReadFailure(InspectablePort &port)
{
    sys::stage.fd = port.descriptor();
    sys::stage.read = {0, 1, -1, EIO};
    char byte = 0;
    return port.read(&byte, 1) == -1 && port.lastError() == ERR_READ_FAILED;
}

bool waitForDriverCount(const VarnSerialPort &port, qint64 count)
{
    for (int i = 0; i < 200 && port.size() != count; ++i)
        QTest::qWait(10);
    return port.size() == count;
}

} // namespace

Q_DECLARE_METATYPE(Setter)
Q_DECLARE_METATYPE(PortSettings)

class TestPosixSyscalls : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void interposersSeeTheLibrarysCalls();

    void lineStatusMapsEachModemBit_data();
    void lineStatusMapsEachModemBit();
    void lineStatusWithoutAModemWord();
    void closedPortMakesNoModemCall();
    void modemLineChangeTouchesOnlyItsLine_data();
    void modemLineChangeTouchesOnlyItsLine();
    void modemLineChangeNeedsAWordRead();
    void refusedModemLineChange_data();
    void refusedModemLineChange();

    void bytesAvailableFailures_data();
    void bytesAvailableFailures();
    void bytesAvailableAfterAHangUp_data();
    void bytesAvailableAfterAHangUp();
    void bytesAvailableHandsItsWaitToPoll_data();
    void bytesAvailableHandsItsWaitToPoll();
    void bytesWaitingAreCountedInOneCall();
    void bufferedBytesNeedNoWait();

    void readAndWriteFailures_data();
    void readAndWriteFailures();
    void readLineStopsAtTheFirstShortRead_data();
    void readLineStopsAtTheFirstShortRead();

    void settersWriteTheImageAtOnce_data();
    void settersWriteTheImageAtOnce();
    void openWritesTheImageOnce_data();
    void openWritesTheImageOnce();
    void setTimeoutRereadsTheDevice_data();
    void setTimeoutRereadsTheDevice();
    void refusedWritesReadTheDeviceBack_data();
    void refusedWritesReadTheDeviceBack();
    void refusedValuesWriteNothing_data();
    void refusedValuesWriteNothing();
    void settingsTheDeviceDidNotTake_data();
    void settingsTheDeviceDidNotTake();

    void lostDeviceFailsEveryCall_data();
    void lostDeviceFailsEveryCall();

    void openHandsOverANonBlockingPrivateDescriptor();
    void readWaitsTheTimeoutWhenNothingIsThere_data();
    void readWaitsTheTimeoutWhenNothingIsThere();
    void openNeverCreatesTheFile_data();
    void openNeverCreatesTheFile();
    void failedOpenRecordsTheReason_data();
    void failedOpenRecordsTheReason();
};

void TestPosixSyscalls::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
    sys::resetStage();
    sys::startLog();
}

void TestPosixSyscalls::cleanup()
{
    sys::recording = false;
    sys::resetStage();
    QVERIFY(!sys::overflowed);
}

void TestPosixSyscalls::interposersSeeTheLibrarysCalls()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    QVERIFY(fd >= 0);

    QCOMPARE(sys::opensOf(QFile::encodeName(pty.path)).size(), 1);
    QVERIFY(!sys::callsOn(fd, sys::Kind::Tcgetattr).isEmpty());
    QVERIFY(!sys::callsOn(fd, sys::Kind::Tcsetattr).isEmpty());

    // Forwarded: the bytes cross the real terminal both ways.
    QCOMPARE(port.write("ping", 4), qint64(4));
    QCOMPARE(sys::callsOn(fd, sys::Kind::Write).size(), 1);
    QCOMPARE(pty.received(), QByteArray("ping"));
    QVERIFY(pty.send("pong"));
    QVERIFY(waitForDriverCount(port, 4));
    QCOMPARE(port.bytesAvailable(), qint64(4));
    QVERIFY(sys::ioctlRequestsOn(fd).contains(FIONREAD));
    QCOMPARE(port.read(16), QByteArray("pong"));
    QCOMPARE(sys::callsOn(fd, sys::Kind::Read).size(), 1);

    // Staged: the library sees the answer given here, not the terminal's.
    sys::stage.fd = fd;
    sys::stage.modem = sys::Modem::Word;
    sys::stage.word = TIOCM_DSR;
    QCOMPARE(port.lineStatus(), LINE_DSR);
}

void TestPosixSyscalls::lineStatusMapsEachModemBit_data()
{
    QTest::addColumn<int>("word");
    QTest::addColumn<ulong>("status");

    QTest::newRow("CTS") << TIOCM_CTS << LINE_CTS;
    QTest::newRow("DSR") << TIOCM_DSR << LINE_DSR;
    QTest::newRow("CAR") << TIOCM_CAR << LINE_DCD;
    QTest::newRow("RNG") << TIOCM_RNG << LINE_RI;
    QTest::newRow("RTS") << TIOCM_RTS << LINE_RTS;
    QTest::newRow("DTR") << TIOCM_DTR << LINE_DTR;
    QTest::newRow("ST") << TIOCM_ST << LINE_ST;
    QTest::newRow("SR") << TIOCM_SR << LINE_SR;
    QTest::newRow("CTS DSR CAR RTS DTR")
        << (TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RTS | TIOCM_DTR)
        << (LINE_CTS | LINE_DSR | LINE_DCD | LINE_RTS | LINE_DTR);
    QTest::newRow("LE") << TIOCM_LE << 0ul;
    QTest::newRow("OUT1 OUT2 LOOP") << (TIOCM_OUT1 | TIOCM_OUT2 | TIOCM_LOOP) << 0ul;
    QTest::newRow("every bit") << ~0 << 0xFFul;
}

void TestPosixSyscalls::lineStatusMapsEachModemBit()
{
    QFETCH(int, word);
    QFETCH(ulong, status);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    sys::stage.fd = port.descriptor();
    sys::stage.modem = sys::Modem::Word;
    sys::stage.word = word;
    sys::startLog();

    QCOMPARE(port.lineStatus(), status);
    QCOMPARE(sys::ioctlRequestsOn(port.descriptor()), QList<unsigned long>{TIOCMGET});
}

void TestPosixSyscalls::lineStatusWithoutAModemWord()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    sys::stage.fd = port.descriptor();
    sys::stage.modem = sys::Modem::Fail;
    for (int error : {EINVAL, ENOTTY, EIO}) {
        sys::stage.modemError = error;
        QCOMPARE(port.lineStatus(), 0ul);
    }
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestPosixSyscalls::closedPortMakesNoModemCall()
{
    PtyPair pty;
    InspectablePort never(pty.path);
    InspectablePort closed(pty.path);
    QVERIFY(openPort(closed));
    sys::stage.fd = closed.descriptor();
    sys::stage.modem = sys::Modem::Word;
    sys::stage.word = TIOCM_CTS | TIOCM_DSR | TIOCM_DTR | TIOCM_RTS;
    QVERIFY(closed.lineStatus() != 0);
    closed.close();
    sys::startLog();

    for (InspectablePort *port : {&never, &closed}) {
        QCOMPARE(port->lineStatus(), 0ul);
        port->setDtr(false);
        port->setDtr(true);
        port->setRts(false);
        port->setRts(true);
    }
    QCOMPARE(sys::modemCallsAnywhere(), 0);
    QCOMPARE(sys::stage.word, TIOCM_CTS | TIOCM_DSR | TIOCM_DTR | TIOCM_RTS);
}

void TestPosixSyscalls::modemLineChangeTouchesOnlyItsLine_data()
{
    QTest::addColumn<bool>("dtr");
    QTest::addColumn<bool>("raise");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("others"); // raised by another party while the port changes its line
    QTest::addColumn<int>("after");

    const int inputs = TIOCM_CTS | TIOCM_DSR | TIOCM_CAR | TIOCM_RNG | TIOCM_LOOP;
    QTest::newRow("drop DTR") << true << false << (inputs | TIOCM_DTR | TIOCM_RTS) << 0
                              << (inputs | TIOCM_RTS);
    QTest::newRow("raise DTR") << true << true << (inputs | TIOCM_RTS) << 0
                               << (inputs | TIOCM_DTR | TIOCM_RTS);
    QTest::newRow("drop RTS") << false << false << (inputs | TIOCM_DTR | TIOCM_RTS) << 0
                              << (inputs | TIOCM_DTR);
    QTest::newRow("raise RTS") << false << true << (inputs | TIOCM_DTR) << 0
                               << (inputs | TIOCM_DTR | TIOCM_RTS);
    QTest::newRow("raise raised DTR") << true << true << (TIOCM_DTR | TIOCM_ST) << 0
                                      << (TIOCM_DTR | TIOCM_ST);
    QTest::newRow("drop dropped RTS") << false << false << 0 << 0 << 0;
    // A word read and written back whole would undo the other party's change.
    QTest::newRow("drop DTR while RTS is raised")
        << true << false << (inputs | TIOCM_DTR) << TIOCM_RTS << (inputs | TIOCM_RTS);
    QTest::newRow("raise RTS while DTR is raised")
        << false << true << 0 << TIOCM_DTR << (TIOCM_DTR | TIOCM_RTS);
}

void TestPosixSyscalls::modemLineChangeTouchesOnlyItsLine()
{
    QFETCH(bool, dtr);
    QFETCH(bool, raise);
    QFETCH(int, before);
    QFETCH(int, others);
    QFETCH(int, after);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    sys::stage.fd = fd;
    sys::stage.modem = sys::Modem::Word;
    sys::stage.word = before;
    sys::stage.othersChange = others;
    sys::startLog();

    if (dtr)
        port.setDtr(raise);
    else
        port.setRts(raise);

    const unsigned long change = raise ? TIOCMBIS : TIOCMBIC;
    QCOMPARE(sys::ioctlRequestsOn(fd), (QList<unsigned long>{TIOCMGET, change}));
    QCOMPARE(sys::callsOn(fd, sys::Kind::Ioctl).at(1).word, dtr ? TIOCM_DTR : TIOCM_RTS);
    QCOMPARE(sys::stage.word, after);
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestPosixSyscalls::modemLineChangeNeedsAWordRead()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    sys::stage.fd = fd;
    sys::stage.modem = sys::Modem::Fail;
    sys::stage.modemError = EINVAL;
    sys::startLog();

    port.setDtr(true);
    port.setDtr(false);
    port.setRts(true);
    port.setRts(false);

    QCOMPARE(sys::ioctlRequestsOn(fd),
             (QList<unsigned long>{TIOCMGET, TIOCMGET, TIOCMGET, TIOCMGET}));
}

void TestPosixSyscalls::refusedModemLineChange_data()
{
    QTest::addColumn<bool>("dtr");
    QTest::addColumn<bool>("raise");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("warning");

    const QString refused = QStringLiteral("Posix_VarnSerialPort: the device refused the %1, %2");
    const QString io = QStringLiteral("Input/output error");
    QTest::newRow("raise DTR") << true << true << EIO << refused.arg("raising of DTR", io);
    QTest::newRow("drop DTR") << true << false << EIO << refused.arg("lowering of DTR", io);
    QTest::newRow("raise RTS") << false << true << EIO << refused.arg("raising of RTS", io);
    QTest::newRow("drop RTS") << false << false << EINVAL
                              << refused.arg("lowering of RTS", QStringLiteral("Invalid argument"));
}

// A device with modem lines that refuses to change one says so and records
// ERR_IO; its lines stay as they were.
void TestPosixSyscalls::refusedModemLineChange()
{
    QFETCH(bool, dtr);
    QFETCH(bool, raise);
    QFETCH(int, error);
    QFETCH(QString, warning);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    sys::stage.fd = port.descriptor();
    sys::stage.modem = sys::Modem::Word;
    sys::stage.word = TIOCM_CTS | (raise ? 0 : TIOCM_DTR | TIOCM_RTS);
    const int before = sys::stage.word;
    sys::stage.modemChangeError = error;

    QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    if (dtr)
        port.setDtr(raise);
    else
        port.setRts(raise);
    QCOMPARE(port.lastError(), ERR_IO);
    QCOMPARE(sys::stage.word, before);
}

void TestPosixSyscalls::bytesAvailableFailures_data()
{
    QTest::addColumn<bool>("pollFails"); // else FIONREAD fails
    QTest::addColumn<long>("result");
    QTest::addColumn<int>("error");
    QTest::addColumn<ulong>("code");

    QTest::newRow("poll interrupted") << true << -1L << EINTR << ERR_INTERRUPTED;
    QTest::newRow("poll out of memory") << true << -1L << ENOMEM << ERR_NO_MEMORY;
    // An errno without a code of its own still replaces the previous code,
    // which a polling loop would misread.
    QTest::newRow("poll EINVAL gives ERR_IO") << true << -1L << EINVAL << ERR_IO;
    QTest::newRow("poll finds nothing") << true << 0L << 0 << ERR_TIMEOUT;
    QTest::newRow("FIONREAD EBADF") << false << -1L << EBADF << ERR_BAD_HANDLE;
    QTest::newRow("FIONREAD ENOTTY") << false << -1L << ENOTTY << ERR_BAD_HANDLE;
    QTest::newRow("FIONREAD ENOMEM") << false << -1L << ENOMEM << ERR_NO_MEMORY;
    QTest::newRow("FIONREAD EINTR") << false << -1L << EINTR << ERR_INTERRUPTED;
    QTest::newRow("FIONREAD EIO gives ERR_IO") << false << -1L << EIO << ERR_IO;
}

void TestPosixSyscalls::bytesAvailableFailures()
{
    QFETCH(bool, pollFails);
    QFETCH(long, result);
    QFETCH(int, error);
    QFETCH(ulong, code);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    QVERIFY(recordReadFailure(port));
    // poll() is asked only when the driver's count is 0: its failures are
    // staged on an empty line, the count's with a byte waiting.
    if (!pollFails) {
        QVERIFY(pty.send("x"));
        QVERIFY(waitForDriverCount(port, 1));
    }

    if (pollFails)
        sys::stage.poll = {0, 1, result, error};
    else
        sys::stage.fionreadError = error;
    sys::startLog();
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), code);
    QCOMPARE(sys::ioctlRequestsOn(port.descriptor()).count(FIONREAD), 1);
    // An EIO is looked into with a poll() that does not wait: only a
    // hang-up makes it a lost device.
    int waits = 0;
    for (const sys::Call &call : sys::callsOn(port.descriptor(), sys::Kind::Poll))
        waits += call.timeout != 0 ? 1 : 0;
    QCOMPARE(waits, pollFails ? 1 : 0);

    // Once the calls succeed again, so does the count.
    sys::stage.fionreadError = 0;
    if (pollFails) {
        QVERIFY(pty.send("x"));
        QVERIFY(waitForDriverCount(port, 1));
    }
    QCOMPARE(port.bytesAvailable(), qint64(1));
    QCOMPARE(port.lastError(), ERR_NONE);
}

void TestPosixSyscalls::bytesAvailableAfterAHangUp_data()
{
    QTest::addColumn<int>("left"); // what FIONREAD answers once the far end is gone
    QTest::addColumn<qint64>("result");
    QTest::addColumn<ulong>("code");

    // Some kernels report the hang-up with an empty queue, others fail FIONREAD.
    QTest::newRow("nothing left") << 0 << qint64(-1) << ERR_DEVICE_REMOVED;
    QTest::newRow("bytes left") << 3 << qint64(3) << ERR_NONE;
}

// After a hang-up poll returns at once; with nothing left to read that is a
// failure, or a polling loop would spin on what looks like an idle line.
void TestPosixSyscalls::bytesAvailableAfterAHangUp()
{
    QFETCH(int, left);
    QFETCH(qint64, result);
    QFETCH(ulong, code);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    port.setTimeout(0);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    // A wait that no hang-up may reach.
    port.setTimeout(600000);

    ::close(pty.master);
    pty.master = -1;
    sys::stage.fd = port.descriptor();
    sys::stage.fionreadStaged = true;
    sys::stage.fionreadCount = left;
    if (result < 0)
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Posix_VarnSerialPort: the device %1 went "
                                                       "away")
                                            .arg(pty.path)));
    QCOMPARE(port.bytesAvailable(), result);
    QCOMPARE(port.lastError(), code);
}

void TestPosixSyscalls::bytesAvailableHandsItsWaitToPoll_data()
{
    QTest::addColumn<bool>("setTimeout");
    QTest::addColumn<long>("timeout");
    QTest::addColumn<int>("wait");

    QTest::newRow("default record") << false << 0L << 500;
    QTest::newRow("250 ms") << true << 250L << 250;
    QTest::newRow("2.5 s") << true << 2500L << 2500;
    QTest::newRow("zero") << true << 0L << 0;
    QTest::newRow("negative: no wait") << true << -1L << 0;
    QTest::newRow("-2.5 s: no wait") << true << -2500L << 0;
    QTest::newRow("LONG_MIN: no wait") << true << LONG_MIN << 0;
    QTest::newRow("LONG_MAX: the longest wait") << true << LONG_MAX << INT_MAX;
}

void TestPosixSyscalls::bytesAvailableHandsItsWaitToPoll()
{
    QFETCH(bool, setTimeout);
    QFETCH(long, timeout);
    QFETCH(int, wait);

    PtyPair pty;
    InspectablePort port(pty.path);
    if (setTimeout)
        port.setTimeout(timeout);
    QVERIFY(openPort(port));
    // The line is empty, so the wait goes to poll(), which the stage answers
    // at once with nothing, whatever it was given.
    sys::stage.fd = port.descriptor();
    sys::stage.poll = {0, 1, 0, 0};
    sys::startLog();

    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    const QList<sys::Call> polls = sys::callsOn(port.descriptor(), sys::Kind::Poll);
    QCOMPARE(polls.size(), 1);
    QCOMPARE(polls.at(0).timeout, wait);
}

// Bytes waiting in the driver are counted by the one call that asks for the
// count: no wait, whatever the time-out.
void TestPosixSyscalls::bytesWaitingAreCountedInOneCall()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    port.setTimeout(2500);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    QVERIFY(pty.send("xyz"));
    QVERIFY(waitForDriverCount(port, 3));
    sys::startLog();

    QCOMPARE(port.bytesAvailable(), qint64(3));
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(sys::ioctlRequestsOn(fd), QList<unsigned long>({FIONREAD}));
    QCOMPARE(sys::callsOn(fd, sys::Kind::Poll).size(), 0);
    QCOMPARE(sys::callsOn(fd, sys::Kind::Read).size(), 0);
}

void TestPosixSyscalls::bufferedBytesNeedNoWait()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port, QIODevice::ReadWrite)); // QIODevice buffers reads
    const int fd = port.descriptor();
    port.setTimeout(0);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    port.setTimeout(1500);

    QVERIFY(pty.send("abcdef"));
    QVERIFY(waitForDriverCount(port, 6));
    char c = 0;
    QVERIFY(port.getChar(&c));
    QCOMPARE(c, 'a');
    QCOMPARE(port.size(), qint64(0));

    // The driver is empty, yet the buffered bytes count, without a wait.
    sys::startLog();
    QCOMPARE(port.bytesAvailable(), qint64(5));
    QCOMPARE(port.lastError(), ERR_NONE);
    QCOMPARE(sys::callsOn(fd, sys::Kind::Poll).size(), 0);

    QVERIFY(pty.send("gh"));
    QVERIFY(waitForDriverCount(port, 2));
    sys::startLog();
    QCOMPARE(port.bytesAvailable(), qint64(7));
    QCOMPARE(sys::callsOn(fd, sys::Kind::Poll).size(), 0);

    // With the buffer drained the full wait is back.
    QCOMPARE(port.read(16), QByteArray("bcdefgh"));
    sys::stage.fd = fd;
    sys::stage.poll = {0, 1, 0, 0};
    sys::startLog();
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    QCOMPARE(sys::callsOn(fd, sys::Kind::Poll).at(0).timeout, 1500);
}

void TestPosixSyscalls::readAndWriteFailures_data()
{
    QTest::addColumn<bool>("reading");
    QTest::addColumn<int>("error");
    QTest::addColumn<qint64>("result");
    QTest::addColumn<ulong>("code");
    QTest::addColumn<int>("calls");

    QTest::newRow("read fails") << true << EIO << qint64(-1) << ERR_READ_FAILED << 1;
    // EIO is a failed transfer on a device still there (the line has not
    // hung up); ENXIO and ENODEV, a device that went away: see
    // lostDeviceFailsEveryCall.
    // An interrupted read is repeated, not reported.
    QTest::newRow("read interrupted") << true << EINTR << qint64(4) << ERR_TIMEOUT << 2;
    // The descriptor never blocks: a read that finds nothing yet waits out
    // VTIME and reads again.
    QTest::newRow("read that would wait") << true << EAGAIN << qint64(4) << ERR_TIMEOUT << 2;
    QTest::newRow("write fails") << false << EIO << qint64(-1) << ERR_WRITE_FAILED << 1;
    QTest::newRow("write without room") << false << ENOSPC << qint64(-1) << ERR_WRITE_FAILED
                                        << 1;
    // A device that takes nothing now is waited for, then written again.
    QTest::newRow("write that would wait") << false << EAGAIN << qint64(4) << ERR_TIMEOUT << 2;
}

void TestPosixSyscalls::readAndWriteFailures()
{
    QFETCH(bool, reading);
    QFETCH(int, error);
    QFETCH(qint64, result);
    QFETCH(ulong, code);
    QFETCH(int, calls);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    port.setTimeout(0);
    QCOMPARE(port.bytesAvailable(), qint64(-1)); // a code no read or write records
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    QVERIFY(pty.send("data"));
    QVERIFY(waitForDriverCount(port, 4));

    sys::stage.fd = fd;
    char buffer[16] = {};
    sys::startLog();
    if (reading) {
        sys::stage.read = {0, 1, -1, error};
        QCOMPARE(port.read(buffer, sizeof buffer), result);
        QCOMPARE(sys::callsOn(fd, sys::Kind::Read).size(), calls);
    } else {
        sys::stage.write = {0, 1, -1, error};
        QCOMPARE(port.write("lost", 4), result);
        QCOMPARE(sys::callsOn(fd, sys::Kind::Write).size(), calls);
    }
    QCOMPARE(port.lastError(), code);

    // A later success leaves the code alone; a failed call took nothing.
    QCOMPARE(port.write("kept", 4), qint64(4));
    QCOMPARE(pty.received(), QByteArray(!reading && result > 0 ? "lostkept" : "kept"));
    if (result <= 0)
        QCOMPARE(port.read(16), QByteArray("data"));
    QCOMPARE(port.lastError(), code);
}

void TestPosixSyscalls::readLineStopsAtTheFirstShortRead_data()
{
    QTest::addColumn<int>("goodReads");
    QTest::addColumn<long>("result");
    QTest::addColumn<ulong>("code");

    QTest::newRow("fails at once") << 0 << -1L << ERR_READ_FAILED;
    QTest::newRow("fails after three") << 3 << -1L << ERR_READ_FAILED;
    QTest::newRow("ends after three") << 3 << 0L << ERR_NONE;
    QTest::newRow("fails on the last") << 7 << -1L << ERR_READ_FAILED;
}

void TestPosixSyscalls::readLineStopsAtTheFirstShortRead()
{
    QFETCH(int, goodReads);
    QFETCH(long, result);
    QFETCH(ulong, code);

    const QByteArray sent("abcdefgh");
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    QVERIFY(pty.send(sent));
    QVERIFY(waitForDriverCount(port, sent.size()));

    sys::stage.fd = port.descriptor();
    sys::stage.read = {goodReads, -1, result, EIO};
    char line[16];
    std::memset(line, 'Z', sizeof line);
    QCOMPARE(port.readLine(line, sizeof line), qint64(goodReads));
    QCOMPARE(QByteArray(line), sent.left(goodReads));
    QCOMPARE(line[goodReads + 1], 'Z');
    QCOMPARE(port.lastError(), code);

    // The bytes the failed reads did not take are still on the line.
    sys::stage.read = {};
    QCOMPARE(port.read(16), sent.mid(goodReads));
}

void TestPosixSyscalls::settersWriteTheImageAtOnce_data()
{
    QTest::addColumn<PortSettings>("start");
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<uint>("value");
    QTest::addColumn<uint>("mask");
    QTest::addColumn<uint>("bits");

    const uint size = CSIZE;
    const uint parity = PARENB | PARODD;
    QTest::newRow("CS5") << defaults << Setter::DataBits << uint(DATA_5) << size << uint(CS5);
    QTest::newRow("CS6") << defaults << Setter::DataBits << uint(DATA_6) << size << uint(CS6);
    QTest::newRow("CS7") << defaults << Setter::DataBits << uint(DATA_7) << size << uint(CS7);
    QTest::newRow("CS8 after CS5") << with(DATA_5, PAR_NONE, STOP_1) << Setter::DataBits
                                   << uint(DATA_8) << size << uint(CS8);
    QTest::newRow("odd") << defaults << Setter::Parity << uint(PAR_ODD) << parity
                         << uint(PARENB | PARODD);
    QTest::newRow("even after odd") << with(DATA_8, PAR_ODD, STOP_1) << Setter::Parity
                                    << uint(PAR_EVEN) << parity << uint(PARENB);
    QTest::newRow("none after even") << with(DATA_8, PAR_EVEN, STOP_1) << Setter::Parity
                                     << uint(PAR_NONE) << uint(PARENB) << 0u;
    QTest::newRow("space on 7 bits") << with(DATA_7, PAR_NONE, STOP_1) << Setter::Parity
                                     << uint(PAR_SPACE) << uint(CSIZE | PARENB) << uint(CS8);
    QTest::newRow("space on 5 bits") << with(DATA_5, PAR_EVEN, STOP_1) << Setter::Parity
                                     << uint(PAR_SPACE) << uint(CSIZE | PARENB) << uint(CS6);
    QTest::newRow("two stop bits") << defaults << Setter::StopBits << uint(STOP_2)
                                   << uint(CSTOPB) << uint(CSTOPB);
    QTest::newRow("one stop bit after two") << with(DATA_8, PAR_NONE, STOP_2) << Setter::StopBits
                                            << uint(STOP_1) << uint(CSTOPB) << 0u;
    QTest::newRow("baud rate") << defaults << Setter::BaudRate << uint(BAUD9600) << uint(CBAUD)
                               << uint(B9600);
    QTest::newRow("flow off") << defaults << Setter::FlowControl << uint(FLOW_OFF)
                              << uint(CRTSCTS) << 0u;
    QTest::newRow("hardware flow") << with(DATA_8, PAR_NONE, STOP_1, FLOW_OFF)
                                   << Setter::FlowControl << uint(FLOW_HARDWARE) << uint(CRTSCTS)
                                   << uint(CRTSCTS);
    // Setting what is already stored still reaches the device.
    QTest::newRow("same data bits") << defaults << Setter::DataBits << uint(DATA_8) << size
                                    << uint(CS8);
}

void TestPosixSyscalls::settersWriteTheImageAtOnce()
{
    QFETCH(PortSettings, start);
    QFETCH(Setter, setter);
    QFETCH(uint, value);
    QFETCH(uint, mask);
    QFETCH(uint, bits);

    PtyPair pty;
    InspectablePort port(pty.path, start);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    sys::startLog();

    apply(port, setter, value);

    // A pseudo-terminal drops the size and parity flag, so the port may read
    // the device back to tell that from a refusal; it writes once.
    QCOMPARE(sys::terminalCallsOn(fd, false), QStringList{QStringLiteral("set drain")});
    QCOMPARE(port.lastError(), ERR_NONE);
    const termios written = sys::callsOn(fd, sys::Kind::Tcsetattr).at(0).image;
    QCOMPARE(uint(written.c_cflag) & mask, bits);
    QCOMPARE(written.c_cflag, port.image().c_cflag);
    QCOMPARE(written.c_iflag, port.image().c_iflag);
}

void TestPosixSyscalls::openWritesTheImageOnce_data()
{
    QTest::addColumn<PortSettings>("settings");
    QTest::addColumn<uint>("cflag"); // under CBAUD, CSIZE, PARENB, PARODD, CSTOPB, CRTSCTS
    QTest::addColumn<int>("vtime");

    QTest::newRow("defaults") << defaults << uint(B115200 | CS8 | CRTSCTS) << 5;
    QTest::newRow("19200 7E2 no flow")
        << PortSettings{BAUD19200, DATA_7, PAR_EVEN, STOP_2, FLOW_OFF, 100}
        << uint(B19200 | CS7 | PARENB | CSTOPB) << 1;
    QTest::newRow("9600 5O1") << PortSettings{BAUD9600, DATA_5, PAR_ODD, STOP_1, FLOW_OFF, 1500}
                              << uint(B9600 | CS5 | PARENB | PARODD) << 15;
    QTest::newRow("space parity on 7 bits")
        << PortSettings{BAUD4800, DATA_7, PAR_SPACE, STOP_1, FLOW_HARDWARE, 0}
        << uint(B4800 | CS8 | CRTSCTS) << 0;
    QTest::newRow("no wait") << PortSettings{BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, -1}
                             << uint(B9600 | CS8) << 0;
}

// The device's settings are read, and the stored ones, time-out included,
// written once with the flush that drops earlier input: no mix of old and new
// fields reaches the device.
void TestPosixSyscalls::openWritesTheImageOnce()
{
    QFETCH(PortSettings, settings);
    QFETCH(uint, cflag);
    QFETCH(int, vtime);

    PtyPair pty;
    // What the previous user of the device left.
    termios left = pty.deviceSettings();
    left.c_cc[VTIME] = 20;
    QCOMPARE(::tcsetattr(pty.terminal, TCSANOW, &left), 0);
    InspectablePort port(pty.path, settings);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();

    QCOMPARE(sys::terminalCallsOn(fd).value(0), QStringLiteral("get"));
    QCOMPARE(sys::terminalCallsOn(fd, false), QStringList{QStringLiteral("set flush")});
    QCOMPARE(port.lastError(), ERR_NONE);
    const termios written = sys::callsOn(fd, sys::Kind::Tcsetattr).last().image;
    const tcflag_t line = CBAUD | CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    QCOMPARE(uint(written.c_cflag & line), cflag);
    QCOMPARE(int(written.c_cc[VTIME]), vtime);
    QCOMPARE(written.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
    QCOMPARE(written.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    QCOMPARE(written.c_oflag & OPOST, tcflag_t(0));
    QCOMPARE(int(written.c_cc[VMIN]), 0);
    QCOMPARE(written.c_cflag, port.image().c_cflag);
    QCOMPARE(written.c_iflag, port.image().c_iflag);
    QCOMPARE(written.c_lflag, port.image().c_lflag);
}

void TestPosixSyscalls::setTimeoutRereadsTheDevice_data()
{
    QTest::addColumn<long>("timeout");
    QTest::addColumn<int>("vtime");

    QTest::newRow("300 ms") << 300L << 3;
    QTest::newRow("40 s saturates") << 40000L << 255;
    QTest::newRow("negative") << -1L << 0;
}

void TestPosixSyscalls::setTimeoutRereadsTheDevice()
{
    QFETCH(long, timeout);
    QFETCH(int, vtime);

    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    // Someone else changes the terminal behind the port's back.
    termios changed = pty.deviceSettings();
    QCOMPARE(changed.c_iflag & IGNBRK, tcflag_t(0));
    changed.c_iflag |= IGNBRK;
    QCOMPARE(::tcsetattr(pty.terminal, TCSANOW, &changed), 0);
    sys::startLog();

    port.setTimeout(timeout);

    QCOMPARE(sys::terminalCallsOn(fd),
             (QStringList{QStringLiteral("get"), QStringLiteral("set drain")}));
    const termios written = sys::callsOn(fd, sys::Kind::Tcsetattr).at(0).image;
    QCOMPARE(written.c_iflag & IGNBRK, tcflag_t(IGNBRK));
    QCOMPARE(int(written.c_cc[VTIME]), vtime);
}

void TestPosixSyscalls::refusedWritesReadTheDeviceBack_data()
{
    QTest::addColumn<PortSettings>("start");
    QTest::addColumn<bool>("atOpen"); // else the setter below, on the open port
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<uint>("value");
    QTest::addColumn<int>("setError"); // tcsetattr fails once with it; 0: the device answers
    QTest::addColumn<int>("getError"); // the first tcgetattr fails with it
    QTest::addColumn<bool>("deviceStaged"); // tcgetattr answers the two flags below
    QTest::addColumn<uint>("cflag");
    QTest::addColumn<uint>("iflag");
    QTest::addColumn<PortSettings>("reported"); // by the getters afterwards
    QTest::addColumn<QString>("warning");

    const uint software = IXON | IXOFF | IXANY;
    const QString refused = QStringLiteral("Posix_VarnSerialPort: the device refused the %1, %2");
    const QString io = QStringLiteral("Input/output error");
    const QString invalid = QStringLiteral("Invalid argument");
    const auto line = [](BaudRateType baud, DataBitsType data, ParityType parity,
                         StopBitsType stop, FlowType flow) {
        return PortSettings{baud, data, parity, stop, flow, 500};
    };

    QTest::newRow("baud rate")
        << defaults << false << Setter::BaudRate << uint(BAUD9600) << EIO << 0 << true
        << uint(B4800 | CS7 | PARENB | PARODD | CSTOPB) << software
        << line(BAUD4800, DATA_7, PAR_ODD, STOP_2, FLOW_XONXOFF) << refused.arg("baud rate", io);
    QTest::newRow("data bits")
        << defaults << false << Setter::DataBits << uint(DATA_6) << EIO << 0 << true
        << uint(B19200 | CS8 | CRTSCTS) << 0u
        << line(BAUD19200, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE)
        << refused.arg("data bits", io);
    QTest::newRow("parity")
        << defaults << false << Setter::Parity << uint(PAR_ODD) << EINVAL << 0 << true
        << uint(B9600 | CS7 | PARENB) << 0u << line(BAUD9600, DATA_7, PAR_EVEN, STOP_1, FLOW_OFF)
        << refused.arg("parity", invalid);
    // Neither the speed (B0, the hang-up, which no enumerator names) nor
    // flow control both ways have a name: they stay.
    QTest::newRow("stop bits, unnamed speed and flow")
        << with(DATA_8, PAR_NONE, STOP_1, FLOW_XONXOFF) << false << Setter::StopBits
        << uint(STOP_2) << EIO << 0 << true << uint(B0 | CS8 | CRTSCTS) << software
        << line(BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_XONXOFF)
        << refused.arg("stop bits", io);
    QTest::newRow("flow control")
        << defaults << false << Setter::FlowControl << uint(FLOW_XONXOFF) << EIO << 0 << true
        << uint(B115200 | CS8 | CSTOPB) << 0u
        << line(BAUD115200, DATA_8, PAR_NONE, STOP_2, FLOW_OFF) << refused.arg("flow control", io);
    QTest::newRow("time-out")
        << defaults << false << Setter::Timeout << 300u << EIO << 0 << true
        << uint(B57600 | CS6 | CRTSCTS) << 0u
        << line(BAUD57600, DATA_6, PAR_NONE, STOP_1, FLOW_HARDWARE) << refused.arg("time-out", io);
    // Space parity rides on a data bit that a line without parity carries.
    QTest::newRow("under space parity")
        << with(DATA_7, PAR_SPACE, STOP_1) << false << Setter::StopBits << uint(STOP_2) << EIO
        << 0 << true << uint(B115200 | CS8 | CRTSCTS) << 0u
        << line(BAUD115200, DATA_7, PAR_SPACE, STOP_1, FLOW_HARDWARE)
        << refused.arg("stop bits", io);
    QTest::newRow("5 bits carry no space parity")
        << with(DATA_5, PAR_SPACE, STOP_1) << false << Setter::BaudRate << uint(BAUD9600) << EIO
        << 0 << true << uint(B9600 | CS5 | CRTSCTS) << 0u
        << line(BAUD9600, DATA_5, PAR_NONE, STOP_1, FLOW_HARDWARE)
        << refused.arg("baud rate", io);
    // The device kept its speed, so this EINVAL is no dropped size.
    QTest::newRow("EINVAL, the device unchanged")
        << defaults << false << Setter::BaudRate << uint(BAUD9600) << EINVAL << 0 << false << 0u
        << 0u << defaults << refused.arg("baud rate", invalid);
    // glibc's EINVAL for the size a pseudo-terminal drops is no refusal.
    QTest::newRow("7 data bits on a pseudo-terminal")
        << defaults << false << Setter::DataBits << uint(DATA_7) << 0 << 0 << false << 0u << 0u
        << line(BAUD115200, DATA_7, PAR_NONE, STOP_1, FLOW_HARDWARE) << QString();
    QTest::newRow("open writes the line settings")
        << with(DATA_7, PAR_EVEN, STOP_2) << true << Setter::BaudRate << 0u << EIO << 0 << true
        << uint(B9600 | CS8) << 0u << line(BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF)
        << refused.arg("line settings", io);
    // The image starts empty then; raw mode and the settings fill it in.
    QTest::newRow("open reads the line settings")
        << with(DATA_7, PAR_EVEN, STOP_2) << true << Setter::BaudRate << 0u << 0 << EIO << false
        << 0u << 0u << with(DATA_7, PAR_EVEN, STOP_2) << refused.arg("line settings", io);
}

// A write the device refuses is said with the system's reason and recorded
// as ERR_IO; the image and the getters then show what the device has.
void TestPosixSyscalls::refusedWritesReadTheDeviceBack()
{
    QFETCH(PortSettings, start);
    QFETCH(bool, atOpen);
    QFETCH(Setter, setter);
    QFETCH(uint, value);
    QFETCH(int, setError);
    QFETCH(int, getError);
    QFETCH(bool, deviceStaged);
    QFETCH(uint, cflag);
    QFETCH(uint, iflag);
    QFETCH(PortSettings, reported);
    QFETCH(QString, warning);

    PtyPair pty;
    InspectablePort port(pty.path, start);
    const auto stage = [&](int fd) {
        sys::stage.terminalFd = fd;
        if (setError != 0)
            sys::stage.tcsetattr = {0, 1, -1, setError};
        if (getError != 0)
            sys::stage.tcgetattr = {0, 1, -1, getError};
        sys::stage.deviceStaged = deviceStaged;
        sys::stage.device.c_cflag = cflag;
        sys::stage.device.c_iflag = iflag;
    };
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    if (atOpen) {
        stage(sys::everyTerminal);
        QVERIFY(openPort(port));
    } else {
        QVERIFY(openPort(port));
        stage(port.descriptor());
        apply(port, setter, value);
    }

    QCOMPARE(port.lastError(), warning.isEmpty() ? ERR_NONE : ERR_IO);
    QCOMPARE(storedOf(port), storedOf(reported));
    if (deviceStaged) {
        QCOMPARE(uint(port.image().c_cflag), cflag);
        QCOMPARE(uint(port.image().c_iflag), iflag);
    }
    if (getError != 0) {
        const termios written = sys::callsOn(port.descriptor(), sys::Kind::Tcsetattr).last().image;
        QCOMPARE(uint(written.c_cflag & (CBAUD | CSIZE | PARENB | CSTOPB | CREAD | CLOCAL)),
                 uint(B115200 | CS7 | PARENB | CSTOPB | CREAD | CLOCAL));
        QCOMPARE(written.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    }

    // A later setting that the device takes is reported, and the code stays
    // until another is recorded.
    sys::resetStage();
    port.setBaudRate(BAUD2400);
    QCOMPARE(port.baudRate(), BAUD2400);
    QCOMPARE(port.lastError(), warning.isEmpty() ? ERR_NONE : ERR_IO);
}

void TestPosixSyscalls::refusedValuesWriteNothing_data()
{
    QTest::addColumn<PortSettings>("start");
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<uint>("value");
    QTest::addColumn<QString>("warning");

    QTest::newRow("mark parity")
        << defaults << Setter::Parity << uint(PAR_MARK)
        << "Posix_VarnSerialPort: Mark parity is not supported by POSIX.";
    QTest::newRow("space parity on 8 bits")
        << defaults << Setter::Parity << uint(PAR_SPACE)
        << "Posix_VarnSerialPort:  Space parity is only supported in POSIX with 7 or fewer data "
           "bits";
    QTest::newRow("1.5 stop bits")
        << defaults << Setter::StopBits << uint(STOP_1_5)
        << "Posix_VarnSerialPort: 1.5 stop bit operation is not supported by POSIX.";
    QTest::newRow("5 data bits with 2 stop bits")
        << with(DATA_8, PAR_NONE, STOP_2) << Setter::DataBits << uint(DATA_5)
        << "Posix_VarnSerialPort: 5 Data bits cannot be used with 2 stop bits.";
    QTest::newRow("2 stop bits with 5 data bits")
        << with(DATA_5, PAR_NONE, STOP_1) << Setter::StopBits << uint(STOP_2)
        << "Posix_VarnSerialPort: 2 stop bits cannot be used with 5 data bits";

    const QString unknown =
        QStringLiteral("Posix_VarnSerialPort: ignoring %1 value %2, which is outside its "
                       "enumeration");
    QTest::newRow("baud rate 35") << defaults << Setter::BaudRate << uint(BAUD4000000 + 1)
                                  << unknown.arg(QStringLiteral("baud rate")).arg(35);
    QTest::newRow("data bits 4") << defaults << Setter::DataBits << 4u
                                 << unknown.arg(QStringLiteral("data bits")).arg(4);
    QTest::newRow("parity 5") << defaults << Setter::Parity << 5u
                              << unknown.arg(QStringLiteral("parity")).arg(5);
    QTest::newRow("stop bits 3") << defaults << Setter::StopBits << 3u
                                 << unknown.arg(QStringLiteral("stop bits")).arg(3);
    QTest::newRow("flow control 0xffffffff")
        << defaults << Setter::FlowControl << 0xffffffffu
        << unknown.arg(QStringLiteral("flow control")).arg(0xffffffffu);
}

void TestPosixSyscalls::refusedValuesWriteNothing()
{
    QFETCH(PortSettings, start);
    QFETCH(Setter, setter);
    QFETCH(uint, value);
    QFETCH(QString, warning);

    PtyPair pty;
    InspectablePort port(pty.path, start);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    const termios before = port.image();
    sys::startLog();

    QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
    apply(port, setter, value);

    QCOMPARE(sys::terminalCallsOn(fd), QStringList());
    QCOMPARE(std::memcmp(&before, &port.image(), sizeof before), 0);
}

QList<ulong> reportedErrors(QSignalSpy &spy)
{
    QList<ulong> codes;
    for (const QList<QVariant> &arguments : spy)
        codes << arguments.at(0).value<ulong>();
    return codes;
}

void TestPosixSyscalls::settingsTheDeviceDidNotTake_data()
{
    QTest::addColumn<bool>("serial"); // the pseudo-terminal passes for a UART
    QTest::addColumn<PortSettings>("start");
    QTest::addColumn<bool>("atOpen"); // else the setter below, on the open port
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<uint>("value");
    QTest::addColumn<PortSettings>("reported"); // by the getters afterwards
    QTest::addColumn<QString>("what"); // the setting the device did not take; empty: none

    // The pseudo-terminal underneath keeps CS8 without PARENB whatever it is
    // given, as a USB adapter without 5 or 6 data bits keeps CS8; it keeps
    // the stop bits and flow control.
    const PortSettings eightN1 = with(DATA_8, PAR_NONE, STOP_1);
    QTest::newRow("6 data bits on a UART that keeps 8")
        << true << defaults << false << Setter::DataBits << uint(DATA_6) << eightN1
        << QStringLiteral("data bits");
    QTest::newRow("5 data bits on a UART that keeps 8")
        << true << defaults << false << Setter::DataBits << uint(DATA_5) << eightN1
        << QStringLiteral("data bits");
    QTest::newRow("odd parity on a UART that drops it")
        << true << defaults << false << Setter::Parity << uint(PAR_ODD) << eightN1
        << QStringLiteral("parity");
    QTest::newRow("7E1 at open on a UART that keeps 8N1")
        << true << with(DATA_7, PAR_EVEN, STOP_1) << true << Setter::BaudRate << 0u << eightN1
        << QStringLiteral("line settings");
    QTest::newRow("2 stop bits on a UART that takes them")
        << true << defaults << false << Setter::StopBits << uint(STOP_2)
        << with(DATA_8, PAR_NONE, STOP_2) << QString();
    QTest::newRow("XON/XOFF on a UART that takes it")
        << true << defaults << false << Setter::FlowControl << uint(FLOW_XONXOFF)
        << with(DATA_8, PAR_NONE, STOP_1, FLOW_XONXOFF) << QString();
    // Told by the device: a pseudo-terminal drops size and parity always.
    QTest::newRow("6 data bits on a pseudo-terminal")
        << false << defaults << false << Setter::DataBits << uint(DATA_6)
        << with(DATA_6, PAR_NONE, STOP_1) << QString();
    QTest::newRow("odd parity on a pseudo-terminal")
        << false << defaults << false << Setter::Parity << uint(PAR_ODD)
        << with(DATA_8, PAR_ODD, STOP_1) << QString();
    QTest::newRow("7E1 at open on a pseudo-terminal")
        << false << with(DATA_7, PAR_EVEN, STOP_1) << true << Setter::BaudRate << 0u
        << with(DATA_7, PAR_EVEN, STOP_1) << QString();
}

// A write that the device takes without failing, yet without keeping a bit
// of it, is a refusal on a serial device: said, recorded as ERR_IO and
// reported by errorOccurred(), with the getters telling what the device has.
void TestPosixSyscalls::settingsTheDeviceDidNotTake()
{
    QFETCH(bool, serial);
    QFETCH(PortSettings, start);
    QFETCH(bool, atOpen);
    QFETCH(Setter, setter);
    QFETCH(uint, value);
    QFETCH(PortSettings, reported);
    QFETCH(QString, what);

    PtyPair pty;
    InspectablePort port(pty.path, start);
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    if (!what.isEmpty())
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral("Posix_VarnSerialPort: the device did not "
                                                       "take the %1")
                                            .arg(what)));
    if (serial && atOpen)
        sys::stage.serialFd = sys::everyTerminal;
    QVERIFY(openPort(port));
    if (!atOpen) {
        if (serial)
            sys::stage.serialFd = port.descriptor();
        apply(port, setter, value);
    }

    QCOMPARE(port.lastError(), what.isEmpty() ? ERR_NONE : ERR_IO);
    QCOMPARE(reportedErrors(errors), what.isEmpty() ? QList<ulong>() : QList<ulong>{ERR_IO});
    QCOMPARE(storedOf(port), storedOf(reported));
    if (!what.isEmpty())
        QCOMPARE(port.image().c_cflag & (CSIZE | PARENB), tcflag_t(CS8));
}

void TestPosixSyscalls::lostDeviceFailsEveryCall_data()
{
    QTest::addColumn<bool>("eventDriven");
    QTest::addColumn<int>("how"); // 0: the far end closes; else the errno below
    QTest::addColumn<QString>("call"); // the call that finds the loss

    QTest::newRow("far end closes, Polling read") << false << 0 << QStringLiteral("read");
    QTest::newRow("far end closes, Polling bytesAvailable")
        << false << 0 << QStringLiteral("bytesAvailable");
    QTest::newRow("far end closes, Polling write") << false << 0 << QStringLiteral("write");
    QTest::newRow("read ENXIO") << false << ENXIO << QStringLiteral("read");
    QTest::newRow("write ENODEV") << false << ENODEV << QStringLiteral("write");
    QTest::newRow("FIONREAD ENXIO") << false << ENXIO << QStringLiteral("bytesAvailable");
    // The arrival notifier finds it, in the port's loop.
    QTest::newRow("far end closes, EventDriven") << true << 0 << QStringLiteral("loop");
    QTest::newRow("write ENODEV, EventDriven") << true << ENODEV << QStringLiteral("write");
}

// The loss is said once, by a warning and errorOccurred(ERR_DEVICE_REMOVED);
// from then on every call fails at once with that code, without a single
// system call on the device, and the port's loop does not spin on the
// hung-up descriptor.
void TestPosixSyscalls::lostDeviceFailsEveryCall()
{
    QFETCH(bool, eventDriven);
    QFETCH(int, how);
    QFETCH(QString, call);

    PtyPair pty;
    InspectablePort port(pty.path, plainSettings(600000),
                         eventDriven ? VarnSerialBase::EventDriven : VarnSerialBase::Polling);
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();
    sys::stage.fd = fd;
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Posix_VarnSerialPort: the device %1 went away")
                                        .arg(pty.path)));
    if (how == 0) {
        ::close(pty.master);
        pty.master = -1;
    } else if (call == QLatin1String("read")) {
        sys::stage.read = {0, 1, -1, how};
    } else if (call == QLatin1String("write")) {
        sys::stage.write = {0, 1, -1, how};
    } else {
        sys::stage.fionreadError = how;
    }

    char buffer[8];
    if (call == QLatin1String("read"))
        QCOMPARE(port.read(buffer, sizeof buffer), qint64(-1));
    else if (call == QLatin1String("write"))
        QCOMPARE(port.write("gone", 4), qint64(-1));
    else if (call == QLatin1String("bytesAvailable"))
        QCOMPARE(port.bytesAvailable(), qint64(-1));
    else
        QTRY_COMPARE(errors.size(), 1);
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});

    // The port's loop runs on; a hung-up descriptor stays readable for ever.
    sys::startLog();
    QTest::qWait(200);
    QVERIFY2(sys::callsOn(fd, sys::Kind::Read).size() <= 1,
             qPrintable(QString::number(sys::callsOn(fd, sys::Kind::Read).size())));

    sys::startLog();
    QCOMPARE(port.read(buffer, sizeof buffer), qint64(-1));
    QCOMPARE(port.write("more", 4), qint64(-1));
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QVERIFY(!port.waitForReadyRead(600000));
    QVERIFY(!port.waitForBytesWritten(600000));
    QVERIFY(!port.sendBreak(100));
    QVERIFY(!port.setBreakEnabled(true));
    QVERIFY(!port.clear());
    port.setBaudRate(BAUD9600);
    port.setTimeout(100);
    port.setRts(false);
    QCOMPARE(port.lineStatus(), 0ul);
    port.flush();
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    for (sys::Kind kind : {sys::Kind::Read, sys::Kind::Write, sys::Kind::Poll,
                           sys::Kind::Tcgetattr, sys::Kind::Tcsetattr, sys::Kind::Ioctl})
        QVERIFY2(sys::callsOn(fd, kind).isEmpty(), qPrintable(QString::number(int(kind))));
    QCoreApplication::processEvents();
    QCOMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});

    port.close();
    QVERIFY(!port.isOpen());
    QCOMPARE(reportedErrors(errors), QList<ulong>{ERR_DEVICE_REMOVED});
}

void TestPosixSyscalls::openHandsOverANonBlockingPrivateDescriptor()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    QVERIFY(openPort(port));
    const int fd = port.descriptor();

    const QList<sys::Call> opens = sys::opensOf(QFile::encodeName(pty.path));
    QCOMPARE(opens.size(), 1);
    const int flags = opens.at(0).flags;
    QCOMPARE(flags & O_ACCMODE, O_RDWR);
    QCOMPARE(flags & O_NOCTTY, O_NOCTTY);
    QCOMPARE(flags & (O_CREAT | O_TRUNC | O_EXCL), 0);

    // Writers must never wait holding the port's lock, and the device stays
    // out of exec'd programs.
    QCOMPARE(fcntl(fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
    QCOMPARE(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

void TestPosixSyscalls::readWaitsTheTimeoutWhenNothingIsThere_data()
{
    QTest::addColumn<bool>("beforeOpen"); // the time-out is set on the closed port
    QTest::addColumn<long>("timeout");
    QTest::addColumn<int>("wait");

    // The wait is the time-out itself, not VTIME's tenths of a second with
    // their 25.5 s ceiling: 0 and below return at once, the rest bound it.
    QTest::newRow("250 ms") << false << 250L << 250;
    QTest::newRow("50 ms") << false << 50L << 50;
    QTest::newRow("zero") << false << 0L << 0;
    QTest::newRow("-1") << false << -1L << 0;
    QTest::newRow("-2.5 s") << false << -2500L << 0;
    QTest::newRow("LONG_MIN") << false << LONG_MIN << 0;
    QTest::newRow("60 s") << false << 60000L << 60000;
    QTest::newRow("LONG_MAX") << false << LONG_MAX << INT_MAX;
    // The device's VTIME, left at 2 s by its previous user, has no say.
    QTest::newRow("1.5 s before open") << true << 1500L << 1500;
}

void TestPosixSyscalls::readWaitsTheTimeoutWhenNothingIsThere()
{
    QFETCH(bool, beforeOpen);
    QFETCH(long, timeout);
    QFETCH(int, wait);

    PtyPair pty;
    termios left = pty.deviceSettings();
    left.c_cc[VTIME] = 20;
    QCOMPARE(::tcsetattr(pty.terminal, TCSANOW, &left), 0);
    InspectablePort port(pty.path);
    if (beforeOpen)
        port.setTimeout(timeout);
    QVERIFY(openPort(port));
    if (!beforeOpen)
        port.setTimeout(timeout);
    const int fd = port.descriptor();
    sys::stage.fd = fd;
    sys::stage.read = {0, 1, -1, EAGAIN};
    sys::stage.poll = {0, 1, 0, 0}; // the wait ends without bytes
    sys::startLog();
    char buffer[8];
    QCOMPARE(port.read(buffer, sizeof buffer), qint64(0));
    // The first wait is the one for bytes; a quiet line may add a look for a
    // hang-up after it.
    const QList<sys::Call> polls = sys::callsOn(fd, sys::Kind::Poll);
    QVERIFY(!polls.isEmpty());
    QCOMPARE(polls.at(0).timeout, wait);
    QCOMPARE(sys::callsOn(fd, sys::Kind::Read).size(), 2);
}

void TestPosixSyscalls::openNeverCreatesTheFile_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("opened"); // the path the open call must name
    QTest::addColumn<int>("opens");

    static QTemporaryDir dir;
    QFile existing(dir.filePath(QStringLiteral("existing")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    QCOMPARE(existing.write("content"), qint64(7));
    existing.close();
    const QString missing = dir.filePath(QStringLiteral("missing"));

    QTest::newRow("missing path") << missing << QFile::encodeName(missing) << 1;
    QTest::newRow("NUL after an existing path")
        << existing.fileName() + QChar(0) + QStringLiteral("tail")
        << QFile::encodeName(existing.fileName()) << 0;
}

void TestPosixSyscalls::openNeverCreatesTheFile()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, opened);
    QFETCH(int, opens);

    VarnSerialPort port(name);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Could not open File! Error code : 5");
    QVERIFY(!port.open(QIODevice::ReadWrite));
    QVERIFY(!port.isOpen());

    const QList<sys::Call> calls = sys::opensOf(opened);
    QCOMPARE(calls.size(), opens);
    for (const sys::Call &call : calls)
        QCOMPARE(call.flags & (O_CREAT | O_TRUNC), 0);
    if (opens > 0)
        QVERIFY(!QFile::exists(name));
}

void TestPosixSyscalls::failedOpenRecordsTheReason_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("reason");

    QTest::newRow("not in the device's group") << EACCES << QStringLiteral("Permission denied");
    // A terminal another program holds with TIOCEXCL; no flock names it.
    QTest::newRow("in use") << EBUSY
                            << QStringLiteral("Device or resource busy: %1 is in use by another "
                                              "program");
    QTest::newRow("gone") << ENXIO << QStringLiteral("No such device or address");
    QTest::newRow("no descriptor left") << EMFILE << QStringLiteral("Too many open files");
}

// The device exists; only the staged answer of open() keeps it closed.
void TestPosixSyscalls::failedOpenRecordsTheReason()
{
    QFETCH(int, error);
    QFETCH(QString, reason);

    PtyPair pty;
    const QByteArray path = QFile::encodeName(pty.path);
    std::strncpy(sys::stage.refusedPath, path.constData(), sizeof sys::stage.refusedPath - 1);
    sys::stage.openError = error;
    const int descriptors = openDescriptorCount();
    VarnSerialPort port(pty.path);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Could not open File! Error code : 5");
    QVERIFY(!port.open(QIODevice::ReadWrite));
    QVERIFY(!port.isOpen());
    QCOMPARE(sys::opensOf(path).size(), 1);
    QCOMPARE(port.lastError(), ERR_BAD_HANDLE);
    QCOMPARE(port.errorString(), reason.contains(QLatin1String("%1")) ? reason.arg(pty.path) : reason);
    QCOMPARE(openDescriptorCount(), descriptors);

    // Once the device opens, the next outcome replaces code and text.
    sys::stage.openError = 0;
    QVERIFY(openPort(port));
    port.setTimeout(0);
    QCOMPARE(port.bytesAvailable(), qint64(-1));
    QCOMPARE(port.lastError(), ERR_TIMEOUT);
    QCOMPARE(port.errorString(), QStringLiteral("No data arrived within the time-out"));
}

QTEST_GUILESS_MAIN(TestPosixSyscalls)
#include "tst_posix_syscalls.moc"
