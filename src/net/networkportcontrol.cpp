// The network port's COM-PORT session: the setters, the requests they send,
// the server's answers and reports, and the warnings when an answer is not
// what was asked. Each request and answer carries the option's own number
// for its value (a speed in bits per second, a data size of 5 to 8, ...).

#include "varnnetworkport_p.h"

#include "networklogging_p.h"

#include <QtCore/QMetaObject>

#include <limits>

namespace {

using Kind = SettingKind;

// Indexed by SettingKind, so the order must match that enumeration; the assertion below catches a
// wrong count but not a swapped pair.
const char *const kindNames[] = {"speed", "data bits", "parity", "stop bits", "flow control",
                                 "DTR",   "RTS",       "break",  "purge of"};
static_assert(std::size(kindNames) == settingKindCount);

// These three are indexed by the library's enumerators, not by the option's codes: in the option
// XON/XOFF (2) comes before hardware (3), in flowNames after it.
const char *const parityNames[] = {"none", "odd", "even", "mark", "space"};
const char *const stopNames[] = {"1", "1.5", "2"};
const char *const flowNames[] = {"off", "RTS/CTS", "XON/XOFF"};
// Indexed by the PURGE-DATA value itself, 1 to 3; the empty first entry fills slot 0, which
// names() keeps valueText() from reaching.
const char *const purgeNames[] = {"", "input", "output", "input and output"};

// The SET-CONTROL answers fall into groups by value; each group answers
// one setting.
std::optional<Kind> controlKindOf(quint8 value)
{
    // The tests run upward and lean on each other: 5 (break on) fails the first, passes the
    // second, and so is a break answer.
    if (value <= comport::CONTROL_FLOW_HARDWARE)
        return Kind::Flow;
    if (value <= comport::CONTROL_BREAK_OFF)
        return Kind::Break;
    if (value <= comport::CONTROL_DTR_OFF)
        return Kind::Dtr;
    if (value <= comport::CONTROL_RTS_OFF)
        return Kind::Rts;
    // Inbound flow control and the DCD, DTR and DSR flow modes: never asked.
    return std::nullopt;
}

// Whether an answer's value names a state of its setting; servers answer a
// setting they cannot show with its request value.
bool names(Kind kind, quint32 value)
{
    switch (kind) {
    case Kind::BaudRate:
        return value > 0;
    case Kind::DataBits:
        // The cast keeps only the low byte, so 261 would pass as 5 data bits without the range
        // check beside it.
        return comport::dataBitsOf(quint8(value)).has_value() && value <= 0xff;
    case Kind::Parity:
        return comport::parityOf(quint8(value)).has_value() && value <= 0xff;
    case Kind::StopBits:
        return comport::stopBitsOf(quint8(value)).has_value() && value <= 0xff;
    case Kind::Flow:
        return comport::flowOf(quint8(value)).has_value() && value <= 0xff;
    case Kind::Dtr:
        return value == comport::CONTROL_DTR_ON || value == comport::CONTROL_DTR_OFF;
    case Kind::Rts:
        return value == comport::CONTROL_RTS_ON || value == comport::CONTROL_RTS_OFF;
    case Kind::Break:
        return value == comport::CONTROL_BREAK_ON || value == comport::CONTROL_BREAK_OFF;
    case Kind::Purge:
        return value >= comport::PURGE_RECEIVE && value <= comport::PURGE_BOTH;
    }
    return false;
}

// A value that names no state is shown as its bare number; past that test the conversions are sure
// to yield an enumerator and are dereferenced unchecked.
QString valueText(Kind kind, quint32 value)
{
    if (!names(kind, value))
        return QString::number(value);
    switch (kind) {
    case Kind::BaudRate:
    case Kind::DataBits:
        return QString::number(value);
    case Kind::Parity:
        return QLatin1String(parityNames[*comport::parityOf(quint8(value))]);
    case Kind::StopBits:
        return QLatin1String(stopNames[*comport::stopBitsOf(quint8(value))]);
    case Kind::Flow:
        return QLatin1String(flowNames[*comport::flowOf(quint8(value))]);
    case Kind::Dtr:
        return QLatin1String(value == comport::CONTROL_DTR_ON ? "on" : "off");
    case Kind::Rts:
        return QLatin1String(value == comport::CONTROL_RTS_ON ? "on" : "off");
    case Kind::Break:
        return QLatin1String(value == comport::CONTROL_BREAK_ON ? "on" : "off");
    case Kind::Purge:
        return QLatin1String(purgeNames[value]);
    }
    return QString::number(value);
}

// Flow control, DTR, RTS and break share SET-CONTROL, where only the value tells them apart;
// controlKindOf() sorts the answers back.
comport::Command commandOf(Kind kind)
{
    switch (kind) {
    case Kind::BaudRate:
        return comport::SET_BAUDRATE;
    case Kind::DataBits:
        return comport::SET_DATASIZE;
    case Kind::Parity:
        return comport::SET_PARITY;
    case Kind::StopBits:
        return comport::SET_STOPSIZE;
    case Kind::Purge:
        return comport::PURGE_DATA;
    case Kind::Flow:
    case Kind::Dtr:
    case Kind::Rts:
    case Kind::Break:
        break;
    }
    return comport::SET_CONTROL;
}

quint8 onOff(bool on, quint8 onValue, quint8 offValue)
{
    return on ? onValue : offValue;
}

} // namespace

