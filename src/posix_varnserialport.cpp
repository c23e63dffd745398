#include "posix_varnserialport.h"
#include "chunkqueue_p.h"
#include "posix_termios2_p.h"
#include "ruletable_p.h"
#include "varnportlock_p.h"
#include "varnportlogging_p.h"
#include "varnserialenumerator_posix_p.h"

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QSocketNotifier>
#include <QtCore/QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <shared_mutex>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Owns a descriptor until it is handed on, so every early return closes it.
class UniqueFd
{
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        // The reason of the failure that closes it must outlive the close.
        const int error = errno;
        if (fd_ >= 0)
            ::close(fd_);
        errno = error;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Opens the device read-write without creating it, without making it the
// controlling terminal, without waiting for a carrier and without handing it
// to programs we exec. Returns -1 with errno set on failure.
int openTerminal(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    // A name with a NUL must not open the path that stands before it.
    if (encoded.isEmpty() || encoded.contains('\0')) {
        errno = ENOENT;
        return -1;
    }
    // The descriptor stays non-blocking: readData() waits out the read
    // time-out itself, a writer waiting for room must not hold the port's
    // lock, and a path that is not a terminal has no VTIME to bound a read.
    return ::open(encoded.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Where a port name leads. An absolute path is used as it is; a relative
// name ("ttyUSB0", "serial/by-id/...") lies below the device root, /dev or
// VARNPORT_DEV_ROOT. An empty name stays empty and fails to open.
struct DeviceName
{
    QString path;
    QString root;
    // A ".." component could lead a name read from configuration to files
    // outside the root: such a name is refused, never opened.
    bool climbsOut = false;
};

DeviceName resolveDeviceName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return {name, QString(), false};
    const QString root = varnsysfs::rootsFromEnvironment().dev;
    const bool climbsOut = name.split(QLatin1Char('/')).contains(QLatin1String(".."));
    return {root + QLatin1Char('/') + name, root, climbsOut};
}

// Wraps a descriptor in a device object; the port closes the descriptor
// itself (releaseDevice()), since an EventDriven port may have to keep its
// number taken for a while. False leaves the descriptor closed.
struct BaudRule
{
    BaudRateType argument;
    BaudRateType stored;
    speed_t speed;
    // The bits per second of `speed`.
    qint32 rate;
    const char *warnings[2];
};

constexpr BaudRule baudRules[] = {
    {BAUD50, BAUD50, B50, 50,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 50 baud operation."}},
    {BAUD75, BAUD75, B75, 75,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 75 baud operation."}},
    {BAUD110, BAUD110, B110, 110, {}},
    {BAUD134, BAUD134, B134, 134,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 134.5 baud operation."}},
    {BAUD150, BAUD150, B150, 150,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 150 baud operation."}},
    {BAUD200, BAUD200, B200, 200,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 200 baud operation."}},
    {BAUD300, BAUD300, B300, 300, {}},
    {BAUD600, BAUD600, B600, 600, {}},
    {BAUD1200, BAUD1200, B1200, 1200, {}},
    {BAUD1800, BAUD1800, B1800, 1800,
     {"Posix_VarnSerialPort Portability Warning: Windows and IRIX do not support 1800 baud "
      "operation."}},
    {BAUD2400, BAUD2400, B2400, 2400, {}},
    {BAUD4800, BAUD4800, B4800, 4800, {}},
    {BAUD9600, BAUD9600, B9600, 9600, {}},
    {BAUD14400, BAUD9600, B9600, 9600,
     {"Posix_VarnSerialPort: POSIX does not support 14400 baud operation.  Switching to 9600 "
      "baud."}},
    {BAUD19200, BAUD19200, B19200, 19200, {}},
    {BAUD38400, BAUD38400, B38400, 38400, {}},
    {BAUD56000, BAUD38400, B38400, 38400,
     {"Posix_VarnSerialPort: POSIX does not support 56000 baud operation.  Switching to 38400 "
      "baud."}},
    {BAUD57600, BAUD57600, B57600, 57600, {}},
    {BAUD76800, BAUD57600, B57600, 57600,
     {"Posix_VarnSerialPort Portability Warning: Windows and some POSIX systems do not support "
      "76800 baud operation.",
      "Posix_VarnSerialPort: Posix_VarnSerialPort was compiled without 76800 baud support.  "
      "Switching to 57600 baud."}},
    {BAUD115200, BAUD115200, B115200, 115200, {}},
    {BAUD128000, BAUD115200, B115200, 115200,
     {"Posix_VarnSerialPort: POSIX does not support 128000 baud operation.  Switching to 115200 "
      "baud."}},
    {BAUD256000, BAUD115200, B115200, 115200,
     {"Posix_VarnSerialPort: POSIX does not support 256000 baud operation.  Switching to 115200 "
      "baud."}},
    {BAUD230400, BAUD230400, B230400, 230400, {}},
    {BAUD460800, BAUD460800, B460800, 460800, {}},
    {BAUD500000, BAUD500000, B500000, 500000, {}},
    {BAUD576000, BAUD576000, B576000, 576000, {}},
    {BAUD921600, BAUD921600, B921600, 921600, {}},
    {BAUD1000000, BAUD1000000, B1000000, 1000000, {}},
    {BAUD1152000, BAUD1152000, B1152000, 1152000, {}},
    {BAUD1500000, BAUD1500000, B1500000, 1500000, {}},
    {BAUD2000000, BAUD2000000, B2000000, 2000000, {}},
    {BAUD2500000, BAUD2500000, B2500000, 2500000, {}},
    {BAUD3000000, BAUD3000000, B3000000, 3000000, {}},
    {BAUD3500000, BAUD3500000, B3500000, 3500000, {}},
    {BAUD4000000, BAUD4000000, B4000000, 4000000, {}},
};

struct DataBitsRule
{
    DataBitsType argument;
    tcflag_t size;
    StopBitsType refusedWith;
    const char *refusal;
};

constexpr DataBitsRule dataBitsRules[] = {
    {DATA_5, CS5, STOP_2, "Posix_VarnSerialPort: 5 Data bits cannot be used with 2 stop bits."},
    {DATA_6, CS6, STOP_1_5, "Posix_VarnSerialPort: 6 Data bits cannot be used with 1.5 stop bits."},
    {DATA_7, CS7, STOP_1_5, "Posix_VarnSerialPort: 7 Data bits cannot be used with 1.5 stop bits."},
    {DATA_8, CS8, STOP_1_5, "Posix_VarnSerialPort: 8 Data bits cannot be used with 1.5 stop bits."},
};

struct ParityRule
{
    ParityType argument;
    tcflag_t set;
    tcflag_t clear;
    const char *refusal;
};

// Space parity is not in this table's simple form: it rides on one more data
// bit, see characterSize().
constexpr ParityRule parityRules[] = {
    {PAR_NONE, 0, PARENB, nullptr},
    {PAR_ODD, PARENB | PARODD, 0, nullptr},
    {PAR_EVEN, PARENB, PARODD, nullptr},
    {PAR_MARK, 0, 0, "Posix_VarnSerialPort: Mark parity is not supported by POSIX."},
    {PAR_SPACE, 0, PARENB, nullptr},
};

const char spaceParityRefusal[] =
    "Posix_VarnSerialPort:  Space parity is only supported in POSIX with 7 or fewer data bits";

struct FlowRule
{
    FlowType argument;
    bool hardware;
    bool software;
};

constexpr FlowRule flowRules[] = {
    {FLOW_OFF, false, false},
    {FLOW_HARDWARE, true, false},
    {FLOW_XONXOFF, false, true},
};

struct ModemLine
{
    int tiocm;
    ulong line;
};

constexpr ModemLine modemLines[] = {
    {TIOCM_CTS, LINE_CTS}, {TIOCM_DSR, LINE_DSR}, {TIOCM_RNG, LINE_RI},  {TIOCM_CAR, LINE_DCD},
    {TIOCM_DTR, LINE_DTR}, {TIOCM_RTS, LINE_RTS}, {TIOCM_ST, LINE_ST},   {TIOCM_SR, LINE_SR},
};

struct ErrnoRule
{
    int error;
    ulong code;
};

constexpr ErrnoRule errnoRules[] = {
    {EINTR, ERR_INTERRUPTED},
    {EBADF, ERR_BAD_HANDLE},
    {ENOTTY, ERR_BAD_HANDLE},
    {ENOMEM, ERR_NO_MEMORY},
};

static_assert(indexedByArgument(baudRules) && std::size(baudRules) == BAUD4000000 + 1);
static_assert(indexedByArgument(dataBitsRules) && std::size(dataBitsRules) == DATA_8 + 1);
static_assert(indexedByArgument(parityRules) && std::size(parityRules) == PAR_SPACE + 1);
static_assert(indexedByArgument(flowRules) && std::size(flowRules) == FLOW_XONXOFF + 1);


void warnUnknown(const char *setting, quint32 value)
{
    qCWarning(lcVarnPort,
              "Posix_VarnSerialPort: ignoring %s value %u, which is outside its enumeration",
              setting, value);
}

// Every refusal of the device is said, with the system's reason.
void warnRefused(const char *what, int error)
{
    qCWarning(lcVarnPort,
              "Posix_VarnSerialPort: the device refused the %s, %s", what,
              qPrintable(qt_error_string(error)));
}

ssize_t readOnce(int fd, char *data, size_t size);

// The enumerator that names a rate exactly, if any.
const BaudRule *ruleOfRate(qint32 rate)
{
    for (const BaudRule &rule : baudRules) {
        if (rule.rate == rate && rule.stored == rule.argument)
            return &rule;
    }
    return nullptr;
}

// At most `limit` bytes of a file; /proc files tell no size beforehand.
QByteArray readBounded(const char *path, qsizetype limit)
{
    QByteArray bytes;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return bytes;
    char chunk[4096];
    while (bytes.size() < limit) {
        const ssize_t count = readOnce(fd.get(), chunk, sizeof chunk);
        if (count <= 0)
            break;
        bytes.append(chunk, qsizetype(qMin<qint64>(count, limit - bytes.size())));
    }
    return bytes;
}

// The process whose flock() holds the file, as /proc/locks lists it:
// "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF", the file given as the
// major and minor of its file system in hex and its inode; waiters ("->")
// hold nothing. 0 when no line tells.
qint64 flockHolder(const struct stat &file)
{
    constexpr qsizetype locksLimit = 1 << 20;
    const QByteArray identity = QByteArray::number(major(file.st_dev), 16).rightJustified(2, '0')
        + ':' + QByteArray::number(minor(file.st_dev), 16).rightJustified(2, '0') + ':'
        + QByteArray::number(qulonglong(file.st_ino));
    const QList<QByteArray> lines = readBounded("/proc/locks", locksLimit).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() > 5 && fields[1] == "FLOCK" && fields[5] == identity)
            return fields[4].toLongLong();
    }
    return 0;
}

// A process names itself: its control characters become U+FFFD, as the
// enumerator does with what sysfs says, so the name cannot steer a terminal.
QString printable(const QByteArray &bytes)
{
    QString text = QString::fromLocal8Bit(bytes);
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QChar::ReplacementCharacter;
    }
    return text;
}

// Why open() found the device taken: the system's word for it, the device,
// and who holds it where /proc/locks and /proc/<pid>/comm tell.
QString busyReason(const QString &path)
{
    constexpr qsizetype nameLimit = 64;
    QString holder = QStringLiteral("another program");
    struct stat file{};
    if (::stat(QFile::encodeName(path).constData(), &file) == 0) {
        if (const qint64 pid = flockHolder(file)) {
            const QByteArray comm = "/proc/" + QByteArray::number(pid) + "/comm";
            const QByteArray name = readBounded(comm.constData(), nameLimit).trimmed();
            holder = name.isEmpty() ? QStringLiteral("process %1").arg(pid)
                                    : QStringLiteral("process %1 (%2)")
                                          .arg(pid)
                                          .arg(printable(name));
        }
    }
    return QStringLiteral("%1: %2 is in use by %3").arg(qt_error_string(EBUSY), path, holder);
}

// The character size on the line: space parity rides on one more data bit,
// which is always 0, so the stored data bits stay what the caller asked for.
tcflag_t characterSize(DataBitsType dataBits, ParityType parity)
{
    return dataBitsRules[dataBits + (parity == PAR_SPACE ? 1 : 0)].size;
}

// True when the device holds what was written but for the character size and
// the parity flag.
bool heldAllButSizeAndParity(const termios &device, const termios &written)
{
    const tcflag_t dropped = CSIZE | PARENB;
    return (device.c_cflag & ~dropped) == (written.c_cflag & ~dropped)
        && device.c_iflag == written.c_iflag && device.c_oflag == written.c_oflag
        && device.c_lflag == written.c_lflag;
}

// True when the device keeps the bits the setters write. A driver that cannot
// run a setting may take the write and keep its old bits (a USB adapter
// without 5 or 6 data bits keeps CS8) without failing it.
bool deviceTookSettings(const termios &device, const termios &written)
{
    const tcflag_t control = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    const tcflag_t input = IXON | IXOFF | IXANY;
    return (device.c_cflag & control) == (written.c_cflag & control)
        && (device.c_iflag & input) == (written.c_iflag & input);
}

// What the device has, as far as the enumerations can name it; whatever they
// cannot name stays as stored.
void storeSettingsOf(const termios &t, PortSettings &settings)
{
    const speed_t speed = t.c_cflag & CBAUD;
    for (const BaudRule &rule : baudRules) {
        if (rule.speed == speed && rule.stored == rule.argument)
            settings.BaudRate = rule.argument;
    }
    const tcflag_t size = t.c_cflag & CSIZE;
    const bool parityBit = t.c_cflag & PARENB;
    // A line without a parity bit is what space parity looks like here.
    const bool space = settings.Parity == PAR_SPACE && !parityBit && size != CS5;
    for (const DataBitsRule &rule : dataBitsRules) {
        if (rule.size == size)
            settings.DataBits = DataBitsType(rule.argument - (space ? 1 : 0));
    }
    if (!space)
        settings.Parity = !parityBit ? PAR_NONE : (t.c_cflag & PARODD) ? PAR_ODD : PAR_EVEN;
    settings.StopBits = (t.c_cflag & CSTOPB) ? STOP_2 : STOP_1;
    const tcflag_t software = t.c_iflag & (IXON | IXOFF);
    for (const FlowRule &rule : flowRules) {
        if (rule.hardware == bool(t.c_cflag & CRTSCTS)
            && (rule.software ? software == tcflag_t(IXON | IXOFF) : software == 0))
            settings.FlowControl = rule.argument;
    }
}

// The edits of one setting on a termios image, free of any device.
void applyBaudRate(termios &t, speed_t speed)
{
    t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD)) | speed;
}

void applyDataBits(termios &t, tcflag_t size)
{
    t.c_cflag = (t.c_cflag & ~tcflag_t(CSIZE)) | size;
}

void applyParity(termios &t, tcflag_t set, tcflag_t clear)
{
    t.c_cflag = (t.c_cflag & ~clear) | set;
}

void applyStopBits(termios &t, bool twoStopBits)
{
    if (twoStopBits)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~tcflag_t(CSTOPB);
}

void applyFlowControl(termios &t, const FlowRule &rule)
{
    if (rule.hardware)
        t.c_cflag |= CRTSCTS;
    else
        t.c_cflag &= ~tcflag_t(CRTSCTS);
    if (rule.software)
        t.c_iflag |= IXON | IXOFF | IXANY;
    else
        t.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
}

// VTIME counts tenths of a second in one byte: longer time-outs saturate
// instead of wrapping, and a negative one means no wait.
void applyTimeout(termios &t, qint32 millisec)
{
    t.c_cc[VTIME] = cc_t(qBound<qint32>(0, millisec / 100, 255));
}

void applyRawMode(termios &t)
{
    t.c_cflag |= CREAD | CLOCAL;
    t.c_lflag &= ~tcflag_t(ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHONL);
    t.c_iflag &= ~tcflag_t(IGNPAR | PARMRK | INPCK | ISTRIP | ICRNL | IXANY);
    t.c_oflag &= ~tcflag_t(OPOST);
    for (int index : {VMIN, VINTR, VQUIT, VSTART, VSTOP, VSUSP})
        t.c_cc[index] = 0;
}

qint32 clampTimeout(long millisec)
{
    return qint32(std::clamp<long>(millisec, INT_MIN, INT_MAX));
}

// The wait of bytesAvailable() in milliseconds; a negative record polls.
int waitMilliseconds(const timeval &record)
{
    const long long ms = static_cast<long long>(record.tv_sec) * 1000 + record.tv_usec / 1000;
    return int(std::clamp<long long>(ms, 0, INT_MAX));
}

// Waits for `events` on the device, for close() to signal `wake` or for
// `also` to become readable (none when negative), and returns what poll()
// returns; `closing` tells that close() ended the wait.
int waitForDevice(pollfd &device, int wake, int timeout, bool &closing, int also = -1)
{
    pollfd requests[3] = {device, {wake, POLLIN, 0}, {also, POLLIN, 0}};
    const int ready = ::poll(requests, 3, timeout);
    device.revents = requests[0].revents;
    closing = ready > 0 && (requests[1].revents & POLLIN);
    return ready;
}

// True once close() has signalled `wake`.
bool closingSignalled(int wake)
{
    pollfd request = {wake, POLLIN, 0};
    return wake < 0 || ::poll(&request, 1, 0) > 0;
}

// True when the terminal has hung up or failed.
bool hungUp(int fd)
{
    pollfd request = {fd, POLLIN, 0};
    return ::poll(&request, 1, 0) > 0 && (request.revents & (POLLHUP | POLLERR | POLLNVAL));
}

// The errors of a terminal that went away: a USB adapter unplugged, a
// hung-up line, the far end of a pseudo-terminal closed. EIO counts only on
// a terminal that has hung up: a driver also gives it for a transfer that
// failed on a device still there.
bool meansDeviceGone(int fd, int error)
{
    return error == ENXIO || error == ENODEV || (error == EIO && hungUp(fd));
}

ssize_t readOnce(int fd, char *data, size_t size)
{
    ssize_t result;
    do {
        result = ::read(fd, data, size);
    } while (result < 0 && errno == EINTR);
    return result;
}

ssize_t writeOnce(int fd, const char *data, size_t size)
{
    ssize_t result;
    do {
        result = ::write(fd, data, size);
    } while (result < 0 && errno == EINTR);
    return result;
}

// An EventDriven port reads at most this much per arrival, as poll(2)
// callers commonly do; a pseudo-terminal hands over far less at a time.
constexpr std::size_t arrivalChunk = 64 * 1024;

// How long flush() and close() wait for the line to take more of the kept
// output, after a time-out of 0 or less.
constexpr int defaultStallMs = 500;

// How long the output may stand still, or take in all for close(), under a
// time-out of `timeoutMs`.
int outputStallMs(qint32 timeoutMs)
{
    return timeoutMs > 0 ? timeoutMs : defaultStallMs;
}

// poll()'s time-out for what is left until the deadline: -1 for none.
int pollMilliseconds(const QDeadlineTimer &deadline)
{
    const qint64 left = deadline.remainingTime();
    return left < 0 ? -1 : int(qMin<qint64>(left, INT_MAX));
}

// The driver has a modem-status wait: the serial drivers that implement
// TIOCMIWAIT count the line changes it waits for, which a pseudo-terminal
// does not.
bool hasModemStatusWait(int fd)
{
    serial_icounter_struct counts{};
    return ::ioctl(fd, TIOCGICOUNT, &counts) == 0;
}

// The terminal side of a Unix 98 pseudo-terminal, told by its device number.
bool isPseudoTerminal(int fd)
{
    constexpr unsigned int firstPtyMajor = 136;
    constexpr unsigned int lastPtyMajor = 143;
    struct stat device{};
    return ::fstat(fd, &device) == 0 && S_ISCHR(device.st_mode)
        && major(device.st_rdev) >= firstPtyMajor && major(device.st_rdev) <= lastPtyMajor;
}

// Runs an edit under the port's mutex and returns what it returns.
template <typename Edit>
bool underLock(QRecursiveMutex *mutex, Edit edit)
{
    const VarnPortLock lock(mutex);
    return edit();
}

// The driver sends its queue at the line's speed: close() waits while the
// queue shrinks, giving up when it stands still for `stallMs`, and at most
// `stallMs` plus twice the time its bytes take on the line.
void waitForDriverQueue(int fd, int stallMs, qint32 rate)
{
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) < 0 || queued <= 0)
        return;
    constexpr qint64 bitsPerByte = 10;
    const qint64 lineMs = qint64(queued) * bitsPerByte * 1000 / qMax<qint32>(rate, 1);
    const QDeadlineTimer whole(stallMs + 2 * lineMs, Qt::PreciseTimer);
    QDeadlineTimer still(stallMs, Qt::PreciseTimer);
    int last = queued;
    constexpr int pollMs = 10;
    while (!whole.hasExpired() && !still.hasExpired()) {
        ::poll(nullptr, 0, pollMs);
        if (::ioctl(fd, TIOCOUTQ, &queued) < 0 || queued <= 0)
            return;
        if (queued < last) {
            last = queued;
            still.setRemainingTime(stallMs, Qt::PreciseTimer);
        }
    }
}

