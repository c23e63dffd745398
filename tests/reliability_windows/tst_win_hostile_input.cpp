// Input no sane caller sends, as one table: names that cannot be ports,
// readLine() sizes below and at the smallest useful one, extreme time-outs,
// every setter with numbers outside its enumeration, and error masks of
// every class of bit pattern. Each call gives a clear result and its
// message, changes only what it should, and leaves no handle behind.

#include "reliability_fixture.h"

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

using namespace fixture;
using reliability::MessageLog;

namespace {

// What the port looks like from outside: its settings and code, and the
// driver's configuration and the calls that write it.
struct Snapshot
{
    // Driver state is read for port1 whatever name the port under test was given, so a refused
    // name that still reached COM1's configuration would show up here.
    explicit Snapshot(const ProbePort &port)
        : baudRate(port.baudRate()), dataBits(port.dataBits()), parity(port.parity()),
          stopBits(port.stopBits()), flow(port.flowControl()), timeout(port.storedTimeout()),
          lastError(port.lastError()), dcb(win32emu::dcb(port1)),
          timeouts(win32emu::timeouts(port1)),
          configWrites(win32emu::callCount("SetCommConfig") + win32emu::callCount("SetCommState")),
          timeoutWrites(win32emu::callCount("SetCommTimeouts"))
    {
    }

    // Equality covers lastError too, so a caller that expects a new code has to put it into the
    // expected snapshot before comparing.
    bool operator==(const Snapshot &o) const
    {
        // The two driver structures are compared as raw bytes, so a changed flag that no row of
        // the table mentions still fails the comparison.
        return baudRate == o.baudRate && dataBits == o.dataBits && parity == o.parity
            && stopBits == o.stopBits && flow == o.flow && timeout == o.timeout
            && lastError == o.lastError && std::memcmp(&dcb, &o.dcb, sizeof dcb) == 0
            && std::memcmp(&timeouts, &o.timeouts, sizeof timeouts) == 0
            && configWrites == o.configWrites && timeoutWrites == o.timeoutWrites;
    }