QString VarnNetworkPort::Private::describe(Kind kind, quint32 value) const
{
    return QStringLiteral("%1 %2").arg(QLatin1String(kindNames[int(kind)]), valueText(kind, value));
}

// Gives the state in the option's own numbers, so that it prints like a wire value. A non-zero
// otherRate outranks Settings.BaudRate. Purge is an act without a state and gives 0.
quint32 VarnNetworkPort::Private::reportedValue(Kind kind) const
{
    const PortSettings &s = q->Settings;
    switch (kind) {
    case Kind::BaudRate:
        return otherRate ? quint32(otherRate) : comport::bitsPerSecondOf(s.BaudRate);
    case Kind::DataBits:
        return comport::dataSizeOf(s.DataBits);
    case Kind::Parity:
        return comport::parityCodeOf(s.Parity);
    case Kind::StopBits:
        return comport::stopSizeOf(s.StopBits);
    case Kind::Flow:
        return comport::flowControlOf(s.FlowControl);
    case Kind::Dtr:
        return onOff(dtrOn, comport::CONTROL_DTR_ON, comport::CONTROL_DTR_OFF);
    case Kind::Rts:
        return onOff(rtsOn, comport::CONTROL_RTS_ON, comport::CONTROL_RTS_OFF);
    case Kind::Break:
        return onOff(breakOn, comport::CONTROL_BREAK_ON, comport::CONTROL_BREAK_OFF);
    case Kind::Purge:
        break;
    }
    return 0;
}

// Makes a value the one the port reports. It must have passed names() or come from one of the
// setters, since the optionals are dereferenced without a test.
void VarnNetworkPort::Private::takeInForce(Kind kind, quint32 value)
{
    PortSettings &s = q->Settings;
    switch (kind) {
    case Kind::BaudRate:
        // A speed without an enumerator leaves Settings.BaudRate at the last named one; a named
        // speed must zero otherRate, or the old number would go on hiding it.
        if (const std::optional<BaudRateType> named = comport::baudRateOf(value)) {
            s.BaudRate = *named;
            otherRate = 0;
        } else {
            // The server may send any 32-bit number while otherRate is signed: 3000000000 is held
            // as 2147483647 instead of turning negative.
            otherRate = qint32(qMin<quint32>(value, std::numeric_limits<qint32>::max()));
        }
        return;
    case Kind::DataBits:
        s.DataBits = *comport::dataBitsOf(quint8(value));
        return;
    case Kind::Parity:
        s.Parity = *comport::parityOf(quint8(value));
        return;
    case Kind::StopBits:
        s.StopBits = *comport::stopBitsOf(quint8(value));
        return;
    case Kind::Flow:
        s.FlowControl = *comport::flowOf(quint8(value));
        return;
    case Kind::Dtr:
        dtrOn = value == comport::CONTROL_DTR_ON;
        return;
    case Kind::Rts:
        rtsOn = value == comport::CONTROL_RTS_ON;
        return;
    case Kind::Break:
        breakOn = value == comport::CONTROL_BREAK_ON;
        return;
    case Kind::Purge:
        return;
    }
}