// What other threads and an earlier thread of the port hand to the port's
// thread, through its event queue (which follows the port when it moves).
class PortNotice : public QEvent
{
public:
    enum Kind { DsrChange, AttachNotifiers, ResumeReading };

    PortNotice(Kind kind, quint64 generation, bool level = false)
        : QEvent(eventType()), kind(kind), generation(generation), level(level)
    {
    }

    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    const Kind kind;
    const quint64 generation;
    const bool level;
};

// A notifier that calls back, on the Qt 5 and Qt 6 signatures alike.
class DeviceNotifier : public QSocketNotifier
{
public:
    DeviceNotifier(int fd, std::function<void()> ready, QObject *parent)
        : QSocketNotifier(fd, QSocketNotifier::Read, parent), ready_(std::move(ready))
    {
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::SockAct)
            return QSocketNotifier::event(e);
        ready_();
        return true;
    }

private:
    std::function<void()> ready_;
};

// Holds the device for a call that uses its descriptor outside the port's
// mutex; close() waits for every holder to leave.
class DeviceUse
{
public:
    explicit DeviceUse(std::shared_mutex &use) : lock_(use) {}

private:
    // Declared first, released last: a failure recorded under the use is
    // announced only once the use is left.
    PortLockHeld held_;
    std::shared_lock<std::shared_mutex> lock_;
};

