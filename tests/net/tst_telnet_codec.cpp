// The telnet framing and the COM-PORT vocabulary, without a socket: what a
// peer's bytes decode to, cut at every place; what negotiation answers; what
// goes out on the wire; and that a hostile stream keeps memory bounded.

#include "../heap_in_use.h"

#include <comportoption_p.h>
#include <telnetcodec_p.h>

#include <QtTest>

using namespace telnet;

namespace {

// Takes ints so that octets above 127, the telnet constants and character literals can share one
// list; each is narrowed to a char, so 0xff is stored as the byte FF.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int value : values)
        out.append(char(value));
    return out;
}

// What a decoder made of a stream, in one comparable text: the data in hex,
// then each command, subnegotiation and count.
struct Transcript
{
    QByteArray data;
    QStringList events;
    // Bytes the decoder discarded because they came ahead of the first telnet command, summed over
    // the feeds.
    qsizetype banner = 0;
    int dropped = 0;

    // Adds one feed's result. Within a feed the commands go in ahead of the subnegotiations
    // whatever their order in the stream, so a table row may hold both only with the commands
    // first. Otherwise the whole stream and a cut one would list the same events in different
    // orders.
    void add(const Decoded &decoded)
    {
        for (const OptionCommand &c : decoded.commands)
            events << QStringLiteral("cmd %1 %2").arg(c.verb).arg(c.option);
        // Where in the data stream each subnegotiation came.
        for (const Subnegotiation &s : decoded.subnegotiations)
            events << QStringLiteral("sb %1 %2 @%3")
                          .arg(s.option)
                          .arg(QString::fromLatin1(s.value.toHex()))
                          .arg(data.size() + s.dataBefore);
        // Appended after the loop above, because there the size must still be that of the earlier
        // feeds. With "ab" then a subnegotiation, one feed gives 0 + 2 and a cut after "ab" gives
        // 2 + 0, so both read @2.
        data += decoded.data;
        banner += decoded.bannerBytes;
        dropped += decoded.droppedSubnegotiations;
    }
};

// Feeds the stream to a single decoder, which has to carry a half-read command or value from one
// piece to the next. The cuts are offsets into the stream in ascending order; an empty list feeds
// it whole.
Transcript decodeInPieces(const QByteArray &stream, const QList<qsizetype> &cuts)
{
    Decoder decoder;
    Transcript transcript;
    qsizetype start = 0;
    for (qsizetype cut : cuts) {
        transcript.add(decoder.feed(stream.constData() + start, cut - start));
        start = cut;
    }
    // The rest after the last cut, or the whole stream when there was none.
    transcript.add(decoder.feed(stream.constData() + start, stream.size() - start));
    return transcript;
}

// The heap in use, large blocks included: glibc serves those from mmap,
// outside the count heapInUse() reads.
qint64 heapHeld()
{
#ifdef VARNPORT_SANITIZER_HEAP
    return heapInUse();
#else
    return heapInUse() + qint64(mallinfo2().hblkhd);
#endif
}

// A telnet command that opens the stream, so that what follows counts as data.
const QByteArray opening = bytes({IAC, WILL, OPTION_BINARY});
// What Transcript::add() writes for the opening above: WILL is 251 and BINARY is 0. Rows that
// start with the opening list this event first.
const QString openingEvent = QStringLiteral("cmd 251 0");

} // namespace

// QTest runs each private slot as a test, except that a slot ending in _data fills the table for
// the test of the same name, which then runs once per row.
class TestTelnetCodec : public QObject
{
    Q_OBJECT

private slots:
    void decodes_data();
    void decodes();
    void endlessSubnegotiationKeepsMemoryBounded();
    void leadingBytesAreDataForAClientsDecoder();

    void negotiates_data();
    void negotiates();
    void offersEveryWantedOptionBothWays();
    void togglingPeerGetsBoundedAnswers();
    void serverAsksForComPortWithoutOfferingIt();

    void encodes_data();
    void encodes();

