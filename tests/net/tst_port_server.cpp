// VarnPortServer serving a pseudo-terminal, against pyserial's RFC 2217
// client and against VarnNetworkPort: every setting through each, with what
// the client sees, what the served port reports and what reached the
// device (the termios image written, and the modem lines, break and flushes
// this executable keeps for the pseudo-terminal); 1 MiB of every byte value
// both ways in both modes; and the modem lines reaching both clients.

#include "../posix/far_end.h"
#include "every_byte_both_ways.h"
#include "device_record.h"
#include "served_pty.h"

#include <varnnetworkport.h>

#include <QtCore/QProcess>
#include <QtTest>


#if defined(__SANITIZE_THREAD__)
// The pyserial client is started while the server's and the sockets'
// threads run; the child only execs. The test's thread and the server's
// meet inside QtCore (queued calls), which is not built with the sanitizer:
// what QtCore does is left unjudged, as tests/qtcore_tsan_options.h says.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
    return "die_after_fork=0:ignore_noninstrumented_modules=1";
}
#endif

namespace {

// The client's own warnings: the served port's go to the same handler.
QStringList clientWarnings(const MessageLog &log)
{
    // The pattern is tied to the start of the text, so a message that merely mentions
    // VarnNetworkPort further on is left out.
    return log.warnings().filter(QRegularExpression(QStringLiteral("^VarnNetworkPort: ")));
}

// A pyserial client that ends with the row, whatever the row's outcome.
class PyserialClient
{
public:
    // Starts the script without waiting for it. The caller then waits for the line "opened",
    // writes "go" to let the actions run, reads one answer for each of them up to "done", and
    // writes "close" to end it.
    explicit PyserialClient(const QString &url, const QStringList &actions)
    {
        // The script's error output goes straight to the test's own, so a Python traceback can be
        // seen, and the lines read from the process are its answers only.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral("/usr/bin/python3"),
                      QStringList{QStringLiteral(VARNPORT_NET_TEST_DIR "/pyserial_client.py"), url}
                          + actions);
    }
    ~PyserialClient()
    {
        // A failed check returns from the test early and leaves the client waiting for input.
        // Killing it here, with a bounded wait, keeps it from outliving the row.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
    }
    PyserialClient(const PyserialClient &) = delete;
    PyserialClient &operator=(const PyserialClient &) = delete;

    QProcess process;
};