// The most bytes an EventDriven port keeps for the driver: a write that
// would keep more fails whole, so a far end that never reads cannot grow the
// process without limit.
constexpr qint64 keptLimit = 64 * 1024 * 1024;

} // namespace

// Who opened the device and whether it holds TIOCEXCL, shared by a port and
// its copies: the last of them to let go gives the terminal back, and a
// process that inherited the descriptor through fork() leaves it alone.
struct Posix_VarnSerialPort::DeviceClaim
{
    const pid_t owner = ::getpid();
    std::atomic<int> holders{1};
    bool exclusive = false;
};

// The notifiers of an EventDriven port, made in the port's thread: one on the
// device for arrivals, and one on an epoll set that holds the device while
// output waits or is unreported, which a writer on any thread can turn on.
// The watch is deleted in its own thread, once none of its handlers runs. A
// port that lets go of it from elsewhere, or from inside a handler, keeps the
// device's number taken by the empty epoll set until then, so the arrival
// notifier never watches a number that a later open() reuses.
class Posix_VarnSerialPort::EventWatch : public QObject
{
public:
    explicit EventWatch(int output) : outputSet(output) {}
    ~EventWatch() override
    {
        delete reader;
        delete writer;
        const int held = heldNumber;
        if (held >= 0)
            ::close(held);
        ::close(outputSet);
    }
    EventWatch(const EventWatch &) = delete;
    EventWatch &operator=(const EventWatch &) = delete;

    // Marks a handler of this watch under way in its thread; the last to
    // leave deletes a watch that its port let go meanwhile.
    class Running
    {
    public:
        explicit Running(EventWatch *w) : w_(w) { ++w_->running; }
        ~Running()
        {
            if (--w_->running == 0 && w_->detached)
                w_->deleteLater();
        }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        EventWatch *w_;
    };

    const int outputSet;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    // Touched in the watch's thread only.
    int running = 0;
    // Set when the port lets go; handlers then do nothing.
    std::atomic<bool> detached{false};
    // The device's former number, held by a duplicate of the epoll set.
    std::atomic<int> heldNumber{-1};
};

// Waits in TIOCMIWAIT on a thread of its own and hands each change of DSR to
// the port's thread, queued. The wait is ended by cancelling the thread,
// which is cancellable only inside it: no signal of the application's is
// used or touched, and the thread holds nothing there that unwinding could
// leave behind. A process that inherited the port through fork() has no such
// thread and leaves it be.
class Posix_VarnSerialPort::DsrMonitor
{
public:
    // Null, with the reason, when the thread cannot start.
    static std::unique_ptr<DsrMonitor> start(Posix_VarnSerialPort *port, int fd,
                                             quint64 generation, int &error)
    {
        std::unique_ptr<DsrMonitor> monitor(new DsrMonitor(port, fd, generation));
        error = ::pthread_create(&monitor->thread_, nullptr, &DsrMonitor::main, monitor.get());
        if (error != 0)
            return nullptr;
        monitor->started_ = true;
        return monitor;
    }
    ~DsrMonitor()
    {
        if (!started_ || ::getpid() != owner_)
            return;
        ::pthread_cancel(thread_);
        ::pthread_join(thread_, nullptr);
    }
    DsrMonitor(const DsrMonitor &) = delete;
    DsrMonitor &operator=(const DsrMonitor &) = delete;

private:
    DsrMonitor(Posix_VarnSerialPort *port, int fd, quint64 generation)
        : port_(port), fd_(fd), generation_(generation)
    {
    }

    // AddressSanitizer leaves the redzones of frames that a cancellation
    // unwinds poisoned on the thread's stack; the frames that can be
    // unwound are kept free of them.
    __attribute__((no_sanitize_address)) static void *main(void *self)
    {
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        static_cast<DsrMonitor *>(self)->run();
        return nullptr;
    }

    __attribute__((no_sanitize_address)) void run()
    {
        int word = 0;
        bool level = ::ioctl(fd_, TIOCMGET, &word) == 0 && (word & TIOCM_DSR);
        for (;;) {
            int previous = 0;
            ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
            ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
            const int result = ::ioctl(fd_, TIOCMIWAIT, static_cast<unsigned long>(TIOCM_DSR));
            const int error = errno;
            ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous);
            ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
            if (result < 0) {
                if (error == EINTR)
                    continue;
                return;
            }
            if (::ioctl(fd_, TIOCMGET, &word) < 0)
                return;
            const bool now = word & TIOCM_DSR;
            if (now == level)
                continue;
            level = now;
            post(now);
        }
    }

    void post(bool level)
    {
        auto *change = new PortNotice(PortNotice::DsrChange, generation_, level);
        announceRelease(change);
        QCoreApplication::postEvent(port_, change);
    }

    Posix_VarnSerialPort *const port_;
    const int fd_;
    const quint64 generation_;
    const pid_t owner_ = ::getpid();
    pthread_t thread_{};
    bool started_ = false;
};

Posix_VarnSerialPort::Posix_VarnSerialPort()
    : VarnSerialBase()
{
    Posix_File = new QFile();
    storeTimeout(Settings.Timeout_Millisec);
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const Posix_VarnSerialPort &s)
    : VarnSerialBase(s.port)
{
    Posix_File = new QFile();
    port = s.port;
    Settings.BaudRate = s.Settings.BaudRate;
    Settings.DataBits = s.Settings.DataBits;
    Settings.Parity = s.Settings.Parity;
    Settings.StopBits = s.Settings.StopBits;
    Settings.FlowControl = s.Settings.FlowControl;
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&lastErr, s.lastError(), __ATOMIC_RELAXED);
    setErrorString(s.errorString());
    takeDeviceOf(s);
    Posix_Timeout = s.Posix_Timeout;
    Posix_Copy_Timeout = s.Posix_Copy_Timeout;
    Posix_CommConfig = s.Posix_CommConfig;
    otherRate = s.otherRate;
    exclusive = s.exclusive;
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const QString &name, QueryMode mode)
    : VarnSerialBase(name)
{
    Posix_File = new QFile();
    storeTimeout(Settings.Timeout_Millisec);
    setQueryMode(mode);
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const PortSettings &settings, QueryMode mode)
    : VarnSerialBase()
{
    initWith(settings, mode);
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const QString &name, const PortSettings &settings,
                                           QueryMode mode)
    : VarnSerialBase(name)
{
    initWith(settings, mode);
}

Posix_VarnSerialPort &Posix_VarnSerialPort::operator=(const Posix_VarnSerialPort &s)
{
    if (this == &s)
        return *this;
    // The device this port held is released as close() releases it; the port
    // then works on the source's.
    signalClosing();
    const std::unique_lock<std::shared_mutex> alone(deviceUse);
    const VarnPortLock lock(mutex);
    port = s.port;
    Settings.BaudRate = s.Settings.BaudRate;
    Settings.DataBits = s.Settings.DataBits;
    Settings.Parity = s.Settings.Parity;
    Settings.StopBits = s.Settings.StopBits;
    Settings.FlowControl = s.Settings.FlowControl;
    // A copied code is no new failure: nothing is emitted for it.
    __atomic_store_n(&lastErr, s.lastError(), __ATOMIC_RELAXED);
    setErrorString(s.errorString());
    releaseClaim();
    stopEvents();
    releaseDevice();
    takeDeviceOf(s);
    Posix_Timeout = s.Posix_Timeout;
    Posix_Copy_Timeout = s.Posix_Copy_Timeout;
    Posix_CommConfig = s.Posix_CommConfig;
    otherRate = s.otherRate;
    exclusive = s.exclusive;
    return *this;
}

Posix_VarnSerialPort::~Posix_VarnSerialPort()
{
    // A port going away reports nothing more.
    if (isOpen())
        closeDevice(false);
    releaseClaim();
    stopEvents();
    releaseDevice();
    delete Posix_File;
}

// The port is closed here, so each setter only stores, judged against what
// the setters before it stored.
void Posix_VarnSerialPort::initWith(const PortSettings &settings, QueryMode mode)
{
    setBaudRate(settings.BaudRate);
    setDataBits(settings.DataBits);
    setParity(settings.Parity);
    setStopBits(settings.StopBits);
    setFlowControl(settings.FlowControl);
    Posix_File = new QFile();
    setTimeout(settings.Timeout_Millisec);
    setQueryMode(mode);
}

void Posix_VarnSerialPort::storeTimeout(long millisec)
{
    const qint32 ms = clampTimeout(millisec);
    Posix_Copy_Timeout.tv_sec = ms / 1000;
    Posix_Copy_Timeout.tv_usec = (ms % 1000) * 1000;
}

// A copy gets a device object of its own on a duplicate of the source's
// descriptor: both work on the same open device, and each closes and deletes
// only what it owns; the claim on the device is shared. A copy whose
// duplicate fails is closed.
void Posix_VarnSerialPort::takeDeviceOf(const Posix_VarnSerialPort &s)
{
    const bool sourceOpen = s.Posix_File->isOpen();
    bool adopted = false;
    if (sourceOpen) {
        UniqueFd duplicate(::fcntl(s.Posix_File->handle(), F_DUPFD_CLOEXEC, 0));
        adopted = adoptDevice(duplicate.get());
        if (adopted) {
            duplicate.release();
            claim = s.claim;
            if (claim)
                ++claim->holders;
        }
    }
    setOpenMode(!sourceOpen || adopted ? s.openMode() : QIODevice::NotOpen);
}

// Takes the descriptor, with a wake-up descriptor of this port's own. False
// leaves the descriptor with the caller, which may have to undo what it did
// on it, and errno telling why.
bool Posix_VarnSerialPort::adoptDevice(int descriptor)
{
    if (descriptor < 0)
        return false;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0
        || !Posix_File->open(descriptor, QIODevice::ReadWrite | QIODevice::Unbuffered,
                             QFileDevice::DontCloseHandle))
        return false;
    wakeFd = wake.release();
    return true;
}

// The counter is never read back: every wait from now until the device is
// released ends at once. It takes no lock that a waiting or draining call
// holds: only the device's use, which they share.
void Posix_VarnSerialPort::signalClosing()
{
    const DeviceUse use(deviceUse);
    const int wake = wakeFd;
    if (wake >= 0)
        ::eventfd_write(wake, 1);
}

