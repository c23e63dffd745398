// The Windows port's line settings: what each setter stores, what reaches
// the driver's DCB and time-outs, and which warnings it prints, on a closed
// port, during open() and on an open port.

#include "win_fixture.h"

#include <climits>
#include <thread>

using namespace fixture;

// Qt Test runs each test slot once per row of its "_data" table, or once where there is no table.
// A typical test stores a setting on a port that is still closed, opens the port and changes the
// setting again. After each step it compares the getters with the state win32emu holds for the
// emulated device, and the number of SetCommConfig calls shows whether a setter wrote anything.
// Expected warnings are announced with ignoreMessage before the call that prints them, since a
// test fails when an announced message never comes. Most tables therefore carry the argument, the
// value stored and the driver field side by side.
Q_DECLARE_METATYPE(BaudRateType)
Q_DECLARE_METATYPE(DataBitsType)
Q_DECLARE_METATYPE(ParityType)
Q_DECLARE_METATYPE(StopBitsType)
Q_DECLARE_METATYPE(FlowType)
Q_DECLARE_METATYPE(PortSettings)

enum class Setter { BaudRate, DataBits, Parity, StopBits, FlowControl };
// The metatype declaration lets a type be used in addColumn and fetched with QFETCH. The macro has
// to stand at global scope, outside the anonymous namespace below. A new enumeration used as a
// column needs its own line here.
Q_DECLARE_METATYPE(Setter)

namespace {

// Printed for 1.5 stop bits on an open port whether the value is then accepted (5 data bits) or
// refused (8 data bits), so several tests expect the same text.
const char fiveBitsStopWarning[] =
    "Win_VarnSerialPort Portability Warning: 1.5 stop bit operation is not supported by POSIX.";

// Counts calls that hand a whole configuration to the driver. The count names no port, so tests
// with an open port take it before and after a setter and compare the difference, while tests on a
// closed port expect 0.
int commConfigWrites()
{
    return win32emu::callCount("SetCommConfig");
}

// Each text is announced once and has to appear once more for each entry in the list. The order in
// which the messages arrive is not checked this way; MessageRecorder is there for that.
void ignoreAll(const QStringList &warnings)
{
    for (const QString &warning : warnings)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
}

// Sets data and stop bits on a closed port, data bits first, so that the
// storing rules let both through.
void storeFormat(VarnSerialPort &port, DataBitsType dataBits, StopBitsType stopBits)
{
    // Expects a port that still has 1 stop bit, as a new one does. For 5 data bits with 1.5 stop
    // bits, the reverse order would offer 1.5 to a port holding 8 data bits, and the port would
    // keep 1 stop bit.
    port.setDataBits(dataBits);
    port.setStopBits(stopBits);
    // Reading both back makes a refused combination show up here, and not later as a puzzling
    // result in the test that wanted this starting state.
    QCOMPARE(port.dataBits(), dataBits);
    QCOMPARE(port.stopBits(), stopBits);
}

// Opens a port whose format was stored while closed; 1.5 stop bits warn
// when open() applies them.
void openWithFormat(VarnSerialPort &port, DataBitsType dataBits, StopBitsType stopBits)
{
    // Storing on the closed port is not expected to warn; the message is announced only
    // afterwards, so that it is open() that has to print it.
    storeFormat(port, dataBits, stopBits);
    if (stopBits == STOP_1_5)
        QTest::ignoreMessage(QtWarningMsg, fiveBitsStopWarning);
    QVERIFY(port.open(readWrite));
}

// Lets one table drive all five setters. The raw number is cast to the enumeration unchecked, so a
// value outside it reaches the setter as it is, which numberOutsideEnumerationIsIgnored depends
// on.
void applySetting(VarnSerialPort &port, Setter setter, quint32 value)
{
    // There is no default branch: a new Setter enumerator needs a case here, or the call would do
    // nothing and the test would examine an untouched port.
    switch (setter) {
    case Setter::BaudRate:
        port.setBaudRate(BaudRateType(value));
        break;
    case Setter::DataBits:
        port.setDataBits(DataBitsType(value));
        break;
    case Setter::Parity:
        port.setParity(ParityType(value));
        break;
    case Setter::StopBits:
        port.setStopBits(StopBitsType(value));
        break;
    case Setter::FlowControl:
        port.setFlowControl(FlowType(value));
        break;
    }
}

// Records every message instead of passing it on, to see their order.
class MessageRecorder
{
public:
    // While a recorder lives it replaces the handler Qt Test installed, so messages announced with
    // ignoreMessage would not be matched. Keep its scope down to the calls whose messages are
    // wanted.
    MessageRecorder() : previous(qInstallMessageHandler(&MessageRecorder::record))
    {
        current = this;
    }
    ~MessageRecorder()
    {
        // The old handler goes back first, so that no message can reach record() once current is
        // null.
        qInstallMessageHandler(previous);
        current = nullptr;
    }
    // A copy would restore the handler a second time from its own destructor, and current can
    // point to one recorder only.
    MessageRecorder(const MessageRecorder &) = delete;
    MessageRecorder &operator=(const MessageRecorder &) = delete;

    // Texts in order of arrival, without their message type. Read it while the recorder is still
    // in scope.
    QStringList messages;

private:
    // qInstallMessageHandler takes a plain function pointer, which cannot carry an object, so the
    // handler is static and finds its recorder through current.
    static void record(QtMsgType, const QMessageLogContext &, const QString &text)
    {
        current->messages << text;
    }

    // Shared by the whole program, which limits use to one recorder at a time.
    static inline MessageRecorder *current = nullptr;
    QtMessageHandler previous;
};

} // namespace

// A slot named like a test with "_data" added fills that test's table and is not run as a test
// itself. Renaming one of the two without the other breaks the pair, and the test's QFETCH calls
// then find no data.
class TestWinSettings : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every row and not just once per test function. Tests rely on that
    // when they expect a call count of 0 or 1 at a fixed point.
    void init() { startTest(); }
    // Runs after the test function has returned, also when it failed, so the ports, being locals
    // of the function, are already destroyed by then.
    void cleanup() { verifyHandlesReleased(); }

    void baudRate_data();
    void baudRate();
    void dataBits_data();
    void dataBits();
    void stopBits_data();
    void stopBits();
    void parity_data();
    void parity();
    void flowControl_data();
    void flowControl();
    void numberOutsideEnumerationIsIgnored_data();
    void numberOutsideEnumerationIsIgnored();
    void timeout_data();
    void timeout();
    void timeoutReadsBackWhatWasStored_data();
    void timeoutReadsBackWhatWasStored();
    void eventDrivenKeepsItsTimeouts();
    void readTimeoutReturnsAtOnce_data();
    void readTimeoutReturnsAtOnce();
    void readTimeoutBoundsTheWait();
    void constructorsStoreThroughSetters_data();
    void constructorsStoreThroughSetters();
    void openReappliesInOrder();
    void openWritesTheConfigurationOnce();
    void refusedSettingIsReadBack_data();
    void refusedSettingIsReadBack();
    void refusedTimeoutsAreReadBack();
    void settingTheDeviceDidNotKeepIsRefused_data();
    void settingTheDeviceDidNotKeepIsRefused();
};

