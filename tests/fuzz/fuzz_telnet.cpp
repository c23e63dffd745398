// libFuzzer target for the telnet decoder, the option negotiation and the
// COM-PORT parser, as a client meets them in what a server sends. The first
// byte sets the size of the pieces the rest arrives in. Checked on every
// input: no output larger than its input, every subnegotiation within the
// bound, answers bounded whatever the peer repeats, and data that goes out
// escaped comes back unchanged.

#include <comportoption_p.h>
#include <telnetcodec_p.h>

#include <cstdio>
#include <cstdlib>

namespace {

void require(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "telnet codec invariant broken: %s\n", what);
        std::abort();
    }
}

// Each side of each option is refused at most once, and each wanted option
// changes state a bounded number of times.
constexpr qsizetype mostAnswerBytes =
    3 * (2 * 256 + 3 * telnet::Negotiation::maxChanges);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size)
{
    if (size == 0)
        return 0;
    const qsizetype piece = qsizetype(input[0] % 64) + 1;
    // Bit 6 of the first byte picks the side: a client reading a server, or
    // the server reading a client.
    const bool serverSide = input[0] & 0x40;
    const char *stream = reinterpret_cast<const char *>(input + 1);
    const qsizetype length = qsizetype(size - 1);

    const std::vector<quint8> both{telnet::OPTION_BINARY, telnet::OPTION_SUPPRESS_GO_AHEAD,
                                   telnet::OPTION_COM_PORT};
    telnet::Decoder decoder(serverSide ? telnet::Decoder::Leading::Data : telnet::Decoder::Leading::Banner);
    telnet::Negotiation negotiation = serverSide
        ? telnet::Negotiation({telnet::OPTION_BINARY, telnet::OPTION_SUPPRESS_GO_AHEAD}, both)
        : telnet::Negotiation(both);
    qsizetype answered = negotiation.offer().size();
    QByteArray data;
    for (qsizetype start = 0; start < length; start += piece) {
        const qsizetype count = qMin(piece, length - start);
        const telnet::Decoded got = decoder.feed(stream + start, count);
        require(got.data.size() + got.bannerBytes <= count + 1, "more data than bytes fed");
        for (const telnet::OptionCommand &c : got.commands)
            answered += negotiation.receive(c).size();
        for (const telnet::Subnegotiation &s : got.subnegotiations) {
            require(s.value.size() <= telnet::maxSubnegotiationValue, "subnegotiation over its bound");
            if (const std::optional<comport::Message> m = comport::parse(s.value)) {
                require(m->command <= comport::lastCommand, "command outside the option");
                require(m->value.size() < s.value.size(), "message value not inside its subnegotiation");
                comport::decodeBaudRate(m->value);
            }
        }
        data += got.data;
    }
    require(answered <= 18 + mostAnswerBytes, "negotiation answers without bound");

    // What this side sends of those bytes reaches a peer unchanged.
    telnet::Decoder peer;
    const QByteArray wire = telnet::command(telnet::WILL, telnet::OPTION_BINARY) + telnet::escaped(data);
    const telnet::Decoded back = peer.feed(wire.constData(), wire.size());
    require(back.data == data, "escaped data does not decode to itself");
    require(back.bannerBytes == 0 && back.subnegotiations.empty(), "escaped data decodes to commands");
    return 0;
}