// No call uses the device meanwhile: the caller holds the device alone and
// the port's mutex, or destroys the port.
void Posix_VarnSerialPort::releaseDevice()
{
    const int fd = Posix_File->isOpen() ? Posix_File->handle() : -1;
    Posix_File->close();
    // A number the event watch holds is closed when the watch goes.
    if (fd >= 0 && !std::exchange(deviceNumberHeld, false))
        ::close(fd);
    const int wake = wakeFd.exchange(-1);
    if (wake >= 0)
        ::close(wake);
}

bool Posix_VarnSerialPort::readCommConfig(termios &image, const char *what)
{
    termios device{};
    if (::tcgetattr(Posix_File->handle(), &device) == 0) {
        image = device;
        return true;
    }
    const int error = errno;
    if (meansDeviceGone(Posix_File->handle(), error)) {
        loseDevice();
        return false;
    }
    // A path that is not a terminal has no line settings to read.
    if (error != ENOTTY) {
        warnRefused(what, error);
        setLastError(ERR_IO);
    }
    return false;
}

// A setter's write: the image is taken under the port's mutex and written
// outside it, since the drain before it can last as long as flow control
// holds the line; close() ends such a drain by discarding the output.
bool Posix_VarnSerialPort::writeCommConfig(int when, const char *what)
{
    termios image{};
    int fd;
    {
        const VarnPortLock lock(mutex);
        // open() writes the image once, when every stored setting is in it:
        // a mix of old and new fields (7 data bits before space parity adds
        // the eighth) could be refused where the whole is not.
        if (applyingStoredSettings)
            return true;
        if (!isOpen() || deviceLost)
            return false;
        image = Posix_CommConfig;
        fd = Posix_File->handle();
    }
    const DeviceUse use(deviceUse);
    {
        const VarnPortLock lock(mutex);
        // close() came first: the descriptor may name another file now.
        if (!isOpen() || Posix_File->handle() != fd)
            return false;
    }
    ++drainingCalls;
    const bool written = commitImage(fd, image, when, what);
    --drainingCalls;
    return written;
}

// The one place that writes the image to the device. A speed without a B
// constant follows the image in bits per second (termios2): the image keeps
// BOTHER, which tcsetattr() passes on with the speed the device has, so the
// other fields stay in the one write the existing settings make and only the
// speed needs the second. After a refusal the image and the stored settings
// become what the device has; false then. The caller holds the device's use
// or the port's mutex.
bool Posix_VarnSerialPort::commitImage(int fd, const termios &image, int when, const char *what)
{
    int result;
    do {
        result = ::tcsetattr(fd, when, &image);
    } while (result < 0 && errno == EINTR);
    // A path that is not a terminal has no line settings to refuse.
    if (result < 0 && errno == ENOTTY)
        return true;
    int error = errno;
    bool written = result == 0;
    // glibc fails with EINVAL when the driver did not keep the character
    // size or the parity flag, though the kernel took the write. A
    // pseudo-terminal always drops them; on any other terminal a bit the
    // device did not keep is a refusal, whether glibc noticed or not.
    termios readBack{};
    const bool sizeOrParityDropped = !written && error == EINVAL
        && ::tcgetattr(fd, &readBack) == 0 && heldAllButSizeAndParity(readBack, image);
    bool kept = true;
    if (isPseudoTerminal(fd))
        written = written || sizeOrParityDropped;
    else if (sizeOrParityDropped)
        kept = false;
    else if (written)
        kept = ::tcgetattr(fd, &readBack) != 0 || deviceTookSettings(readBack, image);
    const VarnPortLock lock(mutex);
    if (!kept) {
        qCWarning(lcVarnPort, "Posix_VarnSerialPort: the device did not take the %s", what);
        setLastError(ERR_IO);
        Posix_CommConfig = readBack;
        storeSettingsOf(readBack, Settings);
        storeDeviceRate();
        return false;
    }
    const unsigned int otherSpeed = termiosSpeed::otherSpeedFlag();
    if (written && otherSpeed != 0 && (image.c_cflag & CBAUD) == otherSpeed) {
        if (termiosSpeed::writeSpeed(fd, storedRate()))
            return true;
        error = errno;
        written = false;
    }
    if (written)
        return true;
    if (meansDeviceGone(fd, error)) {
        loseDevice();
        return false;
    }
    warnRefused(what, error);
    setLastError(ERR_IO);
    termios device{};
    if (::tcgetattr(fd, &device) == 0) {
        Posix_CommConfig = device;
        storeSettingsOf(device, Settings);
        storeDeviceRate();
    }
    return false;
}

// The speed open() applies, or the setters last stored.
qint32 Posix_VarnSerialPort::storedRate() const
{
    return otherRate > 0 ? otherRate : baudRules[Settings.BaudRate].rate;
}

// An exact enumerator names the rate; baudRate() keeps its value otherwise.
void Posix_VarnSerialPort::storeRate(qint32 rate)
{
    if (const BaudRule *rule = ruleOfRate(rate)) {
        Settings.BaudRate = rule->argument;
        otherRate = 0;
    } else {
        otherRate = rate;
    }
}

void Posix_VarnSerialPort::applyRate(qint32 rate)
{
    const BaudRule *rule = ruleOfRate(rate);
    applyBaudRate(Posix_CommConfig, rule ? rule->speed : termiosSpeed::otherSpeedFlag());
}

// After a refusal, from the image read back: a B constant names the speed
// (storeSettingsOf() took it), BOTHER leaves it to termios2.
void Posix_VarnSerialPort::storeDeviceRate()
{
    const unsigned int otherSpeed = termiosSpeed::otherSpeedFlag();
    if (otherSpeed == 0 || (Posix_CommConfig.c_cflag & CBAUD) != otherSpeed) {
        otherRate = 0;
        return;
    }
    const int rate = termiosSpeed::readSpeed(Posix_File->handle());
    if (rate > 0)
        storeRate(rate);
}

// A terminal another program holds with TIOCEXCL is busy, even for root, who
// could open it anyway. The flock() comes next: a holder that took it is
// named by /proc/locks. Returns 0, or the errno that fails open(): EBUSY for
// a device held.
int Posix_VarnSerialPort::takeExclusive(int fd)
{
    int held = 0;
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held)
        return EBUSY;
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno == EWOULDBLOCK)
        return EBUSY;
    // A file system without flock() still leaves TIOCEXCL to guard the line.
    if (::ioctl(fd, TIOCEXCL) == 0) {
        claim->exclusive = true;
        return 0;
    }
    // A path that is not a terminal has no TIOCEXCL.
    return errno == ENOTTY ? 0 : errno;
}

// True for the process that opened the device, which alone changes its
// flags and discards its output; a fork() child leaves them to the parent.
bool Posix_VarnSerialPort::ownsDevice() const
{
    return claim && claim->owner == ::getpid();
}

// Lets go of this port's share of the device. TIOCEXCL belongs to the
// terminal, not to a descriptor: the last share in the owning process drops
// it before the device closes (the flock() goes with the last descriptor).
// True when this was the last share there.
bool Posix_VarnSerialPort::releaseClaim()
{
    if (!claim)
        return false;
    const bool owner = ownsDevice();
    const bool last = --claim->holders == 0;
    if (last && owner && claim->exclusive && Posix_File->isOpen())
        ::ioctl(Posix_File->handle(), TIOCNXCL);
    claim.reset();
    return last && owner;
}

bool Posix_VarnSerialPort::open(QIODevice::OpenMode mode)
{
    const VarnPortLock config(&configMutex);
    const VarnPortLock lock(mutex);
    if (mode == QIODevice::NotOpen)
        return isOpen();
    if (isOpen())
        return true;

    const DeviceName target = resolveDeviceName(port);
    Posix_File->setFileName(target.path);
    qCDebug(lcVarnPort, "Trying to open File");
    UniqueFd device(target.climbsOut ? -1 : openTerminal(target.path));
    // EPERM stands for the refused name, whose reason is set below.
    int error = target.climbsOut ? EPERM : device.get() < 0 ? errno : 0;
    auto newClaim = std::make_shared<DeviceClaim>();
    claim = newClaim;
    if (error == 0 && exclusive)
        error = takeExclusive(device.get());
    if (error == 0) {
        if (adoptDevice(device.get()))
            device.release();
        else
            error = errno;
    }
    if (error != 0) {
        // TIOCEXCL stays with the terminal after the descriptor closes.
        if (newClaim->exclusive && device.get() >= 0)
            ::ioctl(device.get(), TIOCNXCL);
        claim.reset();
        qCDebug(lcVarnPort,
                "Could not open File! Error code : %d", int(QFileDevice::OpenError));
        setLastError(ERR_BAD_HANDLE);
        // The system's reason: a missing device, a user outside the device's
        // group; for a device in use (TIOCEXCL or the flock of another port),
        // who holds it.
        if (target.climbsOut)
            setErrorString(QStringLiteral("The port name %1 has a \"..\" component, which could "
                                          "reach files outside the device root %2: refused")
                               .arg(port, target.root));
        else
            setErrorString(error == EBUSY ? busyReason(target.path) : qt_error_string(error));
        return false;
    }
    qCDebug(lcVarnPort, "Opened File succesfully");

    // QIODevice::open() empties the error string; the text stays that of the
    // code lastError() still gives.
    const QString recordedError = errorString();
    QIODevice::open(mode);
    setErrorString(recordedError);
    // A device whose settings cannot be read starts from an empty image,
    // which raw mode and the setters fill in.
    if (!readCommConfig(Posix_CommConfig, "line settings"))
        Posix_CommConfig = termios{};
    applyRawMode(Posix_CommConfig);
    applyingStoredSettings = true;
    // A rate that no enumerator names goes to the device as it was given.
    if (otherRate > 0)
        setBaudRate(otherRate);
    else
        setBaudRate(Settings.BaudRate);
    setDataBits(Settings.DataBits);
    setParity(Settings.Parity);
    setStopBits(Settings.StopBits);
    setFlowControl(Settings.FlowControl);
    applyingStoredSettings = false;
    applyTimeout(Posix_CommConfig, Settings.Timeout_Millisec);
    // Input that arrived before the port was opened is dropped.
    if (commitImage(Posix_File->handle(), Posix_CommConfig, TCSAFLUSH, "line settings")
        && otherRate > 0) {
        // A driver may take a rate it cannot run and run another.
        const int actual = termiosSpeed::readSpeed(Posix_File->handle());
        if (actual > 0 && actual != otherRate) {
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: the device did not take the baud rate %d; it runs "
                      "at %d",
                      int(otherRate), actual);
            setLastError(ERR_IO);
            storeRate(actual);
        }
    }
    ++openGeneration;
    if (queryMode() == EventDriven && !startEvents()) {
        // The port still works; it polls.
        warnRefused("event notification", errno);
        setLastError(ERR_IO);
    }
    return isOpen();
}

