// The POSIX line setters: what each value stores on a closed port, and what
// it stores, prints and puts into the termios image on an open one.

#include "pty_fixture.h"

#include <QtTest>

namespace {

// Selects the port method that apply calls. ForceStopBits goes through storeStopBits instead of
// setStopBits, because setStopBits refuses 1.5 stop bits, so rows that need STOP_1_5 already
// stored have to reach that state another way.
enum class Setter { BaudRate, DataBits, Parity, StopBits, FlowControl, ForceStopBits };

// One setter call kept as test data, used for the preparing steps as well as for the call under
// test. The value stays a raw number so that a row can also carry one that no enumerator has, such
// as 0xffffffff for parity.
struct Call
{
    Setter setter;
    quint32 value;
};

// What a port stores, as one comparable line.
QString stored(quint32 baud, quint32 data, quint32 parity, quint32 stop, quint32 flow)
{
    return QStringLiteral("baud %1 data %2 parity %3 stop %4 flow %5")
        .arg(baud)
        .arg(data)
        .arg(parity)
        .arg(stop)
        .arg(flow);
}

// Reads the five settings back through the getters into the same text the expected values are
// built with, so one QCOMPARE covers them all and a failure prints both full lines.
QString stored(const VarnSerialBase &port)
{
    return stored(port.baudRate(), port.dataBits(), port.parity(), port.stopBits(),
                  port.flowControl());
}

// The defaults, with changes given as (position, value) pairs.
QString defaultsWith(std::initializer_list<std::pair<int, quint32>> changes)
{
    // The order here must match the Field enumerators, which serve as indexes. For example {{Data,
    // DATA_7}, {Stop, STOP_1_5}} replaces fields[1] and fields[3] and leaves the other three at
    // their defaults. An empty list gives the plain defaults.
    quint32 fields[] = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE};
    for (const auto &change : changes)
        fields[change.first] = change.second;
    return stored(fields[0], fields[1], fields[2], fields[3], fields[4]);
}

// Positions in the array inside defaultsWith, from Baud at 0 to Flow at 4. The enumeration is
// unscoped so that its names convert to the int half of each pair.
enum Field { Baud, Data, Parity, Stop, Flow };

// Casts the raw number to the setter's own type without checking it, so a value outside the
// enumeration reaches the port and its refusal can be tested.
void apply(InspectablePort &port, const Call &call)
{
    switch (call.setter) {
    case Setter::BaudRate:
        port.setBaudRate(BaudRateType(call.value));
        return;
    case Setter::DataBits:
        port.setDataBits(DataBitsType(call.value));
        return;
    case Setter::Parity:
        port.setParity(ParityType(call.value));
        return;
    case Setter::StopBits:
        port.setStopBits(StopBitsType(call.value));
        return;
    case Setter::FlowControl:
        port.setFlowControl(FlowType(call.value));
        return;
    case Setter::ForceStopBits:
        port.storeStopBits(StopBitsType(call.value));
        return;
    }
}

// Tells lineFormat whether a closed port should warn about the call. An upper bound is enough
// because the value is unsigned: 0xffffffff counts as too large, not as -1.
bool outsideEnumeration(const Call &call)
{
    switch (call.setter) {
    case Setter::BaudRate:
        return call.value > BAUD4000000;
    case Setter::DataBits:
        return call.value > DATA_8;
    case Setter::Parity:
        return call.value > PAR_SPACE;
    case Setter::StopBits:
    // Both ways of setting stop bits take a StopBitsType, so they share one limit.
    case Setter::ForceStopBits:
        return call.value > STOP_2;
    case Setter::FlowControl:
        return call.value > FLOW_XONXOFF;
    }
    return false;
}

// Announces warnings that the next calls must print. QTest fails the test function if an announced
// message has not appeared by its end, so this is an expectation and not just a filter. It has to
// run before the call that prints, and each announcement covers one message.
void expectWarnings(const QStringList &warnings)
{
    for (const QString &warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, warning.toUtf8().constData());
}

// Opens the warnings about a value that the port refuses or replaces.
const QString prefix = QStringLiteral("Posix_VarnSerialPort: ");
// Opens the warnings about a rate that other systems lack. Such a rate may still be applied as
// asked, as 50 baud is; 76800 baud draws both kinds of warning.
const QString portability = QStringLiteral("Posix_VarnSerialPort Portability Warning: ");

} // namespace

// Lets QTest carry Call, and QList<Call>, in data columns and QFETCH. The macro has to stand at
// global scope, after the unnamed namespace is closed and before the first use of the type as a
// column.
Q_DECLARE_METATYPE(Call)

