// The line settings: each setter's rules as tables, the pure editors of a
// termios image, and the one place that writes the image to the device.

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "posix_termios2_p.h"
#include "ruletable_p.h"
#include "varnportlock_p.h"
#include "varnportlogging_p.h"

#include <QtCore/QFile>
#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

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

// The enumerator that names a rate exactly, if any.
const BaudRule *ruleOfRate(qint32 rate)
{
    for (const BaudRule &rule : baudRules) {
        if (rule.rate == rate && rule.stored == rule.argument)
            return &rule;
    }
    return nullptr;
}

static_assert(indexedByArgument(baudRules) && std::size(baudRules) == BAUD4000000 + 1);
static_assert(indexedByArgument(dataBitsRules) && std::size(dataBitsRules) == DATA_8 + 1);
static_assert(indexedByArgument(parityRules) && std::size(parityRules) == PAR_SPACE + 1);
static_assert(indexedByArgument(flowRules) && std::size(flowRules) == FLOW_XONXOFF + 1);

} // namespace

using namespace varnposix;

namespace varnposix {

void warnUnknown(const char *setting, quint32 value)
{
    qCWarning(lcVarnPort,
              "Posix_VarnSerialPort: ignoring %s value %u, which is outside its enumeration",
              setting, value);
}

void warnRefused(const char *what, int error)
{
    qCWarning(lcVarnPort,
              "Posix_VarnSerialPort: the device refused the %s, %s", what,
              qPrintable(qt_error_string(error)));
}

tcflag_t characterSize(DataBitsType dataBits, ParityType parity)
{
    return dataBitsRules[dataBits + (parity == PAR_SPACE ? 1 : 0)].size;
}

bool heldAllButSizeAndParity(const termios &device, const termios &written)
{
    const tcflag_t dropped = CSIZE | PARENB;
    return (device.c_cflag & ~dropped) == (written.c_cflag & ~dropped)
        && device.c_iflag == written.c_iflag && device.c_oflag == written.c_oflag
        && device.c_lflag == written.c_lflag;
}

bool deviceTookSettings(const termios &device, const termios &written)
{
    const tcflag_t control = CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS;
    const tcflag_t input = IXON | IXOFF | IXANY;
    return (device.c_cflag & control) == (written.c_cflag & control)
        && (device.c_iflag & input) == (written.c_iflag & input);
}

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

} // namespace varnposix

void Posix_VarnSerialPortPrivate::storeTimeout(long millisec)
{
    const qint32 ms = clampTimeout(millisec);
    q->Posix_Copy_Timeout.tv_sec = ms / 1000;
    q->Posix_Copy_Timeout.tv_usec = (ms % 1000) * 1000;
}

bool Posix_VarnSerialPortPrivate::readCommConfig(termios &image, const char *what)
{
    termios device{};
    if (::tcgetattr(q->Posix_File->handle(), &device) == 0) {
        image = device;
        return true;
    }
    const int error = errno;
    if (meansDeviceGone(q->Posix_File->handle(), error)) {
        loseDevice();
        return false;
    }
    // A path that is not a terminal has no line settings to read.
    if (error != ENOTTY) {
        warnRefused(what, error);
        q->setLastError(ERR_IO);
    }
    return false;
}