// The kernel's termios2, which TCGETS2 reads: any speed in bits per second.
struct termios2
{
    // The kernel writes into this struct directly, so the order and size of the fields must stay
    // as they are. The 19 control characters are the kernel's count, not the C library's larger
    // one. It is declared by hand because the kernel header that has it clashes with termios.h.
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

// What the served port reports after the client's requests.
enum Getter { NoGetter, GetSpeed, GetDataBits, GetParity, GetStopBits, GetFlow };
// What the device shows, or this executable kept for it.
enum Field { NoField, Speed, CFlag, IFlag, ModemWord, BreakOn, BreaksRaised, InputFlushes, OutputFlushes };

qlonglong reported(ServedPty &served, Getter getter)
{
    // The port is read through ask(), which hands it to the function given, so the same code
    // serves whether or not the server runs in the test's thread. The getter is captured by value
    // and does not depend on this call's variables.
    return served.ask<qlonglong>([getter](InspectablePort &port, VarnPortServer &) -> qlonglong {
        switch (getter) {
        case NoGetter:
            break;
        case GetSpeed:
            return port.baudRateValue();
        case GetDataBits:
            return port.dataBits();
        case GetParity:
            return port.parity();
        case GetStopBits:
            return port.stopBits();
        case GetFlow:
            return port.flowControl();
        }
        // Reached for NoGetter, which the callers filter out before asking.
        return -1;
    });
}

// Gives one number for the chosen field, which the caller masks and compares. States such as flags
// and lines are read from the later snapshot. Events such as breaks and flushes are the difference
// between the two, so whatever happened while the connection opened drops out.
qulonglong deviceValue(Field field, const device::State &before, const device::State &after,
                       const PtyPair &pty)
{
    // Counts the flushes of one queue. With one TCIFLUSH in the earlier list and two in the later,
    // the difference is 1, which is what the purge rows expect.
    const auto count = [](const QList<int> &flushes, int queue) {
        return qulonglong(std::count(flushes.begin(), flushes.end(), queue));
    };
    switch (field) {
    case NoField:
        break;
    case Speed: {
        // The speed is asked from the kernel as a plain number, since 250000 has no B constant to
        // compare with. The image starts zeroed, so a failed ioctl gives 0, which no speed row
        // expects.
        termios2 image{};
        ::ioctl(pty.terminal, TCGETS2, &image);
        return image.c_ospeed;
    }
    case CFlag:
        return after.image.c_cflag;
    case IFlag:
        return after.image.c_iflag;
    case ModemWord:
        return qulonglong(after.modemWord);
    case BreakOn:
        // This is the state at the time of the snapshot. A break that has begun and ended again
        // leaves 0 here.
        return after.breakOn ? 1 : 0;
    case BreaksRaised:
        // Counting the starts catches a timed break that is already over when the snapshot is
        // taken.
        return qulonglong(after.breaksRaised - before.breaksRaised);
    case InputFlushes:
        return count(after.flushes, TCIFLUSH) - count(before.flushes, TCIFLUSH);
    case OutputFlushes:
        return count(after.flushes, TCOFLUSH) - count(before.flushes, TCOFLUSH);
    }
    return 0;
}

// Waits up to five seconds for the process's next line, running the event
// loop meanwhile for a server in this thread.
QString nextLine(QProcess &process)
{
    // Blocking on the process would stop a server that lives in this thread, and the client would
    // then wait for it in vain. After five seconds a null string comes back, which the callers see
    // as a wrong or missing line.
    if (!QTest::qWaitFor([&] { return process.canReadLine(); }, 5000))
        return QString();
    return QString::fromUtf8(process.readLine()).trimmed();
}

// One VarnNetworkPort request, as a table names it.
enum Request {
    // The last four have no getter on the client. Their effect is judged by the warnings, the
    // error code and the device.
    SetSpeed, SetDataBits, SetParity, SetStopBits, SetFlow, SetDtr, SetRts, BreakEnabled,
    BreakFor100Ms, ClearInput, ClearOutput
};

// Turns a row's request and number into one call on the port. The results of break and clear are
// dropped here, because a refusal would also show in what the test checks afterwards.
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
    case BreakEnabled:
        port.setBreakEnabled(value != 0);
        return;
    case BreakFor100Ms:
        // The length is fixed, so the row's number is not used.
        port.sendBreak(100);
        return;
    case ClearInput:
        port.clear(VarnSerialBase::Input);
        return;
    case ClearOutput:
        port.clear(VarnSerialBase::Output);
        return;
    }
}

// What the client reports for a request: the getter, or the confirmed line.
qlonglong clientReport(VarnNetworkPort &port, Request request)
{
    // Goes through the same requests as apply(), so that each setting is read back by its matching
    // getter. A new request needs a case in both.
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
        // Only the line's own bit counts; the rest of the status word depends on the other lines.
        return (port.lineStatus() & LINE_DTR) ? 1 : 0;
    case SetRts:
        return (port.lineStatus() & LINE_RTS) ? 1 : 0;
    case BreakEnabled:
    case BreakFor100Ms:
    case ClearInput:
    case ClearOutput:
        break;
    }
    // Break and clear end here, and their rows state -1 to match.
    return -1;
}

} // namespace

class TestPortServer : public QObject
{
    Q_OBJECT

private slots:
    void pyserialClientSettings_data();
    void pyserialClientSettings();
    void ourClientSettings_data();
    void ourClientSettings();
    void everyByteValueBothWays_data();
    void everyByteValueBothWays();
    void modemLinesReachBothClients();
};

