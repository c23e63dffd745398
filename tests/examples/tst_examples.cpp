// The example programs, run as a user runs them: varnterm on a
// pseudo-terminal whose far end the test holds, and varnports.

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTemporaryFile>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int patience = 10000; // milliseconds: a ceiling for waits, never a measure

// A pseudo-terminal pair. The terminal side is what varnterm opens (as its
// port or as its standard input); the test keeps it open too, so its settings
// stay readable after varnterm has gone.
class Pty
{
public:
    Pty()
    {
        char name[256] = {};
        if (openpty(&farEnd, &terminal, name, nullptr, nullptr) != 0)
            return;
        // varnterm must not inherit the far end: closing it would not hang up.
        ::fcntl(farEnd, F_SETFD, FD_CLOEXEC);
        ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
        path = QString::fromLocal8Bit(name);
    }
    ~Pty()
    {
        closeFarEnd();
        if (terminal >= 0)
            ::close(terminal);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool isValid() const { return farEnd >= 0 && terminal >= 0; }

    bool send(const QByteArray &bytes) const
    {
        return ::write(farEnd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // The next count bytes that reach the far end, or fewer if they stop coming.
    QByteArray receive(int count) const { return readFarEnd(count, patience); }

    // What has already reached the far end, without waiting.
    QByteArray pending() const { return readFarEnd(4096, 0); }

    termios settings() const
    {
        termios attributes{};
        tcgetattr(terminal, &attributes);
        return attributes;
    }

    void closeFarEnd()
    {
        if (farEnd >= 0)
            ::close(farEnd);
        farEnd = -1;
    }

    int farEnd = -1;
    int terminal = -1;
    QString path;

private:
    QByteArray readFarEnd(int count, int wait) const
    {
        QByteArray bytes;
        pollfd request = {farEnd, POLLIN, 0};
        while (bytes.size() < count && ::poll(&request, 1, wait) > 0) {
            char chunk[4096];
            const ssize_t got = ::read(farEnd, chunk, size_t(qMin<int>(count - bytes.size(), 4096)));
            if (got <= 0)
                break;
            bytes.append(chunk, int(got));
        }
        return bytes;
    }
};

bool startVarnterm(QProcess &process, const QStringList &arguments)
{
    process.start(QStringLiteral(VARNTERM_PATH), arguments);
    return process.waitForStarted(patience);
}

// QProcess writes only from its waits, and the far end is read without them.
bool feed(QProcess &process, const QByteArray &bytes)
{
    return process.write(bytes) == bytes.size() && process.waitForBytesWritten(patience);
}

QByteArray readStdout(QProcess &process, int count)
{
    QByteArray bytes;
    while (bytes.size() < count && (process.bytesAvailable() > 0 || process.waitForReadyRead(patience)))
        bytes += process.read(count - bytes.size());
    return bytes;
}

// Everything on stderr up to and including the text.
QByteArray waitForStderr(QProcess &process, const QByteArray &text)
{
    QByteArray seen;
    process.setReadChannel(QProcess::StandardError);
    while (!seen.contains(text) && (process.bytesAvailable() > 0 || process.waitForReadyRead(patience)))
        seen += process.readAll();
    process.setReadChannel(QProcess::StandardOutput);
    return seen;
}

QByteArray everyByte()
{
    QByteArray bytes;
    for (int value = 0; value < 256; ++value)
        bytes.append(char(value));
    return bytes;
}

} // namespace

class TestExamples : public QObject
{
    Q_OBJECT

private slots:
    void relaysBothWays();
    void relaysThroughAServer();
    void printsAnswersAfterTheEndOfInput();
    void settingsReachTheDevice_data();
    void settingsReachTheDevice();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void refusedSettingEndsTheSession_data();
    void refusedSettingEndsTheSession();
    void openFailureSaysWhy_data();
    void openFailureSaysWhy();
    void translatesLineEnds_data();
    void translatesLineEnds();
    void breakKeySaysSo();
    void exitsWhenTheFarEndCloses();
    void exitsAtTheEndOfAPlainFile();
    void linesAtStart_data();
    void linesAtStart();
    void versionNamesTheLibrary_data();
    void versionNamesTheLibrary();
    void terminalIsRawWhileRunning_data();
    void terminalIsRawWhileRunning();
    void varnportsWithoutPorts();
};

// Input from a pipe is not a keyboard: Ctrl-] and every other byte pass
// through, and bytes from the port come out untranslated.
void TestExamples::relaysBothWays()
{
    Pty line;
    QVERIFY(line.isValid());
    QProcess term;
    QVERIFY(startVarnterm(term, {line.path}));

    const QByteArray toPort("ping\r\n\x1d\x00\xff", 9);
    QVERIFY(feed(term, toPort));
    QCOMPARE(line.receive(toPort.size()), toPort);
    QVERIFY(line.send(everyByte()));
    QCOMPARE(readStdout(term, 256), everyByte());

    term.closeWriteChannel();
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 0);
    QCOMPARE(term.readAllStandardOutput(), QByteArray());
    QCOMPARE(term.readAllStandardError(), QByteArray());
}

// A URL names a port that a server shares: varnserve's, on a TCP port the
// system picks, serving the pseudo-terminal.
void TestExamples::relaysThroughAServer()
{
    Pty line;
    QVERIFY(line.isValid());
    QProcess server;
    server.start(QStringLiteral(VARNSERVE_PATH),
                 {line.path, QStringLiteral("--listen"), QStringLiteral("127.0.0.1:0")});
    QVERIFY(server.waitForStarted(patience));
    QByteArray said;
    const QDeadlineTimer deadline(patience);
    while (!said.contains('\n') && !deadline.hasExpired()
           && server.waitForReadyRead(int(deadline.remainingTime())))
        said += server.readAllStandardOutput();
    const QRegularExpressionMatch url =
        QRegularExpression(QStringLiteral("rfc2217://\\S+")).match(QString::fromLocal8Bit(said));
    QVERIFY2(url.hasMatch(), said.constData());

    QProcess term;
    QVERIFY(startVarnterm(term, {url.captured()}));
    QVERIFY(feed(term, "ping"));
    QCOMPARE(line.receive(4), QByteArray("ping"));
    QVERIFY(line.send("pong"));
    QCOMPARE(readStdout(term, 4), QByteArray("pong"));
    term.closeWriteChannel();
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 0);
    server.terminate();
    QVERIFY(server.waitForFinished(patience));
}

