/*
 * Decodes the telnet stream a peer sends, keeps the state of its options and encodes what goes
 * back. Decoder::feed() runs a state machine over the bytes; its state and any open subnegotiation
 * last across calls, so a sequence may be split between feeds. The option commands it returns go
 * to Negotiation::receive(), which looks up the option's entry in a table and returns the reply to
 * send, if one is due. The free functions build those replies and double 0xFF in outgoing data.
 */
#include "telnetcodec_p.h"

namespace telnet {

namespace {

// The commands from SE (240) to GA (249) that carry no option: the line has
// no use for them, but they show that the peer speaks telnet.
constexpr quint8 firstPlainCommand = SE;
constexpr quint8 lastPlainCommand = 249;

// Before the first command a byte is counted and its value is not kept, so a caller that may still
// need the leading bytes must hold its own copy.
void appendData(Decoded &out, bool commandSeen, char byte)
{
    if (commandSeen)
        out.data.append(byte);
    else
        ++out.bannerBytes;
}

} // namespace

Decoded Decoder::feed(const char *bytes, qsizetype size)
{
    Decoded out;
    // The data can be one byte longer than the input: an IAC left over from the previous feed
    // comes out here too if the byte after it is no command.
    out.data.reserve(size);
    for (qsizetype i = 0; i < size; ++i) {
        const auto byte = quint8(bytes[i]);
        switch (state) {
        case State::Data:
            if (byte == IAC)
                state = State::Iac;
            else
                appendData(out, seen, char(byte));
            break;
        case State::Iac:
            takeCommandByte(byte, out);
            break;
        case State::Verb:
            out.commands.push_back({verb, byte});
            state = State::Data;
            break;
        case State::SubOption:
            subOption = byte;
            subValue.clear();
            // Reset here as well as at a proper end, because a subnegotiation cut short by another
            // command leaves the flag as it was.
            subOverflow = false;
            state = State::SubValue;
            break;
        case State::SubValue:
            if (byte == IAC)
                state = State::SubIac;
            else if (subValue.size() < maxSubnegotiationValue)
                subValue.append(char(byte));
            else
                subOverflow = true;
            break;
        case State::SubIac:
            if (byte == SE) {
                endSubnegotiation(out);
                state = State::Data;
            } else if (byte == IAC) {
                // A doubled IAC counts as one byte against the bound, which is measured on the
                // undoubled value.
                if (subValue.size() < maxSubnegotiationValue)
                    subValue.append(char(IAC));
                else
                    subOverflow = true;
                state = State::SubValue;
            } else {
                // Another command inside a subnegotiation ends it unfinished;
                // the command itself still counts.
                ++out.droppedSubnegotiations;
                subValue.clear();
                takeCommandByte(byte, out);
            }
            break;
        }
    }
    return out;
}

void Decoder::takeCommandByte(quint8 byte, Decoded &out)
{
    // Data is the state after most outcomes; the verb and SB branches below replace it because
    // more bytes must follow.
    state = State::Data;
    if (byte == IAC) {
        appendData(out, seen, char(IAC));
    } else if (byte >= WILL && byte <= DONT) {
        // The range test relies on WILL, WONT, DO and DONT being consecutive, 251 to 254.
        seen = true;
        verb = byte;
        state = State::Verb;
    } else if (byte == SB) {
        seen = true;
        state = State::SubOption;
    } else if (byte >= firstPlainCommand && byte <= lastPlainCommand) {
        seen = true;
    } else {
        // No telnet command: a peer that forgot to double a 0xFF.
        appendData(out, seen, char(IAC));
        appendData(out, seen, char(byte));
    }
}

void Decoder::endSubnegotiation(Decoded &out)
{
    if (subOverflow) {
        ++out.droppedSubnegotiations;
    } else {
        // The size of out.data at this moment marks the place in the stream. With 4 data bytes
        // decoded in this feed before the subnegotiation, dataBefore is 4.
        out.subnegotiations.push_back({subOption, subValue, out.data.size()});
    }
    subValue.clear();
    subOverflow = false;
}

Negotiation::Negotiation(std::vector<quint8> wanted) : Negotiation(wanted, wanted)
{
}

Negotiation::Negotiation(const std::vector<quint8> &local, const std::vector<quint8> &remote)
{
    for (quint8 option : local)
        sides[option].wanted[0] = true;
    for (quint8 option : remote)
        sides[option].wanted[1] = true;
}

QByteArray Negotiation::offer()
{
    std::vector<quint8> every(sides.size());
    for (std::size_t option = 0; option < sides.size(); ++option)
        every[option] = quint8(option);
    return offer(every);
}

QByteArray Negotiation::offer(const std::vector<quint8> &options)
{
    QByteArray out;
    for (quint8 option : options) {
        OptionState &state = sides[option];
        // An offer goes out from No and nowhere else, so a second call repeats neither a pending
        // offer nor one already agreed. A refused option is back at No and would be offered again.
        if (state.wanted[0] && state.local == Side::No) {
            state.local = Side::WantYes;
            out += command(WILL, option);
        }
        if (state.wanted[1] && state.remote == Side::No) {
            state.remote = Side::WantYes;
            out += command(DO, option);
        }
    }
    return out;
}

QByteArray Negotiation::receive(OptionCommand received)
{
    OptionState &state = sides[received.option];
    switch (received.verb) {
    case WILL:
        return answer(state, true, true, received.option);
    case WONT:
        return answer(state, true, false, received.option);
    case DO:
        return answer(state, false, true, received.option);
    case DONT:
        return answer(state, false, false, received.option);
    }
    // The decoder hands over only the four option verbs.
    return {};
}

bool Negotiation::pending(quint8 option) const
{
    return sides[option].local == Side::WantYes || sides[option].remote == Side::WantYes;
}

// Replies are sent for changes of state, not for each command, which keeps two peers from
// answering each other forever. A first DO for a wanted local option gives WILL; the same DO again
// gives nothing.
QByteArray Negotiation::answer(OptionState &state, bool remoteSide, bool enable, quint8 option)
{
    Side &side = remoteSide ? state.remote : state.local;
    const quint8 agree = remoteSide ? DO : WILL;
    const quint8 decline = remoteSide ? DONT : WONT;
    if (enable) {
        if (side == Side::Yes)
            return {};
        // This is the peer's agreement to our own offer, so a reply would be one too many.
        if (side == Side::WantYes) {
            side = Side::Yes;
            return {};
        }
        if (!state.wanted[remoteSide ? 1 : 0]) {
            bool &sent = state.refusalSent[remoteSide ? 1 : 0];
            if (sent)
                return {};
            sent = true;
            return command(decline, option);
        }
        // The count is shared by both sides of the option. A peer alternating WILL and WONT on a
        // wanted option that starts off gets eight replies; the ninth command, a WILL, is ignored
        // and the option stays off.
        if (state.changes >= maxChanges)
            return {};
        ++state.changes;
        side = Side::Yes;
        return command(agree, option);
    }
    // A side may always be turned off; only the answers are bounded.
    if (side == Side::No)
        return {};
    // A side still at WantYes is being refused by the peer, which needs no reply; turning off a
    // side that was on does.
    const bool answered = side == Side::Yes && state.changes < maxChanges;
    side = Side::No;
    if (!answered)
        return {};
    ++state.changes;
    return command(decline, option);
}

void appendEscaped(QByteArray &out, const char *bytes, qsizetype size)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i < size; ++i) {
        if (quint8(bytes[i]) == IAC) {
            // The run is copied with its 0xFF, then a second one follows. The bytes 41 FF 42 go
            // out as 41 FF, FF and 42.
            out.append(bytes + start, i - start + 1);
            out.append(char(IAC));
            start = i + 1;
        }
    }
    out.append(bytes + start, size - start);
}

QByteArray escaped(const QByteArray &bytes)
{
    QByteArray out;
    // An estimate with room for one 0xFF in eight bytes; more of them just make the array grow.
    out.reserve(bytes.size() + bytes.size() / 8);
    appendEscaped(out, bytes.constData(), bytes.size());
    return out;
}

QByteArray command(quint8 verb, quint8 option)
{
    const char bytes[] = {char(IAC), char(verb), char(option)};
    return QByteArray(bytes, 3);
}

QByteArray subnegotiation(quint8 option, const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size() + 6);
    out.append(char(IAC));
    out.append(char(SB));
    out.append(char(option));
    appendEscaped(out, value.constData(), value.size());
    out.append(char(IAC));
    out.append(char(SE));
    return out;
}

} // namespace telnet