void TestPortServer::pyserialClientSettings_data()
{
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<QStringList>("answers"); // the start of each line pyserial prints
    QTest::addColumn<int>("getter");
    QTest::addColumn<qlonglong>("reported");
    QTest::addColumn<int>("field");
    // Only the bits under the mask are compared with the value. The other bits of a termios word
    // depend on settings the row does not concern.
    QTest::addColumn<qulonglong>("mask");
    QTest::addColumn<qulonglong>("value");

    const QStringList ok{QStringLiteral("ok")};
    const QStringList okOk{QStringLiteral("ok"), QStringLiteral("ok")};
    // Builds the text of the exception pyserial raises when the server answers with another value
    // than the one asked for, behind the word "error" that the client script prints.
    const auto rejected = [](const char *option) {
        return QStringList{QStringLiteral("error remote rejected value for option '%1'")
                               .arg(QLatin1String(option))};
    };
    // With all bits set the mask changes nothing, which suits speeds, counts and on/off values.
    const qulonglong all = ~0ull;
    // The return type has to be written out: a deduced one would drop the reference, and QTestData
    // cannot be copied. The text is split at spaces, so "bytesize=7 parity=S" makes two actions
    // and needs two answers.
    const auto row = [](const char *name, const char *actions) -> QTestData & {
        return QTest::newRow(name) << QString::fromLatin1(actions).split(QLatin1Char(' '));
    };

    row("speed 19200", "baudrate=19200") << ok << int(GetSpeed) << 19200ll << int(Speed) << all << 19200ull;
    // A speed outside the B constants shows that the number itself passes through the protocol,
    // the served port and the kernel without being rounded.
    row("speed 250000, no B constant", "baudrate=250000")
        << ok << int(GetSpeed) << 250000ll << int(Speed) << all << 250000ull;
    // CSIZE covers the whole size field, so a wrong size cannot pass by sharing a bit with CS7.
    row("data bits 7", "bytesize=7") << ok << int(GetDataBits) << qlonglong(DATA_7) << int(CFlag)
                                     << qulonglong(CSIZE) << qulonglong(CS7);
    // CS5 is 0 on Linux, so this row checks that the size field has been emptied.
    row("data bits 5", "bytesize=5") << ok << int(GetDataBits) << qlonglong(DATA_5) << int(CFlag)
                                     << qulonglong(CSIZE) << qulonglong(CS5);
    // CMSPAR is in the mask because mark parity sets PARENB and PARODD too, and would otherwise
    // pass for odd.
    row("parity odd", "parity=O") << ok << int(GetParity) << qlonglong(PAR_ODD) << int(CFlag)
                                  << qulonglong(PARENB | PARODD | CMSPAR) << qulonglong(PARENB | PARODD);
    row("parity even", "parity=E") << ok << int(GetParity) << qlonglong(PAR_EVEN) << int(CFlag)
                                   << qulonglong(PARENB | PARODD | CMSPAR) << qulonglong(PARENB);
    // POSIX has no mark parity: the port keeps none, and pyserial says so.
    row("parity mark: refused by POSIX", "parity=M")
        << rejected("parity") << int(GetParity) << qlonglong(PAR_NONE) << int(CFlag)
        << qulonglong(PARENB | CMSPAR) << 0ull;
    // Space parity is one more data bit of 0, which 8 data bits leave no room for.
    row("parity space, 8 data bits: refused", "parity=S")
        << rejected("parity") << int(GetParity) << qlonglong(PAR_NONE) << int(CFlag)
        << qulonglong(PARENB | CMSPAR) << 0ull;
    // Seven data bits and the added 0 make eight on the device: CS8 with PARENB clear. The served
    // port still reports space parity, not the trick behind it.
    row("parity space, 7 data bits", "bytesize=7 parity=S")
        << okOk << int(GetParity) << qlonglong(PAR_SPACE) << int(CFlag) << qulonglong(CSIZE | PARENB)
        << qulonglong(CS8);
    row("stop bits 2", "stopbits=2") << ok << int(GetStopBits) << qlonglong(STOP_2) << int(CFlag)
                                     << qulonglong(CSTOPB) << qulonglong(CSTOPB);
    row("stop bits 1.5, 8 data bits: refused", "stopbits=1.5")
        << rejected("stopsize") << int(GetStopBits) << qlonglong(STOP_1) << int(CFlag)
        << qulonglong(CSTOPB) << 0ull;
    // The first action is accepted and only the second refused, so the answers are "ok" followed
    // by the rejection. The device keeps one stop bit.
    row("stop bits 1.5, 5 data bits: refused by POSIX", "bytesize=5 stopbits=1.5")
        << (QStringList{QStringLiteral("ok")} + rejected("stopsize")) << int(GetStopBits)
        << qlonglong(STOP_1) << int(CFlag) << qulonglong(CSTOPB) << 0ull;
    row("flow RTS/CTS", "rtscts=True") << ok << int(GetFlow) << qlonglong(FLOW_HARDWARE) << int(CFlag)
                                       << qulonglong(CRTSCTS) << qulonglong(CRTSCTS);
    // Both bits must be set: IXON for obeying the other side's XOFF, IXOFF for sending it.
    row("flow XON/XOFF", "xonxoff=True") << ok << int(GetFlow) << qlonglong(FLOW_XONXOFF) << int(IFlag)
                                         << qulonglong(IXON | IXOFF) << qulonglong(IXON | IXOFF);
    // The -1 is only a filler, since NoGetter skips that comparison. The mask takes in both lines,
    // so the row also shows that RTS stays on when DTR drops.
    row("DTR off", "dtr=False") << ok << int(NoGetter) << -1ll << int(ModemWord)
                                << qulonglong(TIOCM_DTR | TIOCM_RTS) << qulonglong(TIOCM_RTS);
    // The first action makes the second a real change; only the final state of DTR is compared.
    row("DTR off and on", "dtr=False dtr=True")
        << okOk << int(NoGetter) << -1ll << int(ModemWord) << qulonglong(TIOCM_DTR) << qulonglong(TIOCM_DTR);
    row("RTS off", "rts=False") << ok << int(NoGetter) << -1ll << int(ModemWord)
                                << qulonglong(TIOCM_DTR | TIOCM_RTS) << qulonglong(TIOCM_DTR);
    row("break on", "break_condition=True") << ok << int(NoGetter) << -1ll << int(BreakOn) << all << 1ull;
    // The state must be back to 0 after the second action. The row above shows that the first one
    // does switch it on.
    row("break on and off", "break_condition=True break_condition=False")
        << okOk << int(NoGetter) << -1ll << int(BreakOn) << all << 0ull;
    // The break is over by the time of the snapshot, so the row counts its start instead of
    // looking at the state.
    row("send_break", "send_break") << ok << int(NoGetter) << -1ll << int(BreaksRaised) << all << 1ull;
    // Exactly one flush of the input queue is expected after the client has opened; those made
    // while opening are subtracted.
    row("purge input", "reset_input_buffer") << ok << int(NoGetter) << -1ll << int(InputFlushes) << all
                                             << 1ull;
    row("purge output", "reset_output_buffer") << ok << int(NoGetter) << -1ll << int(OutputFlushes)
                                               << all << 1ull;
}

