/*
 * Translates between the library's serial settings and the byte values that a COM port option
 * subnegotiation carries, in both directions. Incoming bytes are first split by parse() into
 * command, sender and raw value; a decoder then checks the value's length, and a table lookup
 * turns a code into an enumerator. Outgoing settings take the reverse path and are wrapped by
 * encode(). The constant tables are the only shared data, so calls keep no state between them.
 * Peer input that does not fit comes back as an empty optional.
 */
#include "comportoption_p.h"

#include "../ruletable_p.h"

#include <iterator>

namespace comport {

namespace {

template <typename Enum>
struct Code
{
    Enum argument;
    quint8 code;
};

constexpr Code<DataBitsType> dataSizes[] = {{DATA_5, 5}, {DATA_6, 6}, {DATA_7, 7}, {DATA_8, 8}};
constexpr Code<ParityType> parities[] = {
    {PAR_NONE, 1}, {PAR_ODD, 2}, {PAR_EVEN, 3}, {PAR_MARK, 4}, {PAR_SPACE, 5}};
// 1.5 stop bits came last to the option, as 3.
constexpr Code<StopBitsType> stopSizes[] = {{STOP_1, 1}, {STOP_1_5, 3}, {STOP_2, 2}};
constexpr Code<FlowType> flows[] = {{FLOW_OFF, CONTROL_FLOW_NONE},
                                    {FLOW_HARDWARE, CONTROL_FLOW_HARDWARE},
                                    {FLOW_XONXOFF, CONTROL_FLOW_XONXOFF}};
// The build stops unless a table has one row more than its last enumerator's value: the four rows
// here require DATA_8 to be 3.
static_assert(indexedByArgument(dataSizes) && std::size(dataSizes) == DATA_8 + 1);
static_assert(indexedByArgument(parities) && std::size(parities) == PAR_SPACE + 1);
static_assert(indexedByArgument(stopSizes) && std::size(stopSizes) == STOP_2 + 1);
static_assert(indexedByArgument(flows) && std::size(flows) == FLOW_XONXOFF + 1);

struct Speed
{
    BaudRateType argument;
    quint32 bitsPerSecond;
};
// The rows do not ascend by speed, since 256000 stands before 230400, so a lookup by speed has to
// scan.
constexpr Speed speeds[] = {
    {BAUD50, 50},           {BAUD75, 75},           {BAUD110, 110},         {BAUD134, 134},
    {BAUD150, 150},         {BAUD200, 200},         {BAUD300, 300},         {BAUD600, 600},
    {BAUD1200, 1200},       {BAUD1800, 1800},       {BAUD2400, 2400},       {BAUD4800, 4800},
    {BAUD9600, 9600},       {BAUD14400, 14400},     {BAUD19200, 19200},     {BAUD38400, 38400},
    {BAUD56000, 56000},     {BAUD57600, 57600},     {BAUD76800, 76800},     {BAUD115200, 115200},
    {BAUD128000, 128000},   {BAUD256000, 256000},   {BAUD230400, 230400},   {BAUD460800, 460800},
    {BAUD500000, 500000},   {BAUD576000, 576000},   {BAUD921600, 921600},   {BAUD1000000, 1000000},
    {BAUD1152000, 1152000}, {BAUD1500000, 1500000}, {BAUD2000000, 2000000}, {BAUD2500000, 2500000},
    {BAUD3000000, 3000000}, {BAUD3500000, 3500000}, {BAUD4000000, 4000000},
};
static_assert(indexedByArgument(speeds) && std::size(speeds) == BAUD4000000 + 1);

struct LineBit
{
    quint8 modemState;
    ulong line;
};
constexpr LineBit lineBits[] = {{MODEMSTATE_CTS, LINE_CTS},
                                {MODEMSTATE_DSR, LINE_DSR},
                                {MODEMSTATE_DCD, LINE_DCD},
                                {MODEMSTATE_RI, LINE_RI}};

struct LineError
{
    quint8 lineState;
    ulong code;
};
// In the order they are reported: a break also shows as a framing error.
constexpr LineError lineErrors[] = {{LINESTATE_BREAK, ERR_BREAK},
                                    {LINESTATE_FRAMING, ERR_FRAMING},
                                    {LINESTATE_PARITY, ERR_RX_PARITY},
                                    {LINESTATE_OVERRUN, ERR_OVERRUN}};

template <typename Enum, std::size_t N>
quint8 codeOf(const Code<Enum> (&codes)[N], Enum value)
{
    const Code<Enum> *row = ruleFor(codes, value);
    // The setters refuse values outside their enumerations before they get here.
    return row ? row->code : 0;
}

template <typename Enum, std::size_t N>
std::optional<Enum> valueOf(const Code<Enum> (&codes)[N], quint8 code)
{
    // Scans because the codes need not follow row order: stop size 3 is in the second row. An
    // unknown code, such as parity 9, matches nothing and is never cast to an enumerator.
    for (const Code<Enum> &row : codes) {
        if (row.code == code)
            return row.argument;
    }
    return std::nullopt;
}

} // namespace

std::optional<Message> parse(const QByteArray &subnegotiationValue)
{
    if (subnegotiationValue.isEmpty())
        return std::nullopt;
    const auto number = quint8(subnegotiationValue.at(0));
    const bool fromServer = number >= serverOffset;
    const quint8 base = fromServer ? quint8(number - serverOffset) : number;
    // Checked after the offset is removed, so one limit covers both directions; it also rejects
    // numbers between lastCommand and serverOffset.
    if (base > lastCommand)
        return std::nullopt;
    // The value may be empty or of the wrong length here; decodeBaudRate() and decodeByte() check
    // that.
    return Message{Command(base), fromServer, subnegotiationValue.mid(1)};
}

QByteArray encode(Command command, bool fromServer, const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size() + 1);
    out.append(char(fromServer ? command + serverOffset : command));
    // The value is appended unchanged, so a 0xFF byte is not doubled for Telnet at this point.
    out.append(value);
    return out;
}

