// The network port against two COM-PORT servers written elsewhere, ser2net
// and pyserial's PortManager, each serving a pseudo-terminal: every setting
// through each, with what the client reports and warns and what reached the
// device; each server's quirks are rows of their own. Then 1 MiB of every
// byte value both ways in both modes, and the modem lines.

#include "../posix/far_end.h"
#include "every_byte_both_ways.h"
#include "comport_servers.h"

#include <varnnetworkport.h>

#include <QtTest>


#if defined(__SANITIZE_THREAD__)
// Each row starts its server while the socket's and the test's threads run;
// the child only execs, so the sanitizer may let it go on.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
#endif

namespace {

// The table carries these as int and the test casts them back. ParityAfterMark and BreakOff first
// put the port in the opposite state, because a fresh connection would not show whether the change
// away from it works.
enum Setting { Speed, DataBits, Parity, ParityAfterMark, StopBits, Flow, Dtr, BreakOn, BreakOff, PurgeOutput };

using Kind = ComPortServer::Kind;

// Applies one setting and gives what the port then reports for it.
qint64 applyAndReport(VarnNetworkPort &port, Setting setting, int asked)
{
    // Each case sets through one call and reads through another where the port has a getter. Break
    // and purge have none here, so their rows compare the success the call itself returns.
    switch (setting) {
    case Speed:
        port.setBaudRate(qint32(asked));
        return port.baudRateValue();
    case DataBits:
        port.setDataBits(DataBitsType(asked));
        return port.dataBits();
    case Parity:
        port.setParity(ParityType(asked));
        return port.parity();
    case ParityAfterMark: {
        // This log ends with the inner block, so the change to mark is over before the setting
        // under test runs with only the caller's log in place.
        MessageLog quiet;
        port.setParity(PAR_MARK);
    }
        port.setParity(ParityType(asked));
        return port.parity();
    case StopBits:
        port.setStopBits(StopBitsType(asked));
        return port.stopBits();
    case Flow:
        port.setFlowControl(FlowType(asked));
        return port.flowControl();
    case Dtr:
        port.setDtr(asked != 0);
        // The status word is reduced to 1 or 0 so that the row can state the line's expected state
        // whatever value LINE_DTR has.
        return (port.lineStatus() & LINE_DTR) ? 1 : 0;
    case BreakOn:
        return port.setBreakEnabled(true) ? 1 : 0;
    case BreakOff: {
        MessageLog quiet;
        // Break has to be on before switching it off means anything. Its own result is dropped;
        // only the later call's result goes back to the row.
        port.setBreakEnabled(true);
    }
        return port.setBreakEnabled(false) ? 1 : 0;
    case PurgeOutput:
        return port.clear(VarnSerialBase::Output) ? 1 : 0;
    }
    // Each case above returns, so only a number outside the enum gets here. No row expects -1, so
    // such a number fails the comparison.
    return -1;
}

// The flag a pseudo-terminal shows for a setting, by name.
bool deviceHas(const termios &settings, const QString &flag)
{
    // A speed is a code spread over several bits, not a flag of its own, so it is compared whole
    // through cfgetospeed() instead of being masked.
    if (flag == QLatin1String("B19200"))
        return cfgetospeed(&settings) == B19200;
    // IXON sits in the input flags, while the names in the table below are all control flags. The
    // conversion to bool turns the bit, whatever its position, into true.
    if (flag == QLatin1String("IXON"))
        return settings.c_iflag & IXON;
    const struct
    {
        const char *name;
        tcflag_t bit;
    } controlFlags[] = {{"PARODD", PARODD}, {"CMSPAR", CMSPAR}, {"CSTOPB", CSTOPB}, {"CRTSCTS", CRTSCTS}};
    for (const auto &row : controlFlags) {
        if (flag == QLatin1String(row.name))
            return settings.c_cflag & row.bit;
    }
    // A name that matches nothing is a mistake in a row. Returning false would let a row that
    // expects a cleared flag pass, so the run is aborted instead.
    qFatal("no device flag named %s", qPrintable(flag));
}

// The last value the pyserial server's record holds for a name.
QString lastRecorded(const QStringList &record, const QString &name)
{
    // The walk goes from the newest entry back, since one name can be recorded several times. With
    // "parity M" followed by "parity N", asking for "parity" gives "N". The space added to the
    // name keeps a longer name with the same beginning from matching, and a name that was not
    // recorded gives a null string.
    for (auto it = record.crbegin(); it != record.crend(); ++it) {
        if (it->startsWith(name + QLatin1Char(' ')))
            return it->mid(name.size() + 1);
    }
    return QString();
}

const char *serverName(Kind kind)
{
    return kind == Kind::Ser2net ? "ser2net" : "pyserial";
}

} // namespace

