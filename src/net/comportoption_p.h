#ifndef COMPORTOPTION_P_H
#define COMPORTOPTION_P_H

// The telnet COM-PORT option (44): its commands, the values they carry, and
// how those map to the library's settings and line-status bits. Pure. Not
// installed.

#include <varnserialbase.h>

#include <QtCore/QByteArray>

#include <optional>

namespace comport {

enum Command : quint8 {
    SIGNATURE = 0,
    SET_BAUDRATE = 1,
    SET_DATASIZE = 2,
    SET_PARITY = 3,
    SET_STOPSIZE = 4,
    SET_CONTROL = 5,
    NOTIFY_LINESTATE = 6,
    NOTIFY_MODEMSTATE = 7,
    FLOWCONTROL_SUSPEND = 8,
    FLOWCONTROL_RESUME = 9,
    SET_LINESTATE_MASK = 10,
    SET_MODEMSTATE_MASK = 11,
    PURGE_DATA = 12,
};
constexpr quint8 lastCommand = PURGE_DATA;
// A server's commands are the client's plus this.
constexpr quint8 serverOffset = 100;

// SET-CONTROL values: flow control, break, DTR and RTS, with a request
// value for each that asks for the state in force.
enum Control : quint8 {
    CONTROL_REQUEST_FLOW = 0,
    CONTROL_FLOW_NONE = 1,
    CONTROL_FLOW_XONXOFF = 2,
    CONTROL_FLOW_HARDWARE = 3,
    CONTROL_REQUEST_BREAK = 4,
    CONTROL_BREAK_ON = 5,
    CONTROL_BREAK_OFF = 6,
    CONTROL_REQUEST_DTR = 7,
    CONTROL_DTR_ON = 8,
    CONTROL_DTR_OFF = 9,
    CONTROL_REQUEST_RTS = 10,
    CONTROL_RTS_ON = 11,
    CONTROL_RTS_OFF = 12,
};

// PURGE-DATA values, as the server sees its buffers: "receive" holds what
// came from the device, "transmit" what goes to it.
constexpr quint8 PURGE_RECEIVE = 1;
constexpr quint8 PURGE_TRANSMIT = 2;
constexpr quint8 PURGE_BOTH = 3;

// Line-state bits that report errors and break; the others (data ready,
// transmitter empty, time-out) would only make noise on the connection.
constexpr quint8 LINESTATE_BREAK = 0x10;
constexpr quint8 LINESTATE_FRAMING = 0x08;
constexpr quint8 LINESTATE_PARITY = 0x04;
constexpr quint8 LINESTATE_OVERRUN = 0x02;
constexpr quint8 LINESTATE_ERRORS =
    LINESTATE_BREAK | LINESTATE_FRAMING | LINESTATE_PARITY | LINESTATE_OVERRUN;

constexpr quint8 MODEMSTATE_DCD = 0x80;
constexpr quint8 MODEMSTATE_RI = 0x40;
constexpr quint8 MODEMSTATE_DSR = 0x20;
constexpr quint8 MODEMSTATE_CTS = 0x10;
constexpr quint8 MODEMSTATE_ALL = 0xff;

// One COM-PORT subnegotiation with the server offset taken off.
struct Message
{
    Command command;
    bool fromServer;
    QByteArray value;
};

// The message in a COM-PORT subnegotiation value; none for an empty value or
// a command number outside the option.
std::optional<Message> parse(const QByteArray &subnegotiationValue);
// The subnegotiation value of a command: its number (plus the offset when
// the server sends it) and its value.
QByteArray encode(Command command, bool fromServer, const QByteArray &value);

// The speed as the option carries it: four bytes, most significant first.
QByteArray encodeBaudRate(quint32 bitsPerSecond);
std::optional<quint32> decodeBaudRate(const QByteArray &value);
// A one-byte value; none when the value is not exactly one byte.
std::optional<quint8> decodeByte(const QByteArray &value);

// The option's numbers for the library's settings and back; a number the
// option does not define gives none.
quint8 dataSizeOf(DataBitsType dataBits);
std::optional<DataBitsType> dataBitsOf(quint8 dataSize);
quint8 parityCodeOf(ParityType parity);
std::optional<ParityType> parityOf(quint8 code);
quint8 stopSizeOf(StopBitsType stopBits);
std::optional<StopBitsType> stopBitsOf(quint8 code);
quint8 flowControlOf(FlowType flow);
std::optional<FlowType> flowOf(quint8 control);

// LINE_CTS, LINE_DSR, LINE_DCD and LINE_RI from a modem-state byte, and back.
ulong lineStatusOf(quint8 modemState);
quint8 modemStateOf(ulong lineStatus);
// The error code a line-state byte reports, break first; none without an
// error bit.
std::optional<ulong> errorOfLineState(quint8 lineState);

// The speed in bits per second of an enumerator, and the enumerator that
// names a speed exactly.
quint32 bitsPerSecondOf(BaudRateType baudRate);
std::optional<BaudRateType> baudRateOf(quint32 bitsPerSecond);

} // namespace comport

#endif