    BaudRateType baudRate;
    DataBitsType dataBits;
    ParityType parity;
    StopBitsType stopBits;
    FlowType flow;
    qint32 timeout;
    ulong lastError;
    DCB dcb;
    COMMTIMEOUTS timeouts;
    // A running count of both calls that can write the configuration. It catches a call that
    // writes the same values again, which comparing the DCB alone would miss.
    int configWrites;
    int timeoutWrites;
};

// lastError() before each call: a code no call of the table records.
constexpr ulong previousCode = ERR_TX_FULL;

// Tells the test which fields of the earlier snapshot to adjust, and how many waiting bytes should
// be gone afterwards.
enum class Effect {
    None,         // nothing but lastError() changes
    ReadTimeouts, // the time-out and the driver's time-outs change too
    Consumes,     // some of what is waiting is read
};

// One row of the table. The members after code have defaults, so a row whose call changes nothing
// else can end there.
struct HostileCase
{
    // Not owned: the characters must outlive the table, as literals do and as the static names in
    // hostileCases() do.
    const char *name;
    QString portName;
    // Whether the test opens the port and queues the waiting bytes before the call. It is also the
    // state the port must be in afterwards.
    bool open;
    std::function<qint64(ProbePort &)> call;
    qint64 result;
    QStringList messages;
    ulong code; // lastError() afterwards
    Effect effect = Effect::None;
    // ReadTimeouts: the stored time-out, the driver's read interval and
    // write bound. Consumes: the bytes read.
    qint64 expected = 0;
    // For a time-out above 0 this is also the expected total read constant, so such a row gives
    // the number once for both fields.
    DWORD readInterval = 0;
    DWORD writeConstant = 0;
};
const QString com1 = QStringLiteral("COM1");
// Four bytes on the line; sizeof also counts the NUL and gives 5, so lengths are taken with
// strlen.
const char waiting[] = "abc\n";

// The text as MessageLog stores it, type prefix included. The value is unsigned, so 0xffffffff has
// to appear as 4294967295 and not as -1.
QString ignoring(const char *setting, quint32 value)
{
    return QStringLiteral("warning: Win_VarnSerialPort: ignoring %1 value %2, which is outside "
                          "its enumeration")
        .arg(QLatin1String(setting))
        .arg(value);
}

// A readLine() whose bytes after the result stay as they were.
qint64 readLineInto(ProbePort &port, qint64 maxSize)
{
    // The filler shows which bytes readLine() wrote. The buffer holds 8, so a row may pass a
    // maxSize of 8 at most.
    char line[8] = {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
    const qint64 got = port.readLine(line, maxSize);
    // The terminating NUL counts as written. With maxSize 2 the result is 1: line[0] holds 'a',
    // line[1] the NUL, and checking starts at line[2]. After -1 the whole buffer must be
    // unchanged.
    const int untouchedFrom = got < 0 ? 0 : int(got) + 1;
    for (int i = untouchedFrom; i < int(sizeof line); ++i) {
        // No row expects -100 or -101, so either one fails the comparison of results and tells
        // which check went wrong.
        if (line[i] != 'x')
            return -100;
    }
    if (got >= 0 && line[got] != '\0')
        return -101;
    return got;
}

// Reads what is waiting: with any time-out it is there at once.
qint64 readWaiting(ProbePort &port)
{
    char buffer[sizeof waiting];
    return port.read(buffer, qint64(std::strlen(waiting)));
}

std::vector<HostileCase> hostileCases()
{
    // The bool of open() becomes 0 or 1, so a result of 0 in the rows below means the name was
    // refused.
    auto openPort = [](ProbePort &port) { return qint64(port.open(readWrite)); };
    std::vector<HostileCase> cases = {
        {"empty name", QString(), false, openPort, 0, {}, previousCode},
        {"very long name", QString(70000, QLatin1Char('C')), false, openPort, 0, {}, previousCode},
        // Handed on, it would open COM1, which stands before the NUL.
        {"name with a NUL", QString::fromLatin1("COM1\0", 5), false, openPort, 0, {}, previousCode},
        {"name with a newline", QStringLiteral("COM1\n"), false, openPort, 0, {}, previousCode},
        {"name beyond Latin-1", QStringLiteral("COM1\u20ac"), false, openPort, 0, {}, previousCode},
        {"port that does not exist", QStringLiteral("COM99"), false, openPort, 0, {}, previousCode},
        {"device path of no port", QStringLiteral("\\\\.\\COM99"), false, openPort, 0, {},
         previousCode},

        // readLine() asks for the count first, which records a clean line.
        {"readLine, maxSize -1", com1, true, [](ProbePort &p) { return readLineInto(p, -1); }, -1,
         {}, ERR_NONE},
        {"readLine, maxSize 0", com1, true, [](ProbePort &p) { return readLineInto(p, 0); }, -1, {},
         ERR_NONE},
        {"readLine, maxSize 1", com1, true, [](ProbePort &p) { return readLineInto(p, 1); }, -1, {},
         ERR_NONE},
        {"readLine, maxSize 2", com1, true, [](ProbePort &p) { return readLineInto(p, 2); }, 1, {},
         ERR_NONE, Effect::Consumes, 1},
        {"readLine into no buffer", com1, true,
         [](ProbePort &p) { return p.readLine(nullptr, 0); }, -1, {}, ERR_NONE},
        {"readLine, closed port", com1, false, [](ProbePort &p) { return readLineInto(p, 8); }, 0,
         {}, previousCode},
        {"read, negative size", com1, true,
         [](ProbePort &p) {
             char byte;
             return p.read(&byte, -1);
         },
         -1, {QStringLiteral("warning: QIODevice::read (VarnSerialPort): Called with maxSize < 0")},
         previousCode},
        {"read, closed port", com1, false,
         [](ProbePort &p) {
             char byte;
             return p.read(&byte, 1);
         },
         -1, {QStringLiteral("warning: QIODevice::read (VarnSerialPort): device not open")},
         previousCode},
        {"write, closed port", com1, false, [](ProbePort &p) { return p.write("x", 1); }, -1,
         {QStringLiteral("warning: QIODevice::write (VarnSerialPort): device not open")},
         previousCode},

        {"time-out 0", com1, true,
         [](ProbePort &p) {
             // The read after the setter shows that the port still delivers under the new
             // time-out; its 4 bytes are the row's result.
             p.setTimeout(0);
             return readWaiting(p);
         },
         4, {}, previousCode, Effect::ReadTimeouts, 0, MAXDWORD, 500},
        {"time-out -1", com1, true,
         [](ProbePort &p) {
             p.setTimeout(-1);
             return readWaiting(p);
         },
         4, {}, previousCode, Effect::ReadTimeouts, -1, MAXDWORD, 500},
        // A long is wider than the 32 bits a time-out keeps: the extremes
        // stop at the ends of that range.
        {"time-out LONG_MIN", com1, true,
         [](ProbePort &p) {
             p.setTimeout(LONG_MIN);
             return readWaiting(p);
         },
         4, {}, previousCode, Effect::ReadTimeouts, INT_MIN, MAXDWORD, 500},
        {"time-out LONG_MAX", com1, true,
         [](ProbePort &p) {
             // All 4 requested bytes are already there, so the read completes without waiting out
             // the huge time-out.
             p.setTimeout(LONG_MAX);
             return readWaiting(p);
         },
         4, {}, previousCode, Effect::ReadTimeouts, INT_MAX, DWORD(INT_MAX), DWORD(INT_MAX)},
    };

    struct Setter
    {
        const char *setting;
        // One past the last accepted value. If the enumeration grows at its end, this has to move
        // along, or the row would expect a warning for a valid value.
        quint32 firstOutside;
        std::function<void(ProbePort &, quint32)> set;
    };
    const Setter setters[] = {
        {"baud rate", BAUD4000000 + 1, [](ProbePort &p, quint32 v) { p.setBaudRate(BaudRateType(v)); }},
        {"data bits", DATA_8 + 1, [](ProbePort &p, quint32 v) { p.setDataBits(DataBitsType(v)); }},
        {"parity", PAR_SPACE + 1, [](ProbePort &p, quint32 v) { p.setParity(ParityType(v)); }},
        {"stop bits", STOP_2 + 1, [](ProbePort &p, quint32 v) { p.setStopBits(StopBitsType(v)); }},
        {"flow control", FLOW_XONXOFF + 1, [](ProbePort &p, quint32 v) { p.setFlowControl(FlowType(v)); }},
    };
    // The cases keep bare pointers into these names, so the list is static. Growing the vector
    // moves the QByteArray objects but not their character data, which keeps earlier pointers
    // valid.
    static std::vector<QByteArray> names;
    for (const Setter &setter : setters) {
        // Besides the nearest wrong value, these are the two patterns that turn negative when
        // taken as a signed 32-bit number: the lowest one and -1.
        for (const quint32 value : {setter.firstOutside, 0x80000000u, 0xffffffffu}) {
            for (const bool open : {false, true}) {
                names.push_back(QStringLiteral("%1 %2, %3 port")
                                    .arg(QLatin1String(setter.setting))
                                    .arg(value)
                                    .arg(open ? QLatin1String("open") : QLatin1String("closed"))
                                    .toLatin1());
                // The lambda copies the setter and the value, because the setters array is gone by
                // the time the case runs.
                cases.push_back({names.back().constData(), com1, open,
                                 [set = setter.set, value](ProbePort &p) {
                                     set(p, value);
                                     return qint64(0);
                                 },
                                 0, {ignoring(setter.setting, value)}, previousCode});
            }
        }
    }

    struct Mask
    {
        const char *name;
        ulong mask;
        ulong code;
    };
    // Where several known bits are set, the expected code follows a fixed order and not the bit
    // values: CE_FRAME wins although CE_RXOVER is lower and CE_TXFULL higher. Masks without a
    // known bit must leave the earlier code standing. Where ulong has 32 bits, the row for bits
    // beyond 32 comes out as 0 and repeats the first one.
    const Mask masks[] = {
        {"no bit", 0, previousCode},
        {"one known bit", CE_OVERRUN, ERR_OVERRUN},
        {"known bits, the first in order decides", CE_TXFULL | CE_RXOVER | CE_FRAME, ERR_FRAMING},
        {"every known bit", CE_BREAK | CE_FRAME | CE_IOE | CE_MODE | CE_OVERRUN | CE_RXPARITY
                                | CE_RXOVER | CE_TXFULL,
         ERR_BREAK},
        {"unknown bits only", 0x7fff0000ul | 0x0200 | 0x00e0, previousCode},
        {"bits beyond 32 only", ~ulong(0xffffffffu), previousCode},
        {"unknown bits and a known one", 0xffff0000ul | CE_RXPARITY, ERR_RX_PARITY},
        {"every bit", ~ulong(0), ERR_BREAK},
    };
    for (const Mask &mask : masks) {
        names.push_back(QByteArray("translateError, ") + mask.name);
        cases.push_back({names.back().constData(), com1, false,
                         [m = mask.mask](ProbePort &p) {
                             p.translateError(m);
                             return qint64(0);
                         },
                         0, {}, mask.code});
    }
    return cases;
}

const std::vector<HostileCase> &table()
{
    // Built once, on first use, so the index a data row carries and the reference the test takes
    // both refer to the same vector.
    static const std::vector<HostileCase> cases = hostileCases();
    return cases;
}

} // namespace

class TestWinHostileInput : public QObject
{
    Q_OBJECT

private slots:
    void init() { startTest(); }
    // Runs after each row, when the test function's local port has already been destroyed.
    void cleanup() { verifyHandlesReleased(); }