// Input that ends at once, as from /dev/null: what the port sends during the
// quiet period that follows still reaches stdout.
void TestExamples::printsAnswersAfterTheEndOfInput()
{
    Pty line;
    QVERIFY(line.isValid());
    QProcess term;
    term.setStandardInputFile(QProcess::nullDevice());
    QVERIFY(startVarnterm(term, {line.path, QStringLiteral("--timeout"), QStringLiteral("3000"),
                                 QStringLiteral("--lines")}));
    // The line state is printed once the port is open; earlier bytes would
    // be dropped by open().
    QVERIFY(waitForStderr(term, "lines:").contains("lines:"));
    QVERIFY(line.send("pong\n"));

    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 0);
    QCOMPARE(term.readAllStandardOutput(), QByteArray("pong\n"));
}

void TestExamples::settingsReachTheDevice_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<speed_t>("speed");
    QTest::addColumn<bool>("twoStopBits");
    QTest::addColumn<bool>("hardwareFlow");
    QTest::addColumn<bool>("softwareFlow");
    QTest::addColumn<QByteArray>("message"); // on stderr; empty means stderr stays empty

    QTest::newRow("defaults") << QStringList() << speed_t(B9600) << false << false << false
                              << QByteArray();
    QTest::newRow("115200, two stop bits, hardware flow")
        << QStringList{"--baud", "115200", "--stop-bits", "2", "--flow", "hardware"}
        << speed_t(B115200) << true << true << false << QByteArray();
    // Every rate is set as a number, so none is replaced by a neighbour and
    // none brings the enumeration's portability warnings.
    QTest::newRow("134.5 with xon/xoff")
        << QStringList{"--baud", "134.5", "--flow", "xonxoff"} << speed_t(B134) << false << false
        << true << QByteArray();
    QTest::newRow("134 means 134.5") << QStringList{"--baud", "134"} << speed_t(B134) << false
                                     << false << false << QByteArray();
    QTest::newRow("lowest rate") << QStringList{"--baud", "50"} << speed_t(B50) << false << false
                                 << false << QByteArray();
    QTest::newRow("921600") << QStringList{"--baud", "921600"} << speed_t(B921600) << false
                            << false << false << QByteArray();
    // A rate without a B constant goes through termios2: BOTHER in the image.
    const speed_t otherSpeed = 0010000;
    QTest::newRow("any rate") << QStringList{"--baud", "250000"} << otherSpeed << false << false
                              << false << QByteArray();
    QTest::newRow("a named rate POSIX has no constant for")
        << QStringList{"--baud", "256000"} << otherSpeed << false << false << false << QByteArray();
    QTest::newRow("space parity on 7 data bits")
        << QStringList{"--parity", "space", "--data-bits", "7"} << speed_t(B9600) << false << false
        << false << QByteArray();
    QTest::newRow("two stop bits on 6 data bits")
        << QStringList{"--data-bits", "6", "--stop-bits", "2"} << speed_t(B9600) << true << false
        << false << QByteArray();
    QTest::newRow("verbose") << QStringList{"--verbose"} << speed_t(B9600) << false << false
                             << false << QByteArray("Trying to open File");
}