// For the older rates without a Windows equivalent the table fixes the substitute: 50 and 75 go up
// to 110, while 134.5, 150 and 200 go down to 110, 1800 to 1200 and 76800 to 57600. Rates kept
// despite a portability warning have the same value in both enumeration columns.
void TestWinSettings::baudRate_data()
{
    QTest::addColumn<BaudRateType>("argument");
    QTest::addColumn<BaudRateType>("stored");
    QTest::addColumn<DWORD>("rate");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("warnsAtOpen");

    // open() re-applies the stored value: a substitute prints nothing.
    auto row = [](const char *name, BaudRateType argument, BaudRateType stored, DWORD rate,
                  const char *warning) {
        // The last column is derived: 14400 is stored as given and has a text, so open() warns
        // again; 50 was already replaced by 110, so open() sees only 110 and stays silent; 9600
        // has no text at all.
        QTest::newRow(name) << argument << stored << rate << QString::fromLatin1(warning)
                            << (argument == stored && *warning);
    };
    const char *switchTo110 = "Win_VarnSerialPort: Windows does not support %1 baud operation.  "
                              "Switching to 110 baud.";
    // Fills the rate into the shared text. The results are kept as Latin-1 byte arrays because
    // row() takes a C string.
    auto to110 = [&](const char *rate) { return QString::fromLatin1(switchTo110).arg(QLatin1String(rate)); };
    const QByteArray w50 = to110("50").toLatin1(), w75 = to110("75").toLatin1(),
                     w134 = to110("134.5").toLatin1(), w150 = to110("150").toLatin1(),
                     w200 = to110("200").toLatin1();
    row("50", BAUD50, BAUD110, 110, w50.constData());
    row("75", BAUD75, BAUD110, 110, w75.constData());
    row("110", BAUD110, BAUD110, 110, "");
    // The enumerator says 134 but the warning names the rate as 134.5, so the text cannot be built
    // from the enumerator's name.
    row("134.5", BAUD134, BAUD110, 110, w134.constData());
    row("150", BAUD150, BAUD110, 110, w150.constData());
    row("200", BAUD200, BAUD110, 110, w200.constData());
    row("300", BAUD300, BAUD300, 300, "");
    row("600", BAUD600, BAUD600, 600, "");
    row("1200", BAUD1200, BAUD1200, 1200, "");
    row("1800", BAUD1800, BAUD1200, 1200,
        "Win_VarnSerialPort: Windows does not support 1800 baud operation.  Switching to 1200 "
        "baud.");
    row("2400", BAUD2400, BAUD2400, 2400, "");
    row("4800", BAUD4800, BAUD4800, 4800, "");
    row("9600", BAUD9600, BAUD9600, 9600, "");
    row("14400", BAUD14400, BAUD14400, 14400,
        "Win_VarnSerialPort Portability Warning: POSIX does not support 14400 baud operation.");
    row("19200", BAUD19200, BAUD19200, 19200, "");
    row("38400", BAUD38400, BAUD38400, 38400, "");
    row("56000", BAUD56000, BAUD56000, 56000,
        "Win_VarnSerialPort Portability Warning: POSIX does not support 56000 baud operation.");
    row("57600", BAUD57600, BAUD57600, 57600, "");
    row("76800", BAUD76800, BAUD57600, 57600,
        "Win_VarnSerialPort: Windows does not support 76800 baud operation.  Switching to 57600 "
        "baud.");
    row("115200", BAUD115200, BAUD115200, 115200, "");
    row("128000", BAUD128000, BAUD128000, 128000,
        "Win_VarnSerialPort Portability Warning: POSIX does not support 128000 baud operation.");
    row("256000", BAUD256000, BAUD256000, 256000,
        "Win_VarnSerialPort Portability Warning: POSIX does not support 256000 baud operation.");
    // Today's speeds: exact, and on both builds.
    row("230400", BAUD230400, BAUD230400, 230400, "");
    row("460800", BAUD460800, BAUD460800, 460800, "");
    row("500000", BAUD500000, BAUD500000, 500000, "");
    row("576000", BAUD576000, BAUD576000, 576000, "");
    row("921600", BAUD921600, BAUD921600, 921600, "");
    row("1000000", BAUD1000000, BAUD1000000, 1000000, "");
    row("1152000", BAUD1152000, BAUD1152000, 1152000, "");
    row("1500000", BAUD1500000, BAUD1500000, 1500000, "");
    row("2000000", BAUD2000000, BAUD2000000, 2000000, "");
    row("2500000", BAUD2500000, BAUD2500000, 2500000, "");
    row("3000000", BAUD3000000, BAUD3000000, 3000000, "");
    row("3500000", BAUD3500000, BAUD3500000, 3500000, "");
    row("4000000", BAUD4000000, BAUD4000000, 4000000, "");
}

// Takes one rate through three stages: stored while closed, applied by open(), and set twice on
// the open port.
void TestWinSettings::baudRate()
{
    QFETCH(BaudRateType, argument);
    QFETCH(BaudRateType, stored);
    QFETCH(DWORD, rate);
    QFETCH(QString, warning);
    QFETCH(bool, warnsAtOpen);

    VarnSerialPort port(QStringLiteral("COM1"));
    port.setBaudRate(argument);
    QCOMPARE(port.baudRate(), stored);
    // Storing on a closed port must not touch the driver.
    QCOMPARE(commConfigWrites(), 0);

    // Announced after the closed-port call above, so a warning printed there would not count as
    // the one expected from open().
    if (warnsAtOpen)
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY(port.open(readWrite));
    QCOMPARE(win32emu::dcb(port1).BaudRate, rate);

    // On an open port every call applies and warns again.
    for (int call = 1; call <= 2; ++call) {
        // Moves the device to another rate first, so that the checks below see the effect of the
        // next call and not a leftover from open(). In the 2400 row both calls set the same rate,
        // and a write is still expected: the setter does not skip an unchanged value.
        port.setBaudRate(BAUD2400);
        const int writes = commConfigWrites();
        // An announced message is used up by one appearance, so it is announced anew in each
        // round.
        if (!warning.isEmpty())
            QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        port.setBaudRate(argument);
        QCOMPARE(port.baudRate(), stored);
        // Exactly one write per call, for a substituted rate too: the port must not try the
        // unsupported rate first and then correct it.
        QCOMPARE(commConfigWrites(), writes + 1);
        QCOMPARE(win32emu::dcb(port1).BaudRate, rate);
    }
}

