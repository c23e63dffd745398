// varnserve, the tool: it serves a pseudo-terminal to our client, says
// where it listens, warns beyond loopback, and refuses bad arguments.

#include "../posix/pty_fixture.h"

#include <varnnetworkport.h>

#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtTest>

namespace {

// Waits up to five seconds for the tool's next line of output.
QString nextLine(QProcess &process)
{
    // One deadline covers the whole wait, so output that arrives in pieces without a newline
    // cannot restart the five seconds.
    const QDeadlineTimer deadline(5000);
    while (!process.canReadLine() && !deadline.hasExpired()) {
        // At least 1 ms is passed, even if the deadline runs out just after the loop's check. A
        // false return, as when the tool has exited, ends the wait early.
        if (!process.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            break;
    }
    // With no output this gives an empty string, which fails the callers' checks. Trimming drops
    // the newline, which would defeat their endsWith() tests.
    return QString::fromUtf8(process.readLine()).trimmed();
}

// Owns one run of the tool. A failed QVERIFY or QCOMPARE returns from the test at once, so the
// destructor is what stops a tool still serving.
class Tool
{
public:
    // start() does not report failure here: a tool that cannot run shows up later as an empty line
    // or a failed wait.
    explicit Tool(const QStringList &arguments)
    {
        process.start(QStringLiteral(VARNSERVE_PATH), arguments);
    }
    ~Tool()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    Tool(const Tool &) = delete;
    Tool &operator=(const Tool &) = delete;

    QProcess process;
};

} // namespace

// Each test starts its own Tool, so no state passes from one to the next.
class TestVarnserve : public QObject
{
    Q_OBJECT

private slots:
    void servesAPortToOurClient();
    void warnsBeyondLoopback();
    void refusesBadArguments_data();
    void refusesBadArguments();
};

void TestVarnserve::servesAPortToOurClient()
{
    PtyPair pty;
    QVERIFY(pty.isValid());
    // Port 0 lets the kernel pick a free port; the real number is known only from the line the
    // tool prints.
    Tool tool({pty.path, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    const QString serving = nextLine(tool.process);
    // Capture 1 is the terminal's path, capture 2 the URL that the client opens below.
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("^varnserve: serving (\\S+) on (rfc2217://127\\.0\\.0\\.1:\\d+)$"))
            .match(serving);
    QVERIFY2(match.hasMatch(), qPrintable(serving));
    QCOMPARE(match.captured(1), pty.path);

    VarnNetworkPort port(match.captured(2), plainSettings(1000));
    {
        MessageLog quiet;
        QVERIFY(port.open(QIODevice::ReadWrite));
    }
    // This line must be read here, or the later check for " left" would get it instead.
    QVERIFY(nextLine(tool.process).endsWith(QLatin1String(" connected")));
    port.setBaudRate(BAUD19200);
    QCOMPARE(port.lastError(), ERR_NONE);
    const termios device = pty.deviceSettings();
    QCOMPARE(cfgetospeed(&device), speed_t(B19200));
    // Thirteen characters plus 0xff make 14. Telnet doubles 0xff on the wire, but the count is of
    // the caller's bytes.
    QCOMPARE(port.write("to the device\xff"), qint64(14));
    port.flush();
    QCOMPARE(pty.received(), QByteArray("to the device\xff"));
    QVERIFY(pty.send("to the client\xff"));
    QByteArray got;
    const QDeadlineTimer deadline(5000);
    // A read may return less than asked: after 5 bytes the next asks for 9.
    while (got.size() < 14 && !deadline.hasExpired())
        got += port.read(14 - got.size());
    QCOMPARE(got, QByteArray("to the client\xff"));
    port.close();
    QVERIFY(nextLine(tool.process).endsWith(QLatin1String(" left")));
}

void TestVarnserve::warnsBeyondLoopback()
{
    PtyPair pty;
    // Every address for a moment, with only this machine let in.
    Tool tool({pty.path, QStringLiteral("--listen"), QStringLiteral("0.0.0.0:0"), QStringLiteral("--allow"),
               QStringLiteral("127.0.0.1")});
    QVERIFY(nextLine(tool.process).startsWith(QLatin1String("varnserve: serving ")));
    // The serving line has been read by now, so the kill cannot come before the tool listens.
    tool.process.kill();
    QVERIFY(tool.process.waitForFinished(5000));
    const QString errors = QString::fromUtf8(tool.process.readAllStandardError());
    QVERIFY2(errors.contains(QLatin1String("anyone who can reach it controls")), qPrintable(errors));
    QVERIFY2(errors.contains(QLatin1String("SSH tunnel")), qPrintable(errors));
}

void TestVarnserve::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("says");
    QTest::newRow("no port") << QStringList() << "give one PORT";
    // /dev/null fills the PORT argument in this and the following rows, leaving the option as what
    // is refused.
    QTest::newRow("listen without a port") << QStringList{QStringLiteral("/dev/null"), QStringLiteral("--listen"),
                                                         QStringLiteral("127.0.0.1")}
                                           << "is no ADDR:PORT";
    // Unbracketed, ::1:2217 is itself a valid IPv6 address, so where the port begins is ambiguous.
    QTest::newRow("IPv6 without brackets") << QStringList{QStringLiteral("/dev/null"), QStringLiteral("--listen"),
                                                         QStringLiteral("::1:2217")}
                                           << "goes in brackets";
    QTest::newRow("allow of no address") << QStringList{QStringLiteral("/dev/null"), QStringLiteral("--allow"),
                                                       QStringLiteral("somewhere")}
                                         << "--allow somewhere is no address";
    QTest::newRow("tiny buffer") << QStringList{QStringLiteral("/dev/null"), QStringLiteral("--buffer"),
                                               QStringLiteral("10")}
                                 << "--buffer takes";
}

void TestVarnserve::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, says);
    Tool tool(arguments);
    // The exit code means something only once the process has ended; a tool that went on serving
    // would fail here.
    QVERIFY(tool.process.waitForFinished(5000));
    QCOMPARE(tool.process.exitCode(), 2);
    const QString errors = QString::fromUtf8(tool.process.readAllStandardError());
    QVERIFY2(errors.contains(says), qPrintable(errors));
}

QTEST_GUILESS_MAIN(TestVarnserve)
#include "tst_varnserve.moc"