// Parity and data bits cannot be read back from a pseudo-terminal, which
// resets them; refusedSettingEndsTheSession shows what the library was given.
void TestExamples::settingsReachTheDevice()
{
    QFETCH(QStringList, arguments);
    QFETCH(speed_t, speed);
    QFETCH(bool, twoStopBits);
    QFETCH(bool, hardwareFlow);
    QFETCH(bool, softwareFlow);
    QFETCH(QByteArray, message);

    Pty line;
    QVERIFY(line.isValid());
    QProcess term;
    QVERIFY(startVarnterm(term, QStringList{line.path} + arguments));
    // A byte through the port shows that open() has applied the settings.
    QVERIFY(feed(term, "x"));
    QCOMPARE(line.receive(1), QByteArray("x"));

    const termios device = line.settings();
    QCOMPARE(cfgetospeed(&device), speed);
    QCOMPARE(bool(device.c_cflag & CSTOPB), twoStopBits);
    QCOMPARE(bool(device.c_cflag & CRTSCTS), hardwareFlow);
    QCOMPARE(bool(device.c_iflag & IXON), softwareFlow);

    term.closeWriteChannel();
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitCode(), 0);
    QCOMPARE(term.readAllStandardOutput(), QByteArray());
    const QByteArray errors = term.readAllStandardError();
    if (message.isEmpty())
        QCOMPARE(errors, QByteArray());
    else
        QVERIFY2(errors.contains(message), errors.constData());
    QCOMPARE(errors.contains("Trying to open File"), arguments.contains(QStringLiteral("--verbose")));
}

void TestExamples::refusesBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments"); // "PORT" stands for the pseudo-terminal
    QTest::addColumn<QByteArray>("named");
    QTest::addColumn<QByteArray>("accepted");

    QTest::newRow("baud not a number")
        << QStringList{"PORT", "--baud", "fast"} << QByteArray("--baud") << QByteArray("134.5");
    QTest::newRow("baud of 0")
        << QStringList{"PORT", "--baud", "0"} << QByteArray("--baud") << QByteArray("above 0");
    QTest::newRow("negative baud")
        << QStringList{"PORT", "--baud", "-9600"} << QByteArray("--baud") << QByteArray("above 0");
    QTest::newRow("nine data bits")
        << QStringList{"PORT", "--data-bits", "9"} << QByteArray("--data-bits") << QByteArray("8");
    QTest::newRow("four data bits")
        << QStringList{"PORT", "--data-bits", "4"} << QByteArray("--data-bits") << QByteArray("5");
    QTest::newRow("unknown parity")
        << QStringList{"PORT", "--parity", "foo"} << QByteArray("--parity") << QByteArray("space");
    QTest::newRow("three stop bits")
        << QStringList{"PORT", "--stop-bits", "3"} << QByteArray("--stop-bits") << QByteArray("1.5");
    QTest::newRow("unknown flow")
        << QStringList{"PORT", "--flow", "rts"} << QByteArray("--flow") << QByteArray("xonxoff");
    QTest::newRow("time-out not a number") << QStringList{"PORT", "--timeout", "soon"}
                                           << QByteArray("--timeout") << QByteArray("milliseconds");
    QTest::newRow("zero time-out") << QStringList{"PORT", "--timeout", "0"}
                                   << QByteArray("--timeout") << QByteArray("milliseconds");
    QTest::newRow("unknown line end")
        << QStringList{"PORT", "--eol", "nl"} << QByteArray("--eol") << QByteArray("cr, lf, crlf");
    QTest::newRow("unknown translation") << QStringList{"PORT", "--omap", "crlf,bsdel"}
                                         << QByteArray("'bsdel' for --omap")
                                         << QByteArray("lfcrlf");
    QTest::newRow("empty translation")
        << QStringList{"PORT", "--imap", ""} << QByteArray("--imap") << QByteArray("igncr");
    QTest::newRow("two translations of CR")
        << QStringList{"PORT", "--imap", "crlf,igncr"}
        << QByteArray("--imap crlf and --imap igncr both translate CR") << QByteArray();
    // Standard input is a pipe here, so the line end is LF.
    QTest::newRow("--eol and --omap on the line end")
        << QStringList{"PORT", "--eol", "crlf", "--omap", "lfcr"}
        << QByteArray("--eol crlf and --omap lfcr both translate LF") << QByteArray();
    QTest::newRow("unknown option")
        << QStringList{"PORT", "--speed", "9600"} << QByteArray("speed") << QByteArray();
    QTest::newRow("no port") << QStringList{"--baud", "9600"} << QByteArray("PORT") << QByteArray();
    QTest::newRow("two ports") << QStringList{"PORT", "PORT"} << QByteArray("PORT") << QByteArray();
}