    void parsesComPortMessages_data();
    void parsesComPortMessages();
    void mapsSettingsBothWays();
    void mapsSpeeds();
    void mapsModemAndLineState_data();
    void mapsModemAndLineState();
};

void TestTelnetCodec::decodes_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<int>("banner");
    QTest::addColumn<int>("dropped");

    // One byte over the bound, and below it a value exactly at the bound, so that the two rows
    // using them pin down the limit from both sides.
    const QByteArray bigValue(maxSubnegotiationValue + 1, 'x');
    const QByteArray fullValue(maxSubnegotiationValue, 'y');

    // The opening is needed here: without a command ahead of it, "abc" would be counted as banner
    // and not as data.
    QTest::newRow("data after a command") << opening + "abc" << QByteArray("abc")
                                          << QStringList{openingEvent} << 0 << 0;
    // The banner is 17 characters and CR LF, hence 19.
    QTest::newRow("banner before the first command is dropped")
        << QByteArray("ser2net port 2000\r\n") + opening + "ok" << QByteArray("ok")
        << QStringList{openingEvent} << 19 << 0;
    QTest::newRow("a stream without commands is all banner")
        << QByteArray("hello") << QByteArray() << QStringList{} << 5 << 0;
    QTest::newRow("doubled 0xFF is one data byte")
        << opening + bytes({'a', IAC, IAC, 'b'}) << bytes({'a', 0xff, 'b'})
        << QStringList{openingEvent} << 0 << 0;
    QTest::newRow("undoubled 0xFF before a plain byte keeps both")
        << opening + bytes({IAC, 'A'}) << bytes({0xff, 'A'}) << QStringList{openingEvent} << 0 << 0;
    // 241 and 249 take no option byte, and an SE outside a subnegotiation ends nothing. The three
    // vanish without an event and the data on either side joins up.
    QTest::newRow("plain commands carry nothing")
        << opening + bytes({IAC, 241, 'a', IAC, 249, IAC, SE, 'b'}) << QByteArray("ab")
        << QStringList{openingEvent} << 0 << 0;
    QTest::newRow("unknown options are handed on")
        << bytes({IAC, DO, 24, IAC, WILL, 31, IAC, DONT, 200}) << QByteArray()
        << QStringList{"cmd 253 24", "cmd 251 31", "cmd 254 200"} << 0 << 0;
    // The option, 44, is reported apart from the value. The value's first byte, 101, is 65 in hex,
    // and the pair of IAC bytes comes out as one ff.
    QTest::newRow("a subnegotiation with a doubled 0xFF in its value")
        << bytes({IAC, SB, 44, 101, 0, 0, IAC, IAC, 0, IAC, SE}) + "z" << QByteArray("z")
        << QStringList{"sb 44 650000ff00 @0"} << 0 << 0;
    QTest::newRow("a subnegotiation keeps its place in the data")
        << opening + "ab" + bytes({IAC, SB, 44, 'x', IAC, SE}) + "cd" << QByteArray("abcd")
        << QStringList{openingEvent, "sb 44 78 @2"} << 0 << 0;
    // The two spaces in the expected text surround the hex of an empty value.
    QTest::newRow("an empty subnegotiation")
        << bytes({IAC, SB, 44, IAC, SE}) << QByteArray() << QStringList{"sb 44  @0"} << 0 << 0;
    QTest::newRow("a value at the bound is kept")
        << bytes({IAC, SB, 44}) + fullValue + bytes({IAC, SE}) << QByteArray()
        << QStringList{QStringLiteral("sb 44 %1 @0").arg(QString::fromLatin1(fullValue.toHex()))} << 0
        << 0;
    // The value is not cut down to the bound and handed on: no event appears, only the count of
    // one dropped. The decoder still has to find the closing IAC SE, or "after" would be
    // swallowed.
    QTest::newRow("an oversized value is dropped whole, data after it kept")
        << bytes({IAC, SB, 44}) + bigValue + bytes({IAC, SE}) + "after" << QByteArray("after")
        << QStringList{} << 0 << 1;
    // 2 * max + 2 wire bytes undouble to max + 1, one over the bound. The count must stay even:
    // one IAC more would pair up with the IAC of the closing IAC SE and hide the end.
    QTest::newRow("an oversized value of doubled 0xFF is dropped")
        << bytes({IAC, SB, 44}) + QByteArray(2 * maxSubnegotiationValue + 2, char(IAC))
               + bytes({IAC, SE, 'k'})
        << QByteArray("k") << QStringList{} << 0 << 1;
    // The command that interrupts is still reported, the unfinished value counts as dropped, and
    // the decoder is back in plain data for the "q".
    QTest::newRow("a command inside a subnegotiation cuts it short")
        << bytes({IAC, SB, 44, 1, 2, IAC, WILL, 3, 'q'}) << QByteArray("q")
        << QStringList{"cmd 251 3"} << 0 << 1;
    QTest::newRow("a truncated IAC SB yields nothing")
        << opening + bytes({IAC, SB}) << QByteArray() << QStringList{openingEvent} << 0 << 0;
    // Not counted as dropped, since the rest of the value may still arrive in a later feed.
    QTest::newRow("a truncated subnegotiation yields nothing, data inside it is no data")
        << opening + bytes({IAC, SB, 44, 'a', 'b', IAC}) << QByteArray()
        << QStringList{openingEvent} << 0 << 0;
    // The next byte decides whether this is a data byte 0xFF or the start of a command, so the
    // decoder can report neither yet.
    QTest::newRow("a lone IAC at the end waits")
        << opening + bytes({'a', IAC}) << QByteArray("a") << QStringList{openingEvent} << 0 << 0;
    QTest::newRow("a verb without its option waits")
        << opening + bytes({'a', IAC, DO}) << QByteArray("a") << QStringList{openingEvent} << 0 << 0;
}

