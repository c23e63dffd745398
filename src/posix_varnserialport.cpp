#include "posix_varnserialport.h"
#include "posix_termios2_p.h"
#include "ruletable_p.h"
#include "varnportlock_p.h"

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
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/serial.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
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
    qWarning("Posix_VarnSerialPort: ignoring %s value %u, which is outside its enumeration",
             setting, value);
}

// Every refusal of the device is said, with the system's reason.
void warnRefused(const char *what, int error)
{
    qWarning("Posix_VarnSerialPort: the device refused the %s, %s", what,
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
                                          .arg(QString::fromLocal8Bit(name));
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

// Waits for `events` on the device or for close() to signal `wake`, and
// returns what poll() returns; `closing` tells that close() ended the wait.
int waitForDevice(pollfd &device, int wake, int timeout, bool &closing)
{
    pollfd requests[2] = {device, {wake, POLLIN, 0}};
    const int ready = ::poll(requests, 2, timeout);
    device.revents = requests[0].revents;
    closing = ready > 0 && (requests[1].revents & POLLIN);
    return ready;
}

// True when the terminal has hung up or failed.
bool hungUp(int fd)
{
    pollfd request = {fd, POLLIN, 0};
    return ::poll(&request, 1, 0) > 0 && (request.revents & (POLLHUP | POLLERR | POLLNVAL));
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

// The signal that ends a modem-status wait for close(). Its handler does
// nothing; one the application installed is left alone.
int modemWakeSignal()
{
    static const int number = [] {
        const int signal = SIGRTMAX - 1;
        struct sigaction current{};
        if (::sigaction(signal, nullptr, &current) == 0 && !(current.sa_flags & SA_SIGINFO)
            && (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN)) {
            struct sigaction quiet{};
            quiet.sa_handler = [](int) {};
            sigemptyset(&quiet.sa_mask);
            ::sigaction(signal, &quiet, nullptr);
        }
        return signal;
    }();
    return number;
}

// A change of DSR on its way from the modem-status thread to the port's.
class DsrChange : public QEvent
{
public:
    DsrChange(quint64 generation, bool level)
        : QEvent(eventType()), generation(generation), level(level)
    {
    }

    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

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

} // namespace

// The notifiers of an EventDriven port, which belong to the port's thread:
// one on the device for arrivals, and one on an epoll set that holds the
// device while output waits or is unreported, which a writer on any thread
// can turn on. The watch is deleted in its own thread, once none of its
// handlers runs. A port that lets go of it from elsewhere, or from inside a
// handler, keeps the device's number taken by the empty epoll set until then,
// so the arrival notifier never watches a number that a later open() reuses.
class Posix_VarnSerialPort::EventWatch : public QObject
{
public:
    EventWatch(Posix_VarnSerialPort *port, int output) : port(port), outputSet(output) {}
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

    // The event that makes the notifiers in the watch's thread, posted by an
    // open() that ran elsewhere.
    static QEvent::Type attachType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    bool event(QEvent *e) override
    {
        announceAcquire(e);
        if (e->type() != attachType())
            return QObject::event(e);
        // A port that let go may be gone already.
        if (detached)
            return true;
        const VarnPortLock lock(port->mutex);
        if (!detached)
            port->attachNotifiers(this);
        return true;
    }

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

    Posix_VarnSerialPort *const port;
    const int outputSet;
    // Made in the port's thread under the port's mutex.
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    int running = 0;
    // Set when the port lets go; queued calls and handlers then do nothing.
    std::atomic<bool> detached{false};
    // The device's former number, held by a duplicate of the epoll set.
    std::atomic<int> heldNumber{-1};
};

// Waits in TIOCMIWAIT on a thread of its own and hands each change of DSR to
// the port's thread, queued. Its destruction ends the wait with a signal,
// repeated until the thread has left, since the signal may come just before
// the wait begins.
class Posix_VarnSerialPort::DsrMonitor
{
public:
    DsrMonitor(Posix_VarnSerialPort *port, int fd, quint64 generation)
        : port_(port), fd_(fd), generation_(generation), wakeSignal_(modemWakeSignal())
    {
        thread_ = std::thread([this] { run(); });
    }
    ~DsrMonitor()
    {
        stopping_ = true;
        std::unique_lock<std::mutex> lock(finishedLock_);
        while (!finished_) {
            ::pthread_kill(thread_.native_handle(), wakeSignal_);
            finishedChanged_.wait_for(lock, std::chrono::milliseconds(5));
        }
        lock.unlock();
        thread_.join();
    }
    DsrMonitor(const DsrMonitor &) = delete;
    DsrMonitor &operator=(const DsrMonitor &) = delete;

private:
    void run()
    {
        int word = 0;
        bool level = ::ioctl(fd_, TIOCMGET, &word) == 0 && (word & TIOCM_DSR);
        while (!stopping_) {
            if (::ioctl(fd_, TIOCMIWAIT, static_cast<unsigned long>(TIOCM_DSR)) < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (::ioctl(fd_, TIOCMGET, &word) < 0)
                break;
            const bool now = word & TIOCM_DSR;
            if (now == level)
                continue;
            level = now;
            auto *change = new DsrChange(generation_, now);
            announceRelease(change);
            QCoreApplication::postEvent(port_, change);
        }
        const std::lock_guard<std::mutex> lock(finishedLock_);
        finished_ = true;
        finishedChanged_.notify_all();
    }

    Posix_VarnSerialPort *const port_;
    const int fd_;
    const quint64 generation_;
    const int wakeSignal_;
    std::atomic<bool> stopping_{false};
    std::mutex finishedLock_;
    std::condition_variable finishedChanged_;
    bool finished_ = false;
    std::thread thread_;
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
    setLastError(s.lastErr);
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
    const VarnPortLock reading(&readMutex);
    const VarnPortLock writing(&writeMutex);
    const VarnPortLock lock(mutex);
    port = s.port;
    Settings.BaudRate = s.Settings.BaudRate;
    Settings.DataBits = s.Settings.DataBits;
    Settings.Parity = s.Settings.Parity;
    Settings.StopBits = s.Settings.StopBits;
    Settings.FlowControl = s.Settings.FlowControl;
    setLastError(s.lastErr);
    setErrorString(s.errorString());
    releaseExclusive();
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
    releaseExclusive();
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
// only what it owns. A copy whose duplicate fails is closed.
void Posix_VarnSerialPort::takeDeviceOf(const Posix_VarnSerialPort &s)
{
    const bool sourceOpen = s.Posix_File->isOpen();
    bool adopted = false;
    if (sourceOpen) {
        UniqueFd duplicate(::fcntl(s.Posix_File->handle(), F_DUPFD_CLOEXEC, 0));
        adopted = adoptDevice(duplicate.get());
        if (adopted)
            duplicate.release();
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
// released ends at once.
void Posix_VarnSerialPort::signalClosing()
{
    const VarnPortLock lock(mutex);
    if (wakeFd >= 0)
        ::eventfd_write(wakeFd, 1);
}

// No wait is under way: the caller holds the read, write and port locks, or
// destroys the port.
void Posix_VarnSerialPort::releaseDevice()
{
    const int fd = Posix_File->isOpen() ? Posix_File->handle() : -1;
    Posix_File->close();
    // A number the event watch holds is closed when the watch goes.
    if (fd >= 0 && !std::exchange(deviceNumberHeld, false))
        ::close(fd);
    if (wakeFd >= 0)
        ::close(wakeFd);
    wakeFd = -1;
}

bool Posix_VarnSerialPort::readCommConfig(termios &image, const char *what)
{
    termios device{};
    if (::tcgetattr(Posix_File->handle(), &device) == 0) {
        image = device;
        return true;
    }
    const int error = errno;
    // A path that is not a terminal has no line settings to read.
    if (error != ENOTTY) {
        warnRefused(what, error);
        setLastError(ERR_IO);
    }
    return false;
}

// The one place that writes the image to the device. A speed without a B
// constant follows the image in bits per second (termios2): the image keeps
// BOTHER, which tcsetattr() passes on with the speed the device has, so the
// other fields stay in the one write the existing settings make and only the
// speed needs the second. After a refusal the image and the stored settings
// become what the device has; false then.
bool Posix_VarnSerialPort::writeCommConfig(int when, const char *what)
{
    // open() writes the image once, when every stored setting is in it: a mix
    // of old and new fields (7 data bits before space parity adds the eighth)
    // could be refused where the whole is not.
    if (applyingStoredSettings)
        return true;
    const int fd = Posix_File->handle();
    int result;
    do {
        result = ::tcsetattr(fd, when, &Posix_CommConfig);
    } while (result < 0 && errno == EINTR);
    // A path that is not a terminal has no line settings to refuse.
    if (result < 0 && errno == ENOTTY)
        return true;
    int error = errno;
    bool written = result == 0;
    if (!written) {
        termios device{};
        // glibc fails with EINVAL when the driver dropped the character size
        // or the parity flag, as a pseudo-terminal always does, though the
        // kernel took the write.
        written = error == EINVAL && ::tcgetattr(fd, &device) == 0
            && heldAllButSizeAndParity(device, Posix_CommConfig);
    }
    const unsigned int otherSpeed = termiosSpeed::otherSpeedFlag();
    if (written && otherSpeed != 0 && (Posix_CommConfig.c_cflag & CBAUD) == otherSpeed) {
        if (termiosSpeed::writeSpeed(fd, storedRate()))
            return true;
        error = errno;
        written = false;
    }
    if (written)
        return true;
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

// The flock() comes first: a holder that took it is named by /proc/locks.
// Returns 0, or the errno that fails open(): EBUSY for a device held.
int Posix_VarnSerialPort::takeExclusive(int fd)
{
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result < 0 && errno == EINTR);
    if (result < 0 && errno == EWOULDBLOCK)
        return EBUSY;
    // A file system without flock() still leaves TIOCEXCL to guard the line.
    if (::ioctl(fd, TIOCEXCL) == 0) {
        heldExclusive = true;
        return 0;
    }
    // A path that is not a terminal has no TIOCEXCL.
    return errno == ENOTTY ? 0 : errno;
}

// TIOCEXCL belongs to the terminal, not to the descriptor: it is dropped
// before the device closes. The flock() goes with the last descriptor.
void Posix_VarnSerialPort::releaseExclusive()
{
    if (std::exchange(heldExclusive, false) && Posix_File->isOpen())
        ::ioctl(Posix_File->handle(), TIOCNXCL);
}

bool Posix_VarnSerialPort::open(QIODevice::OpenMode mode)
{
    const VarnPortLock lock(mutex);
    if (mode == QIODevice::NotOpen)
        return isOpen();
    if (isOpen())
        return true;

    Posix_File->setFileName(port);
    qDebug("Trying to open File");
    UniqueFd device(openTerminal(port));
    int error = device.get() < 0 ? errno : 0;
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
        if (std::exchange(heldExclusive, false) && device.get() >= 0)
            ::ioctl(device.get(), TIOCNXCL);
        qDebug("Could not open File! Error code : %d", int(QFileDevice::OpenError));
        setLastError(ERR_BAD_HANDLE);
        // The system's reason: a missing device, a user outside the device's
        // group; for a device in use (TIOCEXCL or the flock of another port),
        // who holds it.
        setErrorString(error == EBUSY ? busyReason(port) : qt_error_string(error));
        return false;
    }
    qDebug("Opened File succesfully");

    QIODevice::open(mode);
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
    if (writeCommConfig(TCSAFLUSH, "line settings") && otherRate > 0) {
        // A driver may take a rate it cannot run and run another.
        const int actual = termiosSpeed::readSpeed(Posix_File->handle());
        if (actual > 0 && actual != otherRate) {
            qWarning("Posix_VarnSerialPort: the device did not take the baud rate %d; it runs at %d",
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

// The epoll set is made here, in whatever thread open() runs; the notifiers
// belong to the port's thread and are made there.
bool Posix_VarnSerialPort::startEvents()
{
    const int fd = Posix_File->handle();
    UniqueFd output(::epoll_create1(EPOLL_CLOEXEC));
    if (output.get() < 0)
        return false;
    watch = new EventWatch(this, output.release());
    eventDriven = true;
    if (QThread::currentThread() == thread()) {
        attachNotifiers(watch);
    } else {
        // The port's own loop makes them; readyRead() comes from that loop
        // in any case.
        watch->moveToThread(thread());
        auto *attach = new QEvent(EventWatch::attachType());
        announceRelease(attach);
        QCoreApplication::postEvent(watch, attach);
    }
    if (hasModemStatusWait(fd)) {
        dsrMonitor = std::make_unique<DsrMonitor>(this, fd, openGeneration);
    } else if (!dsrAbsenceSaid) {
        dsrAbsenceSaid = true;
        qDebug("Posix_VarnSerialPort: %s has no modem-status wait (TIOCMIWAIT), so "
               "dsrChanged() is not emitted",
               qPrintable(port));
    }
    return true;
}

// Runs in the port's thread, under the port's mutex. A thread without an
// event dispatcher has no loop to deliver from: its port gets its signals
// from the waits only.
void Posix_VarnSerialPort::attachNotifiers(EventWatch *w)
{
    if (!QAbstractEventDispatcher::instance(QThread::currentThread()))
        return;
    w->reader = new DeviceNotifier(Posix_File->handle(), [this, w] { onReadable(w); }, w);
    w->writer = new DeviceNotifier(w->outputSet, [this, w] { onWritable(w); }, w);
}

// The caller holds the port's mutex; the device is released next. The watch
// is deleted now when that is safe, otherwise in its own thread, with the
// device's number held for it. The modem-status thread is joined.
void Posix_VarnSerialPort::stopEvents()
{
    if (EventWatch *w = std::exchange(watch, nullptr)) {
        const int fd = Posix_File->handle();
        if (outputInterest)
            ::epoll_ctl(w->outputSet, EPOLL_CTL_DEL, fd, nullptr);
        w->detached = true;
        const bool here = w->thread() == QThread::currentThread();
        if (here && w->running == 0) {
            delete w;
        } else {
            // The number now names the empty epoll set, which is never
            // ready; the device itself closes as usual.
            if (w->reader && ::dup2(w->outputSet, fd) >= 0) {
                w->heldNumber = fd;
                deviceNumberHeld = true;
            }
            if (!here)
                w->deleteLater();
        }
    }
    dsrMonitor.reset();
    eventDriven = false;
    outputInterest = false;
    kept.clear();
    keptFrom = 0;
    unreported = 0;
    received.clear();
    received.shrink_to_fit();
    receivedFrom = 0;
    receivedTo = 0;
}

void Posix_VarnSerialPort::onReadable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    const VarnPortLock reading(&readMutex);
    qint64 got;
    {
        const VarnPortLock lock(mutex);
        if (watch != w)
            return;
        got = takeArrivals();
    }
    if (got > 0)
        announceReadyRead();
    else if (got < 0)
        // A hung-up or failed line stays readable: nothing more will come.
        w->reader->setEnabled(false);
}

void Posix_VarnSerialPort::onWritable(EventWatch *w)
{
    if (w->detached)
        return;
    const EventWatch::Running running(w);
    const VarnPortLock writing(&writeMutex);
    {
        const VarnPortLock lock(mutex);
        if (watch != w)
            return;
        handOver();
    }
    reportWritten();
}

// One read of what has arrived, into the store of announced bytes; the
// caller holds the read lock and the port's mutex. Returns the bytes read,
// 0 when there were none, -1 with ERR_READ_FAILED for a hung-up or failed
// line.
qint64 Posix_VarnSerialPort::takeArrivals()
{
    if (received.size() - receivedTo < arrivalChunk) {
        // Room at the end: what is still unread moves to the front first,
        // and the store grows only when that is not enough.
        const std::size_t held = receivedTo - receivedFrom;
        if (held > 0 && receivedFrom > 0)
            std::memmove(received.data(), received.data() + receivedFrom, held);
        receivedFrom = 0;
        receivedTo = held;
        if (received.size() - receivedTo < arrivalChunk)
            received.resize(receivedTo + arrivalChunk);
    }
    const ssize_t got = readOnce(Posix_File->handle(), received.data() + receivedTo, arrivalChunk);
    if (got > 0) {
        receivedTo += std::size_t(got);
        return got;
    }
    if (got < 0 && errno == EAGAIN)
        return 0;
    setLastError(ERR_READ_FAILED);
    return -1;
}

// The caller holds the read lock and the port's mutex.
qint64 Posix_VarnSerialPort::takeReceived(char *data, qint64 maxSize)
{
    const std::size_t count = std::min(std::size_t(maxSize), receivedTo - receivedFrom);
    if (count == 0)
        return 0;
    std::memcpy(data, received.data() + receivedFrom, count);
    receivedFrom += count;
    if (receivedFrom == receivedTo)
        receivedFrom = receivedTo = 0;
    return qint64(count);
}

// The caller holds the read lock, so the batch it announces is the one it
// read, and a wait on another thread sees bytes only once they have been
// announced. Bytes that arrive while a slot runs (one that runs an event
// loop, or waits) are stored and announced once it has returned, never from
// inside it.
void Posix_VarnSerialPort::announceReadyRead()
{
    if (announcingReadyRead) {
        arrivedWhileAnnouncing = true;
        return;
    }
    announcingReadyRead = true;
    bool more;
    do {
        arrivedWhileAnnouncing = false;
        emit readyRead();
        const VarnPortLock lock(mutex);
        more = arrivedWhileAnnouncing && eventDriven && receivedTo > receivedFrom;
    } while (more);
    announcingReadyRead = false;
}

// One write of the kept bytes; the caller holds the write lock and the
// port's mutex. False when the device refused them, which drops them.
bool Posix_VarnSerialPort::handOver()
{
    const qsizetype left = kept.size() - keptFrom;
    if (left == 0)
        return true;
    const ssize_t result =
        writeOnce(Posix_File->handle(), kept.constData() + keptFrom, size_t(left));
    if (result < 0) {
        if (errno == EAGAIN)
            return true;
        const int error = errno;
        const QByteArray what = "kept output of " + QByteArray::number(qint64(left)) + " bytes";
        warnRefused(what.constData(), error);
        setLastError(ERR_WRITE_FAILED);
        kept.clear();
        keptFrom = 0;
        return false;
    }
    keptFrom += result;
    unreported += result;
    if (keptFrom == kept.size()) {
        kept.clear();
        keptFrom = 0;
    } else if (keptFrom > kept.size() / 2) {
        // What was sent goes once it is most of the array, so each byte
        // moves a bounded number of times.
        kept.remove(0, keptFrom);
        keptFrom = 0;
    }
    return true;
}

// Emits bytesWritten() for what the driver took since the last report; the
// caller holds the write lock.
void Posix_VarnSerialPort::reportWritten()
{
    qint64 count;
    {
        const VarnPortLock lock(mutex);
        if (announcingWritten)
            return;
        count = std::exchange(unreported, 0);
        if (keptFrom == kept.size())
            setOutputInterest(false);
    }
    if (count == 0)
        return;
    announcingWritten = true;
    emit bytesWritten(count);
    announcingWritten = false;
}

// The output notifier fires while the device has room and interest is on:
// while bytes are kept or unreported. The caller holds the port's mutex.
void Posix_VarnSerialPort::setOutputInterest(bool on)
{
    if (!watch || outputInterest == on)
        return;
    epoll_event room{};
    room.events = EPOLLOUT;
    if (::epoll_ctl(watch->outputSet, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, Posix_File->handle(),
                    &room)
        == 0)
        outputInterest = on;
}

// Hands the kept bytes to the driver for as long as some of them leave
// within the time-out; `wake` (-1: none) ends the wait early. The caller
// holds the write lock.
void Posix_VarnSerialPort::flushKept(int wake)
{
    int stall;
    {
        const VarnPortLock lock(mutex);
        stall = Settings.Timeout_Millisec > 0 ? Settings.Timeout_Millisec : defaultStallMs;
    }
    for (;;) {
        pollfd request{};
        {
            const VarnPortLock lock(mutex);
            if (!eventDriven || !handOver() || keptFrom == kept.size())
                return;
            request = {Posix_File->handle(), POLLOUT, 0};
        }
        bool closing = false;
        const int ready = waitForDevice(request, wake, stall, closing);
        if (closing || (ready < 0 && errno != EINTR) || ready == 0
            || (request.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return;
    }
}

bool Posix_VarnSerialPort::event(QEvent *e)
{
    announceAcquire(e);
    if (e->type() != DsrChange::eventType())
        return VarnSerialBase::event(e);
    const auto *change = static_cast<const DsrChange *>(e);
    deliverDsrChange(change->generation, change->level);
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

// The kept output has its time-out to leave (close()'s own wait ignores the
// wake-up that ended the others') and what went is reported before the
// device closes, unless the port is being destroyed.
void Posix_VarnSerialPort::closeDevice(bool report)
{
    signalClosing();
    const VarnPortLock reading(&readMutex);
    const VarnPortLock writing(&writeMutex);
    bool finishing;
    {
        const VarnPortLock lock(mutex);
        finishing = eventDriven && isOpen();
    }
    if (finishing) {
        flushKept(-1);
        qint64 dropped;
        {
            const VarnPortLock lock(mutex);
            dropped = kept.size() - keptFrom;
            kept.clear();
            keptFrom = 0;
        }
        if (dropped > 0)
            qWarning("Posix_VarnSerialPort: closing %s dropped %lld bytes the line did not take "
                     "in time",
                     qPrintable(port), dropped);
        if (report)
            reportWritten();
    }
    const VarnPortLock lock(mutex);
    releaseExclusive();
    stopEvents();
    releaseDevice();
    QIODevice::close();
}

void Posix_VarnSerialPort::flush()
{
    const VarnPortLock writing(&writeMutex);
    int wake;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return;
        if (!eventDriven) {
            Posix_File->flush();
            return;
        }
        wake = wakeFd;
    }
    flushKept(wake);
}

qint64 Posix_VarnSerialPort::size() const
{
    const VarnPortLock lock(mutex);
    const qint64 announced = eventDriven ? qint64(receivedTo - receivedFrom) : 0;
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
    return qint64(kept.size() - keptFrom) + std::max<qint64>(unreported, queued);
}

bool Posix_VarnSerialPort::canReadLine() const
{
    if (QIODevice::canReadLine())
        return true;
    const VarnPortLock lock(mutex);
    const std::size_t held = eventDriven ? receivedTo - receivedFrom : 0;
    return held > 0 && std::memchr(received.data() + receivedFrom, '\n', held);
}

bool Posix_VarnSerialPort::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    const VarnPortLock reading(&readMutex);
    bool lineLost = false;
    bool polled = false;
    for (;;) {
        pollfd request{};
        int wake;
        bool events;
        {
            const VarnPortLock lock(mutex);
            if (!isOpen())
                return false;
            if (QIODevice::bytesAvailable() > 0)
                return true;
            events = eventDriven;
            if (events && receivedTo > receivedFrom)
                return true;
            const int fd = Posix_File->handle();
            int count = 0;
            if (!events && ::ioctl(fd, FIONREAD, &count) == 0 && count > 0)
                return true;
            // A hang-up keeps poll() returning: with nothing left it is the end.
            if (lineLost || (polled && deadline.hasExpired()))
                return false;
            request = {fd, POLLIN, 0};
            wake = wakeFd;
        }
        bool closing = false;
        const int ready = waitForDevice(request, wake, pollMilliseconds(deadline), closing);
        if (closing || ready == 0 || (ready < 0 && errno != EINTR))
            return false;
        polled = true;
        lineLost = request.revents & (POLLERR | POLLHUP | POLLNVAL);
        if (!events || ready < 0)
            continue;
        qint64 got;
        {
            const VarnPortLock lock(mutex);
            if (!isOpen())
                return false;
            got = takeArrivals();
        }
        if (got < 0)
            return false;
        if (got > 0) {
            announceReadyRead();
            return true;
        }
    }
}

bool Posix_VarnSerialPort::waitForBytesWritten(int msecs)
{
    const QDeadlineTimer deadline(msecs, Qt::PreciseTimer);
    const VarnPortLock writing(&writeMutex);
    for (;;) {
        pollfd request{};
        int wake;
        {
            const VarnPortLock lock(mutex);
            if (!isOpen() || !eventDriven)
                return false;
            if (unreported > 0)
                break;
            if (keptFrom == kept.size())
                return false;
            request = {Posix_File->handle(), POLLOUT, 0};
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
    reportWritten();
    return true;
}

// Readers queue on the read lock; the wait for input holds only that lock, so
// writers and setters go on meanwhile. Bytes already waiting, in the driver or
// in QIODevice's buffer, are the answer of one call: no wait, no time-out.
qint64 Posix_VarnSerialPort::bytesAvailable()
{
    const VarnPortLock reading(&readMutex);
    pollfd request{};
    int wake;
    int timeout;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;
        const qint64 buffered = QIODevice::bytesAvailable();
        if (eventDriven)
            return buffered + qint64(receivedTo - receivedFrom);
        const int fd = Posix_File->handle();
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) < 0) {
            const int error = errno;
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
        setLastError(ERR_IO);
        translateError(ulong(error));
        return -1;
    }
    // A hang-up or an error on the line with nothing left to read is a
    // lost device, not an idle line; ERR_IO is the code for a device that
    // cannot be talked to.
    if (count == 0 && (request.revents & (POLLHUP | POLLERR | POLLNVAL))) {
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
    const VarnPortLock reading(&readMutex);
    // A hung-up terminal reads as end of file; that is a failed read, not a
    // quiet line.
    const auto outcome = [&](int fd, ssize_t result) -> qint64 {
        if (result < 0 || (result == 0 && hungUp(fd))) {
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
        // What an EventDriven port hands out is what it announced; it never
        // waits.
        if (eventDriven)
            return takeReceived(data, maxSize);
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
    // Writers queue here, so the bytes of one write stay together. The port's
    // mutex is held only while the device takes bytes without waiting: a writer
    // waiting for room must not stop the readers, whose reading may be what
    // makes room (an echoing or flow-controlled far end).
    const VarnPortLock writing(&writeMutex);
    qint64 written = 0;
    for (;;) {
        pollfd request{};
        int wake;
        {
            const VarnPortLock lock(mutex);
            if (eventDriven)
                return keepOrWrite(data, maxSize);
            if (!Posix_File->isOpen()) {
                setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            const int fd = Posix_File->handle();
            const ssize_t result = writeOnce(fd, data + written, size_t(maxSize - written));
            if (result < 0 && errno != EAGAIN) {
                setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            if (result > 0)
                written += result;
            if (written == maxSize)
                return written;
            request = {fd, POLLOUT, 0};
            wake = wakeFd;
        }
        // No time-out: room, a hang-up or close() ends the wait.
        bool closing = false;
        waitForDevice(request, wake, -1, closing);
        if (closing) {
            const VarnPortLock lock(mutex);
            setLastError(ERR_WRITE_FAILED);
            return written > 0 ? written : -1;
        }
    }
}

// An EventDriven write never waits: it writes what the driver takes now
// unless bytes are kept already, keeps the rest behind them, and leaves the
// report, and the kept bytes, to the output notifier. The caller holds the
// write lock and the port's mutex.
qint64 Posix_VarnSerialPort::keepOrWrite(const char *data, qint64 maxSize)
{
    qint64 direct = 0;
    if (keptFrom == kept.size()) {
        const ssize_t result = writeOnce(Posix_File->handle(), data, size_t(maxSize));
        if (result < 0 && errno != EAGAIN) {
            setLastError(ERR_WRITE_FAILED);
            return -1;
        }
        direct = std::max<qint64>(result, 0);
        unreported += direct;
    }
    if (direct < maxSize)
        kept.append(data + direct, qsizetype(maxSize - direct));
    setOutputInterest(true);
    return maxSize;
}

void Posix_VarnSerialPort::ungetChar(char)
{
    qWarning("Posix_VarnSerialPort: ungetChar() called on an unbuffered sequential device - "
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
    const VarnPortLock lock(mutex);
    Settings.BaudRate = rule->stored;
    otherRate = 0;
    if (!isOpen())
        return;
    for (const char *warning : rule->warnings) {
        if (warning)
            qWarning("%s", warning);
    }
    applyBaudRate(Posix_CommConfig, rule->speed);
    writeCommConfig(TCSADRAIN, "baud rate");
}

void Posix_VarnSerialPort::setBaudRate(qint32 rate)
{
    if (rate <= 0) {
        qWarning("Posix_VarnSerialPort: refusing the baud rate %d, which is no number of bits per "
                 "second",
                 int(rate));
        return;
    }
    if (!ruleOfRate(rate) && !termiosSpeed::anyRateSupported()) {
        qWarning("Posix_VarnSerialPort: refusing the baud rate %d, which this system has no B "
                 "constant for",
                 int(rate));
        return;
    }
    const VarnPortLock lock(mutex);
    const qint32 previous = storedRate();
    storeRate(rate);
    if (!isOpen())
        return;
    applyRate(rate);
    const QByteArray what = "baud rate " + QByteArray::number(rate);
    if (!writeCommConfig(TCSADRAIN, what.constData()) || applyingStoredSettings)
        return;
    // Some drivers take a rate they cannot run and run another: what the
    // device reports decides, and a rate it did not take gives way to the
    // one before, as a refused one does.
    const int actual = termiosSpeed::readSpeed(Posix_File->handle());
    if (actual < 0 || actual == rate)
        return;
    qWarning("Posix_VarnSerialPort: the device did not take the baud rate %d; it stays at %d",
             int(rate), int(previous));
    setLastError(ERR_IO);
    storeRate(previous);
    applyRate(previous);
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
    const VarnPortLock lock(mutex);
    const bool refusedByStopBits = Settings.StopBits == rule->refusedWith;
    const bool refusedBySpaceParity = Settings.Parity == PAR_SPACE && dataBits == DATA_8;
    if (!refusedByStopBits && !refusedBySpaceParity)
        Settings.DataBits = dataBits;
    if (!isOpen())
        return;
    if (refusedByStopBits || refusedBySpaceParity) {
        qWarning("%s", refusedByStopBits ? rule->refusal : spaceParityRefusal);
        return;
    }
    applyDataBits(Posix_CommConfig, characterSize(dataBits, Settings.Parity));
    writeCommConfig(TCSADRAIN, "data bits");
}

void Posix_VarnSerialPort::setParity(ParityType parity)
{
    const ParityRule *rule = ruleFor(parityRules, parity);
    if (!rule) {
        warnUnknown("parity", parity);
        return;
    }
    const VarnPortLock lock(mutex);
    const bool spaceWithEightBits = parity == PAR_SPACE && Settings.DataBits == DATA_8;
    if (parity != Settings.Parity && parity != PAR_MARK && !spaceWithEightBits)
        Settings.Parity = parity;
    if (!isOpen())
        return;
    if (rule->refusal || spaceWithEightBits) {
        qWarning("%s", rule->refusal ? rule->refusal : spaceParityRefusal);
        return;
    }
    applyParity(Posix_CommConfig, rule->set, rule->clear);
    applyDataBits(Posix_CommConfig, characterSize(Settings.DataBits, parity));
    writeCommConfig(TCSADRAIN, "parity");
}

void Posix_VarnSerialPort::setStopBits(StopBitsType stopBits)
{
    if (stopBits > STOP_2) {
        warnUnknown("stop bits", stopBits);
        return;
    }
    const VarnPortLock lock(mutex);
    const bool twoWithFiveBits = stopBits == STOP_2 && Settings.DataBits == DATA_5;
    if (stopBits != Settings.StopBits && stopBits != STOP_1_5 && !twoWithFiveBits)
        Settings.StopBits = stopBits;
    if (!isOpen())
        return;
    if (stopBits == STOP_1_5) {
        qWarning("Posix_VarnSerialPort: 1.5 stop bit operation is not supported by POSIX.");
        return;
    }
    if (twoWithFiveBits) {
        qWarning("Posix_VarnSerialPort: 2 stop bits cannot be used with 5 data bits");
        return;
    }
    Settings.StopBits = stopBits;
    applyStopBits(Posix_CommConfig, stopBits == STOP_2);
    writeCommConfig(TCSADRAIN, "stop bits");
}

void Posix_VarnSerialPort::setFlowControl(FlowType flow)
{
    const FlowRule *rule = ruleFor(flowRules, flow);
    if (!rule) {
        warnUnknown("flow control", flow);
        return;
    }
    const VarnPortLock lock(mutex);
    Settings.FlowControl = flow;
    if (!isOpen())
        return;
    applyFlowControl(Posix_CommConfig, *rule);
    writeCommConfig(TCSADRAIN, "flow control");
}

void Posix_VarnSerialPort::setTimeout(long millisec)
{
    const VarnPortLock lock(mutex);
    const qint32 ms = clampTimeout(millisec);
    Settings.Timeout_Millisec = ms;
    storeTimeout(ms);
    if (!isOpen())
        return;
    // What others changed on the device since is kept: the time-out goes
    // onto the device's own settings.
    if (!readCommConfig(Posix_CommConfig, "time-out"))
        return;
    applyTimeout(Posix_CommConfig, ms);
    writeCommConfig(TCSADRAIN, "time-out");
}

// One line changes on its own, so a change another party makes to the other
// lines at the same moment is kept.
void Posix_VarnSerialPort::setModemLine(int line, bool set, const char *what)
{
    const VarnPortLock lock(mutex);
    if (!isOpen())
        return;
    const int fd = Posix_File->handle();
    int word = 0;
    // A device without modem lines (a pseudo-terminal) answers no word.
    if (::ioctl(fd, TIOCMGET, &word) < 0)
        return;
    if (::ioctl(fd, set ? TIOCMBIS : TIOCMBIC, &line) == 0)
        return;
    warnRefused(what, errno);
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
    if (isOpen())
        ::ioctl(Posix_File->handle(), TIOCMGET, &word);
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

bool Posix_VarnSerialPort::holdBreak(bool set)
{
    if (::ioctl(Posix_File->handle(), set ? TIOCSBRK : TIOCCBRK) == 0)
        return true;
    warnRefused(set ? "break condition" : "end of the break condition", errno);
    setLastError(ERR_IO);
    return false;
}

// tcsendbreak() holds the line for the driver's own time, whatever it is
// asked: the port times the break itself. The break goes out with the output,
// so it waits its turn with the writes, and holds only the write lock while
// the line is held; close() ends the wait.
bool Posix_VarnSerialPort::sendBreak(int milliseconds)
{
    constexpr int defaultBreakMs = 250;
    const VarnPortLock writing(&writeMutex);
    int wake;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen()) {
            setLastError(ERR_BAD_HANDLE);
            return false;
        }
        if (!holdBreak(true))
            return false;
        wake = wakeFd;
    }
    const QDeadlineTimer deadline(milliseconds > 0 ? milliseconds : defaultBreakMs,
                                  Qt::PreciseTimer);
    for (;;) {
        pollfd closing = {wake, POLLIN, 0};
        const int ready = ::poll(&closing, 1, pollMilliseconds(deadline));
        if (ready >= 0 || errno != EINTR || deadline.hasExpired())
            break;
    }
    const VarnPortLock lock(mutex);
    return holdBreak(false);
}

bool Posix_VarnSerialPort::setBreakEnabled(bool set)
{
    const VarnPortLock lock(mutex);
    if (!isOpen()) {
        setLastError(ERR_BAD_HANDLE);
        return false;
    }
    return holdBreak(set);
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
        if (!input && !output)
            return true;
        const int queues = input && output ? TCIOFLUSH : input ? TCIFLUSH : TCOFLUSH;
        if (::tcflush(Posix_File->handle(), queues) < 0) {
            warnRefused(input && output ? "purge of both directions"
                            : input     ? "purge of the input"
                                        : "purge of the output",
                        errno);
            setLastError(ERR_IO);
            return false;
        }
        if (input)
            receivedFrom = receivedTo = 0;
        // The driver's queue is gone with the kept bytes; what it had taken
        // is reported no more, since a purge wakes no output notifier.
        if (output) {
            kept.clear();
            keptFrom = 0;
            unreported = 0;
        }
    }
    // Outside the port mutex: QIODevice may ask readData() for more, which
    // takes the read lock first.
    if (input && QIODevice::bytesAvailable() > 0)
        QIODevice::skip(QIODevice::bytesAvailable());
    return true;
}