// The rules covered are that 5 data bits exclude 2 stop bits and that 1.5 stop bits need 5 data
// bits. A refused row keeps the earlier data bits in both the getter and the DCB.
void TestWinSettings::dataBits_data()
{
    QTest::addColumn<StopBitsType>("storedStopBits");
    QTest::addColumn<DataBitsType>("argument");
    QTest::addColumn<DataBitsType>("stored");
    QTest::addColumn<int>("byteSize");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("applies");

    const QString none;
    // Before each call the port holds 8 data bits, 5 under 1.5 stop bits.
    QTest::newRow("5 with 1 stop bit") << STOP_1 << DATA_5 << DATA_5 << 5 << none << true;
    QTest::newRow("6 with 1 stop bit") << STOP_1 << DATA_6 << DATA_6 << 6 << none << true;
    QTest::newRow("7 with 1 stop bit") << STOP_1 << DATA_7 << DATA_7 << 7 << none << true;
    QTest::newRow("8 with 1 stop bit") << STOP_1 << DATA_8 << DATA_8 << 8 << none << true;
    QTest::newRow("5 with 2 stop bits")
        << STOP_2 << DATA_5 << DATA_8 << 8
        << QStringLiteral("Win_VarnSerialPort: 5 Data bits cannot be used with 2 stop bits.")
        << false;
    QTest::newRow("6 with 2 stop bits") << STOP_2 << DATA_6 << DATA_6 << 6 << none << true;
    QTest::newRow("5 with 1.5 stop bits") << STOP_1_5 << DATA_5 << DATA_5 << 5 << none << true;
    // The cast needs DATA_5 to DATA_8 numbered 0 to 3 in order: 6 bits gives 1, DATA_6, and 8 bits
    // gives 3, DATA_8. Each of these is refused, so the stored value stays at DATA_5.
    for (int bits = 6; bits <= 8; ++bits) {
        const QString warning =
            QStringLiteral("Win_VarnSerialPort: %1 Data bits cannot be used with 1.5 stop bits.")
                .arg(bits);
        QTest::newRow(qPrintable(QStringLiteral("%1 with 1.5 stop bits").arg(bits)))
            << STOP_1_5 << DataBitsType(bits - 5) << DATA_5 << 5 << warning << false;
    }
}

void TestWinSettings::dataBits()
{
    QFETCH(StopBitsType, storedStopBits);
    QFETCH(DataBitsType, argument);
    QFETCH(DataBitsType, stored);
    QFETCH(int, byteSize);
    QFETCH(QString, warning);
    QFETCH(bool, applies);
    // The starting format has to be a legal one itself. With 1.5 stop bits only 5 data bits
    // qualify; with 1 or 2 stop bits the port starts from 8.
    const DataBitsType before = storedStopBits == STOP_1_5 ? DATA_5 : DATA_8;

    // The storing rule is the same whether the port is open or not.
    VarnSerialPort closed(QStringLiteral("COM2"));
    // The closed port uses another name than the open one, and the write count must still be 0
    // after it, before the second port is opened.
    storeFormat(closed, before, storedStopBits);
    closed.setDataBits(argument);
    QCOMPARE(closed.dataBits(), stored);
    QCOMPARE(commConfigWrites(), 0);

    VarnSerialPort port(QStringLiteral("COM1"));
    openWithFormat(port, before, storedStopBits);
    const int writes = commConfigWrites();
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    port.setDataBits(argument);
    QCOMPARE(port.dataBits(), stored);
    // A conflict is settled by refusing the argument, never by changing the stop bits to suit it.
    QCOMPARE(port.stopBits(), storedStopBits);
    QCOMPARE(int(win32emu::dcb(port1).ByteSize), byteSize);
    // A refused value must not cause a write, not even one that repeats the old configuration. An
    // accepted one is written even if nothing changes, as with 5 data bits under 1.5 stop bits.
    QCOMPARE(commConfigWrites(), writes + (applies ? 1 : 0));
}

// The same rules as in dataBits, met from the other side: here the data bits are fixed and the
// stop bits are the argument. The DCB column holds the Windows constants, whose numbering is
// separate from that of StopBitsType.
void TestWinSettings::stopBits_data()
{
    QTest::addColumn<DataBitsType>("storedDataBits");
    QTest::addColumn<StopBitsType>("argument");
    QTest::addColumn<StopBitsType>("stored");
    QTest::addColumn<int>("dcbStopBits");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<bool>("applies");

    // Before each call the port holds one stop bit.
    QTest::newRow("1 with 8 data bits")
        << DATA_8 << STOP_1 << STOP_1 << ONESTOPBIT << QStringList() << true;
    QTest::newRow("1 with 5 data bits")
        << DATA_5 << STOP_1 << STOP_1 << ONESTOPBIT << QStringList() << true;
    QTest::newRow("1.5 with 5 data bits") << DATA_5 << STOP_1_5 << STOP_1_5 << ONE5STOPBITS
                                          << QStringList{fiveBitsStopWarning} << true;
    // The only row with two warnings: the portability text is printed although the value is then
    // refused, and the stored value stays at 1.
    QTest::newRow("1.5 with 8 data bits")
        << DATA_8 << STOP_1_5 << STOP_1 << ONESTOPBIT
        << QStringList{fiveBitsStopWarning,
                       "Win_VarnSerialPort: 1.5 stop bits can only be used with 5 data bits"}
        << false;
    QTest::newRow("2 with 8 data bits")
        << DATA_8 << STOP_2 << STOP_2 << TWOSTOPBITS << QStringList() << true;
    QTest::newRow("2 with 5 data bits")
        << DATA_5 << STOP_2 << STOP_1 << ONESTOPBIT
        << QStringList{"Win_VarnSerialPort: 2 stop bits cannot be used with 5 data bits"}
        << false;
}