// Keeps what the caller asked for apart from what is in force, so that sendStoredSettings() can
// ask for it anew whatever an earlier server made of it.
void VarnNetworkPort::Private::storeWanted(Kind kind, quint32 value)
{
    switch (kind) {
    case Kind::BaudRate:
        if (const std::optional<BaudRateType> named = comport::baudRateOf(value)) {
            wanted.BaudRate = *named;
            wantedOtherRate = 0;
        } else {
            wantedOtherRate = qint32(value);
        }
        break;
    case Kind::DataBits:
        wanted.DataBits = *comport::dataBitsOf(quint8(value));
        break;
    case Kind::Parity:
        wanted.Parity = *comport::parityOf(quint8(value));
        break;
    case Kind::StopBits:
        wanted.StopBits = *comport::stopBitsOf(quint8(value));
        break;
    case Kind::Flow:
        wanted.FlowControl = *comport::flowOf(quint8(value));
        break;
    case Kind::Dtr:
        // Giving these a value also marks the line as set by the caller; sendStoredSettings()
        // leaves an unset one alone.
        dtrWanted = value == comport::CONTROL_DTR_ON;
        break;
    case Kind::Rts:
        rtsWanted = value == comport::CONTROL_RTS_ON;
        break;
    case Kind::Break:
    case Kind::Purge:
        break;
    }
    // Without a server to answer, the port reports what it was given.
    if (!controlled())
        takeInForce(kind, value);
}

// Each kind has one slot, so a second request of the same kind replaces the first. The slot is
// marked as waiting before the bytes go out.
void VarnNetworkPort::Private::request(Kind kind, quint32 asked)
{
    requests[std::size_t(kind)] = {true, asked, false};
    // A speed takes four bytes, anything else one: 8 data bits go out as the byte 8 under command
    // 2, and the answer is command 102.
    const QByteArray value = kind == Kind::BaudRate ? comport::encodeBaudRate(asked)
                                                    : QByteArray(1, char(asked));
    sendWire(telnet::subnegotiation(telnet::OPTION_COM_PORT,
                                    comport::encode(commandOf(kind), false, value)),
             0);
}

// Blocks the caller until no slot is waiting or pumpUntil() gives up. One deadline covers all
// outstanding requests. Whether an answer matched is told by its slot, not by the result.
bool VarnNetworkPort::Private::awaitAnswers()
{
    const auto allAnswered = [this] {
        return std::none_of(requests.begin(), requests.end(), [](const Request &r) { return r.waiting; });
    };
    const bool answeredAll = pumpUntil(QDeadlineTimer(answerTimeoutMs), allAnswered);
    for (int kind = 0; kind < settingKindCount; ++kind) {
        Request &r = requests[std::size_t(kind)];
        if (!r.waiting)
            continue;
        // Once the slot is released, a late answer still updates what the port reports, but
        // answered() no longer warns about it.
        r.waiting = false;
        qCWarning(lcVarnPortNetwork,
                  "VarnNetworkPort: asked %s for %s and got no answer within %d ms; the port reports %s",
                  qPrintable(q->port), qPrintable(describe(Kind(kind), r.asked)), answerTimeoutMs,
                  qPrintable(describe(Kind(kind), reportedValue(Kind(kind)))));
        q->setLastError(ERR_TIMEOUT);
    }
    return answeredAll;
}

void VarnNetworkPort::Private::answered(Kind kind, std::optional<quint32> inForce)
{
    const bool named = inForce && names(kind, *inForce);
    // Adopted before the waiting test, so that a late answer or a change the server announces
    // unasked reaches the reported settings too.
    if (named)
        takeInForce(kind, *inForce);
    Request &r = requests[std::size_t(kind)];
    if (!r.waiting)
        return;
    r.waiting = false;
    // Asked for 115200 and told 57600, the port now reports 57600, matched stays false, and a
    // warning and the last error follow.
    r.matched = named && *inForce == r.asked;
    if (r.matched)
        return;
    if (named) {
        qCWarning(lcVarnPortNetwork, "VarnNetworkPort: asked %s for %s; %s holds", qPrintable(q->port),
                  qPrintable(describe(kind, r.asked)), qPrintable(describe(kind, *inForce)));
    } else {
        qCWarning(lcVarnPortNetwork,
                  "VarnNetworkPort: asked %s for %s; it answered %s, which names no %s, and the port "
                  "reports %s",
                  qPrintable(q->port), qPrintable(describe(kind, r.asked)),
                  inForce ? qPrintable(QString::number(*inForce)) : "with a malformed value",
                  kindNames[int(kind)], qPrintable(describe(kind, reportedValue(kind))));
    }
    q->setLastError(ERR_BAD_HANDLE);
}

