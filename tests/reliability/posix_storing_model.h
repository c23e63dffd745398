/*
 * Predicts, with no real port involved, how a sequence of setter calls ends up as stored settings,
 * warnings and line state. Calls enter through construct() for a whole record or apply() for one
 * call, and end in the private setter for that setting. A setter first checks the value and
 * decides what to store; on an open port it then adds warnings, changes the image and has write()
 * pass the image to the device. open() replays the stored settings over the device's state, so
 * what was set while closed reaches the line there.
 */
#ifndef POSIX_STORING_MODEL_H
#define POSIX_STORING_MODEL_H

// The POSIX build's storing rules as a small reference model: what each
// setter stores, which warnings it prints, and what it leaves in the port's
// termios image and on the device, a pseudo-terminal. A pseudo-terminal
// keeps what it is given except the character size and the parity flag,
// which it resets to CS8 without parity.

#include "storing_model.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <termios.h>

namespace storing {

// The parts of a termios record that the setters own.
struct Line
{
    speed_t speed = 0;
    // The masked CSIZE bits, one of CS5 to CS8, not a number of bits.
    tcflag_t size = 0;
    bool parityOn = false;
    bool parityOdd = false;
    bool twoStopBits = false;
    bool hardwareFlow = false;
    tcflag_t softwareFlow = 0; // IXON, IXOFF and IXANY as set
    // In tenths of a second, 0 to 255, since it comes from one c_cc byte.
    int vtime = 0;

    // Conversion to bool makes a flag true for a nonzero mask. Fields not read here, such as VMIN,
    // play no part in comparisons.
    static Line of(const termios &t)
    {
        Line line;
        line.speed = cfgetospeed(&t);
        line.size = t.c_cflag & CSIZE;
        line.parityOn = t.c_cflag & PARENB;
        line.parityOdd = t.c_cflag & PARODD;
        line.twoStopBits = t.c_cflag & CSTOPB;
        line.hardwareFlow = t.c_cflag & CRTSCTS;
        line.softwareFlow = t.c_iflag & (IXON | IXOFF | IXANY);
        line.vtime = t.c_cc[VTIME];
        return line;
    }

    // parityOdd counts even while parityOn is false. A port set to odd and then to no parity
    // therefore differs from one that was never odd.
    bool operator==(const Line &o) const
    {
        return speed == o.speed && size == o.size && parityOn == o.parityOn
            && parityOdd == o.parityOdd && twoStopBits == o.twoStopBits
            && hardwareFlow == o.hardwareFlow && softwareFlow == o.softwareFlow
            && vtime == o.vtime;
    }

    // Each arg() fills the lowest marker left, so the calls must stay in the order of the numbers
    // in the text.
    QString toString() const
    {
        return QStringLiteral("speed %1 size %2 parenb %3 parodd %4 cstopb %5 crtscts %6 "
                              "ix %7 vtime %8")
            .arg(speed)
            .arg(size)
            .arg(parityOn)
            .arg(parityOdd)
            .arg(twoStopBits)
            .arg(hardwareFlow)
            .arg(softwareFlow)
            .arg(vtime);
    }
};

// Keeps certain pairs out of stored_: five data bits with two stop bits, and eight data bits with
// space parity. Mark parity and 1.5 stop bits are not stored either. sizeOf() and the replay in
// open() rely on this.
class PosixRules
{
public:
    // Takes the device's state from before the first open(), which loads it into the image.
    explicit PosixRules(const termios &device) : device_(Line::of(device)) {}

    const Stored &stored() const { return stored_; }
    const Line &image() const { return image_; }
    const Line &device() const { return device_; }
    bool isOpen() const { return open_; }

    // The settings constructor hands each field to its setter on a closed port.
    void construct(const PortSettings &settings, QStringList &warnings)
    {
        // The order decides which settings survive, since each setter judges its value against
        // those already stored. Seven data bits with space parity works because DATA_7 is stored
        // first; the default DATA_8 would have the parity refused. With DATA_5 and STOP_2 the data
        // bits win and the stop bits stay at STOP_1.
        for (const Call &call : {Call{Setter::BaudRate, long(settings.BaudRate)},
                                 Call{Setter::DataBits, long(settings.DataBits)},
                                 Call{Setter::Parity, long(settings.Parity)},
                                 Call{Setter::StopBits, long(settings.StopBits)},
                                 Call{Setter::FlowControl, long(settings.FlowControl)},
                                 Call{Setter::Timeout, long(settings.Timeout_Millisec)}})
            apply(call, warnings);
    }