class TestPosixSettings : public QObject
{
    Q_OBJECT

private slots:
    // QTest calls this before each test function and again before each data row.
    void init();
    void baudRate_data();
    void baudRate();
    void lineFormat_data();
    void lineFormat();
    void settingsConstructorOnlyStores();
    void openAppliesWhatWasStored();
    void spaceParitySurvivesReopening();
};

void TestPosixSettings::init()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    // Turns a warning that was not announced with ignoreMessage into a failure, so rows with an
    // empty warnings list really check for silence. It holds for the current test function only,
    // which is why it is set in init. Before Qt 6.3 the call does not exist, and an unexpected
    // warning does not fail the test by itself.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
}

void TestPosixSettings::baudRate_data()
{
    // The columns are the rate passed in, the rate the port must report afterwards, the termios
    // speed constant expected on the line, and the warnings an open port prints. On a closed port
    // baudRate() expects no messages whatever the row lists.
    QTest::addColumn<quint32>("argument");
    QTest::addColumn<quint32>("storedAs");
    QTest::addColumn<quint32>("speed");
    QTest::addColumn<QStringList>("warnings");

    // The rate is passed as text because the message does not always match the enumerator: BAUD134
    // is reported as 134.5.
    const auto windowsLacks = [](const char *rate) {
        return QStringList{portability
                           + QStringLiteral("Windows does not support %1 baud operation.")
                                 .arg(QLatin1String(rate))};
    };
    // Builds the warning for a rate without a speed constant. The double space between the
    // sentences is part of the text that has to match.
    const auto switching = [](const char *rate, const char *to) {
        return QStringList{prefix
                           + QStringLiteral("POSIX does not support %1 baud operation.  "
                                            "Switching to %2 baud.")
                                 .arg(QLatin1String(rate), QLatin1String(to))};
    };

    QTest::newRow("50") << quint32(BAUD50) << quint32(BAUD50) << quint32(B50) << windowsLacks("50");
    QTest::newRow("75") << quint32(BAUD75) << quint32(BAUD75) << quint32(B75) << windowsLacks("75");
    QTest::newRow("110") << quint32(BAUD110) << quint32(BAUD110) << quint32(B110) << QStringList();
    QTest::newRow("134.5") << quint32(BAUD134) << quint32(BAUD134) << quint32(B134)
                           << windowsLacks("134.5");
    QTest::newRow("150") << quint32(BAUD150) << quint32(BAUD150) << quint32(B150)
                         << windowsLacks("150");
    QTest::newRow("200") << quint32(BAUD200) << quint32(BAUD200) << quint32(B200)
                         << windowsLacks("200");
    QTest::newRow("300") << quint32(BAUD300) << quint32(BAUD300) << quint32(B300) << QStringList();
    QTest::newRow("600") << quint32(BAUD600) << quint32(BAUD600) << quint32(B600) << QStringList();
    QTest::newRow("1200") << quint32(BAUD1200) << quint32(BAUD1200) << quint32(B1200)
                          << QStringList();
    QTest::newRow("1800") << quint32(BAUD1800) << quint32(BAUD1800) << quint32(B1800)
                          << QStringList{portability
                                         + QStringLiteral("Windows and IRIX do not support 1800 "
                                                          "baud operation.")};
    QTest::newRow("2400") << quint32(BAUD2400) << quint32(BAUD2400) << quint32(B2400)
                          << QStringList();
    QTest::newRow("4800") << quint32(BAUD4800) << quint32(BAUD4800) << quint32(B4800)
                          << QStringList();
    QTest::newRow("9600") << quint32(BAUD9600) << quint32(BAUD9600) << quint32(B9600)
                          << QStringList();
    // The substitute is what gets stored, not just what is applied: after asking for 14400 the
    // port reports 9600 and the line runs at B9600.
    QTest::newRow("14400") << quint32(BAUD14400) << quint32(BAUD9600) << quint32(B9600)
                           << switching("14400", "9600");
    QTest::newRow("19200") << quint32(BAUD19200) << quint32(BAUD19200) << quint32(B19200)
                           << QStringList();
    QTest::newRow("38400") << quint32(BAUD38400) << quint32(BAUD38400) << quint32(B38400)
                           << QStringList();
    QTest::newRow("56000") << quint32(BAUD56000) << quint32(BAUD38400) << quint32(B38400)
                           << switching("56000", "38400");
    QTest::newRow("57600") << quint32(BAUD57600) << quint32(BAUD57600) << quint32(B57600)
                           << QStringList();
    // Two warnings from one call: the portability note for the rate itself, then the switch to
    // 57600. The row describes a port built without 76800 baud support.
    QTest::newRow("76800")
        << quint32(BAUD76800) << quint32(BAUD57600) << quint32(B57600)
        << QStringList{portability
                           + QStringLiteral("Windows and some POSIX systems do not support 76800 "
                                            "baud operation."),
                       prefix
                           + QStringLiteral("Posix_VarnSerialPort was compiled without 76800 baud "
                                            "support.  Switching to 57600 baud.")};
    QTest::newRow("115200") << quint32(BAUD115200) << quint32(BAUD115200) << quint32(B115200)
                            << QStringList();
    QTest::newRow("128000") << quint32(BAUD128000) << quint32(BAUD115200) << quint32(B115200)
                            << switching("128000", "115200");
    // The substitute is 115200, the same as for 128000, even though 230400 is closer and has a
    // constant of its own.
    QTest::newRow("256000") << quint32(BAUD256000) << quint32(BAUD115200) << quint32(B115200)
                            << switching("256000", "115200");
    // Today's speeds: each has its B constant, so none is substituted.
    const struct
    {
        // Also serves as the name of the data row.
        const char *name;
        BaudRateType argument;
        speed_t speed;
    } exact[] = {{"230400", BAUD230400, B230400},    {"460800", BAUD460800, B460800},
                 {"500000", BAUD500000, B500000},    {"576000", BAUD576000, B576000},
                 {"921600", BAUD921600, B921600},    {"1000000", BAUD1000000, B1000000},
                 {"1152000", BAUD1152000, B1152000}, {"1500000", BAUD1500000, B1500000},
                 {"2000000", BAUD2000000, B2000000}, {"2500000", BAUD2500000, B2500000},
                 {"3000000", BAUD3000000, B3000000}, {"3500000", BAUD3500000, B3500000},
                 {"4000000", BAUD4000000, B4000000}};
    // Argument and stored value are the same here and the warnings list is empty, so the loop
    // needs just the name, the rate and the constant.
    for (const auto &row : exact)
        QTest::newRow(row.name) << quint32(row.argument) << quint32(row.argument)
                                << quint32(row.speed) << QStringList();
}