void TestExamples::refusesBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, named);
    QFETCH(QByteArray, accepted);

    Pty line;
    QVERIFY(line.isValid());
    arguments.replaceInStrings(QRegularExpression(QStringLiteral("^PORT$")), line.path);
    const termios before = line.settings();
    QProcess term;
    QVERIFY(startVarnterm(term, arguments));
    QVERIFY(term.waitForFinished(patience));

    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 2);
    const QByteArray errors = term.readAllStandardError();
    QVERIFY2(errors.contains(named), errors.constData());
    QVERIFY2(errors.contains(accepted), errors.constData());
    QCOMPARE(term.readAllStandardOutput(), QByteArray());
    // Refused before the port was opened: open() would have made it raw.
    QCOMPARE(line.settings().c_lflag, before.c_lflag);
}

void TestExamples::refusedSettingEndsTheSession_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reason");  // the library's own warning
    QTest::addColumn<QByteArray>("refused"); // the option varnterm names
    QTest::addColumn<bool>("slowDriver");    // a driver that runs 115200 for any rate

    QTest::newRow("mark parity") << QStringList{"--parity", "mark"}
                                 << QByteArray("Mark parity is not supported by POSIX.")
                                 << QByteArray("--parity mark") << false;
    QTest::newRow("space parity on 8 data bits")
        << QStringList{"--parity", "space"}
        << QByteArray("Space parity is only supported in POSIX with 7 or fewer data bits")
        << QByteArray("--parity space") << false;
    QTest::newRow("1.5 stop bits")
        << QStringList{"--stop-bits", "1.5"}
        << QByteArray("1.5 stop bit operation is not supported by POSIX.")
        << QByteArray("--stop-bits 1.5") << false;
    QTest::newRow("2 stop bits on 5 data bits")
        << QStringList{"--data-bits", "5", "--stop-bits", "2"}
        << QByteArray("2 stop bits cannot be used with 5 data bits") << QByteArray("--stop-bits 2")
        << false;
    QTest::newRow("a rate the device does not take")
        << QStringList{"--baud", "250000"}
        << QByteArray("the device did not take the baud rate 250000") << QByteArray("--baud 250000")
        << true;
}

// The session never starts: what is on standard input is not sent.
void TestExamples::refusedSettingEndsTheSession()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, refused);
    QFETCH(bool, slowDriver);

    Pty line;
    QVERIFY(line.isValid());
    QProcess term;
    if (slowDriver) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(SLOW_RATE_DRIVER_PATH));
        // AddressSanitizer wants its runtime loaded first, and the driver comes before it.
        const QString asan = environment.value(QStringLiteral("ASAN_OPTIONS"));
        environment.insert(QStringLiteral("ASAN_OPTIONS"),
                           asan + QLatin1String(asan.isEmpty() ? "" : ":")
                               + QLatin1String("verify_asan_link_order=0"));
        term.setProcessEnvironment(environment);
    }
    QVERIFY(startVarnterm(term, QStringList{line.path} + arguments));
    QVERIFY(feed(term, "x"));
    QVERIFY(term.waitForFinished(patience));

    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 1);
    const QByteArray errors = term.readAllStandardError();
    QVERIFY2(errors.contains(reason), errors.constData());
    QVERIFY2(errors.endsWith("varnterm: " + line.path.toLocal8Bit() + " refuses " + refused + "\n"),
             errors.constData());
    QCOMPARE(term.readAllStandardOutput(), QByteArray());
    QCOMPARE(line.pending(), QByteArray());
}