// Both ports start with 1 stop bit, which goes with any number of data bits, so only the tested
// argument can cause a conflict.
void TestWinSettings::stopBits()
{
    QFETCH(DataBitsType, storedDataBits);
    QFETCH(StopBitsType, argument);
    QFETCH(StopBitsType, stored);
    QFETCH(int, dcbStopBits);
    QFETCH(QStringList, warnings);
    QFETCH(bool, applies);

    VarnSerialPort closed(QStringLiteral("COM2"));
    storeFormat(closed, storedDataBits, STOP_1);
    closed.setStopBits(argument);
    QCOMPARE(closed.stopBits(), stored);
    QCOMPARE(commConfigWrites(), 0);

    VarnSerialPort port(QStringLiteral("COM1"));
    openWithFormat(port, storedDataBits, STOP_1);
    const int writes = commConfigWrites();
    // Announced after openWithFormat, as the warnings belong to the setter call below and not to
    // open().
    ignoreAll(warnings);
    port.setStopBits(argument);
    QCOMPARE(port.stopBits(), stored);
    // Refusing or accepting stop bits must leave the data bits alone.
    QCOMPARE(port.dataBits(), storedDataBits);
    QCOMPARE(int(win32emu::dcb(port1).StopBits), dcbStopBits);
    QCOMPARE(commConfigWrites(), writes + (applies ? 1 : 0));
}

// Space parity appears twice because its warning depends on the data bits: it is printed with 8
// and not with 7. Mark parity is tested with 8 data bits only.
void TestWinSettings::parity_data()
{
    QTest::addColumn<DataBitsType>("storedDataBits");
    QTest::addColumn<ParityType>("argument");
    QTest::addColumn<int>("dcbParity");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<QString>("warning");

    const QString none;
    QTest::newRow("none") << DATA_8 << PAR_NONE << NOPARITY << false << none;
    QTest::newRow("odd") << DATA_8 << PAR_ODD << ODDPARITY << true << none;
    QTest::newRow("even") << DATA_8 << PAR_EVEN << EVENPARITY << true << none;
    QTest::newRow("mark")
        << DATA_8 << PAR_MARK << MARKPARITY << true
        << QStringLiteral("Win_VarnSerialPort Portability Warning:  Mark parity is not supported "
                          "by POSIX systems");
    QTest::newRow("space with 8 data bits")
        << DATA_8 << PAR_SPACE << SPACEPARITY << true
        << QStringLiteral("Win_VarnSerialPort Portability Warning: Space parity with 8 data bits "
                          "is not supported by POSIX systems.");
    QTest::newRow("space with 7 data bits") << DATA_7 << PAR_SPACE << SPACEPARITY << true << none;
}

// The data bits are stored before the parity on both ports, since the warning for space parity
// looks at them.
void TestWinSettings::parity()
{
    QFETCH(DataBitsType, storedDataBits);
    QFETCH(ParityType, argument);
    QFETCH(int, dcbParity);
    QFETCH(bool, checked);
    QFETCH(QString, warning);

    VarnSerialPort closed(QStringLiteral("COM2"));
    closed.setDataBits(storedDataBits);
    closed.setParity(argument);
    QCOMPARE(closed.parity(), argument);
    QCOMPARE(commConfigWrites(), 0);

    VarnSerialPort port(QStringLiteral("COM1"));
    port.setDataBits(storedDataBits);
    QVERIFY(port.open(readWrite));
    // Taken after open(), which writes the configuration itself; only the write made by setParity
    // is to be counted.
    const int writes = commConfigWrites();
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    port.setParity(argument);
    QCOMPARE(port.parity(), argument);
    const DCB dcb = win32emu::dcb(port1);
    QCOMPARE(int(dcb.Parity), dcbParity);
    // The DCB holds parity in two fields, the kind in Parity and the switch for checking in
    // fParity. Both have to follow the setting: none clears the switch, the other four kinds set
    // it.
    QCOMPARE(bool(dcb.fParity), checked);
    QCOMPARE(commConfigWrites(), writes + 1);
}

// Each row opens with a different flow control than the one it tests, so the setter has to clear
// the old fields as well as set the new ones. Going from XON/XOFF to off, for instance, must reset
// both fInX and fOutX.
void TestWinSettings::flowControl_data()
{
    QTest::addColumn<FlowType>("atOpen");
    QTest::addColumn<FlowType>("argument");
    QTest::addColumn<bool>("ctsFlow");
    QTest::addColumn<int>("rtsControl");
    QTest::addColumn<bool>("xonXoff");

    QTest::newRow("off") << FLOW_XONXOFF << FLOW_OFF << false << RTS_CONTROL_DISABLE << false;
    QTest::newRow("hardware") << FLOW_XONXOFF << FLOW_HARDWARE << true << RTS_CONTROL_HANDSHAKE
                              << false;
    // open() switched XON/XOFF off before it applied the stored flow control.
    QTest::newRow("xon/xoff") << FLOW_HARDWARE << FLOW_XONXOFF << false << RTS_CONTROL_DISABLE
                              << true;
}

void TestWinSettings::flowControl()
{
    QFETCH(FlowType, atOpen);
    QFETCH(FlowType, argument);
    QFETCH(bool, ctsFlow);
    QFETCH(int, rtsControl);
    QFETCH(bool, xonXoff);

    VarnSerialPort closed(QStringLiteral("COM2"));
    closed.setFlowControl(argument);
    QCOMPARE(closed.flowControl(), argument);
    QCOMPARE(commConfigWrites(), 0);

    VarnSerialPort port(QStringLiteral("COM1"));
    port.setFlowControl(atOpen);
    QVERIFY(port.open(readWrite));
    const int writes = commConfigWrites();
    // Switching modes must take one write for all the fields involved, so the device never runs
    // with a mixture of the old and the new flow control.
    port.setFlowControl(argument);
    QCOMPARE(port.flowControl(), argument);
    const DCB dcb = win32emu::dcb(port1);
    QCOMPARE(bool(dcb.fOutxCtsFlow), ctsFlow);
    QCOMPARE(int(dcb.fRtsControl), rtsControl);
    QCOMPARE(bool(dcb.fInX), xonXoff);
    QCOMPARE(bool(dcb.fOutX), xonXoff);
    QCOMPARE(commConfigWrites(), writes + 1);
}

