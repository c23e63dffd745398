// The port server's COM-PORT session: each request applied through the
// port's own setters and answered with what the port then reports, the
// masks, purge, break, DTR and RTS, flow control both ways, and the
// modem-line and line-error reports.

#include "varnportserver_p.h"

#include "networklogging_p.h"

#include <QtNetwork/QTcpSocket>

#include <limits>

namespace {

// The inbound flow-control values: a port has one flow setting for both
// directions, so these only tell what holds.
constexpr quint8 CONTROL_REQUEST_INBOUND_FLOW = 13;
constexpr quint8 CONTROL_INBOUND_FLOW_NONE = 14;
constexpr quint8 CONTROL_INBOUND_FLOW_XONXOFF = 15;
constexpr quint8 CONTROL_INBOUND_FLOW_HARDWARE = 16;
// DCD, DTR and DSR flow control, which no port offers.
constexpr quint8 CONTROL_FLOW_DCD = 17;
constexpr quint8 CONTROL_FLOW_DSR = 19;

constexpr quint8 MODEMSTATE_DELTA_CTS = 0x01;
constexpr quint8 MODEMSTATE_DELTA_DSR = 0x02;
constexpr quint8 MODEMSTATE_RI_ENDED = 0x04;
constexpr quint8 MODEMSTATE_DELTA_DCD = 0x08;
constexpr quint8 MODEMSTATE_LINES = comport::MODEMSTATE_CTS | comport::MODEMSTATE_DSR
    | comport::MODEMSTATE_RI | comport::MODEMSTATE_DCD;

// The port's one flow setting in the inbound numbers: hardware is 16 here and 3 outbound.
quint8 inboundFlowOf(FlowType flow)
{
    switch (flow) {
    case FLOW_OFF:
        break;
    case FLOW_HARDWARE:
        return CONTROL_INBOUND_FLOW_HARDWARE;
    case FLOW_XONXOFF:
        return CONTROL_INBOUND_FLOW_XONXOFF;
    }
    return CONTROL_INBOUND_FLOW_NONE;
}

// The change bits of a modem-state report, from the lines before and now.
quint8 modemDeltas(quint8 before, quint8 now)
{
    // With only CTS up before (0x10) and CTS and DSR now (0x30), changed is 0x20 and the result is
    // the DSR delta, 0x02.
    const quint8 changed = before ^ now;
    quint8 deltas = 0;
    if (changed & comport::MODEMSTATE_CTS)
        deltas |= MODEMSTATE_DELTA_CTS;
    if (changed & comport::MODEMSTATE_DSR)
        deltas |= MODEMSTATE_DELTA_DSR;
    if (changed & comport::MODEMSTATE_DCD)
        deltas |= MODEMSTATE_DELTA_DCD;
    // The ring indicator is reported only when it ends; its start sets no change bit.
    if ((before & comport::MODEMSTATE_RI) && !(now & comport::MODEMSTATE_RI))
        deltas |= MODEMSTATE_RI_ENDED;
    return deltas;
}

std::optional<quint8> lineStateOf(ulong code)
{
    switch (code) {
    case ERR_BREAK:
        return comport::LINESTATE_BREAK;
    case ERR_FRAMING:
        return comport::LINESTATE_FRAMING;
    case ERR_RX_PARITY:
        return comport::LINESTATE_PARITY;
    case ERR_OVERRUN:
    case ERR_RX_OVERFLOW:
        return comport::LINESTATE_OVERRUN;
    }
    // Other codes are the port's own failures, not the line's.
    return std::nullopt;
}

} // namespace

// False as long as there is no negotiation to ask; the unasked reports and holdClient() depend on
// it.
bool VarnPortServer::Private::comPortAgreed() const
{
    return negotiation && negotiation->remoteEnabled(telnet::OPTION_COM_PORT);
}

void VarnPortServer::Private::answer(comport::Command command, const QByteArray &value)
{
    // The true adds the server's offset of 100: SET-PARITY, 3 as a request, is answered as 103.
    sendToClient(telnet::subnegotiation(telnet::OPTION_COM_PORT, comport::encode(command, true, value)));
}

void VarnPortServer::Private::answerByte(comport::Command command, quint8 value)
{
    answer(command, QByteArray(1, char(value)));
}

// Only logs. Each caller settles for itself whether an answer follows.
void VarnPortServer::Private::refuseRequest(const char *what, const QByteArray &value)
{
    qCWarning(lcVarnPortNetwork, "VarnPortServer: %s asked for %s %s, which is refused; what "
                                 "holds is answered",
              qPrintable(peer), what, value.toHex(' ').constData());
}

