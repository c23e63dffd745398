// Random sequences of setter calls, with open() and close() among them, on
// one port in either query mode, with every enumerator and with numbers
// outside the enumerations. After each call the port is checked against a
// small model of the Windows storing rules: the stored settings, the DCB
// and time-outs the driver holds, and the messages printed. A failure names
// the sequence's seed; VARNPORT_MODEL_SEED=<seed> replays that sequence alone.

#include "reliability_fixture.h"

#include <QtCore/QProcessEnvironment>

#include <algorithm>
#include <climits>
#include <random>

using namespace fixture;
using reliability::MessageLog;

namespace {

// Drives a real port object and a model with the same random calls and compares the two after each
// step. runSequence sets up the emulated driver, copies its starting state into a Model, then
// applies each call to the model first and to the port second. Its check step hands both to
// differences, which reads the port's getters, the emulated driver and the captured messages. The
// model keeps what the user asked for apart from what the driver holds, so calls on a closed port
// and the later open() can be told apart. The test function at the end supplies the seeds and
// stops at the first failing one.
constexpr int sequences = 3000;
constexpr int longestSequence = 40;

struct BaudCase
{
    // The rate as it appears in the messages, so it can differ from the number below, as 134.5
    // does.
    const char *name;
    // Read only through the row of the substitute: asking for 1800 puts the 1200 of the BAUD1200
    // row into the DCB.
    DWORD bitsPerSecond;
    BaudRateType substitute; // itself where Windows has the rate
    // Looked up for the rate that was asked for, not for its substitute.
    bool missingOnPosix;
};

// Indexed by BaudRateType.
const BaudCase bauds[] = {
    {"50", 50, BAUD110, false},         {"75", 75, BAUD110, false},
    {"110", 110, BAUD110, false},       {"134.5", 134, BAUD110, false},
    {"150", 150, BAUD110, false},       {"200", 200, BAUD110, false},
    {"300", 300, BAUD300, false},       {"600", 600, BAUD600, false},
    {"1200", 1200, BAUD1200, false},    {"1800", 1800, BAUD1200, false},
    {"2400", 2400, BAUD2400, false},    {"4800", 4800, BAUD4800, false},
    {"9600", 9600, BAUD9600, false},    {"14400", 14400, BAUD14400, true},
    {"19200", 19200, BAUD19200, false}, {"38400", 38400, BAUD38400, false},
    {"56000", 56000, BAUD56000, true},  {"57600", 57600, BAUD57600, false},
    {"76800", 76800, BAUD57600, false}, {"115200", 115200, BAUD115200, false},
    {"128000", 128000, BAUD128000, true}, {"256000", 256000, BAUD256000, true},
    {"230400", 230400, BAUD230400, false}, {"460800", 460800, BAUD460800, false}, {"500000", 500000, BAUD500000, false}, {"576000", 576000, BAUD576000, false}, {"921600", 921600, BAUD921600, false}, {"1000000", 1000000, BAUD1000000, false}, {"1152000", 1152000, BAUD1152000, false}, {"1500000", 1500000, BAUD1500000, false}, {"2000000", 2000000, BAUD2000000, false}, {"2500000", 2500000, BAUD2500000, false}, {"3000000", 3000000, BAUD3000000, false}, {"3500000", 3500000, BAUD3500000, false}, {"4000000", 4000000, BAUD4000000, false},
};
// setBaudRate checks a value only against BAUD4000000 before it indexes the table, so a missing
// row would mean a read past the end. The assertion catches a changed row count, but not rows in
// the wrong order.
static_assert(std::size(bauds) == BAUD4000000 + 1);

// Builds a line with the prefix the captured log is compared with; the rest has to match letter
// for letter, double spaces included.
QString warning(const char *text)
{
    return QStringLiteral("warning: ") + QLatin1String(text);
}

// The value is printed unsigned, so 0xffffffff shows up as 4294967295 and not as -1.
QString ignored(const char *setting, quint32 value)
{
    return QStringLiteral("warning: Win_VarnSerialPort: ignoring %1 value %2, which is outside "
                          "its enumeration")
        .arg(QLatin1String(setting))
        .arg(value);
}

// The rules as the documentation states them, and what the emulated driver
// does with a configuration: it takes one only when it is valid.
class Model
{
public:
    // Takes the driver's state as it stands before the port exists, because open() builds on it
    // and several DCB fields are never written by the model.
    Model(VarnSerialBase::QueryMode mode, const DCB &driverDcb, const COMMTIMEOUTS &driverTimeouts)
        : mode(mode), driverDcb(driverDcb), driverTimeouts(driverTimeouts)
    {
    }

