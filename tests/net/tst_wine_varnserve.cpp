// varnserve.exe under Wine, serving the rig's pseudo-terminal as a COM port,
// driven from Linux by VarnNetworkPort: settings reach the terminal as Wine
// set them and the client reports the server's answers; every byte value
// comes back through the rig's echo in both query modes; DTR and RTS reach
// the terminal and its modem inputs reach the client; each client's close
// reaches the tool; and the tool's end reaches a connected client. One
// varnserve serves the whole suite, each test connecting anew.
//
// The Windows build's ctest runs this host program (tests/wine) and names
// in its environment the rig (VARNPORT_WINE_HARNESS, _SHIM, _PREFIX), the
// directories of the DLLs varnserve loads (VARNPORT_WINE_DLL_PATH, joined
// by ':') and the tool (VARNPORT_WINE_VARNSERVE).

#include "../message_log.h"
#include "../posix/far_end.h"

#include <varnnetworkport.h>

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSaveFile>
#include <QtTest>

#include <csignal>
#include <utility>

#include <termios.h>

namespace {

const QString comPort = QStringLiteral("COM42");
// CreateFile finds COM10 and above only by their device path.
const QString devicePath = QStringLiteral("\\\\.\\") + comPort;

// 115200 8N1, no flow control, as every test starts.
PortSettings plainSettings(qint32 timeoutMs)
{
    return {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, timeoutMs};
}

// The client's own warnings, not the library's others.
QStringList clientWarnings(const MessageLog &log)
{
    return log.warnings().filter(QRegularExpression(QStringLiteral("^VarnNetworkPort: ")));
}

// The harness with varnserve.exe serving \\.\COM42 on a port the kernel picks,
// and the directory where the rig's shim keeps that run's state.
class WineVarnserve
{
public:
    bool start(QString &failure)
    {
        const QByteArray harness = qgetenv("VARNPORT_WINE_HARNESS");
        const QByteArray prefix = qgetenv("VARNPORT_WINE_PREFIX");
        const QByteArray shim = qgetenv("VARNPORT_WINE_SHIM");
        const QByteArray tool = qgetenv("VARNPORT_WINE_VARNSERVE");
        if (harness.isEmpty() || prefix.isEmpty() || shim.isEmpty() || tool.isEmpty()) {
            failure = QStringLiteral("VARNPORT_WINE_HARNESS, _PREFIX, _SHIM and _VARNSERVE are unset: "
                                     "the Windows build's ctest runs this suite");
            return false;
        }
        // The prefix serves one run at a time, and COM42 is this suite's
        // alone: the run directory that is new after the start is this run's.
        runs = QDir(QString::fromLocal8Bit(prefix) + QStringLiteral("/varnport-rig/runs"));
        const QStringList before = runDirectories();

        QStringList arguments{QStringLiteral("--prefix"), QString::fromLocal8Bit(prefix),
                              QStringLiteral("--shim"), QString::fromLocal8Bit(shim),
                              QStringLiteral("--port"), comPort, QStringLiteral("--timeout"),
                              QStringLiteral("500")};
        const QString dllPath = qEnvironmentVariable("VARNPORT_WINE_DLL_PATH");
        for (const QString &dir : dllPath.split(QLatin1Char(':'), Qt::SkipEmptyParts))
            arguments << QStringLiteral("--dll-path") << dir;
        arguments << QStringLiteral("--") << QString::fromLocal8Bit(tool) << devicePath
                  << QStringLiteral("--listen") << QStringLiteral("127.0.0.1:0");
        // Wine's complaints and the harness's go to the suite's output.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QString::fromLocal8Bit(harness), arguments);

        // A prefix made afresh takes Wine a minute or two to set up.
        const QString serving = nextLine(240000);
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("^varnserve: serving %1 on (rfc2217://127\\.0\\.0\\.1:\\d+)$")
                                   .arg(QRegularExpression::escape(devicePath)))
                .match(serving);
        if (!match.hasMatch()) {
            failure = QStringLiteral("varnserve said \"%1\"; the harness %2 with %3")
                          .arg(serving,
                               process.state() == QProcess::NotRunning ? QStringLiteral("ended")
                                                                       : QStringLiteral("runs"))
                          .arg(process.exitCode());
            return false;
        }
        url = match.captured(1);
        QStringList made = runDirectories();
        for (const QString &old : before)
            made.removeAll(old);
        if (made.size() != 1) {
            failure = QStringLiteral("new run directories in %1: %2")
                          .arg(runs.path(), made.join(QLatin1String(", ")));
            return false;
        }
        runDir = QDir(runs.filePath(made.first()));
        return true;
    }