// Checks each rate on one port in two states, first closed and then open. Closed, the setter may
// only store; open, it must also change the termios image and the device, and print its warnings.
void TestPosixSettings::baudRate()
{
    QFETCH(quint32, argument);
    QFETCH(quint32, storedAs);
    QFETCH(quint32, speed);
    QFETCH(QStringList, warnings);

    PtyPair pty;
    InspectablePort port(pty.path);
    // Moves the port off its default of 115200. Without this, a setter that did nothing would pass
    // the rows for 115200, 128000 and 256000, which all end at that rate.
    port.setBaudRate(BAUD2400);
    {
        MessageLog log;
        port.setBaudRate(BaudRateType(argument));
        QCOMPARE(quint32(port.baudRate()), storedAs);
        // Substitution is silent on a closed port: 14400 already reads back as 9600, yet nothing
        // has been printed.
        QVERIFY(log.texts().isEmpty());
    }

    // Goes back to 2400 so that opening applies a rate that prints no warning, and the call under
    // test then has to change the line again.
    port.setBaudRate(BAUD2400);
    // Both messages must be announced before open, and the text must match what the port prints
    // letter for letter, spelling included.
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    QVERIFY(port.open(QIODevice::ReadWrite));
    // Shows that opening put the stored 2400 in place, so the speed checked below comes from the
    // later setBaudRate call.
    QCOMPARE(port.image().c_cflag & CBAUD, tcflag_t(B2400));
    expectWarnings(warnings);
    port.setBaudRate(BaudRateType(argument));
    QCOMPARE(quint32(port.baudRate()), storedAs);
    QCOMPARE(quint32(port.image().c_cflag & CBAUD), speed);
    // Compares the terminal's own settings as well, since the port's image alone would not show
    // that the speed was handed on to the device.
    const termios device = pty.deviceSettings();
    QCOMPARE(quint32(cfgetospeed(&device)), speed);

    // An open port applies and warns again for a value it already holds.
    expectWarnings(warnings);
    // The first announcements were used up by the earlier call, so a port that skipped an
    // unchanged rate would leave the second set unanswered and fail here.
    port.setBaudRate(BaudRateType(argument));
}