namespace {

enum class Obstacle { Missing, NotADirectory, NoPermission, HeldByAnotherPort, NameClimbsOut };

// Runs its program as nobody when asked to and the test runs as root, whom
// file modes do not stop.
class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(bool unprivileged) : unprivileged(unprivileged)
    {
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
        if (unprivileged)
            setChildProcessModifier(dropPrivileges);
#endif
    }

protected:
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    void setupChildProcess() override
    {
        if (unprivileged)
            dropPrivileges();
    }
#endif

private:
    static void dropPrivileges()
    {
        constexpr uid_t nobody = 65534;
        if (::geteuid() != 0)
            return;
        // A child left with root's rights would open the port: 127 says why.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(127);
    }

    bool unprivileged;
};

} // namespace

Q_DECLARE_METATYPE(Obstacle)

void TestExamples::openFailureSaysWhy_data()
{
    QTest::addColumn<Obstacle>("obstacle");
    QTest::addColumn<QString>("reason"); // "PATH" and "PID" stand for the port and its holder

    QTest::newRow("missing device") << Obstacle::Missing
                                    << QStringLiteral("No such file or directory");
    QTest::newRow("below a plain file") << Obstacle::NotADirectory
                                        << QStringLiteral("Not a directory");
    QTest::newRow("no permission") << Obstacle::NoPermission << QStringLiteral("Permission denied");
    QTest::newRow("held by another port")
        << Obstacle::HeldByAnotherPort
        << QStringLiteral("Device or resource busy: PATH is in use by process PID (varnterm)");
    QTest::newRow("name climbing out of the device root")
        << Obstacle::NameClimbsOut
        << QStringLiteral("The port name PATH has a \"..\" component, which could reach files "
                          "outside the device root /dev: refused");
}

// The library's reason follows the port's name, and nothing is run.
void TestExamples::openFailureSaysWhy()
{
    QFETCH(Obstacle, obstacle);
    QFETCH(QString, reason);

    Pty line;
    QVERIFY(line.isValid());
    QTemporaryFile plainFile;
    QVERIFY(plainFile.open());
    QProcess holder;
    QString path;
    switch (obstacle) {
    case Obstacle::Missing:
        path = QStringLiteral("/nonexistent/ttyVARN0");
        break;
    case Obstacle::NotADirectory:
        path = plainFile.fileName() + QStringLiteral("/ttyVARN0");
        break;
    case Obstacle::NoPermission:
        path = line.path;
        QCOMPARE(::fchmod(line.terminal, 0), 0);
        break;
    case Obstacle::HeldByAnotherPort:
        path = line.path;
        QVERIFY(startVarnterm(holder, {path}));
        // Open once a byte has gone through.
        QVERIFY(feed(holder, "x"));
        QCOMPARE(line.receive(1), QByteArray("x"));
        reason.replace(QStringLiteral("PID"), QString::number(holder.processId()));
        break;
    case Obstacle::NameClimbsOut:
        path = QStringLiteral("../nonexistent/ttyVARN0");
        break;
    }
    reason.replace(QStringLiteral("PATH"), path);

    ChildProcess term(obstacle == Obstacle::NoPermission);
    // The system's reasons in the words the test expects.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    environment.remove(QStringLiteral("VARNPORT_DEV_ROOT"));
    term.setProcessEnvironment(environment);
    QVERIFY(startVarnterm(term, {path}));
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(term.readAllStandardError()),
             QStringLiteral("varnterm: cannot open %1: %2\n").arg(path, reason));
    QCOMPARE(term.readAllStandardOutput(), QByteArray());

    if (obstacle == Obstacle::HeldByAnotherPort) {
        holder.closeWriteChannel();
        QVERIFY(holder.waitForFinished(patience));
        QCOMPARE(holder.exitCode(), 0);
    }
}