// Lets the client connect, takes a snapshot, releases its actions, and takes a second snapshot
// before it closes. The difference between the two is therefore the work of the actions alone.
void TestPortServer::pyserialClientSettings()
{
    QFETCH(QStringList, actions);
    QFETCH(QStringList, answers);
    QFETCH(int, getter);
    QFETCH(int, field);
    QFETCH(qulonglong, mask);

    // The client is a process of its own: the server needs no thread, and
    // starting a process beside one is what ThreadSanitizer cannot follow.
    ServedPty served{ServedPty::InTestThread()};
    QVERIFY(served.isReady());
    // The watch starts before the client does, so that the record is in place when the first
    // requests arrive.
    device::watch(served.pty.terminal);

    PyserialClient pyserial(served.url(), actions);
    QProcess &client = pyserial.process;
    QVERIFY(client.waitForStarted(5000));
    // The client now waits for input, so the snapshot below falls between the opening requests and
    // the actions.
    QCOMPARE(nextLine(client), QStringLiteral("opened"));
    const device::State before = device::snapshot();
    client.write("go\n");
    QStringList lines;
    // The loop also ends on an empty line, which is what nextLine() gives after a timeout. A
    // missing answer then shows in the count below instead of hanging the test.
    for (QString line = nextLine(client); !line.isEmpty() && line != QLatin1String("done");
         line = nextLine(client))
        lines << line;
    // The counts must agree before the loop below uses one index for both lists.
    QCOMPARE(lines.size(), answers.size());
    for (int i = 0; i < lines.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(answers.at(i)), qPrintable(lines.at(i)));
    // Taken before the client is told to close, since closing may change lines and settings again.
    const device::State after = device::snapshot();

    if (getter != NoGetter)
        QTEST(reported(served, Getter(getter)), "reported");
    QTEST(deviceValue(Field(field), before, after, served.pty) & mask, "value");
    client.write("close\n");
    // The event loop has to run here as well: the server in this thread must handle the client's
    // closing. The exit code shows that the script ended without an error.
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 10000));
    QCOMPARE(client.exitCode(), 0);
}