    // Stores the substitute even while closed, but prints and configures only when applies()
    // holds. BAUD1800 set on a closed port is therefore stored as BAUD1200 without a message, and
    // the later open() sees BAUD1200 and has no substitution left to report.
    void setBaudRate(quint32 value)
    {
        // A refused number changes nothing, yet its message is expected on a closed port too,
        // since this comes before the applies() test. The other setters with an enumeration do the
        // same.
        if (value > BAUD4000000)
            return refuse("baud rate", value);
        const BaudCase &rate = bauds[value];
        stored.BaudRate = rate.substitute;
        if (!applies())
            return;
        if (rate.substitute != BaudRateType(value))
            messages << QStringLiteral("warning: Win_VarnSerialPort: Windows does not support %1 "
                                       "baud operation.  Switching to %2 baud.")
                            .arg(QLatin1String(rate.name),
                                 QLatin1String(bauds[rate.substitute].name));
        // Repeated at each open(), because these rates are stored unchanged: a stored BAUD14400
        // warns again whenever the port is opened.
        if (rate.missingOnPosix)
            messages << QStringLiteral("warning: Win_VarnSerialPort Portability Warning: POSIX "
                                       "does not support %1 baud operation.")
                            .arg(QLatin1String(rate.name));
        portDcb.BaudRate = bauds[rate.substitute].bitsPerSecond;
        writeConfig();
    }

    // Keeps the stored data and stop bits a valid pair: 5 data bits exclude 2 stop bits, and 1.5
    // stop bits need 5 data bits. A clashing value is dropped, not stored for later. Going from 8
    // data and 2 stop bits to 5 and 1.5 thus takes three calls: one stop bit, 5 data bits, then
    // 1.5 stop bits.
    void setDataBits(quint32 value)
    {
        if (value > DATA_8)
            return refuse("data bits", value);
        const bool withTwoStopBits = stored.StopBits == STOP_2 && value == DATA_5;
        const bool withOneAndAHalf = stored.StopBits == STOP_1_5 && value != DATA_5;
        if (!withTwoStopBits && !withOneAndAHalf)
            stored.DataBits = DataBitsType(value);
        // On a closed port a clash is dropped without a message; only the getters show that the
        // value was not taken.
        if (!applies())
            return;
        if (withTwoStopBits) {
            messages << warning("Win_VarnSerialPort: 5 Data bits cannot be used with 2 stop bits.");
            return;
        }
        if (withOneAndAHalf) {
            messages << QStringLiteral("warning: Win_VarnSerialPort: %1 Data bits cannot be used "
                                       "with 1.5 stop bits.")
                            .arg(value + 5);
            return;
        }
        // The enumerators count up from 5 data bits, so value 3 becomes a ByteSize of 8.
        portDcb.ByteSize = BYTE(value + 5);
        writeConfig();
    }

    void setParity(quint32 value)
    {
        if (value > PAR_SPACE)
            return refuse("parity", value);
        stored.Parity = ParityType(value);
        if (!applies())
            return;
        if (value == PAR_MARK)
            messages << warning("Win_VarnSerialPort Portability Warning:  Mark parity is not "
                                "supported by POSIX systems");
        // Looks at the data bits stored at this moment. Changing to 8 data bits after space parity
        // is set prints nothing by itself; the warning then comes with the next open() or parity
        // call.
        if (value == PAR_SPACE && stored.DataBits == DATA_8)
            messages << warning("Win_VarnSerialPort Portability Warning: Space parity with 8 "
                                "data bits is not supported by POSIX systems.");
        portDcb.Parity = BYTE(value);
        // Parity checking follows the parity type, so PAR_NONE has to clear the flag as well as
        // the Parity field.
        portDcb.fParity = value != PAR_NONE;
        writeConfig();
    }