class TestNetworkServers : public QObject
{
    Q_OBJECT

private slots:
    void settingThroughServer_data();
    void settingThroughServer();
    void everyByteValueBothWays_data();
    void everyByteValueBothWays();
    void modemLinesReachLineStatusAndDsrChanged();
    void openResendsStoredSettings();
};

void TestNetworkServers::settingThroughServer_data()
{
    // Enums travel through the table as int, which QtTest can store without registering a type.
    // The fetching test casts them back.
    QTest::addColumn<int>("server");
    QTest::addColumn<int>("setting");
    QTest::addColumn<int>("asked");
    QTest::addColumn<qlonglong>("reported");
    QTest::addColumn<QString>("warning"); // what the one warning says; empty: none
    QTest::addColumn<qulonglong>("code");
    QTest::addColumn<QString>("deviceFlag"); // what the pty shows; empty: it cannot
    QTest::addColumn<bool>("deviceFlagSet");
    QTest::addColumn<QString>("recorded"); // pyserial's record: "name value"

    // Starts a row with its server column filled in. It returns a pointer because a lambda with a
    // deduced return type would drop the reference, and QTestData cannot be copied; hence the star
    // before each call.
    const auto row = [](Kind kind, const char *name) {
        return &(QTest::addRow("%s: %s", serverName(kind), name) << int(kind));
    };
    // One empty string stands for "nothing to check" in three columns: the warning, the device
    // flag and pyserial's record. For the warning it still demands that there be none.
    const QString none;
    const ulong ok = ERR_NONE;

    // ser2net 4.3
    *row(Kind::Ser2net, "speed 19200") << int(Speed) << 19200 << 19200ll << none << qulonglong(ok)
                                       << "B19200" << true << none;
    *row(Kind::Ser2net, "data bits 7") << int(DataBits) << int(DATA_7) << qlonglong(DATA_7) << none
                                       << qulonglong(ok) << none << false << none;
    *row(Kind::Ser2net, "parity odd") << int(Parity) << int(PAR_ODD) << qlonglong(PAR_ODD) << none
                                      << qulonglong(ok) << "PARODD" << true << none;
    *row(Kind::Ser2net, "parity mark") << int(Parity) << int(PAR_MARK) << qlonglong(PAR_MARK) << none
                                       << qulonglong(ok) << "CMSPAR" << true << none;
    // Quirk: it answers none but leaves the device on mark or space parity.
    *row(Kind::Ser2net, "parity none after mark: the device keeps mark")
        << int(ParityAfterMark) << int(PAR_NONE) << qlonglong(PAR_NONE) << none << qulonglong(ok)
        << "CMSPAR" << true << none;
    *row(Kind::Ser2net, "stop bits 2") << int(StopBits) << int(STOP_2) << qlonglong(STOP_2) << none
                                       << qulonglong(ok) << "CSTOPB" << true << none;
    // Quirk: 1.5 stop bits get no answer; the port keeps reporting 1.
    *row(Kind::Ser2net, "stop bits 1.5: unanswered")
        << int(StopBits) << int(STOP_1_5) << qlonglong(STOP_1)
        << "for stop bits 1.5 and got no answer within 1000 ms; the port reports stop bits 1"
        << qulonglong(ERR_TIMEOUT) << "CSTOPB" << false << none;
    *row(Kind::Ser2net, "flow RTS/CTS") << int(Flow) << int(FLOW_HARDWARE) << qlonglong(FLOW_HARDWARE)
                                        << none << qulonglong(ok) << "CRTSCTS" << true << none;
    *row(Kind::Ser2net, "flow XON/XOFF") << int(Flow) << int(FLOW_XONXOFF) << qlonglong(FLOW_XONXOFF)
                                         << none << qulonglong(ok) << "IXON" << true << none;
    // Quirk: DTR on a pty gets no answer; the port keeps reporting it off.
    *row(Kind::Ser2net, "DTR on: unanswered")
        << int(Dtr) << 1 << 0ll
        << "for DTR on and got no answer within 1000 ms; the port reports DTR off"
        << qulonglong(ERR_TIMEOUT) << none << false << none;
    *row(Kind::Ser2net, "break on") << int(BreakOn) << 1 << 1ll << none << qulonglong(ok) << none
                                    << false << none;
    // Quirk: break off is answered as break on.
    *row(Kind::Ser2net, "break off: answered as on")
        << int(BreakOff) << 0 << 0ll << "for break off; break on holds" << qulonglong(ERR_BAD_HANDLE)
        << none << false << none;
    *row(Kind::Ser2net, "purge output") << int(PurgeOutput) << 0 << 1ll << none << qulonglong(ok)
                                        << none << false << none;

    // pyserial 3.5 PortManager
    *row(Kind::Pyserial, "speed 19200") << int(Speed) << 19200 << 19200ll << none << qulonglong(ok)
                                        << "B19200" << true << "baudrate 19200";
    *row(Kind::Pyserial, "data bits 7") << int(DataBits) << int(DATA_7) << qlonglong(DATA_7) << none
                                        << qulonglong(ok) << none << false << "bytesize 7";
    *row(Kind::Pyserial, "parity odd") << int(Parity) << int(PAR_ODD) << qlonglong(PAR_ODD) << none
                                       << qulonglong(ok) << "PARODD" << true << "parity O";
    *row(Kind::Pyserial, "parity mark") << int(Parity) << int(PAR_MARK) << qlonglong(PAR_MARK)
                                        << none << qulonglong(ok) << "CMSPAR" << true << "parity M";
    *row(Kind::Pyserial, "parity none after mark") << int(ParityAfterMark) << int(PAR_NONE)
                                                   << qlonglong(PAR_NONE) << none << qulonglong(ok)
                                                   << "CMSPAR" << false << "parity N";
    *row(Kind::Pyserial, "stop bits 2") << int(StopBits) << int(STOP_2) << qlonglong(STOP_2) << none
                                        << qulonglong(ok) << "CSTOPB" << true << "stopbits 2";
    // Quirk: it answers 1.5 and sets 2 on the device; the client cannot know.
    *row(Kind::Pyserial, "stop bits 1.5: claimed, 2 set")
        << int(StopBits) << int(STOP_1_5) << qlonglong(STOP_1_5) << none << qulonglong(ok) << "CSTOPB"
        << true << "stopbits 1.5";
    *row(Kind::Pyserial, "flow RTS/CTS") << int(Flow) << int(FLOW_HARDWARE)
                                         << qlonglong(FLOW_HARDWARE) << none << qulonglong(ok)
                                         << "CRTSCTS" << true << "rtscts True";
    *row(Kind::Pyserial, "flow XON/XOFF") << int(Flow) << int(FLOW_XONXOFF) << qlonglong(FLOW_XONXOFF)
                                          << none << qulonglong(ok) << "IXON" << true
                                          << "xonxoff True";
    *row(Kind::Pyserial, "DTR on") << int(Dtr) << 1 << 1ll << none << qulonglong(ok) << none << false
                                   << "dtr True";
    *row(Kind::Pyserial, "break on") << int(BreakOn) << 1 << 1ll << none << qulonglong(ok) << none
                                     << false << "break_condition True";
    *row(Kind::Pyserial, "break off") << int(BreakOff) << 0 << 1ll << none << qulonglong(ok) << none
                                      << false << "break_condition False";
    *row(Kind::Pyserial, "purge output") << int(PurgeOutput) << 0 << 1ll << none << qulonglong(ok)
                                         << none << false << none;
}