// The notifiers belong to the port's thread and are made there: at once when
// open() runs there, otherwise by the port's own event loop, which follows
// the port to whatever thread it moves to (readyRead() comes from that loop
// anyway). The caller holds the port's mutex.
bool Posix_VarnSerialPort::startEvents()
{
    const int fd = Posix_File->handle();
    storeSignalFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (storeSignalFd < 0)
        return false;
    received = std::make_unique<ChunkQueue>();
    kept = std::make_unique<ChunkQueue>();
    eventDriven = true;
    if (QThread::currentThread() == thread()) {
        attachNotifiers();
    } else {
        auto *attach = new PortNotice(PortNotice::AttachNotifiers, openGeneration);
        announceRelease(attach);
        QCoreApplication::postEvent(this, attach);
    }
    if (hasModemStatusWait(fd)) {
        int error = 0;
        dsrMonitor = DsrMonitor::start(this, fd, openGeneration, error);
        if (!dsrMonitor)
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: cannot start the modem-status thread for %s, %s; "
                      "dsrChanged() is not emitted",
                      qPrintable(port), qPrintable(qt_error_string(error)));
    } else if (!dsrAbsenceSaid) {
        dsrAbsenceSaid = true;
        qCDebug(lcVarnPort,
                "Posix_VarnSerialPort: %s has no modem-status wait (TIOCMIWAIT), so "
                "dsrChanged() is not emitted",
                qPrintable(port));
    }
    return true;
}

// Runs in the port's thread, under the port's mutex. A thread without an
// event dispatcher has no loop to deliver from: its port gets its signals
// from the waits only.
void Posix_VarnSerialPort::attachNotifiers()
{
    if (watch || !eventDriven || !QAbstractEventDispatcher::instance(QThread::currentThread()))
        return;
    UniqueFd output(::epoll_create1(EPOLL_CLOEXEC));
    if (output.get() < 0) {
        warnRefused("event notification", errno);
        setLastError(ERR_IO);
        return;
    }
    auto *w = new EventWatch(output.release());
    w->reader = new DeviceNotifier(Posix_File->handle(), [this, w] { onReadable(w); }, w);
    w->writer = new DeviceNotifier(w->outputSet, [this, w] { onWritable(w); }, w);
    watch = w;
    outputInterest = false;
    if (readingPaused)
        w->reader->setEnabled(false);
    setOutputInterest(outputWanted);
}

// Lets go of the watch, under the port's mutex. It is deleted now when that
// is safe: in its own thread with no handler of it under way, or when that
// thread has ended. Otherwise it goes in its own thread, and a port that is
// `releasing` its device holds the device's number for it.
void Posix_VarnSerialPort::retireWatch(bool releasing)
{
    EventWatch *w = std::exchange(watch, nullptr);
    if (!w)
        return;
    const int fd = Posix_File->handle();
    if (outputInterest)
        ::epoll_ctl(w->outputSet, EPOLL_CTL_DEL, fd, nullptr);
    outputInterest = false;
    w->detached = true;
    const bool here = w->thread() == QThread::currentThread();
    if ((here && w->running == 0) || w->thread()->isFinished()) {
        delete w;
        return;
    }
    // The number now names the empty epoll set, which is never ready; the
    // device itself closes as usual.
    if (releasing && ::dup3(w->outputSet, fd, O_CLOEXEC) >= 0) {
        w->heldNumber = fd;
        deviceNumberHeld = true;
    }
    if (!here)
        w->deleteLater();
}

// The caller holds the port's mutex; the device is released next. The
// modem-status thread is joined.
void Posix_VarnSerialPort::stopEvents()
{
    retireWatch(true);
    QCoreApplication::removePostedEvents(this, PortNotice::eventType());
    dsrMonitor.reset();
    if (storeSignalFd >= 0)
        ::close(std::exchange(storeSignalFd, -1));
    storeSignalled = false;
    eventDriven = false;
    outputWanted = false;
    readingPaused = false;
    breakHeld = false;
    announcePending = false;
    received.reset();
    kept.reset();
    unreported = 0;
}

void Posix_VarnSerialPort::onReadable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    qint64 got;
    {
        const VarnPortLock lock(mutex);
        if (watch != w)
            return;
        if (deviceLost) {
            w->reader->setEnabled(false);
            return;
        }
        got = takeArrivals();
        if (got == 0 && readingPaused) {
            // The store is full: the driver keeps the rest until a read.
            w->reader->setEnabled(false);
            return;
        }
        if (got < 0) {
            // A hung-up or failed line stays readable: nothing more will come.
            w->reader->setEnabled(false);
            return;
        }
    }
    if (got > 0)
        announceReadyRead();
}

void Posix_VarnSerialPort::onWritable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    {
        const VarnPortLock lock(mutex);
        if (watch != w)
            return;
        if (deviceLost) {
            setOutputInterest(false);
            return;
        }
        handOver();
    }
    reportWritten();
}

// One read of what has arrived, into the store; the caller holds the port's
// mutex. Returns the bytes read, 0 when there were none or the store is full
// (readingPaused then), -1 with ERR_READ_FAILED for a hung-up or failed line.
qint64 Posix_VarnSerialPort::takeArrivals()
{
    if (!received)
        return 0;
    const qint64 limit = readBufferSize();
    std::size_t wanted = arrivalChunk;
    if (limit > 0) {
        const qint64 room = limit - qint64(received->size());
        if (room <= 0) {
            readingPaused = true;
            return 0;
        }
        wanted = std::size_t(qMin<qint64>(room, qint64(wanted)));
    }
    const int fd = Posix_File->handle();
    ssize_t got;
    try {
        std::size_t room = 0;
        char *space = received->reserve(wanted, room);
        got = readOnce(fd, space, room);
        received->commit(got > 0 ? std::size_t(got) : 0);
        syncStoreSignal();
    } catch (const std::bad_alloc &) {
        // The driver keeps what could not be stored; a read frees room.
        readingPaused = true;
        return 0;
    }
    if (got > 0) {
        announcePending = true;
        return got;
    }
    // With VMIN and VTIME 0 an empty terminal reads 0 bytes: only the device
    // tells a hang-up from a quiet line.
    const int error = got < 0 ? errno : 0;
    if (error == EAGAIN || (got == 0 && !hungUp(fd)))
        return 0;
    if (got == 0 || meansDeviceGone(fd, error))
        loseDevice();
    else
        setLastError(ERR_READ_FAILED);
    return -1;
}

// The caller holds the port's mutex.
qint64 Posix_VarnSerialPort::takeReceived(char *data, qint64 maxSize)
{
    if (!received)
        return 0;
    const std::size_t count = received->take(data, std::size_t(maxSize));
    syncStoreSignal();
    if (count > 0 && readingPaused)
        resumeReading();
    return qint64(count);
}

// The caller holds the port's mutex.
void Posix_VarnSerialPort::syncStoreSignal()
{
    const bool holding = received && !received->isEmpty();
    if (storeSignalFd < 0 || holding == storeSignalled)
        return;
    eventfd_t count = 0;
    if (holding ? ::eventfd_write(storeSignalFd, 1) == 0
                : ::eventfd_read(storeSignalFd, &count) == 0)
        storeSignalled = holding;
}

// After a read made room, or the limit changed: the arrival notifier is the
// port's thread's, so another thread asks that thread to turn it on. The
// caller holds the port's mutex.
void Posix_VarnSerialPort::resumeReading()
{
    const qint64 limit = readBufferSize();
    if (!readingPaused || !received || (limit > 0 && qint64(received->size()) >= limit))
        return;
    readingPaused = false;
    if (!watch)
        return;
    if (watch->thread() == QThread::currentThread()) {
        watch->reader->setEnabled(true);
    } else {
        auto *resume = new PortNotice(PortNotice::ResumeReading, openGeneration);
        announceRelease(resume);
        QCoreApplication::postEvent(this, resume);
    }
}

void Posix_VarnSerialPort::setReadBufferSize(qint64 size)
{
    VarnSerialBase::setReadBufferSize(size);
    const VarnPortLock lock(mutex);
    resumeReading();
}

// Emits readyRead() for what was stored, outside the port's locks, so a slot
// may call anything on the port, close() from another thread included. One
// thread emits at a time, never from inside its own emission: bytes stored
// meanwhile (by a slot that waits, or by another thread) are announced once
// the slot has returned.
void Posix_VarnSerialPort::announceReadyRead()
{
    {
        const VarnPortLock lock(mutex);
        if (announcingReadyRead || !announcePending)
            return;
        announcingReadyRead = true;
    }
    for (;;) {
        {
            const VarnPortLock lock(mutex);
            if (!announcePending || !eventDriven || !received || received->isEmpty()) {
                announcePending = false;
                announcingReadyRead = false;
                return;
            }
            announcePending = false;
        }
        emit readyRead();
    }
}

qint64 Posix_VarnSerialPort::keptBytes() const
{
    return kept ? qint64(kept->size()) : 0;
}

// One write of the kept bytes; the caller holds the port's mutex. A held
// break keeps them. False when the device refused them, which drops them.
bool Posix_VarnSerialPort::handOver()
{
    if (!kept || breakHeld)
        return true;
    std::size_t left = 0;
    const char *bytes = kept->front(left);
    if (left == 0)
        return true;
    const ssize_t result = writeOnce(Posix_File->handle(), bytes, left);
    if (result < 0) {
        if (errno == EAGAIN)
            return true;
        const int error = errno;
        if (meansDeviceGone(Posix_File->handle(), error)) {
            loseDevice();
            return false;
        }
        const QByteArray what =
            "kept output of " + QByteArray::number(qint64(kept->size())) + " bytes";
        warnRefused(what.constData(), error);
        setLastError(ERR_WRITE_FAILED);
        kept->clear();
        return false;
    }
    kept->drop(std::size_t(result));
    unreported += result;
    return true;
}

// Emits bytesWritten() for what the driver took since the last report,
// outside the port's locks; one thread reports at a time, never from inside
// its own emission.
void Posix_VarnSerialPort::reportWritten()
{
    {
        const VarnPortLock lock(mutex);
        if (announcingWritten)
            return;
        announcingWritten = true;
    }
    for (;;) {
        qint64 count;
        {
            const VarnPortLock lock(mutex);
            count = std::exchange(unreported, 0);
            if (keptBytes() == 0)
                setOutputInterest(false);
            if (count == 0) {
                announcingWritten = false;
                return;
            }
        }
        emit bytesWritten(count);
    }
}

// The output notifier fires while the device has room and interest is on:
// while bytes are kept or unreported. A watch made later takes the wish over.
// The caller holds the port's mutex.
void Posix_VarnSerialPort::setOutputInterest(bool on)
{
    outputWanted = on;
    // During a break the device has room the kept bytes must not take.
    const bool wanted = on && !breakHeld;
    if (!watch || outputInterest == wanted)
        return;
    epoll_event room{};
    room.events = EPOLLOUT;
    if (::epoll_ctl(watch->outputSet, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL,
                    Posix_File->handle(), &room)
        == 0)
        outputInterest = wanted;
}