    // Enumeration values are cut to 32 bits here, while a time-out goes on as a long so that
    // setTimeout() can clamp it.
    void apply(const Call &call, QStringList &warnings)
    {
        switch (call.setter) {
        case Setter::BaudRate:
            return setBaudRate(quint32(call.value), warnings);
        case Setter::DataBits:
            return setDataBits(quint32(call.value), warnings);
        case Setter::Parity:
            return setParity(quint32(call.value), warnings);
        case Setter::StopBits:
            return setStopBits(quint32(call.value), warnings);
        case Setter::FlowControl:
            return setFlowControl(quint32(call.value), warnings);
        case Setter::Timeout:
            return setTimeout(call.value);
        }
    }

    // The device's attributes, then the stored settings through the setters
    // (raw mode touches none of the fields they own but IXANY, which the
    // flow-control setter rewrites) and the stored time-out, written once.
    void open(QStringList &warnings)
    {
        // The list also takes the progress messages, ahead of warnings from the replayed setters.
        warnings << QStringLiteral("Trying to open File") << QStringLiteral("Opened File succesfully");
        // Must be set before the setters run, or they would return after storing and leave the
        // line as it was.
        open_ = true;
        // Fields a setter leaves alone keep the device's value, such as parityOdd when the stored
        // parity is none.
        image_ = device_;
        // Stored values already form an accepted combination, so the replay refuses nothing. A
        // substituted rate was stored as its replacement and is not reported again, but a
        // portability warning, as for 50 baud, is repeated.
        const Stored settings = stored_;
        setBaudRate(settings.baudRate, warnings);
        setDataBits(settings.dataBits, warnings);
        setParity(settings.parity, warnings);
        setStopBits(settings.stopBits, warnings);
        setFlowControl(settings.flow, warnings);
        // Assigned directly because setTimeout() would reload the image from the device and lose
        // the size and parity just set.
        image_.vtime = vtimeOf(stored_.timeout);
        write();
    }

    // The image and the device keep their last state, and the next open() starts from that device
    // state.
    void close() { open_ = false; }

    // What bytesAvailable() waits: the stored time-out split as a timeval.
    long waitSeconds() const { return stored_.timeout / 1000; }
    // Division truncates towards zero, so both parts take the sign: 1500 gives 1 s and 500000 us,
    // -1500 gives -1 s and -500000 us.
    long waitMicroseconds() const { return (stored_.timeout % 1000) * 1000; }

private:
    // Shared by setDataBits() and setParity(), as either call can be the one that would complete
    // the refused pair.
    static QString spaceParityRefusal()
    {
        return QStringLiteral("Posix_VarnSerialPort:  Space parity is only supported in POSIX "
                              "with 7 or fewer data bits");
    }

    // Called before the setters look at open_, so this warning appears on a closed port too,
    // unlike the others.
    static void unknown(const char *setting, quint32 value, QStringList &warnings)
    {
        warnings << QStringLiteral("Posix_VarnSerialPort: ignoring %1 value %2, which is outside "
                                   "its enumeration")
                        .arg(QLatin1String(setting))
                        .arg(value);
    }

    // Space parity rides on one more data bit than the stored ones.
    static tcflag_t sizeOf(quint32 dataBits, quint32 parity)
    {
        // DATA_7 with space parity gives index 2 + 1, CS8. DATA_8 with space parity would run past
        // the end, so both callers refuse that pair first.
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        return sizes[dataBits + (parity == PAR_SPACE ? 1 : 0)];
    }

    // Whole tenths, rounded down: 99 gives 0, 250 gives 2, 30000 gives 300 and is cut to 255. A
    // negative time-out gives 0.
    static int vtimeOf(qint32 timeout) { return qBound(0, timeout / 100, 255); }