// Answers settle requests through answered(), which is what lets awaitAnswers() finish before its
// deadline; reports update the line state, and suspend and resume steer the output.
void VarnNetworkPort::Private::handleComPort(const comport::Message &message)
{
    const std::optional<quint8> byte = comport::decodeByte(message.value);
    switch (message.command) {
    case comport::SIGNATURE:
        // A server asks who we are with an empty signature; a few answers do.
        if (message.value.isEmpty() && signatureAnswers < 4) {
            ++signatureAnswers;
            sendWire(telnet::subnegotiation(
                         telnet::OPTION_COM_PORT,
                         comport::encode(comport::SIGNATURE, false, QByteArrayLiteral("varnport"))),
                     0);
        }
        return;
    case comport::SET_BAUDRATE:
        answered(Kind::BaudRate, comport::decodeBaudRate(message.value));
        return;
    case comport::SET_DATASIZE:
        answered(Kind::DataBits, byte);
        return;
    case comport::SET_PARITY:
        answered(Kind::Parity, byte);
        return;
    case comport::SET_STOPSIZE:
        answered(Kind::StopBits, byte);
        return;
    case comport::SET_CONTROL:
        // Only the value tells which setting the answer belongs to, so a malformed one settles
        // nothing, and the request waiting for it runs into the time-out.
        if (byte) {
            if (const std::optional<Kind> kind = controlKindOf(*byte))
                answered(*kind, *byte);
        }
        return;
    case comport::PURGE_DATA:
        // The answer marks where in the stream the server emptied its buffer: what was received
        // before it goes, what follows stays. Lowering purgingInput keeps clear() from throwing
        // away those newer bytes.
        if (purgingInput && byte && (*byte == comport::PURGE_RECEIVE || *byte == comport::PURGE_BOTH)) {
            purgingInput = false;
            received.clear();
        }
        answered(Kind::Purge, byte);
        return;
    case comport::NOTIFY_LINESTATE:
        if (byte) {
            if (const std::optional<ulong> code = comport::errorOfLineState(*byte))
                q->setLastError(*code);
        }
        return;
    case comport::NOTIFY_MODEMSTATE:
        if (byte) {
            const bool dsrWas = modemState & comport::MODEMSTATE_DSR;
            modemState = *byte;
            const bool dsrIs = modemState & comport::MODEMSTATE_DSR;
            if (dsrWas != dsrIs && eventDriven) {
                const quint64 forOpen = generation;
                // Queued, so that receivers run after this message has been handled. The port may
                // be closed or opened anew by then, hence the test of generation.
                QMetaObject::invokeMethod(
                    q,
                    [this, forOpen, dsrIs] {
                        if (forOpen == generation && q->isOpen())
                            emit q->dsrChanged(dsrIs);
                    },
                    Qt::QueuedConnection);
            }
        }
        return;
    case comport::FLOWCONTROL_SUSPEND:
        suspended = true;
        return;
    case comport::FLOWCONTROL_RESUME:
        suspended = false;
        // Front first keeps the order of the bytes. A chunk is dropped only after sendData() has
        // read it through the pointer from front().
        while (!held.isEmpty()) {
            std::size_t count = 0;
            const char *front = held.front(count);
            sendData(front, qint64(count));
            held.drop(count);
        }
        return;
    case comport::SET_LINESTATE_MASK:
    case comport::SET_MODEMSTATE_MASK:
        // The masks are sent once at open(); their answers change nothing here.
        return;
    }
}