void TestTelnetCodec::decodes()
{
    QFETCH(QByteArray, stream);
    QFETCH(QByteArray, data);
    QFETCH(QStringList, events);
    QFETCH(int, banner);
    QFETCH(int, dropped);

    // The same result whether the stream comes whole, cut once anywhere, or a
    // byte at a time.
    QList<QList<qsizetype>> splits{{}};
    // Cuts run from 1 to size - 1, so that no piece is empty. A row of n bytes is decoded n - 1
    // times here, which makes the work grow with the square of the stream's length.
    for (qsizetype cut = 1; cut < stream.size(); ++cut)
        splits << QList<qsizetype>{cut};
    QList<qsizetype> everyByte;
    for (qsizetype cut = 1; cut < stream.size(); ++cut)
        everyByte << cut;
    splits << everyByte;

    for (const QList<qsizetype> &cuts : splits) {
        const Transcript got = decodeInPieces(stream, cuts);
        const QString where = cuts.size() == 1 ? QStringLiteral("cut at %1").arg(cuts.first())
                                               : QStringLiteral("%1 cuts").arg(cuts.size());
        // The message names the cut, because the row's name alone would not tell which of the
        // splits went wrong.
        QVERIFY2(got.data == data, qPrintable(where + ": " + QString::fromLatin1(got.data.toHex())));
        QVERIFY2(got.events == events, qPrintable(where + ": " + got.events.join(QLatin1String(", "))));
        QVERIFY2(got.banner == banner, qPrintable(where));
        QVERIFY2(got.dropped == dropped, qPrintable(where));
    }
}

void TestTelnetCodec::leadingBytesAreDataForAClientsDecoder()
{
    // A client that speaks no telnet sends the line's bytes from the start;
    // the server must not take them for a banner.
    const QByteArray stream = QByteArray("AT\r") + bytes({IAC, WILL, 44}) + QByteArray("Z");
    // With Leading::Data the decoder starts out as if a command had been seen, the state in which
    // plain bytes count as data.
    Decoder decoder(Decoder::Leading::Data);
    QVERIFY(decoder.commandSeen());
    const Decoded got = decoder.feed(stream.constData(), stream.size());
    QCOMPARE(got.data, QByteArray("AT\rZ"));
    QCOMPARE(got.bannerBytes, qsizetype(0));
    QCOMPARE(got.commands.size(), std::size_t(1));

    // The default decoder on the same stream, for contrast: the three bytes of "AT\r" become
    // banner and only the "Z" after the command is data.
    Decoder banner;
    const Decoded dropped = banner.feed(stream.constData(), stream.size());
    QCOMPARE(dropped.data, QByteArray("Z"));
    QCOMPARE(dropped.bannerBytes, qsizetype(3));
}