void TestPosixSettings::lineFormat_data()
{
    // The steps in before run on a closed port to build the starting state, then call is the one
    // under test.
    QTest::addColumn<QList<Call>>("before");
    QTest::addColumn<Call>("call");
    // The closed and the open port are compared separately, although the two expected texts agree
    // in every row below.
    QTest::addColumn<QString>("storedClosed");
    QTest::addColumn<QString>("storedOpen");
    // Expected from the open port. The closed port prints them too, but only when the value lies
    // outside its enumeration.
    QTest::addColumn<QStringList>("warnings");
    // The mask picks the flag bits a row cares about and the value is what must remain after
    // masking. A mask of 0 with a value of 0 checks nothing, which is how rows leave out the input
    // flags.
    QTest::addColumn<quint32>("cflagMask");
    QTest::addColumn<quint32>("cflagValue");
    QTest::addColumn<quint32>("iflagMask");
    QTest::addColumn<quint32>("iflagValue");

    // The three input flags are tested as one group: software flow control sets all of them, the
    // other two modes clear all of them.
    const quint32 software = IXON | IXOFF | IXANY;
    const QStringList none;
    // Some texts passed in begin with a space, which puts two spaces after the colon. That space
    // is part of the expected message.
    const auto refusal = [](const char *text) { return QStringList{prefix + QLatin1String(text)}; };

    QTest::newRow("5 data bits")
        << QList<Call>{} << Call{Setter::DataBits, DATA_5} << defaultsWith({{Data, DATA_5}})
        << defaultsWith({{Data, DATA_5}}) << none << quint32(CSIZE) << quint32(CS5) << 0u << 0u;
    QTest::newRow("6 data bits")
        << QList<Call>{} << Call{Setter::DataBits, DATA_6} << defaultsWith({{Data, DATA_6}})
        << defaultsWith({{Data, DATA_6}}) << none << quint32(CSIZE) << quint32(CS6) << 0u << 0u;
    // Starts from 7 because 8 is the default, and setting 8 on a fresh port would prove nothing.
    QTest::newRow("8 after 7 data bits")
        << QList<Call>{{Setter::DataBits, DATA_7}} << Call{Setter::DataBits, DATA_8}
        << defaultsWith({}) << defaultsWith({}) << none << quint32(CSIZE) << quint32(CS8) << 0u
        << 0u;
    // A refused call leaves both sides alone: the port still stores 8 data bits and the line still
    // has CS8.
    QTest::newRow("5 data bits with 2 stop bits")
        << QList<Call>{{Setter::StopBits, STOP_2}} << Call{Setter::DataBits, DATA_5}
        << defaultsWith({{Stop, STOP_2}}) << defaultsWith({{Stop, STOP_2}})
        << refusal("5 Data bits cannot be used with 2 stop bits.") << quint32(CSIZE)
        << quint32(CS8) << 0u << 0u;
    QTest::newRow("6 data bits with 1.5 stop bits")
        << QList<Call>{{Setter::ForceStopBits, STOP_1_5}} << Call{Setter::DataBits, DATA_6}
        << defaultsWith({{Stop, STOP_1_5}}) << defaultsWith({{Stop, STOP_1_5}})
        << refusal("6 Data bits cannot be used with 1.5 stop bits.") << quint32(CSIZE)
        << quint32(CS8) << 0u << 0u;
    // The line keeps the stored 7 data bits.
    QTest::newRow("8 data bits with 1.5 stop bits")
        << QList<Call>{{Setter::DataBits, DATA_7}, {Setter::ForceStopBits, STOP_1_5}}
        << Call{Setter::DataBits, DATA_8} << defaultsWith({{Data, DATA_7}, {Stop, STOP_1_5}})
        << defaultsWith({{Data, DATA_7}, {Stop, STOP_1_5}})
        << refusal("8 Data bits cannot be used with 1.5 stop bits.") << quint32(CSIZE)
        << quint32(CS7) << 0u << 0u;
    // The accepted counterpart of the two rows above: with 1.5 stop bits stored, 5 data bits go
    // through without a warning.
    QTest::newRow("5 data bits with 1.5 stop bits")
        << QList<Call>{{Setter::ForceStopBits, STOP_1_5}} << Call{Setter::DataBits, DATA_5}
        << defaultsWith({{Data, DATA_5}, {Stop, STOP_1_5}})
        << defaultsWith({{Data, DATA_5}, {Stop, STOP_1_5}}) << none << quint32(CSIZE)
        << quint32(CS5) << 0u << 0u;
    // Space parity rides on one more data bit, so the stored data bits are
    // the caller's and the line carries one more; 8 data bits are refused.
    QTest::newRow("8 data bits with space parity")
        << QList<Call>{{Setter::DataBits, DATA_6}, {Setter::Parity, PAR_SPACE}}
        << Call{Setter::DataBits, DATA_8} << defaultsWith({{Data, DATA_6}, {Parity, PAR_SPACE}})
        << defaultsWith({{Data, DATA_6}, {Parity, PAR_SPACE}})
        << refusal(" Space parity is only supported in POSIX with 7 or fewer data bits")
        << quint32(CSIZE | PARENB) << quint32(CS7) << 0u << 0u;
    // Before the call, 5 data bits with space parity put CS6 on the line; afterwards 7 are stored
    // and the line has CS8. PARENB is in the mask but not in the value, because the extra data bit
    // stands in for the parity bit and the driver must not add one.
    QTest::newRow("7 data bits with space parity")
        << QList<Call>{{Setter::DataBits, DATA_5}, {Setter::Parity, PAR_SPACE}}
        << Call{Setter::DataBits, DATA_7} << defaultsWith({{Data, DATA_7}, {Parity, PAR_SPACE}})
        << defaultsWith({{Data, DATA_7}, {Parity, PAR_SPACE}}) << none
        << quint32(CSIZE | PARENB) << quint32(CS8) << 0u << 0u;

    QTest::newRow("odd parity")
        << QList<Call>{} << Call{Setter::Parity, PAR_ODD} << defaultsWith({{Parity, PAR_ODD}})
        << defaultsWith({{Parity, PAR_ODD}}) << none << quint32(PARENB | PARODD)
        << quint32(PARENB | PARODD) << 0u << 0u;
    // PARODD has to be cleared as well as PARENB kept, or the line would stay on odd parity.
    QTest::newRow("even after odd parity")
        << QList<Call>{{Setter::Parity, PAR_ODD}} << Call{Setter::Parity, PAR_EVEN}
        << defaultsWith({{Parity, PAR_EVEN}}) << defaultsWith({{Parity, PAR_EVEN}}) << none
        << quint32(PARENB | PARODD) << quint32(PARENB) << 0u << 0u;
    // PARODD is expected to stay set after odd parity. Without PARENB no parity bit is generated,
    // so the leftover flag has no effect.
    QTest::newRow("no parity after odd parity")
        << QList<Call>{{Setter::Parity, PAR_ODD}} << Call{Setter::Parity, PAR_NONE}
        << defaultsWith({}) << defaultsWith({}) << none << quint32(PARENB | PARODD)
        << quint32(PARODD) << 0u << 0u;
    QTest::newRow("mark parity")
        << QList<Call>{{Setter::Parity, PAR_EVEN}} << Call{Setter::Parity, PAR_MARK}
        << defaultsWith({{Parity, PAR_EVEN}}) << defaultsWith({{Parity, PAR_EVEN}})
        << refusal("Mark parity is not supported by POSIX.") << quint32(PARENB | PARODD)
        << quint32(PARENB) << 0u << 0u;
    // Space parity would need a ninth data bit, and CSIZE has nothing above CS8. The port
    // therefore keeps no parity and 8 data bits.
    QTest::newRow("space parity with 8 data bits")
        << QList<Call>{} << Call{Setter::Parity, PAR_SPACE} << defaultsWith({})
        << defaultsWith({})
        << refusal(" Space parity is only supported in POSIX with 7 or fewer data bits")
        << quint32(CSIZE | PARENB) << quint32(CS8) << 0u << 0u;
    // Starting from odd parity makes the row prove that PARENB is switched off, while the size
    // grows from CS7 to CS8.
    QTest::newRow("space parity with 7 data bits")
        << QList<Call>{{Setter::DataBits, DATA_7}, {Setter::Parity, PAR_ODD}}
        << Call{Setter::Parity, PAR_SPACE} << defaultsWith({{Data, DATA_7}, {Parity, PAR_SPACE}})
        << defaultsWith({{Data, DATA_7}, {Parity, PAR_SPACE}}) << none
        << quint32(CSIZE | PARENB) << quint32(CS8) << 0u << 0u;
    QTest::newRow("space parity with 5 data bits")
        << QList<Call>{{Setter::DataBits, DATA_5}} << Call{Setter::Parity, PAR_SPACE}
        << defaultsWith({{Data, DATA_5}, {Parity, PAR_SPACE}})
        << defaultsWith({{Data, DATA_5}, {Parity, PAR_SPACE}}) << none
        << quint32(CSIZE | PARENB) << quint32(CS6) << 0u << 0u;
    // Leaving space parity gives the extra data bit back.
    QTest::newRow("no parity after space parity")
        << QList<Call>{{Setter::DataBits, DATA_7}, {Setter::Parity, PAR_SPACE}}
        << Call{Setter::Parity, PAR_NONE} << defaultsWith({{Data, DATA_7}})
        << defaultsWith({{Data, DATA_7}}) << none << quint32(CSIZE | PARENB) << quint32(CS7)
        << 0u << 0u;
    // Two changes at once: the line drops from CS7 back to the stored 6 data bits, and PARENB
    // comes on with PARODD clear.
    QTest::newRow("even parity after space parity")
        << QList<Call>{{Setter::DataBits, DATA_6}, {Setter::Parity, PAR_SPACE}}
        << Call{Setter::Parity, PAR_EVEN} << defaultsWith({{Data, DATA_6}, {Parity, PAR_EVEN}})
        << defaultsWith({{Data, DATA_6}, {Parity, PAR_EVEN}}) << none
        << quint32(CSIZE | PARENB | PARODD) << quint32(CS6 | PARENB) << 0u << 0u;

    QTest::newRow("2 stop bits")
        << QList<Call>{} << Call{Setter::StopBits, STOP_2} << defaultsWith({{Stop, STOP_2}})
        << defaultsWith({{Stop, STOP_2}}) << none << quint32(CSTOPB) << quint32(CSTOPB) << 0u
        << 0u;
    QTest::newRow("1 after 2 stop bits")
        << QList<Call>{{Setter::StopBits, STOP_2}} << Call{Setter::StopBits, STOP_1}
        << defaultsWith({}) << defaultsWith({}) << none << quint32(CSTOPB) << 0u << 0u << 0u;
    QTest::newRow("1.5 stop bits")
        << QList<Call>{{Setter::StopBits, STOP_2}} << Call{Setter::StopBits, STOP_1_5}
        << defaultsWith({{Stop, STOP_2}}) << defaultsWith({{Stop, STOP_2}})
        << refusal("1.5 stop bit operation is not supported by POSIX.") << quint32(CSTOPB)
        << quint32(CSTOPB) << 0u << 0u;
    // The same forbidden pair as 5 data bits with 2 stop bits above, reached from the other side.
    // Whichever setting comes second is refused, so here the stop bits stay at 1 and CSTOPB stays
    // clear.
    QTest::newRow("2 stop bits with 5 data bits")
        << QList<Call>{{Setter::DataBits, DATA_5}} << Call{Setter::StopBits, STOP_2}
        << defaultsWith({{Data, DATA_5}}) << defaultsWith({{Data, DATA_5}})
        << refusal("2 stop bits cannot be used with 5 data bits") << quint32(CSTOPB) << 0u << 0u
        << 0u;

    // Starts from software flow control so that the input flags are set at open and the call has
    // to clear them.
    QTest::newRow("no flow control")
        << QList<Call>{{Setter::FlowControl, FLOW_XONXOFF}} << Call{Setter::FlowControl, FLOW_OFF}
        << defaultsWith({{Flow, FLOW_OFF}}) << defaultsWith({{Flow, FLOW_OFF}}) << none
        << quint32(CRTSCTS) << 0u << software << 0u;
    QTest::newRow("hardware after software flow control")
        << QList<Call>{{Setter::FlowControl, FLOW_XONXOFF}}
        << Call{Setter::FlowControl, FLOW_HARDWARE} << defaultsWith({}) << defaultsWith({})
        << none << quint32(CRTSCTS) << quint32(CRTSCTS) << software << 0u;
    // Starts from the hardware default, so CRTSCTS must go as the three input flags come on.
    QTest::newRow("software flow control")
        << QList<Call>{} << Call{Setter::FlowControl, FLOW_XONXOFF}
        << defaultsWith({{Flow, FLOW_XONXOFF}}) << defaultsWith({{Flow, FLOW_XONXOFF}}) << none
        << quint32(CRTSCTS) << 0u << software << software;

    // Takes the value as int, which suits small numbers but cannot hold 4294967295. The unknown
    // parity row writes its message out for that reason.
    const auto unknown = [](const char *setting, int value) {
        return QStringList{prefix
                           + QStringLiteral("ignoring %1 value %2, which is outside its enumeration")
                                 .arg(QLatin1String(setting))
                                 .arg(value)};
    };
    // Uses the first number past the highest rate. The port is put on 2400 beforehand, so falling
    // back to the default would show up as a change.
    QTest::newRow("unknown baud rate")
        << QList<Call>{{Setter::BaudRate, BAUD2400}} << Call{Setter::BaudRate, BAUD4000000 + 1}
        << defaultsWith({{Baud, BAUD2400}}) << defaultsWith({{Baud, BAUD2400}})
        << unknown("baud rate", BAUD4000000 + 1) << quint32(CBAUD) << quint32(B2400) << 0u << 0u;
    // The 4 is a raw enumeration value, not a count of four data bits.
    QTest::newRow("unknown data bits")
        << QList<Call>{{Setter::DataBits, DATA_6}} << Call{Setter::DataBits, 4}
        << defaultsWith({{Data, DATA_6}}) << defaultsWith({{Data, DATA_6}})
        << unknown("data bits", 4) << quint32(CSIZE) << quint32(CS6) << 0u << 0u;
    QTest::newRow("unknown parity")
        << QList<Call>{{Setter::Parity, PAR_EVEN}} << Call{Setter::Parity, 0xffffffffu}
        << defaultsWith({{Parity, PAR_EVEN}}) << defaultsWith({{Parity, PAR_EVEN}})
        << QStringList{prefix
                       + QStringLiteral("ignoring parity value 4294967295, which is outside its "
                                        "enumeration")}
        << quint32(PARENB | PARODD) << quint32(PARENB) << 0u << 0u;
    QTest::newRow("unknown stop bits")
        << QList<Call>{{Setter::StopBits, STOP_2}} << Call{Setter::StopBits, 3}
        << defaultsWith({{Stop, STOP_2}}) << defaultsWith({{Stop, STOP_2}})
        << unknown("stop bits", 3) << quint32(CSTOPB) << quint32(CSTOPB) << 0u << 0u;
    QTest::newRow("unknown flow control")
        << QList<Call>{{Setter::FlowControl, FLOW_XONXOFF}} << Call{Setter::FlowControl, 3}
        << defaultsWith({{Flow, FLOW_XONXOFF}}) << defaultsWith({{Flow, FLOW_XONXOFF}})
        << unknown("flow control", 3) << quint32(CRTSCTS) << 0u << software << software;
}