// Hands the kept bytes to the driver for as long as some of them leave
// within the time-out, and at most until `deadline`; `wake` (-1: none) ends
// the wait early. The caller holds the device's use. True when nothing is
// kept any more.
bool Posix_VarnSerialPort::flushKept(int wake, const QDeadlineTimer &deadline)
{
    int stall;
    {
        const VarnPortLock lock(mutex);
        stall = outputStallMs(Settings.Timeout_Millisec);
    }
    for (;;) {
        pollfd request{};
        {
            const VarnPortLock lock(mutex);
            if (!eventDriven || !isOpen() || !handOver())
                return false;
            if (keptBytes() == 0)
                return true;
            request = {Posix_File->handle(), POLLOUT, 0};
        }
        const int left = pollMilliseconds(deadline);
        bool closing = false;
        const int ready =
            waitForDevice(request, wake, left < 0 ? stall : std::min(left, stall), closing);
        if (closing || (ready < 0 && errno != EINTR) || ready == 0
            || (request.revents & (POLLERR | POLLHUP | POLLNVAL)) || deadline.hasExpired())
            return false;
    }
}

bool Posix_VarnSerialPort::event(QEvent *e)
{
    announceAcquire(e);
    if (e->type() == QEvent::ThreadChange) {
        // The notifiers stay behind in the old thread: they go now, and the
        // port's loop in the new thread makes new ones.
        const VarnPortLock lock(mutex);
        if (watch) {
            retireWatch(false);
            auto *attach = new PortNotice(PortNotice::AttachNotifiers, openGeneration);
            announceRelease(attach);
            QCoreApplication::postEvent(this, attach);
        }
        return VarnSerialBase::event(e);
    }
    if (e->type() != PortNotice::eventType())
        return VarnSerialBase::event(e);
    const auto *notice = static_cast<const PortNotice *>(e);
    switch (notice->kind) {
    case PortNotice::DsrChange:
        deliverDsrChange(notice->generation, notice->level);
        break;
    case PortNotice::AttachNotifiers: {
        const VarnPortLock lock(mutex);
        if (isOpen() && notice->generation == openGeneration)
            attachNotifiers();
        break;
    }
    case PortNotice::ResumeReading: {
        const VarnPortLock lock(mutex);
        if (watch && !readingPaused && notice->generation == openGeneration)
            watch->reader->setEnabled(true);
        break;
    }
    }
    return true;
}

void Posix_VarnSerialPort::deliverDsrChange(quint64 generation, bool level)
{
    {
        const VarnPortLock lock(mutex);
        if (!isOpen() || generation != openGeneration)
            return;
    }
    emit dsrChanged(level);
}

// Waiting readers and writers are woken first; the descriptor is closed only
// once they have left, so none of them polls or reads a number that a later
// open() may have reused.
void Posix_VarnSerialPort::close()
{
    closeDevice(true);
}

// The output has the time-out to leave in all; what the line did not take
// by then, kept by the port or queued in the driver, is dropped with a
// warning (the driver's queue only by the last share of the device in the
// process that opened it), which also ends any drain another call waits in.
// What went is reported before the device closes, unless the port is being
// destroyed.
void Posix_VarnSerialPort::closeDevice(bool report)
{
    bool finishing;
    {
        const VarnPortLock lock(mutex);
        finishing = isOpen();
    }
    // QIODevice::close() would emit it under the locks below; a slot may
    // still write what must go out before the device closes.
    if (finishing)
        emit aboutToClose();
    signalClosing();
    qint64 dropped = 0;
    if (finishing)
        dropped = finishOutput();
    if (dropped > 0)
        qCWarning(lcVarnPort,
                  "Posix_VarnSerialPort: closing %s dropped %lld bytes the line did not take "
                  "in time",
                  qPrintable(port), dropped);
    if (finishing && report)
        reportWritten();
    const std::unique_lock<std::shared_mutex> alone(deviceUse);
    const VarnPortLock lock(mutex);
    releaseClaim();
    stopEvents();
    releaseDevice();
    deviceLost = false;
    // What QIODevice::close() does after its aboutToClose().
    setOpenMode(QIODevice::NotOpen);
}

// close()'s bounded wait for the output, and the discarding of what stays.
// Returns the bytes dropped.
qint64 Posix_VarnSerialPort::finishOutput()
{
    const DeviceUse use(deviceUse);
    int stall;
    bool events;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;
        stall = outputStallMs(Settings.Timeout_Millisec);
        events = eventDriven;
    }
    {
        const VarnPortLock lock(mutex);
        // A lost device has nothing to wait for, and nothing to discard.
        if (deviceLost)
            return 0;
    }
    const QDeadlineTimer deadline(stall, Qt::PreciseTimer);
    // close()'s own wait ignores the wake-up that ended the others'.
    if (events)
        flushKept(-1, deadline);
    int fd;
    qint32 rate;
    bool lastOwner;
    {
        const VarnPortLock lock(mutex);
        fd = Posix_File->handle();
        rate = storedRate();
        // A copy that still shares the device, or a fork() child, leaves the
        // driver's queue to the others.
        lastOwner = ownsDevice() && claim->holders == 1;
    }
    if (lastOwner)
        waitForDriverQueue(fd, stall, rate);
    const VarnPortLock lock(mutex);
    qint64 dropped = keptBytes();
    if (kept)
        kept->clear();
    setOutputInterest(false);
    int queued = 0;
    if (lastOwner && ::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0)
        dropped += queued;
    // Discarding also ends a drain that another call waits in, and leaves
    // the kernel's closing wait (up to 30 s on a serial driver, with flow
    // control holding the line) nothing to wait for when the descriptor
    // closes: it is done whatever the count said, since a driver may hold
    // bytes it does not count. What a pseudo-terminal took is in the far
    // end's input already, not queued.
    if (lastOwner && (drainingCalls > 0 || !isPseudoTerminal(fd)))
        ::tcflush(fd, TCOFLUSH);
    return dropped;
}

// The device went away. Said once; every later call fails at once, leaving
// ERR_DEVICE_REMOVED recorded, and the notifiers rest, so that a hung-up
// descriptor, readable for ever, cannot spin the port's loop: the output
// notifier here, the arrival notifier at its next call in its own thread.
// The modem-status thread ends by itself, its wait failing. The caller holds
// the port's mutex.
void Posix_VarnSerialPort::loseDevice()
{
    if (deviceLost)
        return;
    deviceLost = true;
    qCWarning(lcVarnPort, "Posix_VarnSerialPort: the device %s went away", qPrintable(port));
    if (kept)
        kept->clear();
    setOutputInterest(false);
    if (watch && watch->thread() == QThread::currentThread())
        watch->reader->setEnabled(false);
    setLastError(ERR_DEVICE_REMOVED);
}

void Posix_VarnSerialPort::flush()
{
    const DeviceUse use(deviceUse);
    int wake;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen() || deviceLost)
            return;
        if (!eventDriven) {
            Posix_File->flush();
            return;
        }
        wake = wakeFd;
    }
    flushKept(wake, QDeadlineTimer(QDeadlineTimer::Forever));
}

qint64 Posix_VarnSerialPort::size() const
{
    const VarnPortLock lock(mutex);
    const qint64 announced = eventDriven && received ? qint64(received->size()) : 0;
    int count = 0;
    if (::ioctl(Posix_File->handle(), FIONREAD, &count) < 0)
        return announced;
    return count + announced;
}

qint64 Posix_VarnSerialPort::bytesToWrite() const
{
    const VarnPortLock lock(mutex);
    if (!isOpen())
        return 0;
    int queued = 0;
    // A path that is not a terminal has no output queue.
    if (::ioctl(Posix_File->handle(), TIOCOUTQ, &queued) < 0)
        queued = 0;
    if (!eventDriven)
        return queued;
    return keptBytes() + std::max<qint64>(unreported, queued);
}

bool Posix_VarnSerialPort::canReadLine() const
{
    if (QIODevice::canReadLine())
        return true;
    const VarnPortLock lock(mutex);
    return eventDriven && received && received->contains('\n');
}

// Holds no lock while it waits, so other threads' calls and the port's loop
// go on; kept output is handed over meanwhile, as a blocking caller expects.
bool Posix_VarnSerialPort::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    bool lineLost = false;
    bool polled = false;
    for (;;) {
        pollfd request{};
        int wake;
        int stored = -1;
        bool events;
        bool announce = false;
        {
            const DeviceUse use(deviceUse);
            {
                const VarnPortLock lock(mutex);
                if (!isOpen())
                    return false;
                if (QIODevice::bytesAvailable() > 0)
                    return true;
                events = eventDriven;
                if (events && !received->isEmpty()) {
                    announce = true;
                } else {
                    if (deviceLost)
                        return false;
                    const int fd = Posix_File->handle();
                    int count = 0;
                    if (!events && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0)
                        return true;
                    // A hang-up keeps poll() returning: with nothing left it
                    // is the end.
                    if (lineLost) {
                        loseDevice();
                        return false;
                    }
                    if (polled && deadline.hasExpired())
                        return false;
                    const bool output = events && keptBytes() > 0 && !breakHeld;
                    request = {fd, short(POLLIN | (output ? POLLOUT : 0)), 0};
                    wake = wakeFd;
                    stored = storeSignalFd;
                }
            }
            if (!announce) {
                bool closing = false;
                const int ready =
                    waitForDevice(request, wake, pollMilliseconds(deadline), closing, stored);
                if (closing || ready == 0 || (ready < 0 && errno != EINTR))
                    return false;
                polled = true;
                lineLost = request.revents & (POLLERR | POLLHUP | POLLNVAL);
                if (!events || ready < 0)
                    continue;
                const VarnPortLock lock(mutex);
                if (!isOpen())
                    return false;
                if (request.revents & POLLOUT)
                    handOver();
                if ((request.revents & POLLIN) && takeArrivals() < 0)
                    return false;
                announce = !received->isEmpty();
            }
        }
        reportWritten();
        if (announce) {
            announceReadyRead();
            return true;
        }
    }
}

bool Posix_VarnSerialPort::waitForBytesWritten(int msecs)
{
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    for (;;) {
        {
            const DeviceUse use(deviceUse);
            pollfd request{};
            int wake;
            {
                const VarnPortLock lock(mutex);
                if (!isOpen() || !eventDriven || deviceLost)
                    return false;
                if (unreported > 0)
                    break;
                if (keptBytes() == 0)
                    return false;
                request = {Posix_File->handle(), short(breakHeld ? 0 : POLLOUT), 0};
                wake = wakeFd;
            }
            bool closing = false;
            const int ready = waitForDevice(request, wake, pollMilliseconds(deadline), closing);
            if (closing || ready == 0 || (ready < 0 && errno != EINTR))
                return false;
            const VarnPortLock lock(mutex);
            if (!isOpen() || !handOver())
                return false;
        }
    }
    reportWritten();
    return true;
}