void TestPortServer::ourClientSettings_data()
{
    QTest::addColumn<int>("request");
    QTest::addColumn<int>("asked");
    QTest::addColumn<qlonglong>("clientReports");
    QTest::addColumn<QString>("warning"); // what the one warning says; empty: none
    QTest::addColumn<qulonglong>("code");
    QTest::addColumn<int>("getter");
    QTest::addColumn<qlonglong>("reported");
    QTest::addColumn<int>("field");
    QTest::addColumn<qulonglong>("mask");
    QTest::addColumn<qulonglong>("value");

    const QString none;
    const qulonglong all = ~0ull;
    const qulonglong ok = ERR_NONE;
    // Fills the first two columns, the request and its number. As in the other table, the
    // reference has to be named as the return type.
    const auto row = [](const char *name, Request request, int asked) -> QTestData & {
        return QTest::newRow(name) << int(request) << asked;
    };
    // After the name, request and number, the columns follow the setting outwards: what the client
    // reports, its warning and error code, what the served port reports, and what the device
    // shows.
    row("speed 19200", SetSpeed, 19200) << 19200ll << none << ok << int(GetSpeed) << 19200ll << int(Speed)
                                        << all << 19200ull;
    row("speed 250000", SetSpeed, 250000) << 250000ll << none << ok << int(GetSpeed) << 250000ll
                                          << int(Speed) << all << 250000ull;
    row("data bits 6", SetDataBits, DATA_6) << qlonglong(DATA_6) << none << ok << int(GetDataBits)
                                            << qlonglong(DATA_6) << int(CFlag) << qulonglong(CSIZE)
                                            << qulonglong(CS6);
    row("parity odd", SetParity, PAR_ODD) << qlonglong(PAR_ODD) << none << ok << int(GetParity)
                                          << qlonglong(PAR_ODD) << int(CFlag)
                                          << qulonglong(PARENB | PARODD) << qulonglong(PARENB | PARODD);
    row("parity even", SetParity, PAR_EVEN) << qlonglong(PAR_EVEN) << none << ok << int(GetParity)
                                            << qlonglong(PAR_EVEN) << int(CFlag)
                                            << qulonglong(PARENB | PARODD) << qulonglong(PARENB);
    // The refusal must look the same everywhere: the client falls back to none and says so, the
    // served port reports none, and the device has neither PARENB nor CMSPAR set.
    row("parity mark: POSIX keeps none", SetParity, PAR_MARK)
        << qlonglong(PAR_NONE) << "for parity mark; parity none holds" << qulonglong(ERR_BAD_HANDLE)
        << int(GetParity) << qlonglong(PAR_NONE) << int(CFlag) << qulonglong(PARENB | CMSPAR) << 0ull;
    row("stop bits 2", SetStopBits, STOP_2) << qlonglong(STOP_2) << none << ok << int(GetStopBits)
                                            << qlonglong(STOP_2) << int(CFlag) << qulonglong(CSTOPB)
                                            << qulonglong(CSTOPB);
    // The served port stays at one stop bit and the client takes that over. CSTOPB must be clear,
    // as two stop bits would be a silent substitute.
    row("stop bits 1.5, 8 data bits: POSIX keeps 1", SetStopBits, STOP_1_5)
        << qlonglong(STOP_1) << "for stop bits 1.5; stop bits 1 holds" << qulonglong(ERR_BAD_HANDLE)
        << int(GetStopBits) << qlonglong(STOP_1) << int(CFlag) << qulonglong(CSTOPB) << 0ull;
    row("flow RTS/CTS", SetFlow, FLOW_HARDWARE) << qlonglong(FLOW_HARDWARE) << none << ok << int(GetFlow)
                                                << qlonglong(FLOW_HARDWARE) << int(CFlag)
                                                << qulonglong(CRTSCTS) << qulonglong(CRTSCTS);
    row("flow XON/XOFF", SetFlow, FLOW_XONXOFF) << qlonglong(FLOW_XONXOFF) << none << ok << int(GetFlow)
                                                << qlonglong(FLOW_XONXOFF) << int(IFlag)
                                                << qulonglong(IXON | IXOFF) << qulonglong(IXON | IXOFF);
    // Client and device must agree that DTR is off, while the mask shows RTS still on.
    row("DTR off", SetDtr, 0) << 0ll << none << ok << int(NoGetter) << -1ll << int(ModemWord)
                              << qulonglong(TIOCM_DTR | TIOCM_RTS) << qulonglong(TIOCM_RTS);
    row("RTS off", SetRts, 0) << 0ll << none << ok << int(NoGetter) << -1ll << int(ModemWord)
                              << qulonglong(TIOCM_DTR | TIOCM_RTS) << qulonglong(TIOCM_DTR);
    row("break on", BreakEnabled, 1) << -1ll << none << ok << int(NoGetter) << -1ll << int(BreakOn)
                                     << all << 1ull;
    // The 0 is a filler: the length of 100 is written in apply().
    row("sendBreak(100)", BreakFor100Ms, 0) << -1ll << none << ok << int(NoGetter) << -1ll
                                            << int(BreaksRaised) << all << 1ull;
    row("clear(Input)", ClearInput, 0) << -1ll << none << ok << int(NoGetter) << -1ll << int(InputFlushes)
                                       << all << 1ull;
    row("clear(Output)", ClearOutput, 0) << -1ll << none << ok << int(NoGetter) << -1ll
                                         << int(OutputFlushes) << all << 1ull;
}