// Runs each row on two ports. The first is never opened and shows what is stored and printed; the
// second is opened between the preparing steps and the call, and shows the effect on the termios
// image.
void TestPosixSettings::lineFormat()
{
    QFETCH(QList<Call>, before);
    QFETCH(Call, call);
    QFETCH(QString, storedClosed);
    QFETCH(QString, storedOpen);
    QFETCH(QStringList, warnings);
    QFETCH(quint32, cflagMask);
    QFETCH(quint32, cflagValue);
    QFETCH(quint32, iflagMask);
    QFETCH(quint32, iflagValue);

    // Values outside the enumerations are refused aloud in either state;
    // everything else is silent on a closed port.
    const QStringList closedWarnings = outsideEnumeration(call) ? warnings : QStringList();

    PtyPair pty;
    InspectablePort port(pty.path);
    {
        // The log also covers the preparing steps, so those have to be silent on a closed port for
        // the comparison to hold.
        MessageLog log;
        for (const Call &step : before)
            apply(port, step);
        apply(port, call);
        QCOMPARE(stored(port), storedClosed);
        QCOMPARE(log.texts(), closedWarnings);
    }

    // A fresh port, because the first one has already stored the value under test and opening it
    // would apply that value before the call.
    InspectablePort openPort(pty.path);
    {
        // Opening re-applies the stored settings, with warnings of its own.
        MessageLog log;
        for (const Call &step : before)
            apply(openPort, step);
        QVERIFY(openPort.open(QIODevice::ReadWrite));
    }
    // Announced after the log's scope has ended, so the messages printed by open are kept apart
    // from those of the call under test.
    expectWarnings(warnings);
    apply(openPort, call);
    QCOMPARE(stored(openPort), storedOpen);
    // For space parity with 5 data bits the mask is CSIZE | PARENB and the value CS6, so this one
    // comparison checks the size and the absent parity flag together.
    QCOMPARE(quint32(openPort.image().c_cflag) & cflagMask, cflagValue);
    QCOMPARE(quint32(openPort.image().c_iflag) & iflagMask, iflagValue);
    // The start and stop characters must be 0 in every row, software flow control included.
    QCOMPARE(int(openPort.image().c_cc[VSTART]), 0);
    QCOMPARE(int(openPort.image().c_cc[VSTOP]), 0);
}