// Each setter is tried with the first number past its last enumerator and with the largest
// quint32, 4294967295.
void TestWinSettings::numberOutsideEnumerationIsIgnored_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QString>("setting");

    // The first number outside is the last enumerator plus one. If an enumeration grows at its
    // end, its entry here must move along, or the test would offer a valid value and wait for a
    // warning that does not come.
    const struct
    {
        Setter setter;
        const char *setting;
        quint32 firstOutside;
    } setters[] = {
        {Setter::BaudRate, "baud rate", BAUD4000000 + 1},
        {Setter::DataBits, "data bits", DATA_8 + 1},
        {Setter::Parity, "parity", PAR_SPACE + 1},
        {Setter::StopBits, "stop bits", STOP_2 + 1},
        {Setter::FlowControl, "flow control", FLOW_XONXOFF + 1},
    };
    for (const auto &entry : setters) {
        for (const quint32 value : {entry.firstOutside, 0xffffffffu}) {
            QTest::addRow("%s %u", entry.setting, value)
                << entry.setter << value << QString::fromLatin1(entry.setting);
        }
    }
}

void TestWinSettings::numberOutsideEnumerationIsIgnored()
{
    QFETCH(Setter, setter);
    QFETCH(quint32, value);
    QFETCH(QString, setting);
    // The number appears in decimal, as the setter received it, so the all-ones value reads
    // 4294967295.
    const QString warning = QStringLiteral("Win_VarnSerialPort: ignoring %1 value %2, which is "
                                           "outside its enumeration")
                                .arg(setting)
                                .arg(value);
    // Announces the warning on each use, so the closed and the open port both have to print it.
    auto set = [&](VarnSerialPort &port) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
        applySetting(port, setter, value);
    };
    // The values a port built from a name alone starts with. An ignored number must leave all five
    // as they were, not just the one addressed.
    auto storedAsDefaults = [](const VarnSerialPort &port) {
        return port.baudRate() == BAUD115200 && port.dataBits() == DATA_8
            && port.parity() == PAR_NONE && port.stopBits() == STOP_1
            && port.flowControl() == FLOW_HARDWARE;
    };

    VarnSerialPort closed(QStringLiteral("COM2"));
    set(closed);
    QVERIFY(storedAsDefaults(closed));

    VarnSerialPort port(QStringLiteral("COM1"));
    QVERIFY(port.open(readWrite));
    const DCB before = win32emu::dcb(port1);
    const int writes = commConfigWrites();
    set(port);
    QVERIFY(storedAsDefaults(port));
    QCOMPARE(commConfigWrites(), writes);
    const DCB unchanged = win32emu::dcb(port1);
    // Compares the whole structure, so a change in a field that no getter reports is caught too.
    QCOMPARE(memcmp(&before, &unchanged, sizeof before), 0);

    // Nothing of it lingers in the configuration: what comes next reaches
    // the driver.
    port.setBaudRate(BAUD9600);
    // The order keeps each step legal: 2 stop bits are set while 8 data bits are stored, and 7
    // data bits then go with 2 stop bits.
    port.setParity(PAR_ODD);
    port.setStopBits(STOP_2);
    port.setDataBits(DATA_7);
    port.setFlowControl(FLOW_OFF);
    const DCB after = win32emu::dcb(port1);
    QCOMPARE(after.BaudRate, DWORD(CBR_9600));
    QCOMPARE(after.Parity, BYTE(ODDPARITY));
    QCOMPARE(after.StopBits, BYTE(TWOSTOPBITS));
    QCOMPARE(after.ByteSize, BYTE(7));
    QCOMPARE(after.fOutxCtsFlow, DWORD(FALSE));
    // Opening again applies the stored values afresh, which shows that the store holds the new
    // rate as well as the device.
    port.close();
    QVERIFY(port.open(readWrite));
    QCOMPARE(win32emu::dcb(port1).BaudRate, DWORD(CBR_9600));
}

// A positive time-out is used for all three columns. Zero and every negative number give the
// Windows combination for reads that do not wait: the largest interval with a total of 0.
void TestWinSettings::timeout_data()
{
    QTest::addColumn<int>("millisec");
    QTest::addColumn<DWORD>("readInterval");
    QTest::addColumn<DWORD>("readTotalConstant");
    QTest::addColumn<DWORD>("writeTotalConstant");

    // Not waiting: reads return at once with what has arrived; a write
    // waits for room 500 ms at most.
    QTest::newRow("-1") << -1 << DWORD(MAXDWORD) << DWORD(0) << DWORD(500);
    QTest::newRow("0") << 0 << DWORD(MAXDWORD) << DWORD(0) << DWORD(500);
    QTest::newRow("other negative") << -2 << DWORD(MAXDWORD) << DWORD(0) << DWORD(500);
    QTest::newRow("most negative") << INT_MIN << DWORD(MAXDWORD) << DWORD(0) << DWORD(500);
    QTest::newRow("250 ms") << 250 << DWORD(250) << DWORD(250) << DWORD(250);
}

void TestWinSettings::timeout()
{
    QFETCH(int, millisec);
    QFETCH(DWORD, readInterval);
    QFETCH(DWORD, readTotalConstant);
    QFETCH(DWORD, writeTotalConstant);
    // Used after open() and again after the setter, as both ways have to produce the same five
    // values. The two multipliers are 0 in each case, so the limits do not grow with the number of
    // bytes.
    auto verifyDriver = [&] {
        const COMMTIMEOUTS timeouts = win32emu::timeouts(port1);
        QCOMPARE(timeouts.ReadIntervalTimeout, readInterval);
        QCOMPARE(timeouts.ReadTotalTimeoutMultiplier, DWORD(0));
        QCOMPARE(timeouts.ReadTotalTimeoutConstant, readTotalConstant);
        QCOMPARE(timeouts.WriteTotalTimeoutMultiplier, DWORD(0));
        QCOMPARE(timeouts.WriteTotalTimeoutConstant, writeTotalConstant);
    };

    ProbePort port(QStringLiteral("COM1"));
    port.setTimeout(millisec);
    // The store keeps the number as given, -2 included, though the driver gets the same values for
    // it as for 0.
    QCOMPARE(port.storedTimeout(), millisec);
    QVERIFY(port.open(readWrite));
    verifyDriver();

    // Puts other values into the driver first; otherwise the second check could pass on what
    // open() had left there.
    port.setTimeout(1000);
    port.setTimeout(millisec);
    QCOMPARE(port.storedTimeout(), millisec);
    verifyDriver();
}