// Applies one request and compares the result at each stage from client to device. The port's
// calls wait in this thread for the server's answers, so the server is not put into the test's
// thread here as it is for the pyserial client.
void TestPortServer::ourClientSettings()
{
    QFETCH(int, request);
    QFETCH(int, asked);
    QFETCH(QString, warning);
    QFETCH(int, getter);
    QFETCH(int, field);
    QFETCH(qulonglong, mask);

    ServedPty served;
    QVERIFY(served.isReady());
    device::watch(served.pty.terminal);
    VarnNetworkPort port(served.url(), plainSettings(500));
    {
        MessageLog atOpen;
        QVERIFY(port.open(QIODevice::ReadWrite));
        // Only the client's messages are compared, as the served port may have warnings of its own
        // while it is being set up.
        QCOMPARE(clientWarnings(atOpen), QStringList());
    }
    QVERIFY(!port.isRaw());
    QCOMPARE(port.lastError(), ERR_NONE);
    // Taken after open(), which sends the stored settings, so that their effects are not counted
    // as the request's.
    const device::State before = device::snapshot();

    {
        // The log covers just the request. The reads that follow are outside the block and cannot
        // add to the count.
        MessageLog log;
        apply(port, Request(request), asked);
        const QStringList warnings = clientWarnings(log);
        if (warning.isEmpty()) {
            QCOMPARE(warnings, QStringList());
        } else {
            // The size is checked before first() is used, and the joined text shows any surplus
            // warnings when it fails.
            QVERIFY2(warnings.size() == 1, qPrintable(warnings.join(QLatin1String(" | "))));
            QVERIFY2(warnings.first().contains(warning), qPrintable(warnings.first()));
        }
    }
    QTEST(clientReport(port, Request(request)), "clientReports");
    QTEST(qulonglong(port.lastError()), "code");
    // The snapshot is taken once the request has returned and before close(), which may change the
    // device again.
    const device::State after = device::snapshot();
    if (getter != NoGetter)
        QTEST(reported(served, Getter(getter)), "reported");
    // The mask is applied to the result and not inside deviceValue(), so that one function serves
    // flags, counts and speeds alike.
    QTEST(deviceValue(Field(field), before, after, served.pty) & mask, "value");
    port.close();
}

void TestPortServer::everyByteValueBothWays_data()
{
    QTest::addColumn<int>("mode");
    // The mode is passed to the port's constructor and to the helper alike, so both must come from
    // the same column.
    QTest::newRow("Polling") << int(VarnSerialBase::Polling);
    QTest::newRow("EventDriven") << int(VarnSerialBase::EventDriven);
}

