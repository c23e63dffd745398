// A minimal terminal on a serial port: standard input goes to the port, what
// the port receives goes to standard output.
//
//   varnterm /dev/ttyUSB0 --baud 115200          interactive; Ctrl-] quits,
//                                                Ctrl-\ sends a break
//   echo '*IDN?' | varnterm /dev/ttyUSB0         send, print the answer, exit
//   varnterm ttyUSB0 --eol crlf --imap lfcrlf    Enter sends CR LF, a received
//                                                LF also returns the cursor

#include <varnport/varnnetworkport.h>
#include <varnport/varnportversion.h>
#include <varnport/varnserialport.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr char quitKey = 0x1d;  // Ctrl-], the key telnet uses
constexpr char breakKey = 0x1c; // Ctrl-\, which raw mode passes on as a byte
constexpr int failure = 1;
constexpr int usageError = 2;

template <typename Enum>
struct Choice
{
    const char *name;
    Enum value;
};

constexpr Choice<DataBitsType> dataBitsChoices[] = {
    {"5", DATA_5}, {"6", DATA_6}, {"7", DATA_7}, {"8", DATA_8}};
constexpr Choice<ParityType> parityChoices[] = {
    {"none", PAR_NONE}, {"odd", PAR_ODD}, {"even", PAR_EVEN}, {"mark", PAR_MARK}, {"space", PAR_SPACE}};
constexpr Choice<StopBitsType> stopBitsChoices[] = {{"1", STOP_1}, {"1.5", STOP_1_5}, {"2", STOP_2}};
constexpr Choice<FlowType> flowChoices[] = {
    {"none", FLOW_OFF}, {"hardware", FLOW_HARDWARE}, {"xonxoff", FLOW_XONXOFF}};

// What Enter (CR on a raw terminal) or a newline of piped input sends.
constexpr Choice<const char *> eolChoices[] = {{"cr", "\r"}, {"lf", "\n"}, {"crlf", "\r\n"}};

// The CR/LF translations of --imap and --omap, under the names terminal
// programs give them. Each byte is translated once: crlf,lfcr swaps the two.
struct Mapping
{
    const char *name;
    char from;
    const char *to;
};
constexpr Mapping mappings[] = {
    {"crlf", '\r', "\n"}, {"crcrlf", '\r', "\r\n"}, {"igncr", '\r', ""},
    {"lfcr", '\n', "\r"}, {"lfcrlf", '\n', "\r\n"}, {"ignlf", '\n', ""},
};

constexpr int minimumTimeout = 1; // a zero wait would turn the loop into a busy loop
constexpr int maximumTimeout = 60000;

struct LineName
{
    ulong bit;
    const char *name;
};
constexpr LineName lineNames[] = {{LINE_CTS, "CTS"}, {LINE_DSR, "DSR"}, {LINE_DCD, "DCD"},
                                  {LINE_RI, "RI"},   {LINE_RTS, "RTS"}, {LINE_DTR, "DTR"}};

bool verbose = false;
termios savedTerminal{};
volatile std::sig_atomic_t terminalIsRaw = 0;