void TestTelnetCodec::endlessSubnegotiationKeepsMemoryBounded()
{
    Decoder decoder;
    decoder.feed(opening.constData(), opening.size());
    const QByteArray start = bytes({IAC, SB, 44});
    QVERIFY(decoder.feed(start.constData(), start.size()).subnegotiations.empty());

    // 64 MiB of a subnegotiation that never ends, with doubled 0xFF mixed in.
    QByteArray chunk(64 * 1024, 'v');
    // The pairs start at multiples of 7, and the last one, at 65534, fills the final two bytes of
    // the chunk. No IAC is left alone at the end to pair up with the first byte of the next chunk,
    // which would turn later pairs into something else.
    for (int i = 0; i + 1 < chunk.size(); i += 7)
        chunk[i] = char(IAC), chunk[i + 1] = char(IAC);
    // Taken once the chunk exists, so that its own 64 KiB stay out of the difference.
    const qint64 before = heapHeld();
    qint64 highest = before;
    for (int i = 0; i < 1024; ++i) {
        const Decoded got = decoder.feed(chunk.constData(), chunk.size());
        QVERIFY(got.data.isEmpty());
        QVERIFY(got.subnegotiations.empty());
        // Measured while the feed's result is still alive, so that its buffers count towards the
        // peak.
        highest = qMax(highest, heapHeld());
    }
    // One feed's output buffer and the bounded value, nothing that grows
    // with what was sent.
    QVERIFY2(highest - before < 4 * chunk.size(), qPrintable(QString::number(highest - before)));

    // The decoder must have kept track of the framing while discarding: the end is recognised, the
    // data after it comes through, and the whole flood counts as a single drop.
    const QByteArray end = bytes({IAC, SE}) + "back";
    const Decoded after = decoder.feed(end.constData(), end.size());
    QCOMPARE(after.data, QByteArray("back"));
    QCOMPARE(after.droppedSubnegotiations, 1);
}

void TestTelnetCodec::negotiates_data()
{
    QTest::addColumn<bool>("offerFirst");
    QTest::addColumn<QByteArray>("peer");
    QTest::addColumn<QByteArray>("replies");
    QTest::addColumn<bool>("comPortLocal");
    QTest::addColumn<bool>("comPortRemote");
    // Pending means that an offer made for either side of the option has had no answer yet.
    QTest::addColumn<bool>("comPortPending");

    // The peer's DO answers our WILL and settles the local side; its WILL answers our DO and
    // settles the remote side.
    QTest::newRow("the peer agrees to the offer: no answer due")
        << true << bytes({IAC, DO, 44, IAC, WILL, 44}) << QByteArray() << true << true << false;
    QTest::newRow("a peer offering WILL 44 first is agreed to")
        << false << bytes({IAC, WILL, 44}) << bytes({IAC, DO, 44}) << false << true << false;
    QTest::newRow("a peer asking DO 44 first is agreed to")
        << false << bytes({IAC, DO, 44}) << bytes({IAC, WILL, 44}) << true << false << false;
    QTest::newRow("a refused offer is settled without an answer")
        << true << bytes({IAC, DONT, 44, IAC, WONT, 44}) << QByteArray() << false << false << false;
    // The DO settles only the WILL that was offered. The DO offered with it is still open, so the
    // option stays pending.
    QTest::newRow("half an answer leaves the other side pending")
        << true << bytes({IAC, DO, 44}) << QByteArray() << true << false << true;
    // WILL concerns the peer's side and is refused with DONT, DO concerns ours and is refused with
    // WONT. The repeats get silence, which keeps two peers from answering each other without end.
    QTest::newRow("unknown options are refused once per side")
        << false << bytes({IAC, WILL, 24, IAC, WILL, 24, IAC, DO, 24, IAC, DO, 24})
        << bytes({IAC, DONT, 24, IAC, WONT, 24}) << false << false << false;
    // The first DO accepts the offer, so the DONT is a real change and is confirmed with WONT.
    // Pending stays true because the offer for the remote side was never answered.
    QTest::newRow("an enabled option the peer turns off is confirmed off")
        << true << bytes({IAC, DO, 44, IAC, DONT, 44}) << bytes({IAC, WONT, 44}) << false << false
        << true;
    QTest::newRow("turning off what is off needs no answer")
        << false << bytes({IAC, WONT, 44, IAC, DONT, 44}) << QByteArray() << false << false << false;
}