void VarnPortServer::Private::handleRequest(const comport::Message &message)
{
    // A command from 100 up is a server's message. Were it handled as a request, a speed report
    // (101) would set the port's speed.
    if (message.fromServer) {
        qCDebug(lcVarnPortNetwork, "VarnPortServer: %s sent a server's report (%u); ignored",
                qPrintable(peer), unsigned(message.command));
        return;
    }
    const std::optional<quint8> byte = comport::decodeByte(message.value);
    switch (message.command) {
    case comport::SIGNATURE:
        if (message.value.isEmpty())
            answer(comport::SIGNATURE, QByteArrayLiteral("varnport"));
        else
            qCDebug(lcVarnPortNetwork, "VarnPortServer: %s is %s", qPrintable(peer),
                    message.value.constData());
        return;
    case comport::SET_BAUDRATE:
        return applyBaudRate(message.value);
    case comport::SET_DATASIZE:
        return applyDataSize(byte);
    case comport::SET_PARITY:
        return applyParity(byte);
    case comport::SET_STOPSIZE:
        return applyStopSize(byte);
    case comport::SET_CONTROL:
        return applyControl(byte);
    case comport::PURGE_DATA:
        return applyPurge(byte);
    case comport::SET_LINESTATE_MASK:
        // A malformed value keeps the mask that holds, and the answer tells the client which one
        // that is.
        lineMask = byte.value_or(lineMask);
        return answerByte(comport::SET_LINESTATE_MASK, lineMask);
    case comport::SET_MODEMSTATE_MASK:
        modemMask = byte.value_or(modemMask);
        answerByte(comport::SET_MODEMSTATE_MASK, modemMask);
        // The client learns the lines as they stand under its new mask.
        return notifyModemState(true);
    case comport::FLOWCONTROL_SUSPEND:
        clientSuspended = true;
        return;
    case comport::FLOWCONTROL_RESUME:
        // Runs fromDevice() at once instead of waiting for the device to deliver more.
        clientSuspended = false;
        return fromDevice();
    case comport::NOTIFY_LINESTATE:
    case comport::NOTIFY_MODEMSTATE:
        qCDebug(lcVarnPortNetwork, "VarnPortServer: %s sent a notification, which only a server "
                                   "sends; ignored",
                qPrintable(peer));
        return;
    }
}

void VarnPortServer::Private::applyBaudRate(const QByteArray &value)
{
    const std::optional<quint32> rate = comport::decodeBaudRate(value);
    // A malformed value or one too large for the signed setter is refused, 0 only asks, and
    // anything else is set. Without the limit 3000000000 would turn into a negative speed.
    if (!rate || *rate > quint32(std::numeric_limits<qint32>::max()))
        refuseRequest("the speed", value);
    else if (*rate != 0)
        port->setBaudRate(qint32(*rate));
    // Read back from the port after the setter, so the client hears the speed in force even if the
    // port did not take the one asked for.
    answer(comport::SET_BAUDRATE, comport::encodeBaudRate(quint32(qMax(port->baudRateValue(), 0))));
}

// Zero asks for the current size, and a malformed value is handled like it. An answer goes out in
// every case; parity and stop size follow the same course.
void VarnPortServer::Private::applyDataSize(std::optional<quint8> value)
{
    if (value && *value != 0) {
        if (const std::optional<DataBitsType> bits = comport::dataBitsOf(*value))
            port->setDataBits(*bits);
        else
            refuseRequest("the data size", QByteArray(1, char(*value)));
    }
    answerByte(comport::SET_DATASIZE, comport::dataSizeOf(port->dataBits()));
}

void VarnPortServer::Private::applyParity(std::optional<quint8> value)
{
    if (value && *value != 0) {
        if (const std::optional<ParityType> parity = comport::parityOf(*value))
            port->setParity(*parity);
        else
            refuseRequest("the parity", QByteArray(1, char(*value)));
    }
    answerByte(comport::SET_PARITY, comport::parityCodeOf(port->parity()));
}

void VarnPortServer::Private::applyStopSize(std::optional<quint8> value)
{
    if (value && *value != 0) {
        if (const std::optional<StopBitsType> stop = comport::stopBitsOf(*value))
            port->setStopBits(*stop);
        else
            refuseRequest("the stop size", QByteArray(1, char(*value)));
    }
    answerByte(comport::SET_STOPSIZE, comport::stopSizeOf(port->stopBits()));
}

