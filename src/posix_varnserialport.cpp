#include "posix_varnserialport.h"
#include "ruletable_p.h"
#include "varnportlock_p.h"

#include <QtCore/QFile>
#include <QtCore/QRecursiveMutex>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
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

// Wraps a descriptor in a device object that closes it; false leaves the
// descriptor closed as well.
bool adoptDescriptor(QFile *file, int descriptor)
{
    UniqueFd fd(descriptor);
    if (fd.get() < 0)
        return false;
    if (!file->open(fd.get(), QIODevice::ReadWrite | QIODevice::Unbuffered,
                    QFileDevice::AutoCloseHandle))
        return false;
    fd.release();
    return true;
}

struct BaudRule
{
    BaudRateType argument;
    BaudRateType stored;
    speed_t speed;
    const char *warnings[2];
};

constexpr BaudRule baudRules[] = {
    {BAUD50, BAUD50, B50,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 50 baud operation."}},
    {BAUD75, BAUD75, B75,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 75 baud operation."}},
    {BAUD110, BAUD110, B110, {}},
    {BAUD134, BAUD134, B134,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 134.5 baud operation."}},
    {BAUD150, BAUD150, B150,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 150 baud operation."}},
    {BAUD200, BAUD200, B200,
     {"Posix_VarnSerialPort Portability Warning: Windows does not support 200 baud operation."}},
    {BAUD300, BAUD300, B300, {}},
    {BAUD600, BAUD600, B600, {}},
    {BAUD1200, BAUD1200, B1200, {}},
    {BAUD1800, BAUD1800, B1800,
     {"Posix_VarnSerialPort Portability Warning: Windows and IRIX do not support 1800 baud "
      "operation."}},
    {BAUD2400, BAUD2400, B2400, {}},
    {BAUD4800, BAUD4800, B4800, {}},
    {BAUD9600, BAUD9600, B9600, {}},
    {BAUD14400, BAUD9600, B9600,
     {"Posix_VarnSerialPort: POSIX does not support 14400 baud operation.  Switching to 9600 "
      "baud."}},
    {BAUD19200, BAUD19200, B19200, {}},
    {BAUD38400, BAUD38400, B38400, {}},
    {BAUD56000, BAUD38400, B38400,
     {"Posix_VarnSerialPort: POSIX does not support 56000 baud operation.  Switching to 38400 "
      "baud."}},
    {BAUD57600, BAUD57600, B57600, {}},
    {BAUD76800, BAUD57600, B57600,
     {"Posix_VarnSerialPort Portability Warning: Windows and some POSIX systems do not support "
      "76800 baud operation.",
      "Posix_VarnSerialPort: Posix_VarnSerialPort was compiled without 76800 baud support.  "
      "Switching to 57600 baud."}},
    {BAUD115200, BAUD115200, B115200, {}},
    {BAUD128000, BAUD115200, B115200,
     {"Posix_VarnSerialPort: POSIX does not support 128000 baud operation.  Switching to 115200 "
      "baud."}},
    {BAUD256000, BAUD115200, B115200,
     {"Posix_VarnSerialPort: POSIX does not support 256000 baud operation.  Switching to 115200 "
      "baud."}},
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

static_assert(indexedByArgument(baudRules) && std::size(baudRules) == BAUD256000 + 1);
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

} // namespace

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
}

Posix_VarnSerialPort::Posix_VarnSerialPort(const QString &name, QueryMode mode)
    : VarnSerialBase(name)
{
    Posix_File = new QFile();
    storeTimeout(Settings.Timeout_Millisec);
    setQueryMode(mode);
    init();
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
    releaseDevice();
    takeDeviceOf(s);
    Posix_Timeout = s.Posix_Timeout;
    Posix_Copy_Timeout = s.Posix_Copy_Timeout;
    Posix_CommConfig = s.Posix_CommConfig;
    return *this;
}

Posix_VarnSerialPort::~Posix_VarnSerialPort()
{
    if (isOpen())
        close();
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
    init();
}

void Posix_VarnSerialPort::init()
{
    if (queryMode() == EventDriven)
        qWarning("POSIX doesn't have event driven mechanism implemented yet");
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
    const bool adopted =
        sourceOpen && adoptDevice(::fcntl(s.Posix_File->handle(), F_DUPFD_CLOEXEC, 0));
    setOpenMode(!sourceOpen || adopted ? s.openMode() : QIODevice::NotOpen);
}

// Takes the descriptor, with a wake-up descriptor of this port's own; false
// leaves both closed and errno telling why.
bool Posix_VarnSerialPort::adoptDevice(int descriptor)
{
    UniqueFd device(descriptor);
    if (device.get() < 0)
        return false;
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wake.get() < 0 || !adoptDescriptor(Posix_File, device.release()))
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
    Posix_File->close();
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

// The one place that writes the image to the device. After a refusal the
// image and the stored settings become what the device has.
void Posix_VarnSerialPort::writeCommConfig(int when, const char *what)
{
    // open() writes the image once, when every stored setting is in it: a mix
    // of old and new fields (7 data bits before space parity adds the eighth)
    // could be refused where the whole is not.
    if (applyingStoredSettings)
        return;
    const int fd = Posix_File->handle();
    int result;
    do {
        result = ::tcsetattr(fd, when, &Posix_CommConfig);
    } while (result < 0 && errno == EINTR);
    // A path that is not a terminal has no line settings to refuse.
    if (result == 0 || errno == ENOTTY)
        return;
    const int error = errno;
    termios device{};
    const bool readable = ::tcgetattr(fd, &device) == 0;
    // glibc fails with EINVAL when the driver dropped the character size or
    // the parity flag, as a pseudo-terminal always does, though the kernel
    // took the write.
    if (error == EINVAL && readable && heldAllButSizeAndParity(device, Posix_CommConfig))
        return;
    warnRefused(what, error);
    setLastError(ERR_IO);
    if (readable) {
        Posix_CommConfig = device;
        storeSettingsOf(device, Settings);
    }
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
    if (!adoptDevice(openTerminal(port))) {
        const int error = errno;
        qDebug("Could not open File! Error code : %d", int(QFileDevice::OpenError));
        setLastError(ERR_BAD_HANDLE);
        // The system's reason: a missing device, a user outside the device's
        // group, a device in use.
        setErrorString(qt_error_string(error));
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
    setBaudRate(Settings.BaudRate);
    setDataBits(Settings.DataBits);
    setParity(Settings.Parity);
    setStopBits(Settings.StopBits);
    setFlowControl(Settings.FlowControl);
    applyingStoredSettings = false;
    applyTimeout(Posix_CommConfig, Settings.Timeout_Millisec);
    // Input that arrived before the port was opened is dropped.
    writeCommConfig(TCSAFLUSH, "line settings");
    return isOpen();
}

// Waiting readers and writers are woken first; the descriptor is closed only
// once they have left, so none of them polls or reads a number that a later
// open() may have reused.
void Posix_VarnSerialPort::close()
{
    signalClosing();
    const VarnPortLock reading(&readMutex);
    const VarnPortLock writing(&writeMutex);
    const VarnPortLock lock(mutex);
    releaseDevice();
    QIODevice::close();
}

void Posix_VarnSerialPort::flush()
{
    const VarnPortLock lock(mutex);
    if (isOpen())
        Posix_File->flush();
}

qint64 Posix_VarnSerialPort::size() const
{
    int count = 0;
    if (::ioctl(Posix_File->handle(), FIONREAD, &count) < 0)
        return 0;
    return count;
}

// Readers queue on the read lock; the wait for input holds only that lock, so
// writers and setters go on meanwhile.
qint64 Posix_VarnSerialPort::bytesAvailable()
{
    const VarnPortLock reading(&readMutex);
    pollfd request{};
    int wake;
    int timeout;
    bool buffered;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;
        // Bytes already buffered by QIODevice are ready now: no wait, no time-out.
        buffered = QIODevice::bytesAvailable() > 0;
        Posix_Timeout = Posix_Copy_Timeout;
        request = {Posix_File->handle(), POLLIN | POLLPRI, 0};
        wake = wakeFd;
        timeout = buffered ? 0 : waitMilliseconds(Posix_Timeout);
    }
    bool closing = false;
    const int ready = waitForDevice(request, wake, timeout, closing);
    const int pollError = errno;

    const VarnPortLock lock(mutex);
    // close() ended the wait: the port answers as a closed one does.
    if (closing)
        return 0;
    if (ready == 0 && !buffered) {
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
    if (count == 0 && !buffered && (request.revents & (POLLHUP | POLLERR | POLLNVAL))) {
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
    if (!isOpen())
        return;
    for (const char *warning : rule->warnings) {
        if (warning)
            qWarning("%s", warning);
    }
    applyBaudRate(Posix_CommConfig, rule->speed);
    writeCommConfig(TCSADRAIN, "baud rate");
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