void TestPosixSettings::settingsConstructorOnlyStores()
{
    MessageLog log;
    // The constructor resolves conflicts without a message: 14400 becomes 9600, and the 2 stop
    // bits, which cannot go with 5 data bits, become 1.
    const InspectablePort fiveWithTwo(PortSettings{BAUD14400, DATA_5, PAR_NONE, STOP_2,
                                                   FLOW_OFF, 250});
    QCOMPARE(stored(fiveWithTwo), stored(BAUD9600, DATA_5, PAR_NONE, STOP_1, FLOW_OFF));
    // The last member of PortSettings is a timeout in milliseconds: 250 ms is 250000 microseconds.
    QCOMPARE(long(fiveWithTwo.waitRecord().tv_usec), 250000L);

    // Here the parity gives way: space parity cannot go with 8 data bits, so no parity is stored,
    // while 76800 turns into 57600. The device is never opened; its name is only read back.
    const InspectablePort spaceWithEight(QStringLiteral("/dev/ttyS7"),
                                         PortSettings{BAUD76800, DATA_8, PAR_SPACE, STOP_2,
                                                      FLOW_XONXOFF, 1000});
    QCOMPARE(stored(spaceWithEight), stored(BAUD57600, DATA_8, PAR_NONE, STOP_2, FLOW_XONXOFF));
    QCOMPARE(spaceWithEight.portName(), QStringLiteral("/dev/ttyS7"));
    // A timeout of 1000 ms must carry over into whole seconds.
    QCOMPARE(long(spaceWithEight.waitRecord().tv_sec), 1L);
    // One log spans both constructions, so neither may print anything.
    QVERIFY(log.texts().isEmpty());
}