    void setBaudRate(quint32 value, QStringList &warnings)
    {
        struct Rate
        {
            quint32 stored;
            speed_t speed;
            const char *hertz;   // in the portability warning
            const char *switched; // in the substitution warning
        };
        // Indexed by the value passed in, so the rows must follow the order of the enumeration
        // without gaps. A substituted rate has its own row, whose stored field names the
        // replacement: asking for 14400 stores BAUD9600.
        static const Rate rates[] = {
            {BAUD50, B50, "Windows does not support 50 baud", nullptr},
            {BAUD75, B75, "Windows does not support 75 baud", nullptr},
            {BAUD110, B110, nullptr, nullptr},
            {BAUD134, B134, "Windows does not support 134.5 baud", nullptr},
            {BAUD150, B150, "Windows does not support 150 baud", nullptr},
            {BAUD200, B200, "Windows does not support 200 baud", nullptr},
            {BAUD300, B300, nullptr, nullptr},
            {BAUD600, B600, nullptr, nullptr},
            {BAUD1200, B1200, nullptr, nullptr},
            {BAUD1800, B1800, "Windows and IRIX do not support 1800 baud", nullptr},
            {BAUD2400, B2400, nullptr, nullptr},
            {BAUD4800, B4800, nullptr, nullptr},
            {BAUD9600, B9600, nullptr, nullptr},
            {BAUD9600, B9600, nullptr, "POSIX does not support 14400 baud operation.  Switching to 9600 baud."},
            {BAUD19200, B19200, nullptr, nullptr},
            {BAUD38400, B38400, nullptr, nullptr},
            {BAUD38400, B38400, nullptr, "POSIX does not support 56000 baud operation.  Switching to 38400 baud."},
            {BAUD57600, B57600, nullptr, nullptr},
            {BAUD57600, B57600, "Windows and some POSIX systems do not support 76800 baud",
             "Posix_VarnSerialPort was compiled without 76800 baud support.  Switching to 57600 baud."},
            {BAUD115200, B115200, nullptr, nullptr},
            {BAUD115200, B115200, nullptr, "POSIX does not support 128000 baud operation.  Switching to 115200 baud."},
            {BAUD115200, B115200, nullptr, "POSIX does not support 256000 baud operation.  Switching to 115200 baud."},
            {BAUD230400, B230400, nullptr, nullptr},
            {BAUD460800, B460800, nullptr, nullptr},
            {BAUD500000, B500000, nullptr, nullptr},
            {BAUD576000, B576000, nullptr, nullptr},
            {BAUD921600, B921600, nullptr, nullptr},
            {BAUD1000000, B1000000, nullptr, nullptr},
            {BAUD1152000, B1152000, nullptr, nullptr},
            {BAUD1500000, B1500000, nullptr, nullptr},
            {BAUD2000000, B2000000, nullptr, nullptr},
            {BAUD2500000, B2500000, nullptr, nullptr},
            {BAUD3000000, B3000000, nullptr, nullptr},
            {BAUD3500000, B3500000, nullptr, nullptr},
            {BAUD4000000, B4000000, nullptr, nullptr},
        };
        // Keeps the index inside the table.
        if (value > BAUD4000000)
            return unknown("baud rate", value, warnings);
        const Rate &rate = rates[value];
        stored_.baudRate = rate.stored;
        if (!open_)
            return;
        // A row may carry both texts, as 76800 baud does; the portability warning then comes
        // first.
        if (rate.hertz)
            warnings << QStringLiteral("Posix_VarnSerialPort Portability Warning: %1 operation.")
                            .arg(QLatin1String(rate.hertz));
        if (rate.switched)
            warnings << QStringLiteral("Posix_VarnSerialPort: %1").arg(QLatin1String(rate.switched));
        image_.speed = rate.speed;
        write();
    }

    void setDataBits(quint32 value, QStringList &warnings)
    {
        if (value > DATA_8)
            return unknown("data bits", value, warnings);
        // Checks against the stored stop bits: DATA_5 is refused while STOP_2 is stored.
        const bool byStopBits = value == DATA_5 ? stored_.stopBits == STOP_2
                                                : stored_.stopBits == STOP_1_5;
        const bool bySpaceParity = stored_.parity == PAR_SPACE && value == DATA_8;
        // Decided before the open check, so a closed port refuses the same pairs but says nothing.
        if (!byStopBits && !bySpaceParity)
            stored_.dataBits = value;
        if (!open_)
            return;
        if (byStopBits) {
            warnings << (value == DATA_5
                             ? QStringLiteral("Posix_VarnSerialPort: 5 Data bits cannot be used with 2 stop bits.")
                             : QStringLiteral("Posix_VarnSerialPort: %1 Data bits cannot be used with 1.5 stop bits.")
                                   .arg(value + 5));
            return;
        }
        if (bySpaceParity) {
            warnings << spaceParityRefusal();
            return;
        }
        // With space parity stored, DATA_6 becomes CS7, leaving room for the extra bit.
        image_.size = sizeOf(value, stored_.parity);
        write();
    }

