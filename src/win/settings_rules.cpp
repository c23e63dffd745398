// The line settings: the rules of each setter as tables, the pure editors
// of a DCB, and the one place that writes the configuration to the device.

#include "settings_rules_p.h"
#include "ruletable_p.h"

#include <iterator>

using namespace winport;

namespace {

struct BaudRule
{
    BaudRateType argument;
    BaudRateType stored;
    DWORD rate;
    const char *warning;
};

constexpr BaudRule baudRules[] = {
    {BAUD50, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 50 baud operation.  Switching to 110 baud."},
    {BAUD75, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 75 baud operation.  Switching to 110 baud."},
    {BAUD110, BAUD110, CBR_110, nullptr},
    {BAUD134, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 134.5 baud operation.  Switching to 110 "
     "baud."},
    {BAUD150, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 150 baud operation.  Switching to 110 baud."},
    {BAUD200, BAUD110, CBR_110,
     "Win_VarnSerialPort: Windows does not support 200 baud operation.  Switching to 110 baud."},
    {BAUD300, BAUD300, CBR_300, nullptr},
    {BAUD600, BAUD600, CBR_600, nullptr},
    {BAUD1200, BAUD1200, CBR_1200, nullptr},
    {BAUD1800, BAUD1200, CBR_1200,
     "Win_VarnSerialPort: Windows does not support 1800 baud operation.  Switching to 1200 "
     "baud."},
    {BAUD2400, BAUD2400, CBR_2400, nullptr},
    {BAUD4800, BAUD4800, CBR_4800, nullptr},
    {BAUD9600, BAUD9600, CBR_9600, nullptr},
    {BAUD14400, BAUD14400, CBR_14400,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 14400 baud operation."},
    {BAUD19200, BAUD19200, CBR_19200, nullptr},
    {BAUD38400, BAUD38400, CBR_38400, nullptr},
    {BAUD56000, BAUD56000, CBR_56000,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 56000 baud operation."},
    {BAUD57600, BAUD57600, CBR_57600, nullptr},
    {BAUD76800, BAUD57600, CBR_57600,
     "Win_VarnSerialPort: Windows does not support 76800 baud operation.  Switching to 57600 "
     "baud."},
    {BAUD115200, BAUD115200, CBR_115200, nullptr},
    {BAUD128000, BAUD128000, CBR_128000,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 128000 baud operation."},
    {BAUD256000, BAUD256000, CBR_256000,
     "Win_VarnSerialPort Portability Warning: POSIX does not support 256000 baud operation."},
    {BAUD230400, BAUD230400, 230400, nullptr},
    {BAUD460800, BAUD460800, 460800, nullptr},
    {BAUD500000, BAUD500000, 500000, nullptr},
    {BAUD576000, BAUD576000, 576000, nullptr},
    {BAUD921600, BAUD921600, 921600, nullptr},
    {BAUD1000000, BAUD1000000, 1000000, nullptr},
    {BAUD1152000, BAUD1152000, 1152000, nullptr},
    {BAUD1500000, BAUD1500000, 1500000, nullptr},
    {BAUD2000000, BAUD2000000, 2000000, nullptr},
    {BAUD2500000, BAUD2500000, 2500000, nullptr},
    {BAUD3000000, BAUD3000000, 3000000, nullptr},
    {BAUD3500000, BAUD3500000, 3500000, nullptr},
    {BAUD4000000, BAUD4000000, 4000000, nullptr},
};

struct DataBitsRule
{
    DataBitsType argument;
    BYTE byteSize;
    StopBitsType refusedWith;
    const char *refusal;
};

constexpr DataBitsRule dataBitsRules[] = {
    {DATA_5, 5, STOP_2, "Win_VarnSerialPort: 5 Data bits cannot be used with 2 stop bits."},
    {DATA_6, 6, STOP_1_5, "Win_VarnSerialPort: 6 Data bits cannot be used with 1.5 stop bits."},
    {DATA_7, 7, STOP_1_5, "Win_VarnSerialPort: 7 Data bits cannot be used with 1.5 stop bits."},
    {DATA_8, 8, STOP_1_5, "Win_VarnSerialPort: 8 Data bits cannot be used with 1.5 stop bits."},
};

struct ParityRule
{
    ParityType argument;
    bool checked;
    const char *warning;
    bool warnsOnlyWithEightDataBits;
};

constexpr ParityRule parityRules[] = {
    {PAR_NONE, false, nullptr, false},
    {PAR_ODD, true, nullptr, false},
    {PAR_EVEN, true, nullptr, false},
    {PAR_MARK, true,
     "Win_VarnSerialPort Portability Warning:  Mark parity is not supported by POSIX systems",
     false},
    {PAR_SPACE, true,
     "Win_VarnSerialPort Portability Warning: Space parity with 8 data bits is not supported by "
     "POSIX systems.",
     true},
};

// The DCB numbers its parities as the enumeration does.
static_assert(NOPARITY == PAR_NONE && ODDPARITY == PAR_ODD && EVENPARITY == PAR_EVEN
              && MARKPARITY == PAR_MARK && SPACEPARITY == PAR_SPACE);

struct StopBitsRule
{
    StopBitsType argument;
    BYTE stopBits;
    const char *portabilityWarning;
    bool requiresFiveDataBits;
    bool refusesFiveDataBits;
    const char *refusal;
};

constexpr StopBitsRule stopBitsRules[] = {
    {STOP_1, ONESTOPBIT, nullptr, false, false, nullptr},
    {STOP_1_5, ONE5STOPBITS,
     "Win_VarnSerialPort Portability Warning: 1.5 stop bit operation is not supported by POSIX.",
     true, false, "Win_VarnSerialPort: 1.5 stop bits can only be used with 5 data bits"},
    {STOP_2, TWOSTOPBITS, nullptr, false, true,
     "Win_VarnSerialPort: 2 stop bits cannot be used with 5 data bits"},
};

bool refusesDataBits(const StopBitsRule &rule, DataBitsType dataBits)
{
    return dataBits == DATA_5 ? rule.refusesFiveDataBits : rule.requiresFiveDataBits;
}

struct FlowRule
{
    FlowType argument;
    bool ctsPacesOutput;
    DWORD rtsControl;
    bool xonXoff;
};

constexpr FlowRule flowRules[] = {
    {FLOW_OFF, false, RTS_CONTROL_DISABLE, false},
    {FLOW_HARDWARE, true, RTS_CONTROL_HANDSHAKE, false},
    {FLOW_XONXOFF, false, RTS_CONTROL_DISABLE, true},
};

static_assert(indexedByArgument(baudRules) && std::size(baudRules) == BAUD4000000 + 1);

static_assert(indexedByArgument(dataBitsRules) && std::size(dataBitsRules) == DATA_8 + 1);

static_assert(indexedByArgument(parityRules) && std::size(parityRules) == PAR_SPACE + 1);

static_assert(indexedByArgument(stopBitsRules) && std::size(stopBitsRules) == STOP_2 + 1);

static_assert(indexedByArgument(flowRules) && std::size(flowRules) == FLOW_XONXOFF + 1);

void warnIfSet(const char *warning)
{
    if (warning)
        qCWarning(lcVarnPort, "%s", warning);
}

// Such a number is neither stored nor written: in the DCB the driver would
// refuse it, and with it every later configuration until it was replaced.
void warnUnknown(const char *setting, quint32 value)
{
    qCWarning(lcVarnPort,
              "Win_VarnSerialPort: ignoring %s value %u, which is outside its enumeration",
              setting, value);
}

// The edits of one setting on a DCB or time-out record, free of any device.
void applyBaudRate(DCB &dcb, DWORD rate)
{
    dcb.BaudRate = rate;
}

void applyDataBits(DCB &dcb, BYTE byteSize)
{
    dcb.ByteSize = byteSize;
}

void applyParity(DCB &dcb, const ParityRule &rule)
{
    dcb.Parity = BYTE(rule.argument);
    dcb.fParity = rule.checked;
}

void applyStopBits(DCB &dcb, BYTE stopBits)
{
    dcb.StopBits = stopBits;
}

void applyFlowControl(DCB &dcb, const FlowRule &rule)
{
    dcb.fOutxCtsFlow = rule.ctsPacesOutput;
    dcb.fRtsControl = rule.rtsControl;
    dcb.fInX = rule.xonXoff;
    dcb.fOutX = rule.xonXoff;
}

template <typename Rule, std::size_t N, typename Matches>
const Rule *findRule(const Rule (&rules)[N], Matches matches)
{
    const auto found = std::find_if(std::begin(rules), std::end(rules), matches);
    return found == std::end(rules) ? nullptr : found;
}

// The enumerator that names a rate exactly, if any.
const BaudRule *enumeratorOfRate(DWORD rate)
{
    return findRule(baudRules, [&](const BaudRule &row) {
        return row.rate == rate && row.stored == row.argument;
    });
}

// The settings a DCB stands for, read back from the device after it refused
// one: each field the enumerations can name replaces the stored one.
void storeSettingsOf(const DCB &dcb, PortSettings &settings)
{
    if (const BaudRule *rule = enumeratorOfRate(dcb.BaudRate))
        settings.BaudRate = rule->argument;
    if (const DataBitsRule *rule = findRule(dataBitsRules, [&](const DataBitsRule &row) {
            return row.byteSize == dcb.ByteSize;
        }))
        settings.DataBits = rule->argument;
    if (const ParityRule *rule = ruleFor(parityRules, dcb.Parity))
        settings.Parity = rule->argument;
    if (const StopBitsRule *rule = findRule(stopBitsRules, [&](const StopBitsRule &row) {
            return row.stopBits == dcb.StopBits;
        }))
        settings.StopBits = rule->argument;
    if (const FlowRule *rule = findRule(flowRules, [&](const FlowRule &row) {
            return row.ctsPacesOutput == bool(dcb.fOutxCtsFlow) && row.xonXoff == bool(dcb.fOutX)
                && row.xonXoff == bool(dcb.fInX);
        }))
        settings.FlowControl = rule->argument;
}

// True when the device runs the size, parity, stop bits and flow control
// that were written. fRtsControl is left out: Wine reports there something
// other than the handshake it was given, and hardware flow shows in
// fOutxCtsFlow anyway.
bool keptLineSettings(const DCB &device, const DCB &written)
{
    return device.ByteSize == written.ByteSize && device.Parity == written.Parity
        && device.StopBits == written.StopBits && device.fOutxCtsFlow == written.fOutxCtsFlow
        && device.fOutX == written.fOutX && device.fInX == written.fInX;
}

} // namespace

namespace winport {

// 0 and any negative value ask for reads that return at once with whatever
// has arrived, as on POSIX; for Windows, all zeros would instead mean a read
// that waits until its buffer is full, and a negative number cast to a DWORD
// a wait of weeks. A write waits for room at most the time-out as a whole: a
// per-byte bound would let 8 KiB held by flow control wait over an hour.
void applyTimeout(COMMTIMEOUTS &timeouts, qint32 millisec)
{
    const bool immediate = millisec <= 0;
    timeouts.ReadIntervalTimeout = immediate ? MAXDWORD : DWORD(millisec);
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = immediate ? 0 : DWORD(millisec);
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = DWORD(immediate ? defaultOutputStallMs : millisec);
}

// Event-driven reads take what has arrived; writes have no time-out.
void applyEventDrivenTimeouts(COMMTIMEOUTS &timeouts)
{
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = 0;
}

void applyBinaryMode(DCB &dcb)
{
    dcb.fBinary = TRUE;
    dcb.fInX = FALSE;
    dcb.fOutX = FALSE;
    dcb.fAbortOnError = FALSE;
    dcb.fNull = FALSE;
}

// Reads under these time-outs return at once with what is queued.
bool readsAtOnce(const COMMTIMEOUTS &timeouts)
{
    return timeouts.ReadIntervalTimeout == MAXDWORD && timeouts.ReadTotalTimeoutMultiplier == 0
        && timeouts.ReadTotalTimeoutConstant == 0;
}

qint32 bitsPerSecondOf(BaudRateType baudRate)
{
    const BaudRule *rule = ruleFor(baudRules, baudRate);
    return rule ? qint32(rule->rate) : 0;
}

} // namespace winport

bool Win_VarnSerialPortPrivate::appliesToDevice() const
{
    return (deviceOpen() && !deviceLost) || applyingStoredSettings;
}

// The one place the configuration goes to the device. A refusal is said and
// recorded, and what the device really has replaces what was asked for, so
// the getters tell the truth.
void Win_VarnSerialPortPrivate::writeCommConfig(const char *what)
{
    if (applyingStoredSettings)
        return;
    DCB actual{};
    actual.DCBlength = sizeof(DCB);
    if (SetCommConfig(q->Win_Handle, &q->Win_CommConfig, sizeof(COMMCONFIG))) {
        // A driver may take the configuration and keep some of its own
        // fields: that is a refusal too. The rate has its own read-back
        // (confirmRate), which names the rates.
        if (!GetCommState(q->Win_Handle, &actual)
            || keptLineSettings(actual, q->Win_CommConfig.dcb))
            return;
        qCWarning(lcVarnPort, "Win_VarnSerialPort: the device did not take the %s", what);
        q->setLastError(ERR_IO);
        actual.BaudRate = q->Win_CommConfig.dcb.BaudRate;
        q->Win_CommConfig.dcb = actual;
        storeSettingsOf(actual, q->Settings);
        return;
    }
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return;
    warnRefused(what, error);
    q->setLastError(ERR_IO);
    if (GetCommState(q->Win_Handle, &actual)) {
        q->Win_CommConfig.dcb = actual;
        storeSettingsOf(actual, q->Settings);
        bitsPerSecond = qint32(actual.BaudRate);
    }
}

void Win_VarnSerialPortPrivate::writeCommTimeouts()
{
    if (SetCommTimeouts(q->Win_Handle, &q->Win_CommTimeouts)) {
        deviceTimeouts = q->Win_CommTimeouts;
        return;
    }
    const DWORD error = GetLastError();
    if (failedWithLoss(error))
        return;
    warnRefused("time-outs", error);
    q->setLastError(ERR_IO);
    if (GetCommTimeouts(q->Win_Handle, &q->Win_CommTimeouts))
        deviceTimeouts = q->Win_CommTimeouts;
}

void Win_VarnSerialPort::setBaudRate(BaudRateType baudRate)
{
    const BaudRule *rule = ruleFor(baudRules, baudRate);
    if (!rule) {
        warnUnknown("baud rate", baudRate);
        return;
    }
    const VarnPortLock lock(mutex);
    const qint32 previous = d->bitsPerSecond;
    Settings.BaudRate = rule->stored;
    d->bitsPerSecond = qint32(rule->rate);
    if (!d->appliesToDevice())
        return;
    warnIfSet(rule->warning);
    applyBaudRate(Win_CommConfig.dcb, rule->rate);
    d->writeCommConfig("baud rate");
    d->confirmRate(previous);
}

void Win_VarnSerialPort::setBaudRate(qint32 rate)
{
    if (rate <= 0) {
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: refusing the baud rate %d, which is no number of bits per "
                  "second",
                  int(rate));
        return;
    }
    const VarnPortLock lock(mutex);
    const qint32 previous = d->bitsPerSecond;
    d->bitsPerSecond = rate;
    if (const BaudRule *rule = enumeratorOfRate(DWORD(rate)))
        Settings.BaudRate = rule->argument;
    if (!d->appliesToDevice())
        return;
    applyBaudRate(Win_CommConfig.dcb, DWORD(rate));
    d->writeCommConfig(QByteArray("baud rate " + QByteArray::number(rate)).constData());
    d->confirmRate(previous);
}

qint32 Win_VarnSerialPort::baudRateValue() const
{
    const VarnPortLock lock(mutex);
    return d->bitsPerSecond;
}

// Some drivers take a rate they cannot run and run another (Wine runs 38400
// then): what the device reports decides. A rate it did not take gives way
// to the one before, as a refused one does.
void Win_VarnSerialPortPrivate::confirmRate(std::optional<qint32> previous)
{
    if (applyingStoredSettings)
        return;
    DCB actual{};
    actual.DCBlength = sizeof(DCB);
    if (!GetCommState(q->Win_Handle, &actual) || qint32(actual.BaudRate) == bitsPerSecond)
        return;
    const qint32 asked = bitsPerSecond;
    q->setLastError(ERR_IO);
    if (previous && *previous != qint32(actual.BaudRate)) {
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: the device did not take the baud rate %d; it stays at %d",
                  int(asked), int(*previous));
        applyBaudRate(q->Win_CommConfig.dcb, DWORD(*previous));
        writeCommConfig("previous baud rate");
        bitsPerSecond = *previous;
    } else {
        qCWarning(lcVarnPort,
                  "Win_VarnSerialPort: the device did not take the baud rate %d; it runs at %lu",
                  int(asked), static_cast<unsigned long>(actual.BaudRate));
        q->Win_CommConfig.dcb.BaudRate = actual.BaudRate;
        bitsPerSecond = qint32(actual.BaudRate);
    }
    if (const BaudRule *rule = enumeratorOfRate(DWORD(bitsPerSecond)))
        q->Settings.BaudRate = rule->argument;
}

void Win_VarnSerialPort::setDataBits(DataBitsType dataBits)
{
    const DataBitsRule *rule = ruleFor(dataBitsRules, dataBits);
    if (!rule) {
        warnUnknown("data bits", dataBits);
        return;
    }
    const VarnPortLock lock(mutex);
    const bool refused = Settings.StopBits == rule->refusedWith;
    if (!refused)
        Settings.DataBits = dataBits;
    if (!d->appliesToDevice())
        return;
    if (refused) {
        qCWarning(lcVarnPort, "%s", rule->refusal);
        return;
    }
    applyDataBits(Win_CommConfig.dcb, rule->byteSize);
    d->writeCommConfig("data bits");
}

void Win_VarnSerialPort::setParity(ParityType parity)
{
    const ParityRule *rule = ruleFor(parityRules, parity);
    if (!rule) {
        warnUnknown("parity", parity);
        return;
    }
    const VarnPortLock lock(mutex);
    Settings.Parity = parity;
    if (!d->appliesToDevice())
        return;
    if (!rule->warnsOnlyWithEightDataBits || Settings.DataBits == DATA_8)
        warnIfSet(rule->warning);
    applyParity(Win_CommConfig.dcb, *rule);
    d->writeCommConfig("parity");
}

void Win_VarnSerialPort::setStopBits(StopBitsType stopBits)
{
    const StopBitsRule *rule = ruleFor(stopBitsRules, stopBits);
    if (!rule) {
        warnUnknown("stop bits", stopBits);
        return;
    }
    const VarnPortLock lock(mutex);
    const bool refused = refusesDataBits(*rule, Settings.DataBits);
    if (!refused)
        Settings.StopBits = stopBits;
    if (!d->appliesToDevice())
        return;
    warnIfSet(rule->portabilityWarning);
    if (refused) {
        qCWarning(lcVarnPort, "%s", rule->refusal);
        return;
    }
    applyStopBits(Win_CommConfig.dcb, rule->stopBits);
    d->writeCommConfig("stop bits");
}

void Win_VarnSerialPort::setFlowControl(FlowType flow)
{
    const FlowRule *rule = ruleFor(flowRules, flow);
    if (!rule) {
        warnUnknown("flow control", flow);
        return;
    }
    const VarnPortLock lock(mutex);
    Settings.FlowControl = flow;
    if (!d->appliesToDevice())
        return;
    applyFlowControl(Win_CommConfig.dcb, *rule);
    d->writeCommConfig("flow control");
}

void Win_VarnSerialPort::setTimeout(long millisec)
{
    const VarnPortLock lock(mutex);
    const qint32 ms = clampTimeout(millisec);
    Settings.Timeout_Millisec = ms;
    applyTimeout(Win_CommTimeouts, ms);
    // Event-driven reads keep the time-outs open() gave the device.
    if (d->appliesToDevice() && queryMode() != EventDriven)
        d->writeCommTimeouts();
}