void TestExamples::translatesLineEnds_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("keyboard"); // standard input on a terminal, else a pipe
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("sent");     // what reaches the far end
    QTest::addColumn<QByteArray>("received"); // what the far end sends
    QTest::addColumn<QByteArray>("printed");  // what reaches stdout

    const QByteArray mixed("a\rb\nc\r\n");
    const auto row = [](const char *name, const QStringList &arguments, bool keyboard,
                        const QByteArray &typed, const QByteArray &sent,
                        const QByteArray &received, const QByteArray &printed) {
        QTest::newRow(name) << arguments << keyboard << typed << sent << received << printed;
    };

    row("nothing translated from a pipe", {}, false, mixed, mixed, mixed, mixed);
    // Enter on a raw terminal is CR.
    row("nothing translated from a keyboard", {}, true, mixed, mixed, mixed, mixed);

    row("--eol crlf on a keyboard", {"--eol", "crlf"}, true, "ab\rc\n", "ab\r\nc\n", mixed, mixed);
    row("--eol lf on a keyboard", {"--eol", "lf"}, true, "ab\rc\n", "ab\nc\n", mixed, mixed);
    row("--eol cr on a keyboard", {"--eol", "cr"}, true, "ab\rc\n", "ab\rc\n", mixed, mixed);
    // From a pipe the line end is the newline.
    row("--eol crlf from a pipe", {"--eol", "crlf"}, false, "ab\ncd\r\n", "ab\r\ncd\r\r\n", mixed,
        mixed);
    row("--eol cr from a pipe", {"--eol", "cr"}, false, "ab\ncd\n", "ab\rcd\r", mixed, mixed);
    row("--eol lf from a pipe", {"--eol", "lf"}, false, mixed, mixed, mixed, mixed);

    row("--omap crlf", {"--omap", "crlf"}, false, mixed, "a\nb\nc\n\n", mixed, mixed);
    row("--omap crcrlf", {"--omap", "crcrlf"}, false, mixed, "a\r\nb\nc\r\n\n", mixed, mixed);
    row("--omap igncr", {"--omap", "igncr"}, false, mixed, "ab\nc\n", mixed, mixed);
    row("--omap lfcr", {"--omap", "lfcr"}, false, mixed, "a\rb\rc\r\r", mixed, mixed);
    row("--omap lfcrlf", {"--omap", "lfcrlf"}, false, mixed, "a\rb\r\nc\r\r\n", mixed, mixed);
    row("--omap ignlf", {"--omap", "ignlf"}, false, mixed, "a\rbc\r", mixed, mixed);
    // Each byte is translated once, not again as what it became.
    row("--omap crlf,lfcr swaps the two", {"--omap", "crlf,lfcr"}, false, mixed, "a\nb\rc\n\r",
        mixed, mixed);
    row("--omap igncr,lfcrlf", {"--omap", "igncr,lfcrlf"}, false, mixed, "ab\r\nc\r\n", mixed,
        mixed);
    row("--omap crcrlf on a keyboard", {"--omap", "crcrlf"}, true, "ab\r", "ab\r\n", mixed, mixed);
    // The line end is CR, so LF stays free for --omap.
    row("--eol crlf with --omap lfcr on a keyboard", {"--eol", "crlf", "--omap", "lfcr"}, true,
        "a\r\n", "a\r\n\r", mixed, mixed);
    // A file with CR LF line ends, sent with them once.
    row("--eol crlf with --omap igncr from a pipe", {"--eol", "crlf", "--omap", "igncr"}, false,
        mixed, "ab\r\nc\r\n", mixed, mixed);

    row("--imap crlf", {"--imap", "crlf"}, false, mixed, mixed, mixed, "a\nb\nc\n\n");
    row("--imap crcrlf", {"--imap", "crcrlf"}, false, mixed, mixed, mixed, "a\r\nb\nc\r\n\n");
    row("--imap igncr", {"--imap", "igncr"}, false, mixed, mixed, mixed, "ab\nc\n");
    row("--imap lfcr", {"--imap", "lfcr"}, false, mixed, mixed, mixed, "a\rb\rc\r\r");
    row("--imap lfcrlf", {"--imap", "lfcrlf"}, false, mixed, mixed, mixed, "a\rb\r\nc\r\r\n");
    row("--imap ignlf", {"--imap", "ignlf"}, false, mixed, mixed, mixed, "a\rbc\r");
    row("--imap lfcrlf on a keyboard", {"--imap", "lfcrlf"}, true, mixed, mixed, "x\ny",
        "x\r\ny");
    row("--imap and --omap each one way", {"--omap", "crlf", "--imap", "lfcrlf"}, false, mixed,
        "a\nb\nc\n\n", mixed, "a\rb\r\nc\r\r\n");
}