QByteArray encodeBaudRate(quint32 bitsPerSecond)
{
    // Most significant byte first, whatever the host's order: 9600 is 0x2580 and gives 00 00 25
    // 80.
    const char bytes[] = {char(bitsPerSecond >> 24), char(bitsPerSecond >> 16),
                          char(bitsPerSecond >> 8), char(bitsPerSecond)};
    // The explicit length is needed because the bytes may include zeros, which would end a C
    // string.
    return QByteArray(bytes, 4);
}

std::optional<quint32> decodeBaudRate(const QByteArray &value)
{
    if (value.size() != 4)
        return std::nullopt;
    quint32 rate = 0;
    // Without the quint8 cast, a signed char of 0x80 or above would sign-extend and overwrite the
    // higher bits. For 00 00 25 80 the last step is 0x25 * 256 + 0x80 = 9600.
    for (char byte : value)
        rate = (rate << 8) | quint8(byte);
    return rate;
}

std::optional<quint8> decodeByte(const QByteArray &value)
{
    if (value.size() != 1)
        return std::nullopt;
    return quint8(value.at(0));
}

quint8 dataSizeOf(DataBitsType dataBits)
{
    return codeOf(dataSizes, dataBits);
}

std::optional<DataBitsType> dataBitsOf(quint8 dataSize)
{
    return valueOf(dataSizes, dataSize);
}

quint8 parityCodeOf(ParityType parity)
{
    return codeOf(parities, parity);
}

std::optional<ParityType> parityOf(quint8 code)
{
    return valueOf(parities, code);
}

quint8 stopSizeOf(StopBitsType stopBits)
{
    return codeOf(stopSizes, stopBits);
}

std::optional<StopBitsType> stopBitsOf(quint8 code)
{
    return valueOf(stopSizes, code);
}

quint8 flowControlOf(FlowType flow)
{
    return codeOf(flows, flow);
}

std::optional<FlowType> flowOf(quint8 control)
{
    return valueOf(flows, control);
}

ulong lineStatusOf(quint8 modemState)
{
    ulong status = 0;
    // Bits of the modem state without a row in the table are ignored.
    for (const LineBit &bit : lineBits) {
        if (modemState & bit.modemState)
            status |= bit.line;
    }
    return status;
}

quint8 modemStateOf(ulong lineStatus)
{
    quint8 state = 0;
    // Only CTS, DSR, DCD and RI have a counterpart; LINE_RTS and LINE_DTR in the input are
    // dropped.
    for (const LineBit &bit : lineBits) {
        if (lineStatus & bit.line)
            state |= bit.modemState;
    }
    return state;
}

std::optional<ulong> errorOfLineState(quint8 lineState)
{
    // The first matching row wins, so one error is returned even when several bits are set:
    // framing with overrun gives ERR_FRAMING.
    for (const LineError &error : lineErrors) {
        if (lineState & error.lineState)
            return error.code;
    }
    return std::nullopt;
}

quint32 bitsPerSecondOf(BaudRateType baudRate)
{
    const Speed *row = ruleFor(speeds, baudRate);
    // 0 means that the enumerator has no row; no real speed in the table is 0.
    return row ? row->bitsPerSecond : 0;
}

std::optional<BaudRateType> baudRateOf(quint32 bitsPerSecond)
{
    // Only an exact match counts: 9601 gives no enumerator rather than BAUD9600.
    for (const Speed &row : speeds) {
        if (row.bitsPerSecond == bitsPerSecond)
            return row.argument;
    }
    return std::nullopt;
}

} // namespace comport