bool writeAll(int fd, const char *data, qint64 size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

// Every message goes to stderr, so stdout carries nothing but the port's
// bytes. A raw terminal no longer turns "\n" into a new line by itself.
void note(const QString &text)
{
    const bool raw = terminalIsRaw && ::isatty(STDERR_FILENO);
    const QByteArray line = text.toLocal8Bit() + (raw ? "\r\n" : "\n");
    writeAll(STDERR_FILENO, line.constData(), line.size());
}

void routeMessage(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // The library reports its progress at open() through qDebug.
    if (type != QtDebugMsg || verbose)
        note(text);
}

template <typename Item, std::size_t N>
QString namesOf(const Item (&items)[N])
{
    QStringList names;
    for (const Item &item : items)
        names << QLatin1String(item.name);
    return names.join(QLatin1String(", "));
}

QString nameOfByte(char byte)
{
    return byte == '\r' ? QStringLiteral("CR") : QStringLiteral("LF");
}

// What CR and LF become on one way through varnterm; every other byte, and
// a CR or LF without a translation, passes as it is.
class ByteMap
{
public:
    // False, saying which options clash, when the byte already has a
    // translation from another option or name.
    bool translate(char from, const char *to, const QString &by)
    {
        Entry &entry = from == '\r' ? cr : lf;
        if (entry.to && entry.by != by) {
            note(QStringLiteral("varnterm: %1 and %2 both translate %3; give one")
                     .arg(entry.by, by, nameOfByte(from)));
            return false;
        }
        entry = {to, by};
        return true;
    }

    // The names of --imap/--omap, comma-separated, as given in `value`.
    bool translateAll(const QString &option, const QString &value)
    {
        for (const QString &name : value.split(QLatin1Char(','))) {
            const auto mapping =
                std::find_if(std::begin(mappings), std::end(mappings),
                             [&](const Mapping &m) { return name == QLatin1String(m.name); });
            if (mapping == std::end(mappings)) {
                note(QStringLiteral("varnterm: invalid value '%1' for --%2; accepted: %3, "
                                    "separated by commas")
                         .arg(name, option, namesOf(mappings)));
                return false;
            }
            if (!translate(mapping->from, mapping->to, QStringLiteral("--%1 %2").arg(option, name)))
                return false;
        }
        return true;
    }

    QByteArray apply(const char *data, qint64 size) const
    {
        if (!cr.to && !lf.to)
            return QByteArray(data, int(size));
        QByteArray result;
        result.reserve(int(size));
        for (const char *byte = data; byte < data + size; ++byte) {
            const Entry *entry = *byte == '\r' ? &cr : *byte == '\n' ? &lf : nullptr;
            if (entry && entry->to)
                result.append(entry->to);
            else
                result.append(*byte);
        }
        return result;
    }

private:
    struct Entry
    {
        const char *to = nullptr;
        QString by;
    };
    Entry cr;
    Entry lf;
};

// False, with the option and its accepted values on stderr, for a value that
// is not in the table.
template <typename Enum, std::size_t N>
bool pick(const QCommandLineParser &parser, const QCommandLineOption &option,
          const Choice<Enum> (&choices)[N], Enum &result)
{
    const QString value = parser.value(option);
    for (const Choice<Enum> &choice : choices) {
        if (value == QLatin1String(choice.name)) {
            result = choice.value;
            return true;
        }
    }
    note(QStringLiteral("varnterm: invalid value '%1' for --%2; accepted: %3")
             .arg(value, option.names().constFirst(), namesOf(choices)));
    return false;
}

QString describeLines(ulong status)
{
    QStringList names;
    for (const LineName &line : lineNames) {
        if (status & line.bit)
            names << QLatin1String(line.name);
    }
    return QStringLiteral("varnterm: lines: ")
        + (names.isEmpty() ? QStringLiteral("none") : names.join(QLatin1Char(' ')));
}

// What the open port holds, which is what this platform made of the options.
QString describePort(const VarnSerialBase &port)
{
    // The time-out has no getter, and describeSettings() leaves it out.
    const PortSettings current = {port.baudRate(), port.dataBits(), port.parity(),
                                  port.stopBits(), port.flowControl(), 0};
    // The speed in bits per second, which a rate without an enumerator has
    // too.
    const QString frameAndFlow = describeSettings(current).section(QStringLiteral(", "), 1);
    return QStringLiteral("varnterm: settings: %1 baud, %2")
        .arg(port.baudRateValue())
        .arg(frameAndFlow);
}

ulong namedLines(VarnSerialBase &port)
{
    ulong mask = 0;
    for (const LineName &line : lineNames)
        mask |= line.bit;
    return port.lineStatus() & mask;
}

// A signal must not leave the user's terminal raw. tcsetattr() is safe in a
// handler; SA_RESETHAND has restored the default action, so the raised signal
// ends the process as it would have without us.
void restoreAndDie(int signalNumber)
{
    if (terminalIsRaw)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    ::raise(signalNumber);
}

// Puts the terminal on standard input in raw mode while it lives, so every
// key, Ctrl-C included, goes to the port as typed.
class RawTerminal
{
public:
    RawTerminal()
    {
        if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0)
            return;
        struct sigaction action = {};
        action.sa_handler = restoreAndDie;
        action.sa_flags = SA_RESETHAND;
        for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
            ::sigaction(signalNumber, &action, nullptr);
        termios raw = savedTerminal;
        ::cfmakeraw(&raw);
        // Raised first: a signal between the two calls still restores.
        terminalIsRaw = 1;
        if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
            terminalIsRaw = 0;
    }
    ~RawTerminal()
    {
        if (terminalIsRaw)
            ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
        terminalIsRaw = 0;
    }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
};

enum class Input { Open, Ended, Quit, Failed };