void TestPortServer::everyByteValueBothWays()
{
    QFETCH(int, mode);
    ServedPty served;
    QVERIFY(served.isReady());
    VarnNetworkPort port(served.url(), plainSettings(2000), VarnSerialBase::QueryMode(mode));
    QVERIFY(port.open(QIODevice::ReadWrite));
    QVERIFY(!port.isRaw());

    qint64 reported = 0;
    passEveryByteBothWays(port, served.pty.master, VarnSerialBase::QueryMode(mode), reported);
    // The helper's failed checks do not leave this function by themselves, so the failure has to
    // be looked up here.
    if (QTest::currentTestFailed())
        return;
    port.close();
}

// Covers the two clients one after the other, each with a served pseudo-terminal of its own. The
// pyserial half depends on timing, the other half on signals.
void TestPortServer::modemLinesReachBothClients()
{
    ServedPty toPyserial{ServedPty::InTestThread()};
    QVERIFY(toPyserial.isReady());
    device::watch(toPyserial.pty.terminal);
    // CTS and carrier are set before the client connects, so its first reading shows whether it is
    // told the lines as they stand.
    device::setInputLines(TIOCM_CTS | TIOCM_CAR);

    // pyserial's client learns the lines as they stand, and as they change.
    PyserialClient pyserial(toPyserial.url(), {QStringLiteral("sleep=200"), QStringLiteral("lines"),
                                           QStringLiteral("sleep=500"), QStringLiteral("lines")});
    QProcess &client = pyserial.process;
    QVERIFY(client.waitForStarted(5000));
    QCOMPARE(nextLine(client), QStringLiteral("opened"));
    client.write("go\n");
    // Answers the first sleep, which leaves time for the line states to arrive before they are
    // read.
    QCOMPARE(nextLine(client), QStringLiteral("ok"));
    QCOMPARE(nextLine(client), QStringLiteral("ok 1 0 0 1")); // cts dsr ri cd
    // The client is now in its second sleep. The change has to reach it within those 500 ms,
    // before it reads the lines again.
    device::setInputLines(TIOCM_DSR | TIOCM_RNG);
    QCOMPARE(nextLine(client), QStringLiteral("ok"));
    // All four lines differ from the first reading, 1 0 0 1, so a line that was not updated cannot
    // go unnoticed.
    QCOMPARE(nextLine(client), QStringLiteral("ok 0 1 1 0"));
    QCOMPARE(nextLine(client), QStringLiteral("done"));
    client.write("close\n");
    QVERIFY(QTest::qWaitFor([&] { return client.state() == QProcess::NotRunning; }, 10000));

    // Ours: lineStatus() and dsrChanged() follow them.
    ServedPty served;
    QVERIFY(served.isReady());
    // The watch moves to the new pseudo-terminal. The lines set for the first one must not carry
    // over, as the check after open() expects all four inputs to be off.
    device::watch(served.pty.terminal);
    VarnNetworkPort port(served.url(), plainSettings(500), VarnSerialBase::EventDriven);
    QVERIFY(port.open(QIODevice::ReadWrite));
    const ulong inputs = LINE_CTS | LINE_DSR | LINE_DCD | LINE_RI;
    QCOMPARE(port.lineStatus() & inputs, 0ul);
    // Connected before the lines change, so that the signal cannot come too early to be seen.
    QSignalSpy dsr(&port, &VarnSerialBase::dsrChanged);
    device::setInputLines(TIOCM_DSR | TIOCM_CTS);
    QVERIFY(dsr.wait(5000));
    QCOMPARE(dsr.takeFirst().at(0).toBool(), true);
    // CTS changed in the same call as DSR, so it must be in the status once dsrChanged has come.
    QCOMPARE(port.lineStatus() & inputs, LINE_DSR | LINE_CTS);
    // The new set replaces the old one: DSR and CTS go off and only the ring line is left. DSR is
    // the one that gives the signal to wait for.
    device::setInputLines(TIOCM_RNG);
    QVERIFY(dsr.wait(5000));
    QCOMPARE(dsr.takeFirst().at(0).toBool(), false);
    QCOMPARE(port.lineStatus() & inputs, LINE_RI);
}

// The event loop of the QCoreApplication made here is what qWaitFor() and the signal spies run
// while they wait.
QTEST_GUILESS_MAIN(TestPortServer)
#include "tst_port_server.moc"