    // On SIGTERM the harness ends the tool's Wine session and removes the
    // run's state; SIGKILL leaves both to its watchdog and the next run.
    ~WineVarnserve()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        process.terminate();
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(30000);
        }
    }

    // The tool's next line, waited for up to `ms`; empty when none came.
    QString nextLine(int ms)
    {
        if (!QTest::qWaitFor([&] { return process.canReadLine() || process.state() == QProcess::NotRunning; },
                             ms))
            return QString();
        return QString::fromUtf8(process.readLine()).trimmed();
    }

    // key=value lines of one of the shim's state files; a missing key reads 0.
    quint64 state(const QString &file, const QString &key) const
    {
        QFile text(runDir.filePath(file));
        if (!text.open(QIODevice::ReadOnly))
            return 0;
        for (const QByteArray &line : text.readAll().split('\n')) {
            const int equals = line.indexOf('=');
            if (equals > 0 && line.left(equals) == key.toLatin1())
                return line.mid(equals + 1).toULongLong(nullptr, 0);
        }
        return 0;
    }

    // The modem inputs the terminal shows, replaced whole as the shim reads them.
    bool setInputs(bool cts, bool dsr, bool dcd, bool ri) const
    {
        QSaveFile file(runDir.filePath(QStringLiteral("inputs")));
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write(QStringLiteral("cts=%1\ndsr=%2\ndcd=%3\nri=%4\n")
                       .arg(int(cts))
                       .arg(int(dsr))
                       .arg(int(dcd))
                       .arg(int(ri))
                       .toLatin1());
        return file.commit();
    }

    QProcess process;
    QString url;