void TestExamples::translatesLineEnds()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, keyboard);
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, received);
    QFETCH(QByteArray, printed);

    Pty line;
    Pty keys;
    QVERIFY(line.isValid() && keys.isValid());
    QProcess term;
    if (keyboard)
        term.setStandardInputFile(keys.path);
    QVERIFY(startVarnterm(term, QStringList{line.path} + arguments));
    // Keys typed before raw mode would reach varnterm cooked.
    if (keyboard)
        QVERIFY(waitForStderr(term, "Press Ctrl-] to quit").contains("Press Ctrl-] to quit"));
    QVERIFY(keyboard ? keys.send(typed) : feed(term, typed));
    // What arrives also shows the port open, so nothing sent to it is lost.
    QCOMPARE(line.receive(sent.size()), sent);
    QVERIFY(line.send(received));
    QCOMPARE(readStdout(term, printed.size()), printed);

    if (keyboard)
        QVERIFY(keys.send("\x1d"));
    else
        term.closeWriteChannel();
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 0);
    // Nothing more went either way.
    QCOMPARE(line.pending(), QByteArray());
    QCOMPARE(term.readAllStandardOutput(), QByteArray());
}

// The break itself is invisible on a pseudo-terminal; the key's bytes on
// either side of it still go through.
void TestExamples::breakKeySaysSo()
{
    Pty line;
    Pty keys;
    QVERIFY(line.isValid() && keys.isValid());
    QProcess term;
    term.setStandardInputFile(keys.path);
    QVERIFY(startVarnterm(term, {line.path}));
    QVERIFY(waitForStderr(term, "Press Ctrl-] to quit").contains("Press Ctrl-] to quit"));

    QVERIFY(keys.send("a\x1c" "b"));
    QCOMPARE(line.receive(2), QByteArray("ab"));
    const QByteArray said = "varnterm: sent a break on " + line.path.toLocal8Bit() + "\n";
    QCOMPARE(waitForStderr(term, said), said);

    QVERIFY(keys.send("\x1d"));
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitCode(), 0);
    QCOMPARE(term.readAllStandardError(), QByteArray());
}

// Input stays open: only the port's failure can end these two.
void TestExamples::exitsWhenTheFarEndCloses()
{
    Pty line;
    QVERIFY(line.isValid());
    QProcess term;
    QVERIFY(startVarnterm(term, {line.path, QStringLiteral("--timeout"), QStringLiteral("1")}));
    QVERIFY(feed(term, "x"));
    QCOMPARE(line.receive(1), QByteArray("x"));
    // An idle spell, so that the wait before the hang-up is not the first:
    // the hang-up must not pass for one more time-out.
    QTest::qWait(200);

    line.closeFarEnd();
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 1);
    const QByteArray errors = term.readAllStandardError();
    QVERIFY2(errors.contains("varnterm: lost " + line.path.toLocal8Bit()), errors.constData());
}

void TestExamples::exitsAtTheEndOfAPlainFile()
{
    QTemporaryFile file;
    QVERIFY(file.open());
    QCOMPARE(file.write("abc"), qint64(3));
    file.close();
    QProcess term;
    QVERIFY(startVarnterm(term, {file.fileName()}));
    QCOMPARE(readStdout(term, 3), QByteArray("abc"));

    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 1);
    const QByteArray errors = term.readAllStandardError();
    QVERIFY2(errors.contains(file.fileName().toLocal8Bit()), errors.constData());
}

void TestExamples::linesAtStart_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("settings");

    QTest::newRow("defaults") << QStringList() << QByteArray("9600 baud, 8N1, no flow control");
    QTest::newRow("7E2 with RTS/CTS")
        << QStringList{"--baud", "115200", "--data-bits", "7", "--parity", "even", "--stop-bits",
                       "2", "--flow", "hardware"}
        << QByteArray("115200 baud, 7E2, RTS/CTS flow control");
    // Set as it is, where a B constant of a neighbour would replace it.
    QTest::newRow("a speed without a B constant")
        << QStringList{"--baud", "14400", "--flow", "xonxoff"}
        << QByteArray("14400 baud, 8N1, XON/XOFF flow control");
}

// The settings are those the open port has, read back. A pseudo-terminal
// has no modem lines. The lines are printed once at start, and again only on
// a change, however many turns the loop takes.
void TestExamples::linesAtStart()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, settings);

    Pty line;
    QVERIFY(line.isValid());
    QProcess term;
    QVERIFY(startVarnterm(term, QStringList{line.path, QStringLiteral("--lines")} + arguments));
    QVERIFY(feed(term, "x"));
    QCOMPARE(line.receive(1), QByteArray("x"));
    QVERIFY(line.send("y"));
    QCOMPARE(readStdout(term, 1), QByteArray("y"));
    term.closeWriteChannel();
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitCode(), 0);
    const QByteArray errors = term.readAllStandardError();
    QCOMPARE(errors, "varnterm: settings: " + settings + "\nvarnterm: lines: none\n");
}