// Runs one row from end to end: open without a warning, apply the setting, then compare the
// client's report, its warnings, its error code, the device and the server's record. All of it is
// read before close(), while the connection still holds the setting.
void TestNetworkServers::settingThroughServer()
{
    QFETCH(int, server);
    QFETCH(int, setting);
    QFETCH(int, asked);
    QFETCH(QString, warning);
    QFETCH(QString, deviceFlag);
    QFETCH(QString, recorded);

    // A new server and pseudo-terminal for each row keep one row's settings out of the next. The
    // braces matter: with round brackets this line would declare a function.
    ComPortServer peer{Kind(server)};
    QVERIFY(peer.isReady());
    VarnNetworkPort port(peer.url(), plainSettings(500));
    {
        // Opening has a log of its own, so its messages cannot be counted among those of the
        // setting.
        MessageLog atOpen;
        QVERIFY(port.open(QIODevice::ReadWrite));
        QCOMPARE(atOpen.warnings(), QStringList());
    }
    QVERIFY(!port.isRaw());
    // A clean start makes the code compared later the work of the setting alone.
    QCOMPARE(port.lastError(), ERR_NONE);

    // The log has to exist before the setting is applied, as the warning is given during that
    // call.
    MessageLog log;
    // QTEST compares with the named column of the current row, and leaves the function if they
    // differ.
    QTEST(applyAndReport(port, Setting(setting), asked), "reported");
    if (warning.isEmpty()) {
        QCOMPARE(log.warnings(), QStringList());
    } else {
        // The count comes first, so that first() below has an entry to read. On failure the joined
        // messages show what came instead.
        QVERIFY2(log.warnings().size() == 1, qPrintable(log.warnings().join(QLatin1String(" | "))));
        QVERIFY2(log.warnings().first().contains(warning), qPrintable(log.warnings().first()));
        // The warning must also name the server's address, so that a user with several ports can
        // tell which one it concerns.
        QVERIFY2(log.warnings().first().contains(peer.url()), qPrintable(log.warnings().first()));
    }
    // The cast gives the value the column's exact type, which QTEST needs in order to compare.
    QTEST(qulonglong(port.lastError()), "code");
    if (!deviceFlag.isEmpty())
        QTEST(deviceHas(peer.pty.deviceSettings(), deviceFlag), "deviceFlagSet");
    if (!recorded.isEmpty()) {
        // The expected entry is split at its first space: "break_condition True" gives the name
        // "break_condition" and the value "True". The name finds the newest entry, and only the
        // value is compared.
        const QString name = recorded.section(QLatin1Char(' '), 0, 0);
        QCOMPARE(lastRecorded(peer.record(), name), recorded.section(QLatin1Char(' '), 1));
    }
    port.close();
}