private:
    QStringList runDirectories() const
    {
        return runs.entryList({comPort + QStringLiteral("-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    QDir runs;
    QDir runDir;
};

// One request of a table row, and what the client then reports for it.
enum Request { SetSpeed, SetDataBits, SetParity, SetStopBits, SetFlow, SetDtr, SetRts };

void apply(VarnNetworkPort &port, Request request, int value)
{
    switch (request) {
    case SetSpeed:
        return port.setBaudRate(qint32(value));
    case SetDataBits:
        return port.setDataBits(DataBitsType(value));
    case SetParity:
        return port.setParity(ParityType(value));
    case SetStopBits:
        return port.setStopBits(StopBitsType(value));
    case SetFlow:
        return port.setFlowControl(FlowType(value));
    case SetDtr:
        return port.setDtr(value != 0);
    case SetRts:
        return port.setRts(value != 0);
    }
}

qlonglong clientReport(VarnNetworkPort &port, Request request)
{
    switch (request) {
    case SetSpeed:
        return port.baudRateValue();
    case SetDataBits:
        return port.dataBits();
    case SetParity:
        return port.parity();
    case SetStopBits:
        return port.stopBits();
    case SetFlow:
        return port.flowControl();
    case SetDtr:
        return (port.lineStatus() & LINE_DTR) ? 1 : 0;
    case SetRts:
        return (port.lineStatus() & LINE_RTS) ? 1 : 0;
    }
    return -1;
}

} // namespace

class TestWineVarnserve : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void settingsReachTheTerminal_data();
    void settingsReachTheTerminal();
    void settingsAtOpen();
    void everyByteValueEchoes_data();
    void everyByteValueEchoes();
    void modemInputsReachTheClient();
    void endsUnderAConnectedClient();

private:
    // Opens `port`, checks the tool saw the client come, and that the open
    // warned of nothing.
    bool connect(VarnNetworkPort &port);
    // Closes `port` and checks the tool saw the client leave.
    bool disconnect(VarnNetworkPort &port);

    WineVarnserve tool;
    // Set from a client's arrival until the tool saw it leave.
    bool clientConnected = false;
};

void TestWineVarnserve::initTestCase()
{
    QString failure;
    QVERIFY2(tool.start(failure), qPrintable(failure));
}

// A test that failed with its client open closed it on the way out: the
// tool's line for that goes before the next test's client comes.
void TestWineVarnserve::cleanup()
{
    if (std::exchange(clientConnected, false))
        tool.nextLine(10000);
}

bool TestWineVarnserve::connect(VarnNetworkPort &port)
{
    MessageLog log;
    [&] {
        QVERIFY(port.open(QIODevice::ReadWrite));
        QVERIFY(!port.isRaw());
        QCOMPARE(clientWarnings(log), QStringList());
        const QString line = tool.nextLine(10000);
        QVERIFY2(line.startsWith(QLatin1String("varnserve: 127.0.0.1:"))
                     && line.endsWith(QLatin1String(" connected")),
                 qPrintable(line));
        clientConnected = true;
    }();
    return !QTest::currentTestFailed();
}

bool TestWineVarnserve::disconnect(VarnNetworkPort &port)
{
    port.close();
    const QString line = tool.nextLine(10000);
    clientConnected = false;
    return line.endsWith(QLatin1String(" left"));
}

void TestWineVarnserve::settingsReachTheTerminal_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("asked");
    QTest::addColumn<qlonglong>("clientReports");
    QTest::addColumn<QString>("warning"); // what the one warning says; empty: none
    QTest::addColumn<qulonglong>("code");
    QTest::addColumn<QString>("file"); // the shim's state file
    QTest::addColumn<QString>("key");
    QTest::addColumn<qulonglong>("mask");
    QTest::addColumn<qulonglong>("value");

    const QString none;
    const qulonglong all = ~0ull;
    const qulonglong ok = ERR_NONE;
    const QString termiosFile = QStringLiteral("termios");
    const QString outputs = QStringLiteral("outputs");
    const auto row = [](const char *name, Request request, int asked) -> QTestData & {
        return QTest::newRow(name) << int(request) << asked;
    };
    row("speed 57600", SetSpeed, 57600) << 57600ll << none << ok << termiosFile << "ospeed" << all << 57600ull;
    row("speed 921600", SetSpeed, 921600) << 921600ll << none << ok << termiosFile << "ospeed" << all
                                          << 921600ull;
    row("data bits 7", SetDataBits, DATA_7) << qlonglong(DATA_7) << none << ok << termiosFile << "cflag"
                                            << qulonglong(CSIZE) << qulonglong(CS7);
    row("data bits 5", SetDataBits, DATA_5) << qlonglong(DATA_5) << none << ok << termiosFile << "cflag"
                                            << qulonglong(CSIZE) << qulonglong(CS5);
    row("parity odd", SetParity, PAR_ODD) << qlonglong(PAR_ODD) << none << ok << termiosFile << "cflag"
                                          << qulonglong(PARENB | PARODD | CMSPAR)
                                          << qulonglong(PARENB | PARODD);
    row("parity even", SetParity, PAR_EVEN) << qlonglong(PAR_EVEN) << none << ok << termiosFile << "cflag"
                                            << qulonglong(PARENB | PARODD | CMSPAR) << qulonglong(PARENB);
    // Windows has mark and space parity, which a POSIX server refuses.
    row("parity mark", SetParity, PAR_MARK) << qlonglong(PAR_MARK) << none << ok << termiosFile << "cflag"
                                            << qulonglong(PARENB | PARODD | CMSPAR)
                                            << qulonglong(PARENB | PARODD | CMSPAR);
    row("parity space, 8 data bits", SetParity, PAR_SPACE)
        << qlonglong(PAR_SPACE) << none << ok << termiosFile << "cflag" << qulonglong(PARENB | PARODD | CMSPAR)
        << qulonglong(PARENB | CMSPAR);
    row("stop bits 2", SetStopBits, STOP_2) << qlonglong(STOP_2) << none << ok << termiosFile << "cflag"
                                            << qulonglong(CSTOPB) << qulonglong(CSTOPB);
    // The served port refuses it: the client reports what holds.
    row("stop bits 1.5, 8 data bits: refused", SetStopBits, STOP_1_5)
        << qlonglong(STOP_1) << "for stop bits 1.5; stop bits 1 holds" << qulonglong(ERR_BAD_HANDLE)
        << termiosFile << "cflag" << qulonglong(CSTOPB) << 0ull;
    row("flow RTS/CTS", SetFlow, FLOW_HARDWARE) << qlonglong(FLOW_HARDWARE) << none << ok << termiosFile
                                                << "cflag" << qulonglong(CRTSCTS) << qulonglong(CRTSCTS);
    row("flow XON/XOFF", SetFlow, FLOW_XONXOFF) << qlonglong(FLOW_XONXOFF) << none << ok << termiosFile
                                                << "iflag" << qulonglong(IXON | IXOFF)
                                                << qulonglong(IXON | IXOFF);
    row("DTR off", SetDtr, 0) << 0ll << none << ok << outputs << "dtr" << all << 0ull;
    row("DTR on", SetDtr, 1) << 1ll << none << ok << outputs << "dtr" << all << 1ull;
    row("RTS off", SetRts, 0) << 0ll << none << ok << outputs << "rts" << all << 0ull;
    row("RTS on", SetRts, 1) << 1ll << none << ok << outputs << "rts" << all << 1ull;
}