// A setter's write: the image is taken under the port's mutex and written
// outside it, since the drain before it can last as long as flow control
// holds the line; close() ends such a drain by discarding the output.
bool Posix_VarnSerialPortPrivate::writeCommConfig(int when, const char *what)
{
    termios image{};
    int fd;
    {
        const VarnPortLock lock(q->mutex);
        // open() writes the image once, when every stored setting is in it:
        // a mix of old and new fields (7 data bits before space parity adds
        // the eighth) could be refused where the whole is not.
        if (applyingStoredSettings)
            return true;
        if (!q->isOpen() || deviceLost)
            return false;
        image = q->Posix_CommConfig;
        fd = q->Posix_File->handle();
    }
    const DeviceUse use(deviceUse);
    {
        const VarnPortLock lock(q->mutex);
        // close() came first: the descriptor may name another file now.
        if (!q->isOpen() || q->Posix_File->handle() != fd)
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
bool Posix_VarnSerialPortPrivate::commitImage(int fd, const termios &image, int when,
                                              const char *what)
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
    const VarnPortLock lock(q->mutex);
    if (!kept) {
        qCWarning(lcVarnPort, "Posix_VarnSerialPort: the device did not take the %s", what);
        q->setLastError(ERR_IO);
        q->Posix_CommConfig = readBack;
        storeSettingsOf(readBack, q->Settings);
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
    q->setLastError(ERR_IO);
    termios device{};
    if (::tcgetattr(fd, &device) == 0) {
        q->Posix_CommConfig = device;
        storeSettingsOf(device, q->Settings);
        storeDeviceRate();
    }
    return false;
}

// The speed open() applies, or the setters last stored.
qint32 Posix_VarnSerialPortPrivate::storedRate() const
{
    return otherRate > 0 ? otherRate : baudRules[q->Settings.BaudRate].rate;
}

// An exact enumerator names the rate; baudRate() keeps its value otherwise.
void Posix_VarnSerialPortPrivate::storeRate(qint32 rate)
{
    if (const BaudRule *rule = ruleOfRate(rate)) {
        q->Settings.BaudRate = rule->argument;
        otherRate = 0;
    } else {
        otherRate = rate;
    }
}

void Posix_VarnSerialPortPrivate::applyRate(qint32 rate)
{
    const BaudRule *rule = ruleOfRate(rate);
    applyBaudRate(q->Posix_CommConfig, rule ? rule->speed : termiosSpeed::otherSpeedFlag());
}

// After a refusal, from the image read back: a B constant names the speed
// (storeSettingsOf() took it), BOTHER leaves it to termios2.
void Posix_VarnSerialPortPrivate::storeDeviceRate()
{
    const unsigned int otherSpeed = termiosSpeed::otherSpeedFlag();
    if (otherSpeed == 0 || (q->Posix_CommConfig.c_cflag & CBAUD) != otherSpeed) {
        otherRate = 0;
        return;
    }
    const int rate = termiosSpeed::readSpeed(q->Posix_File->handle());
    if (rate > 0)
        storeRate(rate);
}

void Posix_VarnSerialPort::setBaudRate(BaudRateType baudRate)
{
    const BaudRule *rule = ruleFor(baudRules, baudRate);
    if (!rule) {
        warnUnknown("baud rate", baudRate);
        return;
    }
    const VarnPortLock config(&d->configMutex);
    const bool write = underLock(mutex, [&] {
        Settings.BaudRate = rule->stored;
        d->otherRate = 0;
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
        d->writeCommConfig(TCSADRAIN, "baud rate");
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
    const VarnPortLock config(&d->configMutex);
    qint32 previous = 0;
    bool opening = false;
    const bool write = underLock(mutex, [&] {
        previous = d->storedRate();
        d->storeRate(rate);
        if (!isOpen())
            return false;
        d->applyRate(rate);
        opening = d->applyingStoredSettings;
        return true;
    });
    const QByteArray what = "baud rate " + QByteArray::number(rate);
    if (!write || !d->writeCommConfig(TCSADRAIN, what.constData()) || opening)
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
        d->storeRate(previous);
        d->applyRate(previous);
        return true;
    });
    if (restore)
        d->writeCommConfig(TCSADRAIN, "previous baud rate");
}

qint32 Posix_VarnSerialPort::baudRateValue() const
{
    const VarnPortLock lock(mutex);
    if (isOpen()) {
        const int actual = termiosSpeed::readSpeed(Posix_File->handle());
        if (actual > 0)
            return actual;
    }
    return d->storedRate();
}

void Posix_VarnSerialPort::setDataBits(DataBitsType dataBits)
{
    const DataBitsRule *rule = ruleFor(dataBitsRules, dataBits);
    if (!rule) {
        warnUnknown("data bits", dataBits);
        return;
    }
    const VarnPortLock config(&d->configMutex);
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
        d->writeCommConfig(TCSADRAIN, "data bits");
}

void Posix_VarnSerialPort::setParity(ParityType parity)
{
    const ParityRule *rule = ruleFor(parityRules, parity);
    if (!rule) {
        warnUnknown("parity", parity);
        return;
    }
    const VarnPortLock config(&d->configMutex);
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
        d->writeCommConfig(TCSADRAIN, "parity");
}

void Posix_VarnSerialPort::setStopBits(StopBitsType stopBits)
{
    if (stopBits > STOP_2) {
        warnUnknown("stop bits", stopBits);
        return;
    }
    const VarnPortLock config(&d->configMutex);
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
        d->writeCommConfig(TCSADRAIN, "stop bits");
}

void Posix_VarnSerialPort::setFlowControl(FlowType flow)
{
    const FlowRule *rule = ruleFor(flowRules, flow);
    if (!rule) {
        warnUnknown("flow control", flow);
        return;
    }
    const VarnPortLock config(&d->configMutex);
    const bool write = underLock(mutex, [&] {
        Settings.FlowControl = flow;
        if (!isOpen())
            return false;
        applyFlowControl(Posix_CommConfig, *rule);
        return true;
    });
    if (write)
        d->writeCommConfig(TCSADRAIN, "flow control");
}

void Posix_VarnSerialPort::setTimeout(long millisec)
{
    const VarnPortLock config(&d->configMutex);
    const bool write = underLock(mutex, [&] {
        const qint32 ms = clampTimeout(millisec);
        Settings.Timeout_Millisec = ms;
        d->storeTimeout(ms);
        // What others changed on the device since is kept: the time-out goes
        // onto the device's own settings.
        if (!isOpen() || d->deviceLost || !d->readCommConfig(Posix_CommConfig, "time-out"))
            return false;
        applyTimeout(Posix_CommConfig, ms);
        return true;
    });
    if (write)
        d->writeCommConfig(TCSADRAIN, "time-out");
}