// Sends what standard input has ready, without waiting for it.
Input forwardInput(VarnSerialBase &port, bool interactive, const ByteMap &outputMap)
{
    pollfd request = {STDIN_FILENO, POLLIN, 0};
    if (::poll(&request, 1, 0) <= 0)
        return Input::Open;
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
        return Input::Open;
    // End of file, or a terminal that hung up.
    if (count <= 0)
        return Input::Ended;
    // From a keyboard, the two keys of varnterm's own end each run of bytes.
    const char *next = buffer;
    const char *const end = buffer + count;
    while (next < end) {
        const char *key = next;
        while (interactive && key < end && *key != quitKey && *key != breakKey)
            ++key;
        if (!interactive)
            key = end;
        const QByteArray bytes = outputMap.apply(next, key - next);
        if (!bytes.isEmpty() && port.write(bytes.constData(), bytes.size()) != bytes.size()) {
            note(QStringLiteral("varnterm: writing to %1 failed").arg(port.portName()));
            return Input::Failed;
        }
        if (key == end)
            break;
        if (*key == quitKey)
            return Input::Quit;
        if (port.sendBreak(0))
            note(QStringLiteral("varnterm: sent a break on %1").arg(port.portName()));
        else
            note(QStringLiteral("varnterm: sending a break on %1 failed: %2")
                     .arg(port.portName(), port.errorString()));
        next = key + 1;
    }
    return Input::Open;
}