void TestTelnetCodec::negotiates()
{
    QFETCH(bool, offerFirst);
    QFETCH(QByteArray, peer);
    QFETCH(QByteArray, replies);

    Negotiation negotiation({OPTION_BINARY, OPTION_SUPPRESS_GO_AHEAD, OPTION_COM_PORT});
    // Called for its effect on the state; the bytes it returns are checked in
    // offersEveryWantedOptionBothWays().
    if (offerFirst)
        negotiation.offer();
    Decoder decoder;
    const Decoded decoded = decoder.feed(peer.constData(), peer.size());
    QByteArray answers;
    for (const OptionCommand &c : decoded.commands)
        answers += negotiation.receive(c);
    QCOMPARE(answers.toHex(' '), replies.toHex(' '));
    // QTEST compares with the column of that name in the current row, which is why these three are
    // not fetched above.
    QTEST(negotiation.localEnabled(OPTION_COM_PORT), "comPortLocal");
    QTEST(negotiation.remoteEnabled(OPTION_COM_PORT), "comPortRemote");
    QTEST(negotiation.pending(OPTION_COM_PORT), "comPortPending");
}

void TestTelnetCodec::offersEveryWantedOptionBothWays()
{
    Negotiation negotiation({OPTION_BINARY, OPTION_SUPPRESS_GO_AHEAD, OPTION_COM_PORT});
    // For each option in the order of the list, first WILL for our side, then DO for the peer's.
    QCOMPARE(negotiation.offer().toHex(' '),
             bytes({IAC, WILL, 0, IAC, DO, 0, IAC, WILL, 3, IAC, DO, 3, IAC, WILL, 44, IAC, DO, 44})
                 .toHex(' '));
    QVERIFY(negotiation.pending(OPTION_BINARY));
    // Offered once: a second offer has nothing to add.
    QCOMPARE(negotiation.offer(), QByteArray());
}

void TestTelnetCodec::togglingPeerGetsBoundedAnswers()
{
    Negotiation negotiation({OPTION_COM_PORT});
    qsizetype answered = 0;
    // Each round turns the option on and off again. Answering every command would cost 20000
    // answers of three bytes, 60000 bytes in all.
    for (int i = 0; i < 10000; ++i) {
        answered += negotiation.receive({WILL, OPTION_COM_PORT}).size();
        answered += negotiation.receive({WONT, OPTION_COM_PORT}).size();
    }
    // Keeps the bound below from being met by a negotiation that never answers.
    QVERIFY(answered > 0);
    // An answer is IAC, verb and option, so the bytes are divided by three to count answers
    // against maxChanges.
    QVERIFY2(answered <= 3 * Negotiation::maxChanges, qPrintable(QString::number(answered)));
    // The state follows the peer still: an option it turned off is off.
    QVERIFY(!negotiation.remoteEnabled(OPTION_COM_PORT));
}