    // Mirror image of setDataBits: the same two forbidden pairs, seen from the stop bits, with the
    // stored data bits deciding.
    void setStopBits(quint32 value)
    {
        if (value > STOP_2)
            return refuse("stop bits", value);
        const bool twoWithFive = value == STOP_2 && stored.DataBits == DATA_5;
        const bool oneAndAHalfWithoutFive = value == STOP_1_5 && stored.DataBits != DATA_5;
        if (!twoWithFive && !oneAndAHalfWithoutFive)
            stored.StopBits = StopBitsType(value);
        if (!applies())
            return;
        // Comes before the refusals, so on an open port with 8 data bits STOP_1_5 prints two
        // messages, this one first and the refusal second. The message lists are compared in
        // order.
        if (value == STOP_1_5)
            messages << warning("Win_VarnSerialPort Portability Warning: 1.5 stop bit operation "
                                "is not supported by POSIX.");
        if (twoWithFive) {
            messages << warning("Win_VarnSerialPort: 2 stop bits cannot be used with 5 data bits");
            return;
        }
        if (oneAndAHalfWithoutFive) {
            messages << warning("Win_VarnSerialPort: 1.5 stop bits can only be used with 5 data "
                                "bits");
            return;
        }
        // Passed on without translation, which needs the enumerators to have the same numbers as
        // the Windows stop bit constants that writeConfig() compares with.
        portDcb.StopBits = BYTE(value);
        writeConfig();
    }

    void setFlowControl(quint32 value)
    {
        if (value > FLOW_XONXOFF)
            return refuse("flow control", value);
        stored.FlowControl = FlowType(value);
        if (!applies())
            return;
        // All four fields are written on each call, so switching from hardware to XON/XOFF also
        // turns the CTS and RTS handling off, and the other way round.
        portDcb.fOutxCtsFlow = value == FLOW_HARDWARE;
        portDcb.fRtsControl = value == FLOW_HARDWARE ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
        portDcb.fInX = value == FLOW_XONXOFF;
        portDcb.fOutX = value == FLOW_XONXOFF;
        writeConfig();
    }

    // Stores the clamped number as given, negatives included: -2 is stored as -2 although its
    // time-outs equal those of 0. A value of 10 gives 10 ms for the read interval and for both
    // constants, and the multipliers stay 0.
    void setTimeout(long value)
    {
        // Where long has 64 bits, a plain cast would wrap LONG_MAX to -1 and turn a very long wait
        // into an immediate return; clamping gives INT_MAX instead.
        stored.Timeout_Millisec = qint32(std::clamp<long>(value, INT_MIN, INT_MAX));
        const qint32 ms = stored.Timeout_Millisec;
        COMMTIMEOUTS computed{};
        // 0 and below: reads return at once, writes wait 500 ms at most.
        const bool immediate = ms <= 0;
        computed.ReadIntervalTimeout = immediate ? MAXDWORD : DWORD(ms);
        computed.ReadTotalTimeoutConstant = immediate ? 0 : DWORD(ms);
        computed.WriteTotalTimeoutConstant = immediate ? 500 : DWORD(ms);
        // Only an open handle takes them, and in EventDriven mode not even that.
        if (applies() && mode != VarnSerialBase::EventDriven)
            driverTimeouts = computed;
    }

