#ifndef TELNETCODEC_P_H
#define TELNETCODEC_P_H

// Telnet framing for a serial line carried over TCP. The decoder splits what
// a peer sends into data, option negotiation and subnegotiations; the
// negotiation keeps the state of the options a serial line needs and answers
// the peer; the encoder frames what goes out. Pure: no sockets, no clocks,
// and memory bounded whatever the peer sends. Not installed.

#include <QtCore/QByteArray>

#include <array>
#include <vector>

namespace telnet {

constexpr quint8 IAC = 255;
constexpr quint8 DONT = 254;
constexpr quint8 DO = 253;
constexpr quint8 WONT = 252;
constexpr quint8 WILL = 251;
constexpr quint8 SB = 250;
constexpr quint8 SE = 240;

constexpr quint8 OPTION_BINARY = 0;
constexpr quint8 OPTION_SUPPRESS_GO_AHEAD = 3;
constexpr quint8 OPTION_COM_PORT = 44;

// The most value bytes a subnegotiation may carry; the longest a serial
// line needs is a signature text. A longer one is dropped whole.
constexpr int maxSubnegotiationValue = 256;

struct Subnegotiation
{
    quint8 option;
    QByteArray value; // IAC IAC already undone
    // How many of the feed's data bytes came before it, so that a reader
    // can act on it in stream order.
    qsizetype dataBefore = 0;
};

// The option commands a peer sent, in order: WILL, WONT, DO or DONT and the option.
struct OptionCommand
{
    quint8 verb;
    quint8 option;
};

// What one feed() found. Everything in it is bounded by the bytes fed.
struct Decoded
{
    QByteArray data;
    std::vector<OptionCommand> commands;
    std::vector<Subnegotiation> subnegotiations;
    // Data bytes that came before the peer's first telnet command: a
    // banner, not the line's data.
    qsizetype bannerBytes = 0;
    // Subnegotiations longer than the bound, or cut short by another command.
    int droppedSubnegotiations = 0;
};

// Splits a peer's byte stream, fed in pieces of any size, so a command may
// be cut anywhere. An IAC followed by a byte that is no telnet command is
// taken as an undoubled 0xFF in the data, both bytes kept.
class Decoder
{
public:
    // What data before the peer's first command is: a server's banner, or
    // a client's first bytes for the line, which a client that speaks no
    // telnet sends from the start.
    enum class Leading { Banner, Data };

    explicit Decoder(Leading leading = Leading::Banner) : seen(leading == Leading::Data) {}
    Decoded feed(const char *bytes, qsizetype size);
    // True once the peer sent any telnet command (from the start for a
    // decoder whose leading bytes are data).
    bool commandSeen() const { return seen; }

private:
    enum class State { Data, Iac, Verb, SubOption, SubValue, SubIac };

    void takeCommandByte(quint8 byte, Decoded &out);
    void endSubnegotiation(Decoded &out);

    State state = State::Data;
    quint8 verb = 0;
    quint8 subOption = 0;
    QByteArray subValue;
    bool subOverflow = false;
    bool seen = false;
};

// Negotiation of the options both sides should enable (RFC 1143's rules,
// without queued reversals: this side never asks to disable an option).
// Options outside the wanted set are refused once per side; an option the
// peer turns on and off more than maxChanges times is left as it stands
// with no more answers, so a hostile peer cannot make this side write
// without end.
class Negotiation
{
public:
    static constexpr int maxChanges = 8;

    // The same options wanted on both sides.
    explicit Negotiation(std::vector<quint8> wanted);
    // Options wanted on this side (WILL) and on the peer's (DO) apart: a
    // COM-PORT server takes the option from its client without offering its own.
    Negotiation(const std::vector<quint8> &local, const std::vector<quint8> &remote);
    // WILL and DO for every wanted option: the opening offer.
    QByteArray offer();
    // The opening offer of those wanted options that are among `options`;
    // the others are only agreed to when the peer asks.
    QByteArray offer(const std::vector<quint8> &options);
    // The answer to one command from the peer; empty when none is due.
    QByteArray receive(OptionCommand command);
    // Whether this side (WILL, agreed by DO) or the peer (WILL, agreed by DO)
    // has the option on.
    bool localEnabled(quint8 option) const { return sides[option].local == Side::Yes; }
    bool remoteEnabled(quint8 option) const { return sides[option].remote == Side::Yes; }
    // True while an offer of the option awaits the peer's answer.
    bool pending(quint8 option) const;

private:
    enum class Side : quint8 { No, Yes, WantYes };
    struct OptionState
    {
        Side local = Side::No;
        Side remote = Side::No;
        // Indexed by side: 0 this side, 1 the peer.
        bool wanted[2] = {false, false};
        // Indexed by side: 0 this side, 1 the peer.
        bool refusalSent[2] = {false, false};
        quint8 changes = 0;
    };

    QByteArray answer(OptionState &state, bool remoteSide, bool enable, quint8 option);

    std::array<OptionState, 256> sides{};
};

// Appends bytes with every 0xFF doubled.
void appendEscaped(QByteArray &out, const char *bytes, qsizetype size);
QByteArray escaped(const QByteArray &bytes);
QByteArray command(quint8 verb, quint8 option);
// IAC SB option value IAC SE, with the value's 0xFF doubled.
QByteArray subnegotiation(quint8 option, const QByteArray &value);

} // namespace telnet

#endif