void TestNetworkServers::everyByteValueBothWays_data()
{
    QTest::addColumn<int>("server");
    QTest::addColumn<int>("mode");
    // Two servers by two modes make four rows, each with a server of its own.
    for (Kind kind : {Kind::Ser2net, Kind::Pyserial}) {
        QTest::addRow("%s, Polling", serverName(kind)) << int(kind) << int(VarnSerialBase::Polling);
        QTest::addRow("%s, EventDriven", serverName(kind))
            << int(kind) << int(VarnSerialBase::EventDriven);
    }
}

void TestNetworkServers::everyByteValueBothWays()
{
    QFETCH(int, server);
    QFETCH(int, mode);
    ComPortServer peer{Kind(server)};
    QVERIFY(peer.isReady());
    VarnNetworkPort port(peer.url(), plainSettings(2000), VarnSerialBase::QueryMode(mode));
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY(!port.isRaw());

    qint64 reported = 0;
    passEveryByteBothWays(port, peer.pty.master, VarnSerialBase::QueryMode(mode), reported);
    // A failed check inside the helper returns only from the helper. Without this test the
    // function would go on and report a second, misleading failure.
    if (QTest::currentTestFailed())
        return;
    // The helper's count has to reach 1024 * 1024 = 1048576 in EventDriven mode and stay at 0 in
    // Polling mode.
    QCOMPARE(reported, mode == VarnSerialBase::EventDriven ? qint64(1024 * 1024) : 0);
    port.close();
}