// Polling readers queue on the read lock, and the wait for input holds only
// that lock and the device's use, so writers and setters go on meanwhile.
// Bytes already waiting, in the driver or in QIODevice's buffer, are the
// answer of one call: no wait, no time-out.
qint64 Posix_VarnSerialPort::bytesAvailable()
{
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;
        const qint64 held =
            QIODevice::bytesAvailable() + (eventDriven ? qint64(received->size()) : 0);
        // What came before the device went away can still be read.
        if (deviceLost)
            return held > 0 ? held : -1;
        if (eventDriven)
            return held;
    }
    const VarnPortLock reading(&readMutex);
    const DeviceUse use(deviceUse);
    pollfd request{};
    int wake;
    int timeout;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;
        const qint64 buffered = QIODevice::bytesAvailable();
        if (eventDriven)
            return buffered + qint64(received->size());
        if (deviceLost)
            return buffered > 0 ? buffered : -1;
        const int fd = Posix_File->handle();
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) < 0) {
            const int error = errno;
            if (meansDeviceGone(fd, error)) {
                loseDevice();
                return -1;
            }
            setLastError(ERR_IO);
            translateError(ulong(error));
            return -1;
        }
        if (count > 0 || buffered > 0) {
            setLastError(ERR_NONE);
            return count + buffered;
        }
        Posix_Timeout = Posix_Copy_Timeout;
        request = {fd, POLLIN | POLLPRI, 0};
        wake = wakeFd;
        timeout = waitMilliseconds(Posix_Timeout);
    }
    bool closing = false;
    const int ready = waitForDevice(request, wake, timeout, closing);
    const int pollError = errno;

    const VarnPortLock lock(mutex);
    // close() ended the wait: the port answers as a closed one does.
    if (closing)
        return 0;
    if (ready == 0) {
        setLastError(ERR_TIMEOUT);
        return -1;
    }
    int count = 0;
    if (ready < 0 || ::ioctl(request.fd, FIONREAD, &count) < 0) {
        // An errno outside translateError's table still fails the wait:
        // with the previous code left (often ERR_TIMEOUT) a polling loop
        // would take the failure for a quiet line and spin.
        const int error = ready < 0 ? pollError : errno;
        if (meansDeviceGone(request.fd, error)) {
            loseDevice();
            return -1;
        }
        setLastError(ERR_IO);
        translateError(ulong(error));
        return -1;
    }
    // A hang-up or an error on the line with nothing left to read is a
    // lost device, not an idle line.
    if (count == 0 && (request.revents & (POLLHUP | POLLERR))) {
        loseDevice();
        return -1;
    }
    if (count == 0 && (request.revents & POLLNVAL)) {
        setLastError(ERR_IO);
        return -1;
    }
    setLastError(ERR_NONE);
    return count + QIODevice::bytesAvailable();
}

qint64 Posix_VarnSerialPort::readData(char *data, qint64 maxSize)
{
    // Reads go to the descriptor, not through QFile, whose read keeps reading
    // until the buffer is full or a whole VTIME passes in silence. The
    // descriptor never blocks, so when nothing is there yet the read waits
    // here as a blocking read would: until bytes come or the time-out passes,
    // holding only the read lock. QIODevice asks for no bytes each time it
    // empties its buffer; a hang-up shows at the next read that asks for some.
    if (maxSize == 0)
        return 0;
    {
        const VarnPortLock lock(mutex);
        // What an EventDriven port hands out is what it stored; it never
        // waits. What it stored before the device went away can still be
        // read.
        if (eventDriven) {
            const qint64 taken = takeReceived(data, maxSize);
            return taken == 0 && deviceLost ? -1 : taken;
        }
        if (deviceLost)
            return -1;
    }
    const VarnPortLock reading(&readMutex);
    const DeviceUse use(deviceUse);
    // A hung-up terminal reads as end of file: the device went away, which
    // is no quiet line.
    const auto outcome = [&](int fd, ssize_t result) -> qint64 {
        const int error = result < 0 ? errno : 0;
        if ((result < 0 && meansDeviceGone(fd, error)) || (result == 0 && hungUp(fd))) {
            loseDevice();
            return -1;
        }
        if (result < 0) {
            setLastError(ERR_READ_FAILED);
            return -1;
        }
        return result;
    };
    pollfd request{};
    int wake;
    int timeout;
    {
        const VarnPortLock lock(mutex);
        if (eventDriven)
            return takeReceived(data, maxSize);
        if (deviceLost)
            return -1;
        const int fd = Posix_File->handle();
        const ssize_t result = readOnce(fd, data, size_t(maxSize));
        if (result >= 0 || errno != EAGAIN)
            return outcome(fd, result);
        request = {fd, POLLIN, 0};
        wake = wakeFd;
        timeout = waitMilliseconds(Posix_Copy_Timeout);
    }
    bool closing = false;
    waitForDevice(request, wake, timeout, closing);

    const VarnPortLock lock(mutex);
    // A read that close() cut short fails: nothing more can come.
    if (closing) {
        setLastError(ERR_READ_FAILED);
        return -1;
    }
    const ssize_t result = readOnce(request.fd, data, size_t(maxSize));
    if (result < 0 && errno == EAGAIN)
        return 0;
    return outcome(request.fd, result);
}