    // Replays the stored settings through the ordinary setters, so their warnings are expected
    // again here. Opening an open port changes nothing and prints nothing.
    void open()
    {
        if (isOpen)
            return;
        // Starts from what the driver holds, not from the last portDcb, so fields without a
        // setter, such as fDtrControl, keep the driver's values.
        portDcb = driverDcb;
        portDcb.fBinary = TRUE;
        portDcb.fInX = FALSE;
        portDcb.fOutX = FALSE;
        portDcb.fAbortOnError = FALSE;
        portDcb.fNull = FALSE;
        // The setters do their work only when applies() holds, and isOpen becomes true only at the
        // end.
        reapplying = true;
        setBaudRate(stored.BaudRate);
        // The stored pair is valid, but the DCB can pass through an invalid one. If the driver
        // still holds 5 data and 1.5 stop bits and 8 and 1 are stored, this call makes 8 with 1.5,
        // which writeConfig() keeps from the driver; the next call makes 8 with 1, which goes
        // through.
        setDataBits(stored.DataBits);
        setStopBits(stored.StopBits);
        setParity(stored.Parity);
        setFlowControl(stored.FlowControl);
        setTimeout(stored.Timeout_Millisec);
        reapplying = false;
        writeConfig();
        // In this mode setTimeout() leaves the driver alone, so these values hold from open() on,
        // whatever time-out is stored.
        if (mode == VarnSerialBase::EventDriven)
            driverTimeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
        isOpen = true;
    }

    // The driver's DCB and time-outs stay as they are; the next open() starts from them.
    void close() { isOpen = false; }

    const VarnSerialBase::QueryMode mode;
    // Must equal the defaults of a port constructed without settings, which the check after
    // "construct()" compares.
    PortSettings stored{BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, 500};
    bool isOpen = false;
    // The last configuration the driver accepted. It outlives close().
    DCB driverDcb;
    COMMTIMEOUTS driverTimeouts;
    // What the call being modelled prints.
    QStringList messages;

private:
    // True while settings reach the driver: on an open port, or during the replay inside open().
    bool applies() const { return isOpen || reapplying; }

    void refuse(const char *setting, quint32 value) { messages << ignored(setting, value); }

    // Hands the whole DCB over or nothing. A rejected portDcb keeps its new field, so a later
    // setter can complete it to a valid configuration.
    void writeConfig()
    {
        const DCB &d = portDcb;
        const bool valid = d.BaudRate != 0 && d.ByteSize >= 5 && d.ByteSize <= 8
            && d.Parity <= SPACEPARITY && d.StopBits <= TWOSTOPBITS
            && !(d.ByteSize == 5 && d.StopBits == TWOSTOPBITS)
            && !(d.ByteSize != 5 && d.StopBits == ONE5STOPBITS);
        if (valid)
            driverDcb = portDcb;
    }