// The version built against, then the library and the Qt it runs with.
void TestExamples::versionNamesTheLibrary_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("varnterm") << QStringLiteral(VARNTERM_PATH) << QByteArray("varnterm");
    QTest::newRow("varnports") << QStringLiteral(VARNPORTS_PATH) << QByteArray("varnports");
}

void TestExamples::versionNamesTheLibrary()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, name);
    QProcess tool;
    tool.start(program, {QStringLiteral("--version")});
    QVERIFY(tool.waitForFinished(patience));
    QCOMPARE(tool.exitCode(), 0);
    QCOMPARE(tool.readAllStandardOutput(),
             name + " " PROJECT_VERSION_TEXT " (library " PROJECT_VERSION_TEXT ", Qt " + qVersion()
                 + ")\n");
}

void TestExamples::terminalIsRawWhileRunning_data()
{
    QTest::addColumn<int>("signalNumber"); // 0: the quit key ends the session
    QTest::addColumn<QByteArray>("forwarded");

    QTest::newRow("Ctrl-] quits") << 0 << QByteArray("ab");
    QTest::newRow("SIGTERM") << int(SIGTERM) << QByteArray();
    QTest::newRow("SIGINT") << int(SIGINT) << QByteArray();
    QTest::newRow("SIGHUP") << int(SIGHUP) << QByteArray();
}

// Standard input on a second pseudo-terminal, left in its cooked defaults.
void TestExamples::terminalIsRawWhileRunning()
{
    QFETCH(int, signalNumber);
    QFETCH(QByteArray, forwarded);

    Pty line;
    Pty keyboard;
    QVERIFY(line.isValid() && keyboard.isValid());
    const termios cooked = keyboard.settings();
    QVERIFY(cooked.c_lflag & ICANON);
    QProcess term;
    term.setStandardInputFile(keyboard.path);
    QVERIFY(startVarnterm(term, {line.path}));

    const QByteArray hint = waitForStderr(term, "to send a break.\n");
    QCOMPARE(hint, QByteArray("Connected to " + line.path.toLocal8Bit()
                              + ". Press Ctrl-] to quit, Ctrl-\\ to send a break.\n"));
    const termios raw = keyboard.settings();
    QCOMPARE(raw.c_lflag & (ICANON | ECHO | ISIG), tcflag_t(0));
    // Keys that a cooked terminal would swallow or translate, and no newline.
    const QByteArray keys("\x03\r\x11", 3);
    QVERIFY(keyboard.send(keys));
    QCOMPARE(line.receive(keys.size()), keys);

    if (signalNumber == 0)
        QVERIFY(keyboard.send("ab\x1d" "cd"));
    else
        QCOMPARE(::kill(pid_t(term.processId()), signalNumber), 0);
    QVERIFY(term.waitForFinished(patience));
    if (signalNumber == 0) {
        QCOMPARE(term.exitStatus(), QProcess::NormalExit);
        QCOMPARE(term.exitCode(), 0);
    } else {
        QCOMPARE(term.exitStatus(), QProcess::CrashExit);
        QCOMPARE(term.exitCode(), signalNumber);
    }
    // Neither the quit key nor what follows it is sent.
    QCOMPARE(line.pending(), forwarded);

    const termios restored = keyboard.settings();
    QCOMPARE(restored.c_iflag, cooked.c_iflag);
    QCOMPARE(restored.c_oflag, cooked.c_oflag);
    QCOMPARE(restored.c_cflag, cooked.c_cflag);
    QCOMPARE(restored.c_lflag, cooked.c_lflag);
    QVERIFY(std::memcmp(restored.c_cc, cooked.c_cc, sizeof cooked.c_cc) == 0);
}

// Over a sysfs tree and a device root that hold nothing: the machine's own
// ports are tst_posix_enumerator's business.
void TestExamples::varnportsWithoutPorts()
{
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("VARNPORT_SYSFS_ROOT"), empty.path());
    environment.insert(QStringLiteral("VARNPORT_DEV_ROOT"), empty.path());
    QProcess ports;
    ports.setProcessEnvironment(environment);
    ports.start(QStringLiteral(VARNPORTS_PATH), QStringList());
    QVERIFY(ports.waitForFinished(patience));
    QCOMPARE(ports.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ports.exitCode(), 0);
    QCOMPARE(ports.readAllStandardOutput(), QByteArray("no ports found\n"));
    QCOMPARE(ports.readAllStandardError(), QByteArray());
}

QTEST_GUILESS_MAIN(TestExamples)
#include "tst_examples.moc"