void TestPosixSettings::openAppliesWhatWasStored()
{
    PtyPair pty;
    InspectablePort port(pty.path,
                         PortSettings{BAUD50, DATA_7, PAR_EVEN, STOP_2, FLOW_XONXOFF, 100});
    port.setBaudRate(BAUD56000); // stored as its substitute: nothing to say at open
    // The last rate wins. Opening must warn about 1800 alone; a warning for the earlier 50 or
    // 56000 would not be among those announced.
    port.setBaudRate(BAUD1800);
    QTest::ignoreMessage(QtDebugMsg, "Trying to open File");
    QTest::ignoreMessage(QtDebugMsg, "Opened File succesfully");
    QTest::ignoreMessage(QtWarningMsg,
                         "Posix_VarnSerialPort Portability Warning: Windows and IRIX do not "
                         "support 1800 baud operation.");
    QVERIFY(port.open(QIODevice::ReadWrite));

    const termios &image = port.image();
    QCOMPARE(image.c_cflag & CBAUD, tcflag_t(B1800));
    QCOMPARE(image.c_cflag & CSIZE, tcflag_t(CS7));
    QCOMPARE(image.c_cflag & (PARENB | PARODD), tcflag_t(PARENB));
    QCOMPARE(image.c_cflag & CSTOPB, tcflag_t(CSTOPB));
    // Hardware flow control is the default, so this shows that the stored software setting took
    // its place on the line.
    QCOMPARE(image.c_cflag & CRTSCTS, tcflag_t(0));
    QCOMPARE(image.c_iflag & (IXON | IXOFF | IXANY), tcflag_t(IXON | IXOFF | IXANY));
    // Speed and stop bits are checked on the terminal as well, to show that open passed its image
    // on.
    const termios device = pty.deviceSettings();
    QCOMPARE(cfgetospeed(&device), speed_t(B1800));
    QCOMPARE(device.c_cflag & CSTOPB, tcflag_t(CSTOPB));
}

