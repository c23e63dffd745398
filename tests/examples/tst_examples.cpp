// The example programs, run as a user runs them: varnterm on a
// pseudo-terminal whose far end the test holds, and varnports.

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTemporaryFile>
#include <QtTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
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
    void printsAnswersAfterTheEndOfInput();
    void settingsReachTheDevice_data();
    void settingsReachTheDevice();
    void refusesBadArguments_data();
    void refusesBadArguments();
    void portThatCannotBeOpened();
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
    QTest::newRow("134.5 with xon/xoff")
        << QStringList{"--baud", "134.5", "--flow", "xonxoff"} << speed_t(B134) << false << false
        << true << QByteArray("134.5 baud");
    QTest::newRow("134 means 134.5") << QStringList{"--baud", "134"} << speed_t(B134) << false
                                     << false << false << QByteArray("134.5 baud");
    QTest::newRow("lowest rate") << QStringList{"--baud", "50"} << speed_t(B50) << false << false
                                 << false << QByteArray("50 baud");
    QTest::newRow("highest rate") << QStringList{"--baud", "256000"} << speed_t(B115200) << false
                                  << false << false << QByteArray("256000 baud");
    QTest::newRow("921600") << QStringList{"--baud", "921600"} << speed_t(B921600) << false
                            << false << false << QByteArray();
    // A rate without a B constant goes through termios2: BOTHER in the image.
    const speed_t otherSpeed = 0010000;
    QTest::newRow("any rate") << QStringList{"--baud", "250000"} << otherSpeed << false << false
                              << false << QByteArray();
    QTest::newRow("1.5 stop bits") << QStringList{"--stop-bits", "1.5"} << speed_t(B9600) << false
                                   << false << false << QByteArray("1.5 stop bit");
    QTest::newRow("mark parity") << QStringList{"--parity", "mark", "--baud", "300"}
                                 << speed_t(B300) << false << false << false
                                 << QByteArray("Mark parity");
    QTest::newRow("space parity on 8 data bits")
        << QStringList{"--parity", "space"} << speed_t(B9600) << false << false << false
        << QByteArray("Space parity");
    QTest::newRow("space parity on 7 data bits")
        << QStringList{"--parity", "space", "--data-bits", "7"} << speed_t(B9600) << false << false
        << false << QByteArray();
    QTest::newRow("verbose") << QStringList{"--verbose"} << speed_t(B9600) << false << false
                             << false << QByteArray("Trying to open File");
}

// Parity and data bits cannot be read back from a pseudo-terminal, which
// resets them; the library's refusals on stderr show what it was given.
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

void TestExamples::portThatCannotBeOpened()
{
    const QString missing = QStringLiteral("/nonexistent/ttyVARN0");
    QProcess term;
    QVERIFY(startVarnterm(term, {missing}));
    QVERIFY(term.waitForFinished(patience));
    QCOMPARE(term.exitStatus(), QProcess::NormalExit);
    QCOMPARE(term.exitCode(), 1);
    const QByteArray errors = term.readAllStandardError();
    QVERIFY2(errors.contains(missing.toLocal8Bit()), errors.constData());
    QCOMPARE(term.readAllStandardOutput(), QByteArray());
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
    QTest::newRow("a speed POSIX replaces")
        << QStringList{"--baud", "14400", "--flow", "xonxoff"}
        << QByteArray("9600 baud, 8N1, XON/XOFF flow control");
}

// The settings are those the open port has, after the platform's
// substitutions. A pseudo-terminal has no modem lines. The lines are printed
// once at start, and again only on a change, however many turns the loop
// takes.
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
    // Warnings about the substituted speed come before the two lines.
    const QByteArray errors = term.readAllStandardError();
    QVERIFY2(errors.endsWith("varnterm: settings: " + settings + "\nvarnterm: lines: none\n"),
             errors.constData());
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

    const QByteArray hint = waitForStderr(term, "Press Ctrl-] to quit.");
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