    void clearResultNoDamage_data();
    void clearResultNoDamage();
};

void TestWinHostileInput::clearResultNoDamage_data()
{
    // Passing an index spares HostileCase, with its std::function, from being registered as a
    // metatype.
    QTest::addColumn<int>("index");
    for (std::size_t i = 0; i < table().size(); ++i)
        QTest::newRow(table()[i].name) << int(i);
}

// Takes a snapshot, makes the one call, then edits a copy of that snapshot into what the row
// allows and demands an exact match.
void TestWinHostileInput::clearResultNoDamage()
{
    QFETCH(int, index);
    const HostileCase &hostile = table()[std::size_t(index)];

    ProbePort port(hostile.portName);
    // Opening comes before the snapshot, so the driver calls it makes are not charged to the
    // hostile call.
    if (hostile.open) {
        QVERIFY(port.open(readWrite));
        win32emu::pushReceived(port1, waiting);
    }
    // Set after open(), which could otherwise replace the code, and before the snapshot, which has
    // to contain it.
    port.translateError(CE_TXFULL);
    QCOMPARE(port.lastError(), previousCode);
    const Snapshot before(port);
    const int handles = win32emu::liveHandles();

    qint64 result = 0;
    QStringList messages;
    {
        // The log lives only around the call, so the previous handler is back before a failing
        // comparison reports anything.
        MessageLog log;
        result = hostile.call(port);
        messages = log.take();
    }
    QCOMPARE(result, hostile.result);
    // The lists must match in number, order and text; an empty one demands that the call stays
    // silent.
    QCOMPARE(messages, hostile.messages);
    QCOMPARE(port.isOpen(), hostile.open);
    QCOMPARE(win32emu::liveHandles(), handles);

    Snapshot expected = before;
    expected.lastError = hostile.code;
    switch (hostile.effect) {
    case Effect::None:
    // Bytes consumed are no part of a snapshot; the size() check at the end accounts for them.
    case Effect::Consumes:
        break;
    case Effect::ReadTimeouts:
        expected.timeout = qint32(hostile.expected);
        expected.timeouts.ReadIntervalTimeout = hostile.readInterval;
        expected.timeouts.ReadTotalTimeoutMultiplier = 0;
        // For 0, -1 and INT_MIN the constant is 0, which with an interval of MAXDWORD makes a read
        // return at once with whatever has arrived. For INT_MAX both fields are INT_MAX.
        expected.timeouts.ReadTotalTimeoutConstant = hostile.expected <= 0 ? 0 : hostile.readInterval;
        expected.timeouts.WriteTotalTimeoutMultiplier = 0;
        expected.timeouts.WriteTotalTimeoutConstant = hostile.writeConstant;
        // Exactly one write is allowed: the read that follows the setter must not set the driver's
        // time-outs again.
        ++expected.timeoutWrites;
        break;
    }
    // Taken before size() is called below, so that call cannot influence the code being compared.
    const Snapshot after(port);
    QVERIFY2(after == expected, "the call changed more, or less, than it should");
    if (hostile.open) {
        // Of the 4 waiting bytes, readLine() with maxSize 2 takes 1 and leaves 3, a time-out row
        // reads all 4 and leaves 0, and the other rows on an open port leave all 4.
        const qint64 consumed = hostile.effect == Effect::Consumes ? hostile.expected
                              : hostile.effect == Effect::ReadTimeouts ? hostile.result
                                                                       : 0;
        QCOMPARE(port.size(), qint64(std::strlen(waiting)) - consumed);
    }
}

QTEST_GUILESS_MAIN(TestWinHostileInput)
#include "tst_win_hostile_input.moc"