void TestTelnetCodec::serverAsksForComPortWithoutOfferingIt()
{
    // The first list holds the options wanted on our side, the second those wanted on the peer's.
    // COM-PORT is only in the second, so a DO for it is refused and a WILL agreed to.
    Negotiation negotiation({OPTION_BINARY}, {OPTION_BINARY, OPTION_COM_PORT});
    // COM-PORT is left for the client to offer.
    QCOMPARE(negotiation.offer({OPTION_BINARY}).toHex(' '), bytes({IAC, WILL, 0, IAC, DO, 0}).toHex(' '));
    QVERIFY(!negotiation.pending(OPTION_COM_PORT));
    // The client's own offer of the other side is refused once.
    QCOMPARE(negotiation.receive({DO, OPTION_COM_PORT}).toHex(' '), bytes({IAC, WONT, 44}).toHex(' '));
    QCOMPARE(negotiation.receive({DO, OPTION_COM_PORT}), QByteArray());
    QVERIFY(!negotiation.localEnabled(OPTION_COM_PORT));
    // Its WILL is agreed to.
    QCOMPARE(negotiation.receive({WILL, OPTION_COM_PORT}).toHex(' '), bytes({IAC, DO, 44}).toHex(' '));
    QVERIFY(negotiation.remoteEnabled(OPTION_COM_PORT));
    QVERIFY(!negotiation.pending(OPTION_COM_PORT));
}

void TestTelnetCodec::encodes_data()
{
    QTest::addColumn<QByteArray>("got");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("data without 0xFF is unchanged") << escaped("abc") << QByteArray("abc");
    QTest::newRow("every 0xFF doubled")
        << escaped(bytes({0xff, 'a', 0xff, 0xff})) << bytes({0xff, 0xff, 'a', 0xff, 0xff, 0xff, 0xff});
    QTest::newRow("a command") << command(WONT, 3) << bytes({IAC, WONT, 3});
    // Only the value is doubled: its two 0xff become four, while the IAC SB in front and the IAC
    // SE behind stay single.
    QTest::newRow("a subnegotiation doubles 0xFF in its value")
        << subnegotiation(OPTION_COM_PORT, bytes({1, 0, 0, 0xff, 0xff}))
        << bytes({IAC, SB, 44, 1, 0, 0, IAC, IAC, IAC, IAC, IAC, SE});
    // The rate goes out as four bytes, highest first: 115200 is 0x0001c200, so 0, 1, c2, 0 after
    // the command byte 1.
    QTest::newRow("a set-baud-rate request")
        << subnegotiation(OPTION_COM_PORT,
                          comport::encode(comport::SET_BAUDRATE, false, comport::encodeBaudRate(115200)))
        << bytes({IAC, SB, 44, 1, 0, 1, 0xc2, 0x00, IAC, SE});
    // A server's command is the client's number plus 100, so 5 goes out as 105. This is the bare
    // value, without the IAC SB framing.
    QTest::newRow("a server's reply carries the offset")
        << comport::encode(comport::SET_CONTROL, true, bytes({comport::CONTROL_DTR_ON}))
        << bytes({105, 8});
}

void TestTelnetCodec::encodes()
{
    QFETCH(QByteArray, got);
    QFETCH(QByteArray, wire);
    QCOMPARE(got.toHex(' '), wire.toHex(' '));

    // What goes out decodes back to itself.
    Decoder decoder;
    // The opening puts the decoder past its banner stage, without which plain data would be
    // discarded.
    const QByteArray stream = opening + got;
    const Decoded decoded = decoder.feed(stream.constData(), stream.size());
    // Output that does not begin with IAC is read as data here, and escaping what was decoded must
    // give the same bytes again.
    if (!got.startsWith(char(IAC)))
        QCOMPARE(escaped(decoded.data), got);
}