    void setParity(quint32 value, QStringList &warnings)
    {
        if (value > PAR_SPACE)
            return unknown("parity", value, warnings);
        // The counterpart of the check in setDataBits(); together they keep this pair out
        // whichever setting comes first.
        const bool spaceOnEight = value == PAR_SPACE && stored_.dataBits == DATA_8;
        if (value != PAR_MARK && !spaceOnEight)
            stored_.parity = value;
        if (!open_)
            return;
        if (value == PAR_MARK) {
            warnings << QStringLiteral("Posix_VarnSerialPort: Mark parity is not supported by POSIX.");
            return;
        }
        if (spaceOnEight) {
            warnings << spaceParityRefusal();
            return;
        }
        switch (value) {
        case PAR_NONE:
        case PAR_SPACE:
            // parityOdd is left as it was, so going from odd to none still shows it set in the
            // image and on the device.
            image_.parityOn = false;
            break;
        case PAR_ODD:
            image_.parityOn = true;
            image_.parityOdd = true;
            break;
        case PAR_EVEN:
            image_.parityOn = true;
            image_.parityOdd = false;
            break;
        }
        // The size depends on parity as well: with DATA_7, going from space to none takes the line
        // from CS8 back to CS7.
        image_.size = sizeOf(stored_.dataBits, value);
        write();
    }

    void setStopBits(quint32 value, QStringList &warnings)
    {
        if (value > STOP_2)
            return unknown("stop bits", value, warnings);
        // Mirrors the five-bit check in setDataBits(), so the later of the two calls is the one
        // refused.
        const bool twoWithFive = value == STOP_2 && stored_.dataBits == DATA_5;
        if (value != STOP_1_5 && !twoWithFive)
            stored_.stopBits = value;
        if (!open_)
            return;
        if (value == STOP_1_5) {
            warnings << QStringLiteral("Posix_VarnSerialPort: 1.5 stop bit operation is not supported by POSIX.");
            return;
        }
        if (twoWithFive) {
            warnings << QStringLiteral("Posix_VarnSerialPort: 2 stop bits cannot be used with 5 data bits");
            return;
        }
        image_.twoStopBits = value == STOP_2;
        write();
    }

    void setFlowControl(quint32 value, QStringList &warnings)
    {
        if (value > FLOW_XONXOFF)
            return unknown("flow control", value, warnings);
        stored_.flow = value;
        if (!open_)
            return;
        // Both fields are rewritten each time, so choosing one kind of flow control, or none,
        // clears the other.
        image_.hardwareFlow = value == FLOW_HARDWARE;
        image_.softwareFlow = value == FLOW_XONXOFF ? tcflag_t(IXON | IXOFF | IXANY) : 0;
        write();
    }

    // Out-of-range time-outs are clamped to 32 bits; a negative one means no
    // wait and VTIME saturates at 255 tenths.
    void setTimeout(long value)
    {
        // LONG_MAX is stored as 2147483647 and gives a VTIME of 255.
        stored_.timeout = qint32(std::clamp<long>(value, INT_MIN, INT_MAX));
        if (!open_)
            return;
        // Starts from the device rather than the image, so after this call the image shows CS8 and
        // no parity, whatever the data bits and parity setters had put there.
        image_ = device_;
        image_.vtime = vtimeOf(stored_.timeout);
        write();
    }

    // The overrides go to device_ alone. The image keeps the requested size and parity, so the two
    // can differ until the image is next reloaded.
    void write()
    {
        device_ = image_;
        device_.size = CS8;
        device_.parityOn = false;
    }

    Stored stored_;
    // All zero until the first open(), since setters on a closed port do not touch it.
    Line image_ = Line::of(termios{});
    Line device_;
    bool open_ = false;
};

} // namespace storing

#endif