void VarnNetworkPort::Private::sendStoredSettings()
{
    // The reported settings start as the wanted ones and are corrected by the answers. Answers do
    // not touch wanted, so a value one server turned down is asked for again next time.
    q->Settings = wanted;
    otherRate = wantedOtherRate;
    sendWire(telnet::subnegotiation(telnet::OPTION_COM_PORT,
                                    comport::encode(comport::SET_LINESTATE_MASK, false,
                                                    QByteArray(1, char(comport::LINESTATE_ERRORS)))),
             0);
    sendWire(telnet::subnegotiation(telnet::OPTION_COM_PORT,
                                    comport::encode(comport::SET_MODEMSTATE_MASK, false,
                                                    QByteArray(1, char(comport::MODEMSTATE_ALL)))),
             0);
    // The requests all go out before the one wait at the end, so as many as seven of them share a
    // single answerTimeoutMs instead of adding up.
    request(Kind::BaudRate,
            wantedOtherRate ? quint32(wantedOtherRate) : comport::bitsPerSecondOf(wanted.BaudRate));
    request(Kind::DataBits, comport::dataSizeOf(wanted.DataBits));
    request(Kind::Parity, comport::parityCodeOf(wanted.Parity));
    request(Kind::StopBits, comport::stopSizeOf(wanted.StopBits));
    request(Kind::Flow, comport::flowControlOf(wanted.FlowControl));
    // A line the caller never set is not sent, which leaves its state to the server.
    if (dtrWanted)
        request(Kind::Dtr, onOff(*dtrWanted, comport::CONTROL_DTR_ON, comport::CONTROL_DTR_OFF));
    if (rtsWanted)
        request(Kind::Rts, onOff(*rtsWanted, comport::CONTROL_RTS_ON, comport::CONTROL_RTS_OFF));
    awaitAnswers();
}

void VarnNetworkPort::Private::warnNoEffect()
{
    qCWarning(lcVarnPortNetwork,
              "VarnNetworkPort: %s is a raw TCP port: settings, modem lines, break and purge have "
              "no effect",
              qPrintable(q->port));
}

// One setter's road: the value stored as asked, and on a port the server
// controls, sent and awaited.
void VarnNetworkPort::Private::change(Kind kind, quint32 value)
{
    storeWanted(kind, value);
    // On a closed port storing is enough, as sendStoredSettings() sends the values later. On an
    // open one the setter blocks for the answer.
    if (q->isOpen() && controlled() && connected()) {
        request(kind, value);
        awaitAnswers();
    }
}

namespace {

void refuse(const char *what, quint32 value)
{
    qCWarning(lcVarnPortNetwork, "VarnNetworkPort: %s %u is outside its enumeration; nothing was changed",
              what, value);
}

} // namespace

void VarnNetworkPort::setBaudRate(BaudRateType baudRate)
{
    // 0 stands for a value outside the enumeration and must not go out, because a server reads it
    // as a question for the current speed.
    const quint32 rate = comport::bitsPerSecondOf(baudRate);
    if (rate == 0)
        return refuse("speed", quint32(baudRate));
    d->change(Kind::BaudRate, rate);
}

void VarnNetworkPort::setBaudRate(qint32 bitsPerSecond)
{
    if (bitsPerSecond <= 0) {
        qCWarning(lcVarnPortNetwork, "VarnNetworkPort: a speed of %d bits per second is refused",
                  bitsPerSecond);
        return;
    }
    d->change(Kind::BaudRate, quint32(bitsPerSecond));
}

qint32 VarnNetworkPort::baudRateValue() const
{
    return d->otherRate ? d->otherRate : qint32(comport::bitsPerSecondOf(Settings.BaudRate));
}

void VarnNetworkPort::setDataBits(DataBitsType dataBits)
{
    // As with the speed, 0 marks a value outside the enumeration, here and in the three setters
    // below.
    const quint8 size = comport::dataSizeOf(dataBits);
    if (size == 0)
        return refuse("data bits", quint32(dataBits));
    d->change(Kind::DataBits, size);
}

void VarnNetworkPort::setParity(ParityType parity)
{
    const quint8 code = comport::parityCodeOf(parity);
    if (code == 0)
        return refuse("parity", quint32(parity));
    d->change(Kind::Parity, code);
}

void VarnNetworkPort::setStopBits(StopBitsType stopBits)
{
    const quint8 code = comport::stopSizeOf(stopBits);
    if (code == 0)
        return refuse("stop bits", quint32(stopBits));
    d->change(Kind::StopBits, code);
}