void TestTelnetCodec::parsesComPortMessages_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<int>("command");
    QTest::addColumn<bool>("fromServer");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("client's set-parity") << bytes({3, 2}) << true << 3 << false << bytes({2});
    // 101 is the server's form of command 1, and the payload 0x00002580 is 9600.
    QTest::newRow("server's baud rate") << bytes({101, 0, 0, 0x25, 0x80}) << true << 1 << true
                                        << bytes({0, 0, 0x25, 0x80});
    QTest::newRow("server's purge, the last command") << bytes({112, 3}) << true << 12 << true
                                                      << bytes({3});
    // The command byte alone makes a valid message: 100 - 100 is command 0, with an empty payload.
    QTest::newRow("server's signature, empty") << bytes({100}) << true << 0 << true << QByteArray();
    QTest::newRow("empty") << QByteArray() << false << 0 << false << QByteArray();
    // The client's commands end at 12 and the server's run from 100 to 112, so 13, 50 and 113 fall
    // just outside or between.
    QTest::newRow("beyond the client's commands") << bytes({13, 1}) << false << 0 << false << QByteArray();
    QTest::newRow("beyond the server's commands") << bytes({113}) << false << 0 << false << QByteArray();
    QTest::newRow("between the two ranges") << bytes({50}) << false << 0 << false << QByteArray();
}

void TestTelnetCodec::parsesComPortMessages()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, valid);
    const std::optional<comport::Message> message = comport::parse(value);
    QCOMPARE(message.has_value(), valid);
    // An invalid message leaves the optional empty, and it must not be dereferenced below.
    if (!valid)
        return;
    QTEST(int(message->command), "command");
    QTEST(message->fromServer, "fromServer");
    QTEST(message->value, "payload");
}

void TestTelnetCodec::mapsSettingsBothWays()
{
    // Each setting to the option's number and back; the numbers are the
    // option's, which peers written elsewhere read.
    const int sizes[] = {5, 6, 7, 8};
    // The enumerator's value is the index into the table, here and in the loops below, so each
    // table must follow the order of its enum, which has to start at 0 without gaps.
    for (int i = DATA_5; i <= int(DATA_8); ++i) {
        QCOMPARE(comport::dataSizeOf(DataBitsType(i)), sizes[i]);
        QCOMPARE(comport::dataBitsOf(quint8(sizes[i])), std::optional<DataBitsType>(DataBitsType(i)));
    }
    const int parities[] = {1, 2, 3, 4, 5};
    for (int i = PAR_NONE; i <= int(PAR_SPACE); ++i) {
        QCOMPARE(comport::parityCodeOf(ParityType(i)), parities[i]);
        QCOMPARE(comport::parityOf(quint8(parities[i])), std::optional<ParityType>(ParityType(i)));
    }
    // The option numbers one and a half stop bits 3, after two stop bits, while the enum has it in
    // the middle. A plain "value plus one" would swap the two.
    const int stops[] = {1, 3, 2};
    for (int i = STOP_1; i <= int(STOP_2); ++i) {
        QCOMPARE(comport::stopSizeOf(StopBitsType(i)), stops[i]);
        QCOMPARE(comport::stopBitsOf(quint8(stops[i])), std::optional<StopBitsType>(StopBitsType(i)));
    }
    // Out of step with the enum in the same way: FLOW_XONXOFF comes last but is number 2, and the
    // one before it is 3.
    const int flows[] = {1, 3, 2};
    for (int i = FLOW_OFF; i <= int(FLOW_XONXOFF); ++i) {
        QCOMPARE(comport::flowControlOf(FlowType(i)), flows[i]);
        QCOMPARE(comport::flowOf(quint8(flows[i])), std::optional<FlowType>(FlowType(i)));
    }
    // Numbers the option leaves undefined, or that only ask, map to nothing.
    QVERIFY(!comport::dataBitsOf(0) && !comport::dataBitsOf(4) && !comport::dataBitsOf(9));
    QVERIFY(!comport::parityOf(0) && !comport::parityOf(6));
    QVERIFY(!comport::stopBitsOf(0) && !comport::stopBitsOf(4));
    QVERIFY(!comport::flowOf(0) && !comport::flowOf(4));
}