void TestWineVarnserve::settingsReachTheTerminal()
{
    QFETCH(int, request);
    QFETCH(int, asked);
    QFETCH(QString, warning);
    QFETCH(QString, file);
    QFETCH(QString, key);
    QFETCH(qulonglong, mask);

    VarnNetworkPort port(tool.url, plainSettings(500));
    QVERIFY(connect(port));
    // The opposite state first, so that the row's own request is what shows.
    if (request == SetDtr || request == SetRts) {
        apply(port, Request(request), !asked);
        QCOMPARE(tool.state(file, key), quint64(!asked));
    }
    {
        MessageLog log;
        apply(port, Request(request), asked);
        const QStringList warnings = clientWarnings(log);
        if (warning.isEmpty()) {
            QCOMPARE(warnings, QStringList());
        } else {
            QVERIFY2(warnings.size() == 1, qPrintable(warnings.join(QLatin1String(" | "))));
            QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
        }
    }
    QTEST(clientReport(port, Request(request)), "clientReports");
    QTEST(qulonglong(port.lastError()), "code");
    // The server answers once the port has set the terminal.
    QTEST(tool.state(file, key) & mask, "value");
    QVERIFY(disconnect(port));
}

void TestWineVarnserve::settingsAtOpen()
{
    // All of them at once, as open() sends the stored settings.
    VarnNetworkPort port(tool.url, {BAUD9600, DATA_7, PAR_EVEN, STOP_2, FLOW_HARDWARE, 500});
    QVERIFY(connect(port));
    QCOMPARE(port.baudRateValue(), 9600);
    QCOMPARE(port.dataBits(), DATA_7);
    QCOMPARE(port.parity(), PAR_EVEN);
    QCOMPARE(port.stopBits(), STOP_2);
    QCOMPARE(port.flowControl(), FLOW_HARDWARE);
    QCOMPARE(tool.state(QStringLiteral("termios"), QStringLiteral("ospeed")), quint64(9600));
    QCOMPARE(tool.state(QStringLiteral("termios"), QStringLiteral("ispeed")), quint64(9600));
    QCOMPARE(tool.state(QStringLiteral("termios"), QStringLiteral("cflag"))
                 & quint64(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS),
             quint64(CS7 | PARENB | CSTOPB | CRTSCTS));
    QVERIFY(disconnect(port));
}