// The groups are tested from the lowest value up: 8 passes over flow and break and lands in the
// DTR group. Flow control is answered from the port, but break, DTR and RTS from the flags kept
// here.
void VarnPortServer::Private::applyControl(std::optional<quint8> value)
{
    if (!value) {
        refuseRequest("a malformed control", QByteArray());
        return;
    }
    const quint8 v = *value;
    if (v <= comport::CONTROL_FLOW_HARDWARE) {
        if (const std::optional<FlowType> flow = comport::flowOf(v))
            port->setFlowControl(*flow);
        return answerByte(comport::SET_CONTROL, comport::flowControlOf(port->flowControl()));
    }
    if (v <= comport::CONTROL_BREAK_OFF) {
        if (v != comport::CONTROL_REQUEST_BREAK) {
            const bool on = v == comport::CONTROL_BREAK_ON;
            // The flag follows only a change the port accepted, so after a failed release the
            // client is still told that break is on.
            if (port->setBreakEnabled(on))
                breakOn = on;
        }
        return answerByte(comport::SET_CONTROL,
                          breakOn ? comport::CONTROL_BREAK_ON : comport::CONTROL_BREAK_OFF);
    }
    if (v <= comport::CONTROL_DTR_OFF) {
        if (v != comport::CONTROL_REQUEST_DTR) {
            // Unlike break, the flag takes the requested state without a check on the port; RTS
            // works alike.
            dtrOn = v == comport::CONTROL_DTR_ON;
            port->setDtr(dtrOn);
        }
        return answerByte(comport::SET_CONTROL, dtrOn ? comport::CONTROL_DTR_ON : comport::CONTROL_DTR_OFF);
    }
    if (v <= comport::CONTROL_RTS_OFF) {
        if (v != comport::CONTROL_REQUEST_RTS) {
            rtsOn = v == comport::CONTROL_RTS_ON;
            port->setRts(rtsOn);
        }
        return answerByte(comport::SET_CONTROL, rtsOn ? comport::CONTROL_RTS_ON : comport::CONTROL_RTS_OFF);
    }
    if (v <= CONTROL_INBOUND_FLOW_HARDWARE) {
        // Asking for what already holds is no refusal: under hardware flow control 16 is just
        // confirmed, while 15 is logged, and both are answered with 16.
        if (v != CONTROL_REQUEST_INBOUND_FLOW && v != inboundFlowOf(port->flowControl()))
            refuseRequest("inbound flow control apart from outbound", QByteArray(1, char(v)));
        return answerByte(comport::SET_CONTROL, inboundFlowOf(port->flowControl()));
    }
    if (v >= CONTROL_FLOW_DCD && v <= CONTROL_FLOW_DSR) {
        refuseRequest("DCD, DTR or DSR flow control", QByteArray(1, char(v)));
        return answerByte(comport::SET_CONTROL, comport::flowControlOf(port->flowControl()));
    }
    // No setting belongs to such a number, so there is no state to answer with.
    qCWarning(lcVarnPortNetwork, "VarnPortServer: %s sent the control value %u, which the option "
                                 "does not define; not answered",
              qPrintable(peer), unsigned(v));
}

void VarnPortServer::Private::applyPurge(std::optional<quint8> value)
{
    VarnSerialBase::Directions directions;
    // An empty optional equals none of the constants, so a malformed value ends in the refusal,
    // and *value below has something to read.
    if (value == comport::PURGE_RECEIVE)
        directions = VarnSerialBase::Input;
    else if (value == comport::PURGE_TRANSMIT)
        directions = VarnSerialBase::Output;
    else if (value == comport::PURGE_BOTH)
        directions = VarnSerialBase::AllDirections;
    else
        return refuseRequest("a purge of", value ? QByteArray(1, char(*value)) : QByteArray());
    // A purge answer would tell the client that the buffers were emptied, so a failure is met with
    // silence.
    if (!port->clear(directions)) {
        qCWarning(lcVarnPortNetwork, "VarnPortServer: the purge %s asked of %s failed: %s; not "
                                     "answered",
                  qPrintable(peer), qPrintable(port->portName()), qPrintable(port->errorString()));
        return;
    }
    answerByte(comport::PURGE_DATA, *value);
}

// Sends the modem lines when those under the mask changed, or always; a
// full client queue puts the report off until it has room.
void VarnPortServer::Private::notifyModemState(bool always)
{
    if (!client || !comPortAgreed())
        return;
    const quint8 now = comport::modemStateOf(port->lineStatus());
    // modemState moves on only past the room test below, so the deltas also cover changes from
    // calls that had to put their report off.
    const quint8 deltas = modemDeltas(modemState, now);
    const bool changed = ((modemState ^ now) & MODEMSTATE_LINES & modemMask) != 0;
    if (!changed && !always && !reportDue)
        return;
    if (!clientHasRoom()) {
        // Returning before modemState is updated keeps the missed change for the next call, and
        // reportDue makes that call go on even if the line has meanwhile gone back.
        reportDue = true;
        return;
    }
    reportDue = false;
    modemState = now;
    // CTS rising with the other lines down gives 0x10 | 0x01 = 0x11 under a full mask. A value
    // masked down to 0 goes out only when always is set.
    if (const quint8 value = quint8((now | deltas) & modemMask); value != 0 || always)
        answerByte(comport::NOTIFY_MODEMSTATE, value);
}

void VarnPortServer::Private::notifyLineError(ulong code)
{
    const std::optional<quint8> state = lineStateOf(code);
    // Unlike a modem-line report, an error is not kept for later: it is sent now or dropped.
    if (!client || !comPortAgreed() || !state || !(*state & lineMask))
        return;
    answerByte(comport::NOTIFY_LINESTATE, *state & lineMask);
}

void VarnPortServer::Private::holdClient(bool hold)
{
    // Only a change is sent. The flag is left alone while the option is not agreed, so it matches
    // what the client was told.
    if (hold == clientHeld || !comPortAgreed())
        return;
    clientHeld = hold;
    answer(hold ? comport::FLOWCONTROL_SUSPEND : comport::FLOWCONTROL_RESUME, QByteArray());
}
