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
        if (fd_ >= 0)
            ::close(fd_);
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
// bit, see setParity().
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

// How long a writer waits for room before it looks again whether the port is
// still open.
constexpr int roomWaitSlice = 100;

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
    port = s.port;
    Settings.BaudRate = s.Settings.BaudRate;
    Settings.DataBits = s.Settings.DataBits;
    Settings.Parity = s.Settings.Parity;
    Settings.StopBits = s.Settings.StopBits;
    Settings.FlowControl = s.Settings.FlowControl;
    setLastError(s.lastErr);
    // The device this port held is released; it now works on the source's.
    Posix_File->close();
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
    Posix_File->close();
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
    const bool adopted = sourceOpen
        && adoptDescriptor(Posix_File, ::fcntl(s.Posix_File->handle(), F_DUPFD_CLOEXEC, 0));
    setOpenMode(!sourceOpen || adopted ? s.openMode() : QIODevice::NotOpen);
}

void Posix_VarnSerialPort::writeCommConfig(int when)
{
    ::tcsetattr(Posix_File->handle(), when, &Posix_CommConfig);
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
    if (!adoptDescriptor(Posix_File, openTerminal(port))) {
        qDebug("Could not open File! Error code : %d", int(QFileDevice::OpenError));
        return false;
    }
    qDebug("Opened File succesfully");

    QIODevice::open(mode);
    ::tcgetattr(Posix_File->handle(), &Posix_CommConfig);
    applyRawMode(Posix_CommConfig);
    setBaudRate(Settings.BaudRate);
    setDataBits(Settings.DataBits);
    setParity(Settings.Parity);
    setStopBits(Settings.StopBits);
    setFlowControl(Settings.FlowControl);
    // Input that arrived before the port was opened is dropped.
    writeCommConfig(TCSAFLUSH);
    return isOpen();
}

void Posix_VarnSerialPort::close()
{
    const VarnPortLock lock(mutex);
    Posix_File->close();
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

qint64 Posix_VarnSerialPort::bytesAvailable()
{
    int count = 0;
    {
        const VarnPortLock lock(mutex);
        if (!isOpen())
            return 0;

        const int fd = Posix_File->handle();
        // Bytes already buffered by QIODevice are ready now: no wait, no time-out.
        const bool buffered = QIODevice::bytesAvailable() > 0;
        Posix_Timeout = Posix_Copy_Timeout;
        pollfd request = {fd, POLLIN | POLLPRI, 0};
        const int ready = ::poll(&request, 1, buffered ? 0 : waitMilliseconds(Posix_Timeout));
        if (ready == 0 && !buffered) {
            setLastError(ERR_TIMEOUT);
            return -1;
        }
        if (ready < 0 || ::ioctl(fd, FIONREAD, &count) < 0) {
            // An errno outside translateError's table still fails the wait:
            // with the previous code left (often ERR_TIMEOUT) a polling loop
            // would take the failure for a quiet line and spin.
            const int error = errno;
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
    }
    return count + QIODevice::bytesAvailable();
}

qint64 Posix_VarnSerialPort::readData(char *data, qint64 maxSize)
{
    const VarnPortLock lock(mutex);
    // Reads go to the descriptor, not through QFile, whose read keeps reading
    // until the buffer is full or a whole VTIME passes in silence. The
    // descriptor never blocks, so when nothing is there yet the read waits
    // here as a blocking read would: until bytes come or VTIME passes.
    // QIODevice asks for no bytes each time it empties its buffer; a hang-up
    // shows at the next read that asks for some.
    if (maxSize == 0)
        return 0;
    const int fd = Posix_File->handle();
    ssize_t result = readOnce(fd, data, size_t(maxSize));
    if (result < 0 && errno == EAGAIN) {
        pollfd request = {fd, POLLIN, 0};
        ::poll(&request, 1, Posix_CommConfig.c_cc[VTIME] * 100);
        result = readOnce(fd, data, size_t(maxSize));
    }
    if (result < 0 && errno == EAGAIN)
        return 0;
    // A hung-up terminal reads as end of file; that is a failed read, not a
    // quiet line.
    if (result < 0 || (result == 0 && hungUp(fd))) {
        setLastError(ERR_READ_FAILED);
        return -1;
    }
    return result;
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
        int fd;
        {
            const VarnPortLock lock(mutex);
            if (!Posix_File->isOpen()) {
                setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            fd = Posix_File->handle();
            const ssize_t result = writeOnce(fd, data + written, size_t(maxSize - written));
            if (result < 0 && errno != EAGAIN) {
                setLastError(ERR_WRITE_FAILED);
                return written > 0 ? written : -1;
            }
            if (result > 0)
                written += result;
            if (written == maxSize)
                return written;
        }
        pollfd request = {fd, POLLOUT, 0};
        ::poll(&request, 1, roomWaitSlice);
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
    writeCommConfig(TCSADRAIN);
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
    if (dataBits != Settings.DataBits && !refusedByStopBits && !refusedBySpaceParity)
        Settings.DataBits = dataBits;
    if (!isOpen())
        return;
    if (refusedByStopBits) {
        qWarning("%s", rule->refusal);
        return;
    }
    // An open port takes the size even under space parity: the line needs it.
    Settings.DataBits = dataBits;
    applyDataBits(Posix_CommConfig, rule->size);
    writeCommConfig(TCSADRAIN);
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
    if (parity == PAR_SPACE) {
        // The highest data bit stands in for a parity bit that is always 0.
        const DataBitsRule &wider = dataBitsRules[Settings.DataBits + 1];
        Settings.DataBits = wider.argument;
        applyDataBits(Posix_CommConfig, wider.size);
    }
    writeCommConfig(TCSADRAIN);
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
    writeCommConfig(TCSADRAIN);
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
    writeCommConfig(TCSADRAIN);
}

void Posix_VarnSerialPort::setTimeout(long millisec)
{
    const VarnPortLock lock(mutex);
    const qint32 ms = clampTimeout(millisec);
    Settings.Timeout_Millisec = ms;
    storeTimeout(ms);
    if (!isOpen())
        return;
    ::tcgetattr(Posix_File->handle(), &Posix_CommConfig);
    applyTimeout(Posix_CommConfig, ms);
    writeCommConfig(TCSADRAIN);
}

void Posix_VarnSerialPort::setModemLine(int line, bool set)
{
    const VarnPortLock lock(mutex);
    if (!isOpen())
        return;
    int word = 0;
    // Without a word read from the device we would drive every other line blind.
    if (::ioctl(Posix_File->handle(), TIOCMGET, &word) < 0)
        return;
    word = set ? (word | line) : (word & ~line);
    ::ioctl(Posix_File->handle(), TIOCMSET, &word);
}

void Posix_VarnSerialPort::setDtr(bool set)
{
    setModemLine(TIOCM_DTR, set);
}

void Posix_VarnSerialPort::setRts(bool set)
{
    setModemLine(TIOCM_RTS, set);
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