    bool reapplying = false;
    // The port's working copy, which may for a moment differ from driverDcb; open() refreshes it.
    DCB portDcb{};
};

// One type for both values makes callers cast the enumerations to quint32. Values are shown as
// qint64, wide enough for a DWORD such as MAXDWORD as well as for a negative time-out.
template <typename T>
void compareField(QStringList &differences, const char *name, T actual, T expected)
{
    if (actual != expected)
        differences << QStringLiteral("%1 is %2, expected %3")
                           .arg(QLatin1String(name))
                           .arg(qint64(actual))
                           .arg(qint64(expected));
}

// Gathers all mismatches instead of stopping at the first, since one wrong rule often shows in a
// getter, the DCB and the messages together. An empty list means agreement.
QStringList differences(const ProbePort &port, const Model &model, const QStringList &printed)
{
    QStringList found;
    compareField(found, "baudRate()", quint32(port.baudRate()), quint32(model.stored.BaudRate));
    compareField(found, "dataBits()", quint32(port.dataBits()), quint32(model.stored.DataBits));
    compareField(found, "parity()", quint32(port.parity()), quint32(model.stored.Parity));
    compareField(found, "stopBits()", quint32(port.stopBits()), quint32(model.stored.StopBits));
    compareField(found, "flowControl()", quint32(port.flowControl()),
                 quint32(model.stored.FlowControl));
    compareField(found, "stored time-out", port.storedTimeout(), model.stored.Timeout_Millisec);
    compareField(found, "isOpen()", port.isOpen(), model.isOpen);

    const DCB d = win32emu::dcb(port1);
    const DCB &m = model.driverDcb;
    compareField(found, "DCB BaudRate", d.BaudRate, m.BaudRate);
    compareField(found, "DCB ByteSize", d.ByteSize, m.ByteSize);
    compareField(found, "DCB Parity", d.Parity, m.Parity);
    compareField(found, "DCB StopBits", d.StopBits, m.StopBits);
    compareField(found, "DCB fParity", d.fParity, m.fParity);
    compareField(found, "DCB fOutxCtsFlow", d.fOutxCtsFlow, m.fOutxCtsFlow);
    compareField(found, "DCB fRtsControl", d.fRtsControl, m.fRtsControl);
    compareField(found, "DCB fInX", d.fInX, m.fInX);
    compareField(found, "DCB fOutX", d.fOutX, m.fOutX);
    compareField(found, "DCB fBinary", d.fBinary, m.fBinary);
    compareField(found, "DCB fAbortOnError", d.fAbortOnError, m.fAbortOnError);
    compareField(found, "DCB fNull", d.fNull, m.fNull);
    // The model has no rule that writes this field or the next, so both must still hold what the
    // driver started with.
    compareField(found, "DCB fDtrControl", d.fDtrControl, m.fDtrControl);
    compareField(found, "DCB fOutxDsrFlow", d.fOutxDsrFlow, m.fOutxDsrFlow);

    const COMMTIMEOUTS t = win32emu::timeouts(port1);
    const COMMTIMEOUTS &e = model.driverTimeouts;
    compareField(found, "ReadIntervalTimeout", t.ReadIntervalTimeout, e.ReadIntervalTimeout);
    compareField(found, "ReadTotalTimeoutMultiplier", t.ReadTotalTimeoutMultiplier,
                 e.ReadTotalTimeoutMultiplier);
    compareField(found, "ReadTotalTimeoutConstant", t.ReadTotalTimeoutConstant,
                 e.ReadTotalTimeoutConstant);
    compareField(found, "WriteTotalTimeoutMultiplier", t.WriteTotalTimeoutMultiplier,
                 e.WriteTotalTimeoutMultiplier);
    compareField(found, "WriteTotalTimeoutConstant", t.WriteTotalTimeoutConstant,
                 e.WriteTotalTimeoutConstant);

    // Exact comparison: a missing, extra or reordered message counts as a difference.
    if (printed != model.messages)
        found << QStringLiteral("printed [%1], expected [%2]")
                     .arg(printed.join(QLatin1String(" | ")),
                          model.messages.join(QLatin1String(" | ")));
    return found;
}

// Mostly enumerators, sometimes a number beyond the last one.
quint32 enumValue(std::mt19937 &random, quint32 last)
{
    // 1 and 2 are offsets past the last enumerator; the larger ones are used as they are, with
    // both sides of the sign bit among them.
    static const quint32 outside[] = {1, 2, 200, 0x7fffffffu, 0x80000000u, 0xffffffffu};
    // Four draws in five stay inside the enumeration.
    if (std::uniform_int_distribution<int>(0, 4)(random) != 0)
        return std::uniform_int_distribution<quint32>(0, last)(random);
    const quint32 pick = outside[std::uniform_int_distribution<std::size_t>(0, std::size(outside) - 1)(random)];
    // With DATA_8, which is 3, the offsets give 4 and 5.
    return pick <= 2 ? last + pick : pick;
}

// One draw in four covers the whole range of long; the rest pick from the edges: around 0, where
// reads become immediate, and at the limits of int and long, where clamping starts.
long timeoutValue(std::mt19937 &random)
{
    static const long special[] = {-1, 0, 1, 10, 500, -2, INT_MAX, INT_MIN, LONG_MAX, LONG_MIN};
    if (std::uniform_int_distribution<int>(0, 3)(random) == 0)
        return std::uniform_int_distribution<long>(LONG_MIN, LONG_MAX)(random);
    return special[std::uniform_int_distribution<std::size_t>(0, std::size(special) - 1)(random)];
}

// Runs one sequence; returns the first difference with its trace, or nothing.
QString runSequence(quint64 seed)
{
    // Folds the upper half of the seed into the lower, as the generator takes 32 bits. Every later
    // choice comes from this one generator in a fixed order, so adding or moving a draw changes
    // what an old seed replays. The distributions also differ between standard libraries.
    std::mt19937 random(static_cast<std::mt19937::result_type>(seed ^ (seed >> 32)));
    win32emu::reset();
    win32emu::addPort(port1);
    const auto mode = std::uniform_int_distribution<int>(0, 1)(random) ? VarnSerialBase::EventDriven
                                                                         : VarnSerialBase::Polling;
    // After addPort(), so there is a driver state to copy, and before the port is constructed, so
    // the port cannot have touched it.
    Model model(mode, win32emu::dcb(port1), win32emu::timeouts(port1));
    MessageLog log;
    QStringList trace;
    QString failure;
    {
        std::unique_ptr<ProbePort> port;
        // Takes the captured messages, compares, and clears the model's list for the next call. It
        // keeps an earlier failure, such as a wrong answer from open(), in place of its own
        // findings.
        auto check = [&](const QString &call) {
            trace << call;
            const QStringList found = differences(*port, model, log.take());
            if (!found.isEmpty() && failure.isEmpty())
                failure = found.join(QLatin1String("; "));
            model.messages.clear();
            return failure.isEmpty();
        };

        // Half the ports get their first settings through the constructor.
        if (std::uniform_int_distribution<int>(0, 1)(random)) {
            // The braces fix the order of the draws from left to right, which a replay relies on.
            // The time-out is narrowed to qint32 here, before the model sees it.
            const PortSettings given{BaudRateType(enumValue(random, BAUD4000000)),
                                     DataBitsType(enumValue(random, DATA_8)),
                                     ParityType(enumValue(random, PAR_SPACE)),
                                     StopBitsType(enumValue(random, STOP_2)),
                                     FlowType(enumValue(random, FLOW_XONXOFF)),
                                     qint32(timeoutValue(random))};
            // The model is still closed, so only out-of-range numbers print. Data bits go before
            // stop bits, and the order shows: given 5 data and 2 stop bits, 5 is stored and the 2
            // is dropped, leaving 5 and 1. The other order would leave 8 and 2.
            model.setBaudRate(given.BaudRate);
            model.setDataBits(given.DataBits);
            model.setStopBits(given.StopBits);
            model.setParity(given.Parity);
            model.setFlowControl(given.FlowControl);
            model.setTimeout(given.Timeout_Millisec);
            port = std::make_unique<ProbePort>(QStringLiteral("COM1"), given, mode);
            check(QStringLiteral("construct(%1, %2, %3, %4, %5, %6)")
                      .arg(given.BaudRate)
                      .arg(given.DataBits)
                      .arg(given.Parity)
                      .arg(given.StopBits)
                      .arg(given.FlowControl)
                      .arg(given.Timeout_Millisec));
        } else {
            port = std::make_unique<ProbePort>(QStringLiteral("COM1"), mode);
            check(QStringLiteral("construct()"));
        }

        const int length = std::uniform_int_distribution<int>(1, longestSequence)(random);
        for (int step = 0; step < length && failure.isEmpty(); ++step) {
            // Eight actions with two of the sixteen numbers each, so all are equally likely, and
            // setters run on both open and closed ports.
            const int action = std::uniform_int_distribution<int>(0, 15)(random);
            QString call;
            if (action < 2) {
                const quint32 value = enumValue(random, BAUD4000000);
                call = QStringLiteral("setBaudRate(%1)").arg(value);
                model.setBaudRate(value);
                port->setBaudRate(BaudRateType(value));
            } else if (action < 4) {
                const quint32 value = enumValue(random, DATA_8);
                call = QStringLiteral("setDataBits(%1)").arg(value);
                model.setDataBits(value);
                port->setDataBits(DataBitsType(value));
            } else if (action < 6) {
                const quint32 value = enumValue(random, PAR_SPACE);
                call = QStringLiteral("setParity(%1)").arg(value);
                model.setParity(value);
                port->setParity(ParityType(value));
            } else if (action < 8) {
                const quint32 value = enumValue(random, STOP_2);
                call = QStringLiteral("setStopBits(%1)").arg(value);
                model.setStopBits(value);
                port->setStopBits(StopBitsType(value));
            } else if (action < 10) {
                const quint32 value = enumValue(random, FLOW_XONXOFF);
                call = QStringLiteral("setFlowControl(%1)").arg(value);
                model.setFlowControl(value);
                port->setFlowControl(FlowType(value));
            } else if (action < 12) {
                const long value = timeoutValue(random);
                call = QStringLiteral("setTimeout(%1)").arg(value);
                model.setTimeout(value);
                port->setTimeout(value);
            } else if (action < 14) {
                call = QStringLiteral("open()");
                // Taken before model.open(), which sets isOpen.
                const bool wasOpen = model.isOpen;
                model.open();
                // open() has to return true on a closed port and false on one already open, so an
                // answer equal to wasOpen is wrong.
                if (port->open(readWrite) == wasOpen)
                    failure = QStringLiteral("open() answered %1").arg(wasOpen);
            } else {
                call = QStringLiteral("close()");
                model.close();
                port->close();
            }
            check(call);
        }
    }
    // Stands outside the block above, so the port has been destroyed, possibly while still open,
    // before the handles are counted.
    if (failure.isEmpty() && (win32emu::liveHandles() != 0 || win32emu::invalidCloses() != 0))
        failure = QStringLiteral("handles left after the port went: %1 live, %2 closed twice")
                      .arg(win32emu::liveHandles())
                      .arg(win32emu::invalidCloses());
    if (failure.isEmpty())
        return QString();
    // The loop ends at the first failure, so when a check failed the last call in the trace is the
    // one that showed it.
    return QStringLiteral("%1 mode, after %2: %3")
        .arg(mode == VarnSerialBase::EventDriven ? QLatin1String("EventDriven")
                                                 : QLatin1String("Polling"),
             trace.join(QLatin1String(", ")), failure);
}

} // namespace