// Needs a long wider than int: 2147483647 + 1 = 2147483648 is then representable and must be
// stored as 2147483647. LONG_MIN becomes INT_MIN, which is still negative and so gives a read
// total of 0.
void TestWinSettings::timeoutReadsBackWhatWasStored_data()
{
    QTest::addColumn<long>("given");
    QTest::addColumn<long>("stored");
    QTest::addColumn<DWORD>("readTotalConstant");

    QTest::newRow("-1: do not wait") << -1L << -1L << DWORD(0);
    QTest::newRow("0: do not wait") << 0L << 0L << DWORD(0);
    QTest::newRow("250 ms") << 250L << 250L << DWORD(250);
    // The record holds a qint32: a longer time-out saturates instead of wrapping.
    QTest::newRow("one past qint32") << long(INT_MAX) + 1 << long(INT_MAX) << DWORD(INT_MAX);
    QTest::newRow("LONG_MAX") << LONG_MAX << long(INT_MAX) << DWORD(INT_MAX);
    QTest::newRow("LONG_MIN") << LONG_MIN << long(INT_MIN) << DWORD(0);
}

// The getter reads back what the port stored, closed and open, and what it
// stored is what reached the driver.
void TestWinSettings::timeoutReadsBackWhatWasStored()
{
    QFETCH(long, given);
    QFETCH(long, stored);
    QFETCH(DWORD, readTotalConstant);

    ProbePort port(QStringLiteral("COM1"));
    // The time-out of a port nobody has configured is 500 ms.
    QCOMPARE(port.timeout(), 500L);
    port.setTimeout(given);
    QCOMPARE(port.timeout(), stored);
    QVERIFY(port.open(readWrite));
    QCOMPARE(port.timeout(), stored);
    QCOMPARE(win32emu::timeouts(port1).ReadTotalTimeoutConstant, readTotalConstant);

    port.setTimeout(1000);
    port.setTimeout(given);
    QCOMPARE(port.timeout(), stored);
    QCOMPARE(win32emu::timeouts(port1).ReadTotalTimeoutConstant, readTotalConstant);
}

// In event-driven mode a time-out is stored but does not reach the driver, neither from open() nor
// from the setter, so reads keep returning at once.
void TestWinSettings::eventDrivenKeepsItsTimeouts()
{
    ProbePort port(QStringLiteral("COM1"), VarnSerialBase::EventDriven);
    port.setTimeout(250);
    QVERIFY(port.open(readWrite));
    // Counted after open(), which may set time-outs itself; from here on the count must stand
    // still.
    const int applied = win32emu::callCount("SetCommTimeouts");
    port.setTimeout(100);
    QCOMPARE(port.storedTimeout(), 100);
    QCOMPARE(win32emu::callCount("SetCommTimeouts"), applied);
    const COMMTIMEOUTS timeouts = win32emu::timeouts(port1);
    QCOMPARE(timeouts.ReadIntervalTimeout, DWORD(MAXDWORD));
    QCOMPARE(timeouts.ReadTotalTimeoutConstant, DWORD(0));
    QCOMPARE(timeouts.WriteTotalTimeoutMultiplier, DWORD(0));
}

void TestWinSettings::readTimeoutReturnsAtOnce_data()
{
    QTest::addColumn<int>("millisec");
    QTest::newRow("-1") << -1;
    QTest::newRow("0") << 0;
    QTest::newRow("other negative") << -7;
}

void TestWinSettings::readTimeoutReturnsAtOnce()
{
    QFETCH(int, millisec);
    VarnSerialPort port(QStringLiteral("COM1"));
    port.setTimeout(millisec);
    QVERIFY(port.open(readWrite));
    win32emu::pushReceived(port1, "abc");
    // Asks for 10 bytes when 3 are there and gets those 3. The second read finds nothing and must
    // come back empty instead of waiting.
    QCOMPARE(port.read(10), QByteArray("abc"));
    QCOMPARE(port.read(10), QByteArray());
}

// A positive time-out lets a read wait for the rest of what it asked for.
void TestWinSettings::readTimeoutBoundsTheWait()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    port.setTimeout(5000);
    QVERIFY(port.open(readWrite));
    win32emu::pushReceived(port1, "ab");

    QByteArray received;
    // The read needs a thread of its own because it blocks: it wants 4 bytes and only 2 have
    // arrived.
    std::thread reader([&] { received = port.read(4); });
    // Waits until the read has reached the driver. If "cd" were pushed earlier, all 4 bytes could
    // be there from the start and the test would pass without any waiting.
    QTRY_COMPARE(win32emu::callCount("ReadFile"), 1);
    win32emu::pushReceived(port1, "cd");
    // The join must come before received is looked at, as the other thread writes it.
    reader.join();
    QCOMPARE(received, QByteArray("abcd"));
}

// Pairs the settings passed in with those the port should hold. Substituted rates and refused stop
// bits come out as they would from the setters, while time-outs of -1 and 0 are kept as they are.
void TestWinSettings::constructorsStoreThroughSetters_data()
{
    QTest::addColumn<PortSettings>("given");
    QTest::addColumn<PortSettings>("stored");

    auto row = [](const char *name, PortSettings given, PortSettings stored) {
        QTest::newRow(name) << given << stored;
    };
    row("as given", {BAUD9600, DATA_7, PAR_ODD, STOP_2, FLOW_OFF, 40},
        {BAUD9600, DATA_7, PAR_ODD, STOP_2, FLOW_OFF, 40});
    row("substituted rate", {BAUD50, DATA_8, PAR_NONE, STOP_1, FLOW_XONXOFF, -1},
        {BAUD110, DATA_8, PAR_NONE, STOP_1, FLOW_XONXOFF, -1});
    row("76800 baud", {BAUD76800, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, 0},
        {BAUD57600, DATA_8, PAR_NONE, STOP_1, FLOW_HARDWARE, 0});
    // Data bits are judged against the default stop bits, then stop bits
    // against the data bits just stored.
    row("1.5 stop bits after 5 data bits", {BAUD1200, DATA_5, PAR_EVEN, STOP_1_5, FLOW_OFF, 10},
        {BAUD1200, DATA_5, PAR_EVEN, STOP_1_5, FLOW_OFF, 10});
    row("1.5 stop bits with 8 data bits", {BAUD1200, DATA_8, PAR_NONE, STOP_1_5, FLOW_OFF, 10},
        {BAUD1200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 10});
    // The 5 data bits are accepted first, against the default 1 stop bit; the 2 stop bits then
    // conflict with them and 1 remains.
    row("2 stop bits with 5 data bits", {BAUD1200, DATA_5, PAR_NONE, STOP_2, FLOW_OFF, 10},
        {BAUD1200, DATA_5, PAR_NONE, STOP_1, FLOW_OFF, 10});
    row("mark and space parity kept", {BAUD14400, DATA_8, PAR_SPACE, STOP_1, FLOW_OFF, 10},
        {BAUD14400, DATA_8, PAR_SPACE, STOP_1, FLOW_OFF, 10});
}