void TestTelnetCodec::mapsSpeeds()
{
    QCOMPARE(comport::bitsPerSecondOf(BAUD134), 134u);
    QCOMPARE(comport::bitsPerSecondOf(BAUD4000000), 4000000u);
    // Needs the enumerators to follow each other without gaps, and each rate to belong to one
    // enumerator only, or the way back would give a different one.
    for (int i = BAUD50; i <= int(BAUD4000000); ++i) {
        const quint32 rate = comport::bitsPerSecondOf(BaudRateType(i));
        QCOMPARE(comport::baudRateOf(rate), std::optional<BaudRateType>(BaudRateType(i)));
        QCOMPARE(comport::decodeBaudRate(comport::encodeBaudRate(rate)), std::optional<quint32>(rate));
    }
    // A rate without an enumerator maps to nothing; it is not rounded to a neighbour.
    QVERIFY(!comport::baudRateOf(12345));
    // Bytes with the top bit set must be taken as unsigned: sign extension would spoil the upper
    // bytes of the result.
    QCOMPARE(comport::decodeBaudRate(bytes({0xff, 0xff, 0xff, 0xff})),
             std::optional<quint32>(0xffffffffu));
    // A rate is exactly four bytes, so three and five are both refused, and a byte value is
    // exactly one.
    QVERIFY(!comport::decodeBaudRate(bytes({0, 0, 0x25})));
    QVERIFY(!comport::decodeBaudRate(bytes({0, 0, 0x25, 0x80, 0})));
    QVERIFY(!comport::decodeByte(QByteArray()) && !comport::decodeByte(bytes({1, 2})));
}

void TestTelnetCodec::mapsModemAndLineState_data()
{
    QTest::addColumn<int>("modemState");
    QTest::addColumn<qulonglong>("lineStatus");
    QTest::addColumn<int>("lineState");
    QTest::addColumn<qlonglong>("error");

    QTest::newRow("nothing") << 0 << 0ull << 0 << -1ll;
    // The upper four bits are the levels and the lower four the changes. 0x33 is CTS and DSR plus
    // their change bits, and only the levels reach the line status. The line state 0x01 is data
    // ready, which is no error.
    QTest::newRow("CTS and DSR, deltas ignored")
        << (0x10 | 0x20 | 0x01 | 0x02) << qulonglong(LINE_CTS | LINE_DSR) << 0x01 << -1ll;
    QTest::newRow("DCD and RI") << (0x80 | 0x40) << qulonglong(LINE_DCD | LINE_RI) << 0x60 << -1ll;
    // 0x18 is break (0x10) with framing (0x08). A break also shows up as a framing error, so break
    // has to win.
    QTest::newRow("break before framing") << 0 << 0ull << 0x18 << qlonglong(ERR_BREAK);
    QTest::newRow("framing") << 0 << 0ull << 0x08 << qlonglong(ERR_FRAMING);
    QTest::newRow("parity") << 0 << 0ull << 0x04 << qlonglong(ERR_RX_PARITY);
    // 0x03 is overrun (0x02) with data ready (0x01), and the latter must not hide the error.
    QTest::newRow("overrun with data ready") << 0 << 0ull << 0x03 << qlonglong(ERR_OVERRUN);
}

void TestTelnetCodec::mapsModemAndLineState()
{
    QFETCH(int, modemState);
    QFETCH(qulonglong, lineStatus);
    QFETCH(int, lineState);
    QFETCH(qlonglong, error);
    QCOMPARE(qulonglong(comport::lineStatusOf(quint8(modemState))), lineStatus);
    // The round trip starts from the line status, since the change bits are lost on the way there:
    // 0x33 could not come back from CTS and DSR alone.
    QCOMPARE(comport::lineStatusOf(comport::modemStateOf(ulong(lineStatus))), ulong(lineStatus));
    const std::optional<ulong> code = comport::errorOfLineState(quint8(lineState));
    // -1 stands in the table for "no error", which an unsigned code could not express; hence the
    // signed column.
    QCOMPARE(code ? qlonglong(*code) : -1ll, error);
}

// Supplies main() with a core application and no GUI. The moc output is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestTelnetCodec)
#include "tst_telnet_codec.moc"