void VarnNetworkPort::setFlowControl(FlowType flow)
{
    const quint8 code = comport::flowControlOf(flow);
    if (code == 0)
        return refuse("flow control", quint32(flow));
    d->change(Kind::Flow, code);
}

void VarnNetworkPort::setTimeout(long millisec)
{
    // long is 64 bits wide on some platforms; 5000000000 becomes 2147483647 rather than wrapping
    // to some other time.
    const long clamped = qBound(long(std::numeric_limits<qint32>::min()), millisec,
                                long(std::numeric_limits<qint32>::max()));
    Settings.Timeout_Millisec = qint32(clamped);
    // Kept in wanted as well, since sendStoredSettings() overwrites the whole of Settings with it.
    d->wanted.Timeout_Millisec = qint32(clamped);
}

void VarnNetworkPort::setDtr(bool set)
{
    d->change(Kind::Dtr, onOff(set, comport::CONTROL_DTR_ON, comport::CONTROL_DTR_OFF));
}

void VarnNetworkPort::setRts(bool set)
{
    d->change(Kind::Rts, onOff(set, comport::CONTROL_RTS_ON, comport::CONTROL_RTS_OFF));
}

ulong VarnNetworkPort::lineStatus()
{
    if (!isOpen() || !d->controlled())
        return 0;
    // Takes in the notifications that have already arrived before modemState is used.
    d->readSocket();
    // DTR and RTS are outputs that the modem-state byte does not carry, so they come from the last
    // values taken in.
    return comport::lineStatusOf(d->modemState) | (d->dtrOn ? LINE_DTR : 0) | (d->rtsOn ? LINE_RTS : 0);
}

// Goes around change() because break is not a stored setting and the caller needs the outcome:
// true only when the server confirmed it.
bool VarnNetworkPort::setBreakEnabled(bool set)
{
    if (d->lost)
        return false;
    if (!isOpen() || !d->controlled() || !d->connected()) {
        setLastError(ERR_BAD_HANDLE);
        return false;
    }
    const quint32 asked = onOff(set, comport::CONTROL_BREAK_ON, comport::CONTROL_BREAK_OFF);
    d->request(Kind::Break, asked);
    d->awaitAnswers();
    return d->requests[std::size_t(Kind::Break)].matched;
}

// Holds break for the time given, 250 ms when it is zero or negative. The condition handed to
// pumpUntil() is never met, so arriving data cannot cut the wait short.
bool VarnNetworkPort::sendBreak(int milliseconds)
{
    if (!setBreakEnabled(true))
        return false;
    // The line stays in break while arrivals are still taken in.
    d->pumpUntil(QDeadlineTimer(milliseconds > 0 ? milliseconds : 250), [] { return false; });
    return setBreakEnabled(false);
}

// Has the server purge its buffers first and then empties the local ones, even when the purge was
// not confirmed.
bool VarnNetworkPort::clear(Directions directions)
{
    if (!isOpen()) {
        setLastError(ERR_BAD_HANDLE);
        return false;
    }
    bool purged = true;
    if (d->controlled() && d->connected()) {
        const quint32 asked = directions == AllDirections ? comport::PURGE_BOTH
            : directions & Input                          ? comport::PURGE_RECEIVE
                                                          : comport::PURGE_TRANSMIT;
        // Raised before the request so that handleComPort() can empty received at the very moment
        // of the answer.
        d->purgingInput = directions & Input;
        d->request(Kind::Purge, asked);
        d->awaitAnswers();
        purged = d->requests[std::size_t(Kind::Purge)].matched;
    }
    // Without an answer, what arrived until now goes.
    if (d->purgingInput || (directions & Input && !d->controlled()))
        d->received.clear();
    // Lowered in any case, or a purge answer arriving after the time-out would throw away fresh
    // data.
    d->purgingInput = false;
    if (directions & Input) {
        // QIODevice may hold bytes in a read buffer of its own, which received.clear() does not
        // reach; skip() drains those.
        d->dropping = true;
        QIODevice::skip(QIODevice::bytesAvailable());
        d->dropping = false;
    }
    if (directions & Output)
        d->held.clear();
    return purged;
}