// Checks both constructors with the same settings, and with them their defaults: without a name
// the port is COM1, and without a query mode it is polling.
void TestWinSettings::constructorsStoreThroughSetters()
{
    QFETCH(PortSettings, given);
    QFETCH(PortSettings, stored);

    ProbePort unnamed(given, VarnSerialBase::EventDriven);
    ProbePort named(QStringLiteral("COM2"), given);
    QCOMPARE(unnamed.portName(), QStringLiteral("COM1"));
    QCOMPARE(unnamed.queryMode(), VarnSerialBase::EventDriven);
    QCOMPARE(named.portName(), QStringLiteral("COM2"));
    QCOMPARE(named.queryMode(), VarnSerialBase::Polling);
    for (const ProbePort *port : {&unnamed, &named}) {
        QCOMPARE(port->baudRate(), stored.BaudRate);
        QCOMPARE(port->dataBits(), stored.DataBits);
        QCOMPARE(port->parity(), stored.Parity);
        QCOMPARE(port->stopBits(), stored.StopBits);
        QCOMPARE(port->flowControl(), stored.FlowControl);
        QCOMPARE(port->storedTimeout(), stored.Timeout_Millisec);
    }
    // Constructing a port must not open the device.
    QCOMPARE(win32emu::callCount("CreateFileA"), 0);
}

// Picks values that warn for baud rate, stop bits and parity, so the sequence of messages reveals
// the order of these three. The settings that print nothing are checked through the driver's state
// afterwards.
void TestWinSettings::openReappliesInOrder()
{
    const PortSettings settings{BAUD14400, DATA_5, PAR_MARK, STOP_1_5, FLOW_XONXOFF, 300};
    VarnSerialPort port(QStringLiteral("COM1"), settings);
    {
        // Installed after the constructor has run, so the list holds what open() prints and
        // nothing else. The comparison is exact: an additional message fails it too.
        MessageRecorder recorder;
        QVERIFY(port.open(readWrite));
        // Baud rate, data bits, stop bits, parity, flow control, time-out.
        QCOMPARE(recorder.messages,
                 QStringList({"Win_VarnSerialPort Portability Warning: POSIX does not support "
                              "14400 baud operation.",
                              fiveBitsStopWarning,
                              "Win_VarnSerialPort Portability Warning:  Mark parity is not "
                              "supported by POSIX systems"}));
    }
    const DCB dcb = win32emu::dcb(port1);
    QCOMPARE(dcb.BaudRate, DWORD(CBR_14400));
    QCOMPARE(dcb.ByteSize, BYTE(5));
    QCOMPARE(dcb.StopBits, BYTE(ONE5STOPBITS));
    QCOMPARE(dcb.Parity, BYTE(MARKPARITY));
    QCOMPARE(dcb.fParity, DWORD(TRUE));
    QCOMPARE(dcb.fInX, DWORD(TRUE));
    QCOMPARE(dcb.fOutX, DWORD(TRUE));
    QCOMPARE(win32emu::timeouts(port1).ReadTotalTimeoutConstant, DWORD(300));
}

// A device left with 5 data bits and 1.5 stop bits: written field by field,
// 8 data bits would first meet the 1.5 stop bits, which drivers refuse.
void TestWinSettings::openWritesTheConfigurationOnce()
{
    {
        VarnSerialPort previous(QStringLiteral("COM1"));
        // Leaves the emulated device with this format; the port is destroyed at the end of the
        // block, before the second one opens the same name.
        openWithFormat(previous, DATA_5, STOP_1_5);
    }
    VarnSerialPort port(QStringLiteral("COM1"),
                        {BAUD19200, DATA_8, PAR_EVEN, STOP_1, FLOW_HARDWARE, 10});
    // Opening the first port has already written to the driver, so the count starts from here.
    const int writes = commConfigWrites();
    QVERIFY(port.open(readWrite));
    QCOMPARE(commConfigWrites(), writes + 1);
    QCOMPARE(port.lastError(), ERR_NONE);
    const DCB dcb = win32emu::dcb(port1);
    QCOMPARE(dcb.ByteSize, BYTE(8));
    QCOMPARE(dcb.StopBits, BYTE(ONESTOPBIT));
    QCOMPARE(dcb.Parity, BYTE(EVENPARITY));
    QCOMPARE(dcb.fOutxCtsFlow, DWORD(TRUE));
}

// Each value differs from the one the port is opened with, so a getter that still reported the
// refused request would be noticed. The values are valid in themselves; only the driver turns them
// down.
void TestWinSettings::refusedSettingIsReadBack_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QString>("setting");
    QTest::newRow("baud rate") << Setter::BaudRate << quint32(BAUD19200)
                               << QStringLiteral("baud rate");
    QTest::newRow("data bits") << Setter::DataBits << quint32(DATA_7)
                               << QStringLiteral("data bits");
    QTest::newRow("parity") << Setter::Parity << quint32(PAR_EVEN) << QStringLiteral("parity");
    QTest::newRow("stop bits") << Setter::StopBits << quint32(STOP_2)
                               << QStringLiteral("stop bits");
    QTest::newRow("flow control") << Setter::FlowControl << quint32(FLOW_XONXOFF)
                                  << QStringLiteral("flow control");
}