// Changes the lines at the server twice and waits for dsrChanged each time. DSR changes in both
// steps, so its signal also marks the moment when the other lines can be read.
void TestNetworkServers::modemLinesReachLineStatusAndDsrChanged()
{
    // ser2net reads the modem lines of a pty, which has none; the pyserial
    // server reports those its file says are on.
    ComPortServer peer{Kind::Pyserial};
    QVERIFY(peer.isReady());
    VarnNetworkPort port(peer.url(), plainSettings(500), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    // The mask leaves out the port's own outputs such as DTR, which may be on or off here.
    QCOMPARE(port.lineStatus() & (LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI), 0ul);

    // The spy is connected before the lines change, since a signal sent earlier would be missed.
    QSignalSpy dsr(&port, &VarnSerialBase::dsrChanged);
    peer.setModemLines("dsr cts cd");
    QVERIFY(dsr.wait(5000));
    // takeFirst() removes the signal as it reads it, so the second half of the test looks at the
    // next one.
    QCOMPARE(dsr.takeFirst().at(0).toBool(), true);
    QCOMPARE(port.lineStatus() & (LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI), LINE_CTS | LINE_DSR | LINE_DCD);

    // The text gives the whole set of lines that are on. Leaving out dsr, cts and cd therefore
    // switches them off, and LINE_RI alone remains.
    peer.setModemLines("ri");
    QVERIFY(dsr.wait(5000));
    QCOMPARE(dsr.takeFirst().at(0).toBool(), false);
    QCOMPARE(port.lineStatus() & (LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI), LINE_RI);
}

void TestNetworkServers::openResendsStoredSettings()
{
    // Settings made on a closed port, and those of an earlier connection,
    // reach the server at each open().
    ComPortServer peer{Kind::Pyserial};
    QVERIFY(peer.isReady());
    VarnNetworkPort port(peer.url(), plainSettings(500));
    // The port is not open yet, so these calls can only store the values; the checks after open()
    // show that they were sent.
    port.setBaudRate(BAUD19200);
    port.setParity(PAR_ODD);
    port.setDtr(true);
    QVERIFY(port.open(QIODevice::ReadWrite));
    QCOMPARE(lastRecorded(peer.record(), QStringLiteral("baudrate")), QStringLiteral("19200"));
    QCOMPARE(lastRecorded(peer.record(), QStringLiteral("parity")), QStringLiteral("O"));
    QCOMPARE(lastRecorded(peer.record(), QStringLiteral("dtr")), QStringLiteral("True"));
    // This one is set on the open connection, so the server records it now and again when the port
    // is next opened.
    port.setStopBits(STOP_2);
    port.close();

    // An attempt that fails soon after close() does not fail the test: open() is tried again until
    // it succeeds or five seconds have passed.
    QVERIFY(QTest::qWaitFor([&] { return port.open(QIODevice::ReadWrite); }, 5000));
    const QStringList record = peer.record();
    // One entry comes from each open(). An exact 2 shows both that the second connection sent the
    // speed again and that neither sent it twice.
    QCOMPARE(record.filter(QStringLiteral("baudrate 19200")).size(), 2);
    // Here the first entry comes from the call on the open port and the second from the new
    // open().
    QCOMPARE(record.filter(QStringLiteral("stopbits 2")).size(), 2);
    QCOMPARE(port.stopBits(), STOP_2);
    QCOMPARE(port.baudRate(), BAUD19200);
}

// The main function made here runs a QCoreApplication, so the test needs no display. The moc file
// is included after it because the Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestNetworkServers)
#include "tst_network_servers.moc"