// The eighth bit that carries space parity is the line's, not the caller's:
// every open finds the 7 data bits stored and puts the same line in place.
void TestPosixSettings::spaceParitySurvivesReopening()
{
    PtyPair pty;
    InspectablePort port(pty.path);
    // The data bits must come first, because space parity is refused while the default 8 are
    // stored.
    port.setDataBits(DATA_7);
    port.setParity(PAR_SPACE);
    const QString sevenWithSpace = defaultsWith({{Data, DATA_7}, {Parity, PAR_SPACE}});
    QCOMPARE(stored(port), sevenWithSpace);

    // Two rounds are needed. If open stored the line's 8 bits instead of the caller's 7, the
    // second opening would meet 8 data bits with space parity, a pair the port refuses.
    for (int opening = 0; opening < 2; ++opening) {
        MessageLog log;
        QVERIFY(port.open(QIODevice::ReadWrite));
        // An exact match on the whole log, so an extra warning at either opening fails too. The
        // parentheses keep the macro from splitting the list at its commas.
        QCOMPARE(log.texts(), (QStringList{QStringLiteral("Trying to open File"),
                                           QStringLiteral("Opened File succesfully")}));
        QCOMPARE(stored(port), sevenWithSpace);
        // 7 stored data bits plus the one that carries space parity make CS8, with PARENB off.
        QCOMPARE(port.image().c_cflag & (CSIZE | PARENB), tcflag_t(CS8));
        port.close();
        // Closing must not write the line's 8 bits back into the stored settings either.
        QCOMPARE(stored(port), sevenWithSpace);
    }
}

// Runs the tests under a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestPosixSettings)
#include "tst_posix_settings.moc"