class TestWinStoringRules : public QObject
{
    Q_OBJECT

private slots:
    // These two run around the test function as a whole, not around each sequence; runSequence
    // resets the emulator and counts handles itself.
    void init() { startTest(); }
    void cleanup() { verifyHandlesReleased(); }

    void randomSequencesFollowTheRules();
};

void TestWinStoringRules::randomSequencesFollowTheRules()
{
    const QString replay = QProcessEnvironment::systemEnvironment().value(
        QStringLiteral("VARNPORT_MODEL_SEED"));
    // Base 0 lets the variable hold a decimal number or one with a 0x prefix.
    const quint64 base = replay.isEmpty() ? std::random_device{}() : replay.toULongLong(nullptr, 0);
    const int count = replay.isEmpty() ? sequences : 1;
    for (int index = 0; index < count; ++index) {
        // Each sequence has a seed of its own: with base 1000 the third runs on 1002, and
        // replaying 1002 runs just that one, without the two before it.
        const quint64 seed = base + quint64(index);
        const QString failure = runSequence(seed);
        if (!failure.isEmpty())
            QFAIL(qPrintable(QStringLiteral("sequence seed %1 (replay with VARNPORT_MODEL_SEED=%1): %2")
                                 .arg(seed)
                                 .arg(failure)));
    }
    qInfo("%d sequences from seed %llu followed the rules", count, base);
}

QTEST_GUILESS_MAIN(TestWinStoringRules)
#include "tst_win_storing_rules.moc"