// A setting the driver refuses is said and recorded, the getters report what
// the device has, and the next setting starts from that, not from the refused
// configuration.
void TestWinSettings::refusedSettingIsReadBack()
{
    QFETCH(Setter, setter);
    QFETCH(quint32, value);
    QFETCH(QString, setting);

    VarnSerialPort port(QStringLiteral("COM1"), {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 10});
    QVERIFY(port.open(readWrite));
    // Makes just the next SetCommConfig fail, so the setBaudRate further down goes through.
    // ERROR_INVALID_PARAMETER is the 87 in the expected warning.
    win32emu::failNext("SetCommConfig", ERROR_INVALID_PARAMETER);
    QTest::ignoreMessage(QtWarningMsg,
                         qPrintable(QStringLiteral("Win_VarnSerialPort: the device refused the %1, "
                                                   "system error 87")
                                        .arg(setting)));
    applySetting(port, setter, value);
    QCOMPARE(port.lastError(), ERR_IO);
    // All five getters are checked in every row, because reading the device back must not disturb
    // the settings that were not being changed.
    QCOMPARE(port.baudRate(), BAUD9600);
    QCOMPARE(port.dataBits(), DATA_8);
    QCOMPARE(port.parity(), PAR_NONE);
    QCOMPARE(port.stopBits(), STOP_1);
    QCOMPARE(port.flowControl(), FLOW_OFF);

    // A write carries the whole configuration, so a refused value left in the port's copy would go
    // out with this unrelated change. In the row for data bits, ByteSize would then be 7 instead
    // of 8.
    port.setBaudRate(BAUD38400);
    const DCB dcb = win32emu::dcb(port1);
    QCOMPARE(dcb.BaudRate, DWORD(CBR_38400));
    QCOMPARE(dcb.ByteSize, BYTE(8));
    QCOMPARE(dcb.Parity, BYTE(NOPARITY));
    QCOMPARE(dcb.StopBits, BYTE(ONESTOPBIT));
    QCOMPARE(dcb.fOutX, DWORD(FALSE));
}

// Names the DCB fields the device holds on to. The flow control rows need two each, since each
// mode is spread over two fields. Baud rate has no row; the test uses it as the setting that still
// gets through.
void TestWinSettings::settingTheDeviceDidNotKeepIsRefused_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<quint32>("value");
    QTest::addColumn<QStringList>("keptFields");
    QTest::addColumn<QString>("setting");
    QTest::newRow("data bits") << Setter::DataBits << quint32(DATA_7)
                               << QStringList{QStringLiteral("ByteSize")}
                               << QStringLiteral("data bits");
    QTest::newRow("parity") << Setter::Parity << quint32(PAR_ODD)
                            << QStringList{QStringLiteral("Parity")} << QStringLiteral("parity");
    QTest::newRow("stop bits") << Setter::StopBits << quint32(STOP_2)
                               << QStringList{QStringLiteral("StopBits")}
                               << QStringLiteral("stop bits");
    QTest::newRow("hardware flow") << Setter::FlowControl << quint32(FLOW_HARDWARE)
                                   << QStringList{QStringLiteral("fOutxCtsFlow"),
                                                  QStringLiteral("fRtsControl")}
                                   << QStringLiteral("flow control");
    QTest::newRow("XON/XOFF flow") << Setter::FlowControl << quint32(FLOW_XONXOFF)
                                   << QStringList{QStringLiteral("fOutX"), QStringLiteral("fInX")}
                                   << QStringLiteral("flow control");
}

// A driver that answers success yet keeps its own value of a field has
// refused the setting as surely as one that fails the call: the getters say
// what the device runs.
void TestWinSettings::settingTheDeviceDidNotKeepIsRefused()
{
    QFETCH(Setter, setter);
    QFETCH(quint32, value);
    QFETCH(QStringList, keptFields);
    QFETCH(QString, setting);

    VarnSerialPort port(QStringLiteral("COM1"), {BAUD9600, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 10});
    QVERIFY(port.open(readWrite));
    // Set up after open(), so the device holds on to the values open() has just written.
    for (const QString &field : keptFields)
        win32emu::keepDcbField(port1, field.toStdString());
    QTest::ignoreMessage(
        QtWarningMsg,
        qPrintable(QStringLiteral("Win_VarnSerialPort: the device did not take the %1").arg(setting)));
    // The call itself succeeds here, so the refusal can be noticed only by comparing the device's
    // state with the request. The warning accordingly has no system error number.
    applySetting(port, setter, value);
    QCOMPARE(port.lastError(), ERR_IO);
    QCOMPARE(port.baudRate(), BAUD9600);
    QCOMPARE(port.dataBits(), DATA_8);
    QCOMPARE(port.parity(), PAR_NONE);
    QCOMPARE(port.stopBits(), STOP_1);
    QCOMPARE(port.flowControl(), FLOW_OFF);

    // What the device kept is what the next write starts from.
    port.setBaudRate(BAUD38400);
    // The error recorded for the refused setting is still there after a baud rate that did reach
    // the device, so a later success does not clear it.
    QCOMPARE(port.lastError(), ERR_IO);
    const DCB dcb = win32emu::dcb(port1);
    QCOMPARE(dcb.BaudRate, DWORD(CBR_38400));
    QCOMPARE(dcb.ByteSize, BYTE(8));
    QCOMPARE(dcb.Parity, BYTE(NOPARITY));
    QCOMPARE(dcb.StopBits, BYTE(ONESTOPBIT));
}

// Follows one refused change: 250 is in force, 40 is refused and the driver stays at 250, then 60
// is accepted and must arrive in both the read and the write total.
void TestWinSettings::refusedTimeoutsAreReadBack()
{
    VarnSerialPort port(QStringLiteral("COM1"));
    port.setTimeout(250);
    QVERIFY(port.open(readWrite));
    // Affects one SetCommTimeouts call only, and is set after open(), which would otherwise use up
    // the failure.
    win32emu::failNext("SetCommTimeouts", ERROR_INVALID_PARAMETER);
    QTest::ignoreMessage(QtWarningMsg,
                         "Win_VarnSerialPort: the device refused the time-outs, system error 87");
    port.setTimeout(40);
    QCOMPARE(port.lastError(), ERR_IO);
    QCOMPARE(win32emu::timeouts(port1).ReadTotalTimeoutConstant, DWORD(250));

    // The write time-out, which depends on the read one, goes with it.
    port.setTimeout(60);
    QCOMPARE(win32emu::timeouts(port1).ReadTotalTimeoutConstant, DWORD(60));
    QCOMPARE(win32emu::timeouts(port1).WriteTotalTimeoutConstant, DWORD(60));
}

// Supplies main() with a QCoreApplication and no GUI. The moc file has to be included after it or
// at least after the class, because a class with Q_OBJECT defined in a source file gets its
// meta-object code that way.
QTEST_GUILESS_MAIN(TestWinSettings)
#include "tst_win_settings.moc"