qint64 Posix_VarnSerialPort::writeData(const char *data, qint64 maxSize)
{
    {
        const VarnPortLock lock(mutex);
        if (eventDriven)
            return keepOrWrite(data, maxSize);
    }
    // Polling writers queue here, so the bytes of one write stay together.
    // The port's mutex is held only while the device takes bytes without
    // waiting: a writer waiting for room must not stop the readers, whose
    // reading may be what makes room (an echoing or flow-controlled far end).
    const VarnPortLock writing(&writeMutex);
    const DeviceUse use(deviceUse);
    qint64 written = 0;
    for (;;) {
        pollfd request{};
        int wake;
        int stall;
        {
            const VarnPortLock lock(mutex);
            if (eventDriven)
                return keepOrWrite(data + written, maxSize - written) + written;
            if (deviceLost)
                return written > 0 ? written : -1;
            if (!Posix_File->isOpen()) {
                setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            const int fd = Posix_File->handle();
            const ssize_t result = writeOnce(fd, data + written, size_t(maxSize - written));
            if (result < 0 && errno != EAGAIN) {
                if (meansDeviceGone(fd, errno))
                    loseDevice();
                else
                    setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            if (result > 0)
                written += result;
            if (written == maxSize)
                return written;
            request = {fd, POLLOUT, 0};
            wake = wakeFd;
            stall = outputStallMs(Settings.Timeout_Millisec);
        }
        // Each wait for room lasts at most the time-out: flow control may
        // hold the line for ever. Room, a hang-up or close() ends it sooner.
        bool closing = false;
        const int ready = waitForDevice(request, wake, stall, closing);
        if (closing) {
            const VarnPortLock lock(mutex);
            setLastError(ERR_WRITE_FAILED);
            return written > 0 ? written : -1;
        }
        if (ready == 0) {
            const VarnPortLock lock(mutex);
            if (written > 0)
                return written;
            setLastError(ERR_TIMEOUT);
            return -1;
        }
    }
}

// An EventDriven write never waits: it writes what the driver takes now
// unless bytes are kept already (or a break holds the line), keeps the rest
// behind them, and leaves the report, and the kept bytes, to the output
// notifier and the waits. A write that could bring the kept bytes above
// keptLimit fails whole; one that memory cannot hold keeps nothing of what
// the driver did not take. The caller holds the port's mutex.
qint64 Posix_VarnSerialPort::keepOrWrite(const char *data, qint64 maxSize)
{
    if (deviceLost)
        return -1;
    if (!isOpen() || !kept) {
        setLastError(ERR_WRITE_FAILED);
        return -1;
    }
    // Judged before anything is written, so a refused write leaves no part
    // of itself on the line.
    if (keptBytes() + maxSize > keptLimit) {
        setLastError(ERR_TX_FULL);
        return -1;
    }
    qint64 direct = 0;
    if (kept->isEmpty() && !breakHeld) {
        const ssize_t result = writeOnce(Posix_File->handle(), data, size_t(maxSize));
        if (result < 0 && errno != EAGAIN) {
            if (meansDeviceGone(Posix_File->handle(), errno))
                loseDevice();
            else
                setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        direct = std::max<qint64>(result, 0);
        unreported += direct;
    }
    const qint64 rest = maxSize - direct;
    if (rest > 0) {
        try {
            kept->append(data + direct, std::size_t(rest));
        } catch (const std::bad_alloc &) {
            setLastError(ERR_NO_MEMORY);
            setOutputInterest(true);
            return direct > 0 ? direct : -1;
        }
    }
    setOutputInterest(true);
    return maxSize;
}

void Posix_VarnSerialPort::ungetChar(char)
{
    qCWarning(lcVarnPort,
              "Posix_VarnSerialPort: ungetChar() called on an unbuffered sequential device - "
              "operation is meaningless");
}

void Posix_VarnSerialPort::translateError(ulong error)
{
    for (const ErrnoRule &rule : errnoRules) {
        if (ulong(rule.error) == error) {
            setLastError(rule.code);
            return;
        }
    }
}

void Posix_VarnSerialPort::setBaudRate(BaudRateType baudRate)
{
    const BaudRule *rule = ruleFor(baudRules, baudRate);
    if (!rule) {
        warnUnknown("baud rate", baudRate);
        return;
    }
    const VarnPortLock config(&configMutex);
    const bool write = underLock(mutex, [&] {
        Settings.BaudRate = rule->stored;
        otherRate = 0;
        if (!isOpen())
            return false;
        for (const char *warning : rule->warnings) {
            if (warning)
                qCWarning(lcVarnPort, "%s", warning);
        }
        applyBaudRate(Posix_CommConfig, rule->speed);
        return true;
    });
    if (write)
        writeCommConfig(TCSADRAIN, "baud rate");
}

void Posix_VarnSerialPort::setBaudRate(qint32 rate)
{
    if (rate <= 0) {
        qCWarning(lcVarnPort,
                  "Posix_VarnSerialPort: refusing the baud rate %d, which is no number of bits per "
                  "second",
                  int(rate));
        return;
    }
    if (!ruleOfRate(rate) && !termiosSpeed::anyRateSupported()) {
        qCWarning(lcVarnPort,
                  "Posix_VarnSerialPort: refusing the baud rate %d, which this system has no B "
                  "constant for",
                  int(rate));
        return;
    }
    const VarnPortLock config(&configMutex);
    qint32 previous = 0;
    bool opening = false;
    const bool write = underLock(mutex, [&] {
        previous = storedRate();
        storeRate(rate);
        if (!isOpen())
            return false;
        applyRate(rate);
        opening = applyingStoredSettings;
        return true;
    });
    const QByteArray what = "baud rate " + QByteArray::number(rate);
    if (!write || !writeCommConfig(TCSADRAIN, what.constData()) || opening)
        return;
    // Some drivers take a rate they cannot run and run another: what the
    // device reports decides, and a rate it did not take gives way to the
    // one before, as a refused one does.
    const bool restore = underLock(mutex, [&] {
        const int actual = isOpen() ? termiosSpeed::readSpeed(Posix_File->handle()) : -1;
        if (actual < 0 || actual == rate)
            return false;
        qCWarning(lcVarnPort,
                  "Posix_VarnSerialPort: the device did not take the baud rate %d; it stays at %d",
                  int(rate), int(previous));
        setLastError(ERR_IO);
        storeRate(previous);
        applyRate(previous);
        return true;
    });
    if (restore)
        writeCommConfig(TCSADRAIN, "previous baud rate");
}

qint32 Posix_VarnSerialPort::baudRateValue() const
{
    const VarnPortLock lock(mutex);
    if (isOpen()) {
        const int actual = termiosSpeed::readSpeed(Posix_File->handle());
        if (actual > 0)
            return actual;
    }
    return storedRate();
}

void Posix_VarnSerialPort::setDataBits(DataBitsType dataBits)
{
    const DataBitsRule *rule = ruleFor(dataBitsRules, dataBits);
    if (!rule) {
        warnUnknown("data bits", dataBits);
        return;
    }
    const VarnPortLock config(&configMutex);
    const bool write = underLock(mutex, [&] {
        const bool refusedByStopBits = Settings.StopBits == rule->refusedWith;
        const bool refusedBySpaceParity = Settings.Parity == PAR_SPACE && dataBits == DATA_8;
        if (!refusedByStopBits && !refusedBySpaceParity)
            Settings.DataBits = dataBits;
        if (!isOpen())
            return false;
        if (refusedByStopBits || refusedBySpaceParity) {
            qCWarning(lcVarnPort,
                      "%s", refusedByStopBits ? rule->refusal : spaceParityRefusal);
            return false;
        }
        applyDataBits(Posix_CommConfig, characterSize(dataBits, Settings.Parity));
        return true;
    });
    if (write)
        writeCommConfig(TCSADRAIN, "data bits");
}

void Posix_VarnSerialPort::setParity(ParityType parity)
{
    const ParityRule *rule = ruleFor(parityRules, parity);
    if (!rule) {
        warnUnknown("parity", parity);
        return;
    }
    const VarnPortLock config(&configMutex);
    const bool write = underLock(mutex, [&] {
        const bool spaceWithEightBits = parity == PAR_SPACE && Settings.DataBits == DATA_8;
        if (parity != Settings.Parity && parity != PAR_MARK && !spaceWithEightBits)
            Settings.Parity = parity;
        if (!isOpen())
            return false;
        if (rule->refusal || spaceWithEightBits) {
            qCWarning(lcVarnPort, "%s", rule->refusal ? rule->refusal : spaceParityRefusal);
            return false;
        }
        applyParity(Posix_CommConfig, rule->set, rule->clear);
        applyDataBits(Posix_CommConfig, characterSize(Settings.DataBits, parity));
        return true;
    });
    if (write)
        writeCommConfig(TCSADRAIN, "parity");
}

void Posix_VarnSerialPort::setStopBits(StopBitsType stopBits)
{
    if (stopBits > STOP_2) {
        warnUnknown("stop bits", stopBits);
        return;
    }
    const VarnPortLock config(&configMutex);
    const bool write = underLock(mutex, [&] {
        const bool twoWithFiveBits = stopBits == STOP_2 && Settings.DataBits == DATA_5;
        if (stopBits != Settings.StopBits && stopBits != STOP_1_5 && !twoWithFiveBits)
            Settings.StopBits = stopBits;
        if (!isOpen())
            return false;
        if (stopBits == STOP_1_5) {
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: 1.5 stop bit operation is not supported by POSIX.");
            return false;
        }
        if (twoWithFiveBits) {
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: 2 stop bits cannot be used with 5 data bits");
            return false;
        }
        Settings.StopBits = stopBits;
        applyStopBits(Posix_CommConfig, stopBits == STOP_2);
        return true;
    });
    if (write)
        writeCommConfig(TCSADRAIN, "stop bits");
}

void Posix_VarnSerialPort::setFlowControl(FlowType flow)
{
    const FlowRule *rule = ruleFor(flowRules, flow);
    if (!rule) {
        warnUnknown("flow control", flow);
        return;
    }
    const VarnPortLock config(&configMutex);
    const bool write = underLock(mutex, [&] {
        Settings.FlowControl = flow;
        if (!isOpen())
            return false;
        applyFlowControl(Posix_CommConfig, *rule);
        return true;
    });
    if (write)
        writeCommConfig(TCSADRAIN, "flow control");
}

void Posix_VarnSerialPort::setTimeout(long millisec)
{
    const VarnPortLock config(&configMutex);
    const bool write = underLock(mutex, [&] {
        const qint32 ms = clampTimeout(millisec);
        Settings.Timeout_Millisec = ms;
        storeTimeout(ms);
        // What others changed on the device since is kept: the time-out goes
        // onto the device's own settings.
        if (!isOpen() || deviceLost || !readCommConfig(Posix_CommConfig, "time-out"))
            return false;
        applyTimeout(Posix_CommConfig, ms);
        return true;
    });
    if (write)
        writeCommConfig(TCSADRAIN, "time-out");
}

// One line changes on its own, so a change another party makes to the other
// lines at the same moment is kept.
void Posix_VarnSerialPort::setModemLine(int line, bool set, const char *what)
{
    const VarnPortLock lock(mutex);
    if (!isOpen() || deviceLost)
        return;
    const int fd = Posix_File->handle();
    int word = 0;
    // A device without modem lines (a pseudo-terminal) answers no word.
    if (::ioctl(fd, TIOCMGET, &word) < 0) {
        if (meansDeviceGone(fd, errno))
            loseDevice();
        return;
    }
    if (::ioctl(fd, set ? TIOCMBIS : TIOCMBIC, &line) == 0)
        return;
    const int error = errno;
    if (meansDeviceGone(fd, error)) {
        loseDevice();
        return;
    }
    warnRefused(what, error);
    setLastError(ERR_IO);
}

void Posix_VarnSerialPort::setDtr(bool set)
{
    setModemLine(TIOCM_DTR, set, set ? "raising of DTR" : "lowering of DTR");
}

void Posix_VarnSerialPort::setRts(bool set)
{
    setModemLine(TIOCM_RTS, set, set ? "raising of RTS" : "lowering of RTS");
}

ulong Posix_VarnSerialPort::lineStatus()
{
    ulong result = 0;
    int word = 0;
    const VarnPortLock lock(mutex);
    if (isOpen() && !deviceLost && ::ioctl(Posix_File->handle(), TIOCMGET, &word) < 0) {
        word = 0;
        if (meansDeviceGone(Posix_File->handle(), errno))
            loseDevice();
    }
    for (const ModemLine &modemLine : modemLines) {
        if (word & modemLine.tiocm)
            result |= modemLine.line;
    }
    return result;
}

void Posix_VarnSerialPort::setExclusiveAccess(bool on)
{
    const VarnPortLock lock(mutex);
    exclusive = on;
}

// The kernel drains the driver's queue before it raises a break, for as
// long as flow control holds the line: the call runs outside the port's
// mutex, holding the device's use, and close() ends the drain by discarding
// the output.
bool Posix_VarnSerialPort::holdBreak(int fd, bool set)
{
    if (set)
        ++drainingCalls;
    const int result = ::ioctl(fd, set ? TIOCSBRK : TIOCCBRK);
    const int error = errno;
    if (set)
        --drainingCalls;
    if (result == 0)
        return true;
    const VarnPortLock lock(mutex);
    if (meansDeviceGone(fd, error)) {
        loseDevice();
        return false;
    }
    warnRefused(set ? "break condition" : "end of the break condition", error);
    setLastError(ERR_IO);
    return false;
}

// Raises or drops the break for sendBreak() and setBreakEnabled(); the caller
// holds the device's use. Kept bytes go out before a break, as flush() hands
// them over; while the line is held, writes are kept and wait for its end.
bool Posix_VarnSerialPort::changeBreak(bool set)
{
    int fd;
    int wake;
    bool events;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen()) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (deviceLost)
            return false;
        fd = Posix_File->handle();
        wake = wakeFd;
        events = eventDriven;
    }
    if (set && events && !flushKept(wake, QDeadlineTimer(QDeadlineTimer::Forever))) {
        const VarnPortLock lock(mutex);
        if (closingSignalled(wake)) {
            setLastError(ERR_INTERRUPTED);
            return false;
        }
        if (isOpen() && keptBytes() > 0) {
            qCWarning(lcVarnPort,
                      "Posix_VarnSerialPort: the break on %s waits for %lld kept bytes the line "
                      "did not take in time; no break",
                      qPrintable(port), keptBytes());
            setLastError(ERR_TIMEOUT);
            return false;
        }
    }
    if (set) {
        const VarnPortLock lock(mutex);
        if (events) {
            breakHeld = true;
            setOutputInterest(outputWanted);
        }
    }
    const bool changed = holdBreak(fd, set);
    if (!set || !changed) {
        const VarnPortLock lock(mutex);
        breakHeld = false;
        if (eventDriven)
            setOutputInterest(outputWanted);
    }
    return changed;
}

// tcsendbreak() holds the line for the driver's own time, whatever it is
// asked: the port times the break itself. Polling writers queue behind it;
// an EventDriven write keeps its bytes meanwhile. close() ends the wait, and
// the break then reports false.
bool Posix_VarnSerialPort::sendBreak(int milliseconds)
{
    constexpr int defaultBreakMs = 250;
    bool events;
    {
        const VarnPortLock lock(mutex);
        events = eventDriven;
    }
    std::optional<VarnPortLock> writing;
    if (!events)
        writing.emplace(&writeMutex);
    const DeviceUse use(deviceUse);
    if (!changeBreak(true))
        return false;
    int wake;
    {
        const VarnPortLock lock(mutex);
        wake = wakeFd;
    }
    const QDeadlineTimer deadline(milliseconds > 0 ? milliseconds : defaultBreakMs,
                                  Qt::PreciseTimer);
    bool closing = false;
    for (;;) {
        pollfd request = {wake, POLLIN, 0};
        const int ready = ::poll(&request, 1, pollMilliseconds(deadline));
        closing = ready > 0;
        if (ready >= 0 || errno != EINTR || deadline.hasExpired())
            break;
    }
    const bool released = changeBreak(false);
    if (!closing)
        return released;
    const VarnPortLock lock(mutex);
    setLastError(ERR_INTERRUPTED);
    return false;
}

bool Posix_VarnSerialPort::setBreakEnabled(bool set)
{
    const DeviceUse use(deviceUse);
    return changeBreak(set);
}

bool Posix_VarnSerialPort::clear(Directions directions)
{
    const bool input = directions & Input;
    const bool output = directions & Output;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen()) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (deviceLost)
            return false;
        if (!input && !output)
            return true;
        const int queues = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
        if (::tcflush(Posix_File->handle(), queues) < 0) {
            const int error = errno;
            if (meansDeviceGone(Posix_File->handle(), error)) {
                loseDevice();
                return false;
            }
            warnRefused(input && output ? "purge of both directions"
                            : input     ? "purge of the input"
                                        : "purge of the output",
                        error);
            setLastError(ERR_IO);
            return false;
        }
        if (input && received) {
            received->clear();
            syncStoreSignal();
            resumeReading();
        }
        // The driver's queue is gone with the kept bytes; what it had taken
        // is reported no more, since a purge wakes no output notifier.
        if (output) {
            if (kept)
                kept->clear();
            unreported = 0;
        }
    }
    // Outside the port mutex: QIODevice may ask readData() for more, which
    // takes the read lock first.
    if (input && QIODevice::bytesAvailable() > 0)
        QIODevice::skip(QIODevice::bytesAvailable());
    return true;
}