// Moves bytes both ways. The port's time-out is the loop's only wait, so an
// idle varnterm sleeps in poll() inside bytesAvailable().
int relay(VarnSerialBase &port, bool interactive, bool showLines, const ByteMap &outputMap,
          const ByteMap &inputMap)
{
    ulong lines = namedLines(port);
    if (showLines) {
        note(describePort(port));
        note(describeLines(lines));
    }
    bool inputOpen = true;
    // Said by the port in this thread, during the call that found the loss.
    bool lost = false;
    QObject::connect(&port, &VarnSerialBase::errorOccurred, &port,
                     [&lost](ulong error) { lost = lost || error == ERR_DEVICE_REMOVED; });
    for (;;) {
        if (inputOpen) {
            switch (forwardInput(port, interactive, outputMap)) {
            case Input::Open:
                break;
            case Input::Ended:
                inputOpen = false;
                break;
            case Input::Quit:
                return 0;
            case Input::Failed:
                return failure;
            }
        }
        const qint64 ready = port.bytesAvailable();
        if (lost) {
            note(QStringLiteral("varnterm: lost %1").arg(port.portName()));
            return failure;
        }
        if (ready > 0) {
            char buffer[4096];
            const qint64 count = port.read(buffer, qMin<qint64>(ready, sizeof buffer));
            const QByteArray bytes = count > 0 ? inputMap.apply(buffer, count) : QByteArray();
            if (count < 0 || !writeAll(STDOUT_FILENO, bytes.constData(), bytes.size())) {
                note(QStringLiteral("varnterm: passing on what %1 sent failed").arg(port.portName()));
                return failure;
            }
        } else if (ready < 0 && port.lastError() == ERR_TIMEOUT) {
            // After the end of input, one quiet time-out ends the session.
            if (!inputOpen)
                return 0;
        } else if (ready == 0 || port.lastError() != ERR_INTERRUPTED) {
            // Readable with nothing to read (the end of a plain file) or a
            // failed wait: waiting again would return at once.
            note(QStringLiteral("varnterm: lost %1").arg(port.portName()));
            return failure;
        }
        if (showLines) {
            const ulong now = namedLines(port);
            if (now != lines)
                note(describeLines(now));
            lines = now;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    qInstallMessageHandler(routeMessage);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("varnterm"));
    // The version built against, and the library actually loaded.
    QCoreApplication::setApplicationVersion(
        QStringLiteral("%1 (library %2, Qt %3)")
            .arg(QLatin1String(VARNPORT_VERSION_STR), QLatin1String(varnportVersion()),
                 QLatin1String(qVersion())));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Joins standard input and output to a serial port.\n\n"
        "On a terminal, keys go to the port as typed (Ctrl-C included; Enter sends CR);\n"
        "Ctrl-] quits and Ctrl-\\ sends a break, which is reported on stderr.\n"
        "From a pipe or a file, input is sent as it is read; at its end varnterm goes on\n"
        "printing what the port sends until the port has been quiet for the time-out.\n"
        "Without options the port runs at 9600 baud, 8N1, without flow control, with a\n"
        "100 ms time-out: varnterm's own defaults, not the library's (115200 baud, RTS/CTS),\n"
        "and no byte is translated. A setting the port refuses ends varnterm; it never\n"
        "runs with another one.\n"
        "Messages go to stderr; stdout carries only the bytes from the port.\n"
        "Exit status: 0 on Ctrl-] or end of input, 1 when the port cannot be opened,\n"
        "refuses a setting or fails, 2 on a usage error."));
    const QCommandLineOption helpOption = parser.addHelpOption();
    const QCommandLineOption versionOption = parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("PORT"),
                                 QStringLiteral("The serial device, for example /dev/ttyUSB0; a name "
                                                "without a leading / lies below /dev; "
                                                "rfc2217://HOST:PORT or socket://HOST:PORT is a "
                                                "port shared over the network."));
    const QCommandLineOption baudOption(
        QStringLiteral("baud"),
        QStringLiteral("Bits per second: any whole number above 0, or 134.5 (default 9600)."),
        QStringLiteral("N"), QStringLiteral("9600"));
    const QCommandLineOption dataBitsOption(QStringLiteral("data-bits"),
                                            QStringLiteral("Data bits: 5 to 8 (default 8)."), QStringLiteral("N"),
                                            QStringLiteral("8"));
    const QCommandLineOption parityOption(
        QStringLiteral("parity"), QStringLiteral("Parity: %1 (default none).").arg(namesOf(parityChoices)),
        QStringLiteral("P"), QStringLiteral("none"));
    const QCommandLineOption stopBitsOption(
        QStringLiteral("stop-bits"), QStringLiteral("Stop bits: %1 (default 1).").arg(namesOf(stopBitsChoices)),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption flowOption(
        QStringLiteral("flow"), QStringLiteral("Flow control: %1 (default none).").arg(namesOf(flowChoices)),
        QStringLiteral("F"), QStringLiteral("none"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"),
        QStringLiteral("Port time-out in milliseconds, %1 to %2 (default 100): the longest a "
                       "key waits before it is sent, and the quiet time that ends piped input.")
            .arg(minimumTimeout)
            .arg(maximumTimeout),
        QStringLiteral("MS"), QStringLiteral("100"));
    const QCommandLineOption eolOption(
        QStringLiteral("eol"),
        QStringLiteral("What a line end of the input sends: %1. The line end is Enter (CR) on a "
                       "terminal, a newline (LF) from a pipe or a file (default: sent as it is).")
            .arg(namesOf(eolChoices)),
        QStringLiteral("EOL"));
    const QCommandLineOption outputMapOption(
        QStringLiteral("omap"),
        QStringLiteral("Translations of the bytes sent to the port, separated by commas: crlf "
                       "(CR becomes LF), crcrlf (CR becomes CR LF), igncr (CR is dropped), lfcr, "
                       "lfcrlf, ignlf (the same for LF). Each byte is translated once (default: "
                       "none)."),
        QStringLiteral("MAP"));
    const QCommandLineOption inputMapOption(
        QStringLiteral("imap"),
        QStringLiteral("The same translations for the bytes received from the port before they "
                       "reach stdout; lfcrlf returns a terminal's cursor at each LF (default: "
                       "none)."),
        QStringLiteral("MAP"));
    const QCommandLineOption linesOption(
        QStringLiteral("lines"),
        QStringLiteral("Print the line settings the port has and the modem lines (CTS DSR DCD "
                       "RI RTS DTR) on stderr at start, and the lines again whenever they change."));
    const QCommandLineOption verboseOption(
        QStringLiteral("verbose"), QStringLiteral("Also print the library's progress messages."));
    parser.addOptions({baudOption, dataBitsOption, parityOption, stopBitsOption, flowOption,
                       timeoutOption, eolOption, outputMapOption, inputMapOption, linesOption,
                       verboseOption});

    if (!parser.parse(QCoreApplication::arguments())) {
        note(QStringLiteral("varnterm: %1").arg(parser.errorText()));
        return usageError;
    }
    if (parser.isSet(helpOption))
        parser.showHelp(0);
    if (parser.isSet(versionOption))
        parser.showVersion();
    if (parser.positionalArguments().size() != 1) {
        note(QStringLiteral("varnterm: expected one PORT; see --help"));
        return usageError;
    }
    verbose = parser.isSet(verboseOption);

    // Every rate goes to the device as a number: exact wherever the system
    // can set it, and refused, never replaced by a neighbour, where not.
    // 134.5 is the one rate that is no whole number; the library's 134
    // stands for it.
    const QString baud = parser.value(baudOption);
    qint32 rate = 134;
    bool rateIsValid = baud == QLatin1String("134.5");
    if (!rateIsValid)
        rate = baud.toInt(&rateIsValid);
    if (!rateIsValid || rate <= 0) {
        note(QStringLiteral("varnterm: invalid value '%1' for --baud; accepted: a whole "
                            "number of bits per second above 0, or 134.5")
                 .arg(baud));
        return usageError;
    }
    PortSettings settings{};
    if (!pick(parser, dataBitsOption, dataBitsChoices, settings.DataBits)
        || !pick(parser, parityOption, parityChoices, settings.Parity)
        || !pick(parser, stopBitsOption, stopBitsChoices, settings.StopBits)
        || !pick(parser, flowOption, flowChoices, settings.FlowControl))
        return usageError;
    bool timeoutIsNumber = false;
    settings.Timeout_Millisec = parser.value(timeoutOption).toInt(&timeoutIsNumber);
    if (!timeoutIsNumber || settings.Timeout_Millisec < minimumTimeout
        || settings.Timeout_Millisec > maximumTimeout) {
        note(QStringLiteral("varnterm: invalid value '%1' for --timeout; accepted: a whole number "
                            "of milliseconds from %2 to %3")
                 .arg(parser.value(timeoutOption))
                 .arg(minimumTimeout)
                 .arg(maximumTimeout));
        return usageError;
    }

    const bool interactive = ::isatty(STDIN_FILENO);
    ByteMap outputMap;
    if (parser.isSet(eolOption)) {
        const char *lineEnd = nullptr;
        if (!pick(parser, eolOption, eolChoices, lineEnd))
            return usageError;
        const QString by = QStringLiteral("--eol %1").arg(parser.value(eolOption));
        if (!outputMap.translate(interactive ? '\r' : '\n', lineEnd, by))
            return usageError;
    }
    ByteMap inputMap;
    if ((parser.isSet(outputMapOption)
         && !outputMap.translateAll(QStringLiteral("omap"), parser.value(outputMapOption)))
        || (parser.isSet(inputMapOption)
            && !inputMap.translateAll(QStringLiteral("imap"), parser.value(inputMapOption))))
        return usageError;

    const QString portName = parser.positionalArguments().constFirst();
    // A URL names a port that a server shares over the network.
    const std::unique_ptr<VarnSerialBase> device = varnport::createPort(portName);
    VarnSerialBase &port = *device;
    // Unbuffered: each byte goes to stdout as soon as it is read.
    if (!port.open(QIODevice::ReadWrite | QIODevice::Unbuffered)) {
        note(QStringLiteral("varnterm: cannot open %1: %2").arg(portName, port.errorString()));
        return failure;
    }
    // Set on the open port, where the library says what this platform
    // refuses; a closed port would drop those silently. Data bits come
    // before parity and stop bits, whose rules depend on them.
    port.setBaudRate(rate);
    port.setDataBits(settings.DataBits);
    port.setParity(settings.Parity);
    port.setStopBits(settings.StopBits);
    port.setFlowControl(settings.FlowControl);
    port.setTimeout(settings.Timeout_Millisec);
    // A refused setting leaves the port with another one, which is not what
    // the user asked to talk with.
    const struct
    {
        const QCommandLineOption &option;
        bool held;
    } asked[] = {
        {baudOption, port.baudRateValue() == rate},
        {dataBitsOption, port.dataBits() == settings.DataBits},
        {parityOption, port.parity() == settings.Parity},
        {stopBitsOption, port.stopBits() == settings.StopBits},
        {flowOption, port.flowControl() == settings.FlowControl},
    };
    for (const auto &setting : asked) {
        if (!setting.held) {
            note(QStringLiteral("varnterm: %1 refuses --%2 %3")
                     .arg(portName, setting.option.names().constFirst(),
                          parser.value(setting.option)));
            return failure;
        }
    }

    const bool showLines = parser.isSet(linesOption);
    if (!interactive)
        return relay(port, false, showLines, outputMap, inputMap);
    const RawTerminal rawTerminal;
    note(QStringLiteral("Connected to %1. Press Ctrl-] to quit, Ctrl-\\ to send a break.")
             .arg(portName));
    return relay(port, true, showLines, outputMap, inputMap);
}