void TestWineVarnserve::everyByteValueEchoes_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("Polling") << int(VarnSerialBase::Polling);
    QTest::newRow("EventDriven") << int(VarnSerialBase::EventDriven);
}

void TestWineVarnserve::everyByteValueEchoes()
{
    QFETCH(int, mode);
    // Every byte value, 0xff (the telnet escape) and 0x11 and 0x13 (XON and
    // XOFF, plain data without flow control) among them, a thousand times.
    const qint64 total = 256 * 1024;
    const QByteArray bytes = pattern(total);

    VarnNetworkPort port(tool.url, plainSettings(2000), VarnSerialBase::QueryMode(mode));
    QVERIFY(connect(port));
    QByteArray got;
    qint64 reported = 0;
    if (mode == VarnSerialBase::Polling) {
        QCOMPARE(port.write(bytes), total);
        const QDeadlineTimer deadline(60000);
        while (got.size() < total && !deadline.hasExpired()) {
            const qint64 available = port.bytesAvailable();
            if (available > 0)
                got += port.read(available);
        }
    } else {
        QObject::connect(&port, &QIODevice::readyRead, &port, [&] { got += port.readAll(); });
        QObject::connect(&port, &QIODevice::bytesWritten, &port, [&](qint64 n) { reported += n; });
        QCOMPARE(port.write(bytes), total);
        QVERIFY(QTest::qWaitFor([&] { return got.size() >= total; }, 60000));
        QCOMPARE(reported, total);
    }
    QCOMPARE(got.size(), total);
    QVERIFY(got == bytes);
    QCOMPARE(port.lastError(), ERR_NONE);
    QVERIFY(disconnect(port));
}

void TestWineVarnserve::modemInputsReachTheClient()
{
    const ulong inputs = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;
    QVERIFY(tool.setInputs(false, false, false, false));
    VarnNetworkPort port(tool.url, plainSettings(500), VarnSerialBase::EventDriven);
    QVERIFY(connect(port));
    QCOMPARE(port.lineStatus() & inputs, 0ul);

    QSignalSpy dsr(&port, &VarnSerialBase::dsrChanged);
    QVERIFY(tool.setInputs(true, true, false, false));
    QVERIFY(dsr.wait(10000));
    QCOMPARE(dsr.takeFirst().at(0).toBool(), true);
    QCOMPARE(port.lineStatus() & inputs, LINE_CTS | LINE_DSR);

    QVERIFY(tool.setInputs(false, false, true, true));
    QVERIFY(dsr.wait(10000));
    QCOMPARE(dsr.takeFirst().at(0).toBool(), false);
    QCOMPARE(port.lineStatus() & inputs, LINE_DCD | LINE_RI);
    QVERIFY(tool.setInputs(false, false, false, false));
    QVERIFY(disconnect(port));
}

void TestWineVarnserve::endsUnderAConnectedClient()
{
    VarnNetworkPort port(tool.url, plainSettings(500), VarnSerialBase::EventDriven);
    QVERIFY(connect(port));
    QSignalSpy errors(&port, &VarnSerialBase::errorOccurred);

    // varnserve runs until it is stopped; the harness ends it and its Wine
    // session on SIGTERM.
    QCOMPARE(tool.process.state(), QProcess::Running);
    tool.process.terminate();
    QVERIFY(tool.process.waitForFinished(60000));
    QCOMPARE(tool.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(tool.process.exitCode(), 128 + SIGTERM);

    // The connection went with it: the client reports the loss once.
    {
        MessageLog log;
        QVERIFY(errors.wait(10000));
        QCOMPARE(clientWarnings(log).size(), 1);
    }
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.first().at(0).value<ulong>(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.lastError(), ERR_DEVICE_REMOVED);
    QCOMPARE(port.write("late"), qint64(-1));
    port.close();
    QVERIFY(!port.isOpen());
}

QTEST_GUILESS_MAIN(TestWineVarnserve)
#include "tst_wine_varnserve.moc"
