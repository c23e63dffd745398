// The network rows: our client, pyserial's client and a raw TCP socket
// through one ser2net serving a pseudo-terminal, and our server against
// ser2net serving that same pseudo-terminal, each read by the raw socket.
// Throughput each way and the one-byte round trip, in alternating rounds.

#include "bench_support.h"
#include "bench_table.h"

#include <varnnetworkport.h>
#include <varnportserver.h>
#include <varnserialport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <arpa/inet.h>
#include <atomic>
#include <deque>
#include <functional>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

// Sizes here are binary: 1 MiB is 1,048,576 bytes, and the figures in MiB/s divide by the same
// constant.
constexpr qint64 MiB = 1024 * 1024;
// 16 MiB is 16,777,216 bytes. The row titles in main() spell out these sizes and trip counts as
// text, so a change here needs the matching change there.
constexpr qint64 bulkBytes = 16 * MiB;
// pyserial moves a tenth as fast; its samples are smaller to stay short.
constexpr qint64 pyserialBulkBytes = 2 * MiB;
// Enough trips for a steady median: roundTrip() reduces them to one figure, so a sample adds one
// number to its row.
constexpr int roundTrips = 2000;
constexpr int pyserialRoundTrips = 500;

// Installed by main(). Debug messages are dropped and the rest goes to stderr, which keeps stdout
// for the table.
void quietMessages(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

// Letters only: no 0xFF to double, so a raw socket's byte count is the data's.
QByteArray letters(qint64 size)
{
    // Left uninitialised because the loop below writes each byte, which spares filling 16 MiB
    // twice.
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    char *bytes = out.data();
    // The alphabet repeats: index 25 gives 'z' and index 26 gives 'a' again.
    for (qint64 i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return out;
}

// A pseudo-terminal pair. The measuring code plays the device on `master`, while a server opens
// the terminal side by `path`. It is passed by reference throughout, and its destructor closes
// both descriptors, so it must outlive the servers and device threads that use it.
struct Pty
{
    Pty()
    {
        char name[256] = {};
        // openpty fills in both descriptors and the terminal's name; that name is what the servers
        // are given to open.
        if (openpty(&master, &terminal, name, nullptr, nullptr) != 0)
            fail("openpty");
        path = name;
        termios raw{};
        // Raw mode turns off echo, line assembly and newline translation. With echo on, bytes sent
        // to the terminal would come back to the device and spoil the counts. On Linux the
        // settings made through the master are those of the terminal.
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
    }
    ~Pty()
    {
        ::close(master);
        ::close(terminal);
    }
    int master = -1;
    // Kept open although nothing here reads it: on Linux, reading the master fails once the last
    // descriptor of the terminal side is closed, and between samples a server may have closed its
    // own.
    int terminal = -1;
    std::string path;
};

// The device: writes `count` bytes, reads `count` bytes, or echoes until stopped.
void deviceWrites(int master, const QByteArray &data)
{
    qint64 at = 0;
    // The descriptor blocks, so the writer runs at the pace of whoever empties the terminal. A
    // short write moves `at` on and the rest goes in the next turn.
    while (at < data.size()) {
        const ssize_t n = ::write(master, data.constData() + at, size_t(data.size() - at));
        // Ends without a report; the client then misses bytes, and its own 10 s wait is what turns
        // that into a failed sample.
        if (n <= 0)
            return;
        at += n;
    }
}

// Returns the moment the last of `count` bytes was read, taken on the device's side. It throws on
// silence, so a caller that runs it in a thread must catch inside that thread.
Clock::time_point deviceReads(int master, qint64 count)
{
    char chunk[65536];
    qint64 got = 0;
    while (got < count) {
        // The 10 s limit applies to each wait and not to the whole transfer: a slow but steady
        // stream passes.
        pollfd request{master, POLLIN, 0};
        if (::poll(&request, 1, 10000) <= 0)
            throw std::runtime_error("the device heard nothing for 10 s");
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n <= 0)
            fail("reading the device");
        got += n;
    }
    return Clock::now();
}

// Sends back what it reads until `running` turns false or a write falls short.
void deviceEchoes(int master, const std::atomic<bool> &running)
{
    char chunk[256];
    while (running) {
        // Waits at most 50 ms at a time, so that a cleared `running` is seen soon even when no
        // byte comes. A byte that does come ends the wait at once, so the limit adds nothing to a
        // round trip.
        pollfd request{master, POLLIN, 0};
        if (::poll(&request, 1, 50) <= 0)
            continue;
        const ssize_t n = ::read(master, chunk, sizeof chunk);
        if (n > 0 && ::write(master, chunk, size_t(n)) != n)
            return;
    }
}

// Called at the start of each measurement, so that bytes left from the sample before are not
// counted in the next.
void drain(int master)
{
    tcflush(master, TCIOFLUSH);
}

// Takes the text after the last colon, so a URL ending in ":4000" gives 4000. Text that is no
// number gives 0.
quint16 portOf(const QString &url)
{
    return quint16(url.section(QLatin1Char(':'), -1).toUInt());
}

// ---- Servers -----------------------------------------------------------------

class Ser2net
{
public:
    // Writes a configuration for this pseudo-terminal, starts ser2net on it and returns once the
    // port accepts a connection or about 5 s of tries have passed. If the port still refuses then,
    // the first client's connect reports it.
    explicit Ser2net(const Pty &pty)
    {
        SocketProbe probe;
        port = probe.freePort();
        QFile file(dir.filePath(QStringLiteral("ser2net.yaml")));
        file.open(QIODevice::WriteOnly);
        // chardelay off: the server forwards each byte at once; with it on
        // (ser2net's default) a burst waits about 4 ms.
        file.write(QStringLiteral("connection: &bench\n"
                                  "  accepter: telnet(rfc2217),tcp(nodelay),127.0.0.1,%1\n"
                                  "  connector: serialdev,%2,115200n81,local\n"
                                  "  options:\n"
                                  "    chardelay: false\n")
                       .arg(port)
                       .arg(QString::fromStdString(pty.path))
                       .toUtf8());
        // Closing flushes the text to disk; ser2net, started next, must find the whole
        // configuration.
        file.close();
        // The -n option keeps ser2net in the foreground, so this child process is the server
        // itself and the destructor's terminate() reaches it.
        process.start(QStringLiteral("ser2net"),
                      {QStringLiteral("-n"), QStringLiteral("-c"), file.fileName(), QStringLiteral("-P"),
                       dir.filePath(QStringLiteral("pid"))});
        if (!process.waitForStarted(5000))
            throw std::runtime_error("ser2net did not start (scripts/setup test installs it)");
        // Up to 100 tries, 50 ms apart.
        for (int i = 0; i < 100 && !probe.accepts(port); ++i)
            QThread::msleep(50);
        // The try that succeeded was itself a connection. The pause gives ser2net time to let go
        // of it before the first real client comes, since it serves one at a time.
        QThread::msleep(200);
    }
    // Asks the process to end and kills it after 3 s. Waiting for the end matters because the next
    // server will open the same terminal.
    ~Ser2net()
    {
        process.terminate();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(3000);
    }
    // Both kinds of client take this form; RawClient uses no more of it than the port number.
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(port); }

private:
    // A socket that finds a free port and sees whether one is listened on.
    struct SocketProbe
    {
        // Binds with the port left at zero, which makes the kernel choose a free one, reads the
        // choice back with getsockname and closes the socket so that ser2net can listen there.
        quint16 freePort() const
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            ::bind(fd, reinterpret_cast<sockaddr *>(&address), length);
            ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
            ::close(fd);
            return ntohs(address.sin_port);
        }
        // On the loopback interface a connect to a port without a listener is refused at once, so
        // a failed try costs next to nothing.
        bool accepts(quint16 port) const
        {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
            ::close(fd);
            return ok;
        }
    };

    // Declared before `process` and so destroyed after it: the directory with the configuration is
    // removed once the process object is gone.
    QTemporaryDir dir;
    QProcess process;
    quint16 port = 0;
};

// Our server on a thread of its own, so that a client here may block.
class OurServer
{
public:
    // Creates the serial port and the server inside the new thread, because Qt objects belong to
    // the thread that makes them and their events are handled in its loop. `context` exists to
    // carry calls into that thread.
    explicit OurServer(const Pty &pty)
    {
        // Moved before the thread runs, so no event of the move races it.
        context->moveToThread(&thread);
        thread.start();
        // The blocking call returns after the lambda has run. That is why the lambda may capture
        // by reference, and why `tcpPort` can be read afterwards without a lock.
        QMetaObject::invokeMethod(
            context.get(),
            [&] {
                port = new VarnSerialPort(QString::fromStdString(pty.path),
                                          PortSettings{BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500});
                // The Pty object holds the same terminal open, so the port is told not to claim it
                // for itself.
                port->setExclusiveAccess(false);
                server = new VarnPortServer(port);
                // Port 0 lets the system choose; serverPort() then tells which one it took.
                server->listen(QHostAddress::LocalHost, 0);
                tcpPort = server->serverPort();
            },
            Qt::BlockingQueuedConnection);
        if (tcpPort == 0)
            throw std::runtime_error("our server did not listen");
    }
    ~OurServer()
    {
        // The objects must be deleted in the thread they live in, and while its event loop still
        // runs, or the blocking call would wait for ever. The server goes first because it was
        // built on the port.
        QMetaObject::invokeMethod(
            context.get(),
            [&] {
                delete server;
                delete port;
            },
            Qt::BlockingQueuedConnection);
        // quit() ends the event loop and wait() holds on until the thread has finished; a QThread
        // must not be destroyed while it is running.
        thread.quit();
        thread.wait();
    }
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(tcpPort); }

private:
    QThread thread;
    // Declared after `thread`, so it is destroyed first, at a time when the destructor has already
    // ended the thread it was moved to.
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    VarnSerialPort *port = nullptr;
    VarnPortServer *server = nullptr;
    quint16 tcpPort = 0;
};

// ---- Clients -----------------------------------------------------------------

// What a client does for a sample; each measure returns its figure.
class Client
{
public:
    virtual ~Client() = default;
    // Sends the whole buffer or throws; the measurements do not check for a short write.
    virtual void write(const char *data, qint64 size) = 0;
    // Hands over what has come, which may be fewer bytes than asked for, so callers add up the
    // results.
    virtual qint64 read(char *data, qint64 size) = 0;
};

// A plain socket reading the server's stream as it comes: the baseline.
class RawClient : public Client
{
public:
    explicit RawClient(const QString &url)
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Without TCP_NODELAY the kernel may hold a small segment back until earlier data is
        // acknowledged, which would distort the one-byte round trip.
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(portOf(url));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            fail("connecting the raw socket");
        // The server's opening negotiation is no data.
        char chunk[4096];
        // Reads and discards until 300 ms pass in silence. That wait falls in the constructor,
        // before a measurement starts its clock, and no answer is sent to the negotiation.
        pollfd request{fd, POLLIN, 0};
        while (::poll(&request, 1, 300) > 0 && ::recv(fd, chunk, sizeof chunk, 0) > 0) {
        }
    }
    ~RawClient() override { ::close(fd); }
    void write(const char *data, qint64 size) override
    {
        qint64 at = 0;
        while (at < size) {
            // MSG_NOSIGNAL turns a connection closed by the server into an error here; otherwise
            // SIGPIPE would end the program.
            const ssize_t n = ::send(fd, data + at, size_t(size - at), MSG_NOSIGNAL);
            if (n <= 0)
                fail("writing the raw socket");
            at += n;
        }
    }
    qint64 read(char *data, qint64 size) override
    {
        // One wait, one receive: a burst that arrives in parts is returned in parts.
        pollfd request{fd, POLLIN, 0};
        if (::poll(&request, 1, 10000) <= 0)
            throw std::runtime_error("the raw socket heard nothing for 10 s");
        return ::recv(fd, data, size_t(size), 0);
    }

private:
    int fd = -1;
};

class OurClient : public Client
{
public:
    explicit OurClient(const QString &url)
        : port(url, PortSettings{BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 10000})
    {
        // Refuses a port that opened but reports isRaw(), just like one that did not open, so such
        // a connection yields no sample.
        if (!port.open(QIODevice::ReadWrite | QIODevice::Unbuffered) || port.isRaw())
            throw std::runtime_error("our client did not open " + url.toStdString());
    }
    void write(const char *data, qint64 size) override
    {
        if (port.write(data, size) != size)
            throw std::runtime_error("our client's write failed");
    }
    qint64 read(char *data, qint64 size) override
    {
        // The port was built with a time-out of 10,000 ms, which is the 10 s the message speaks
        // of.
        const qint64 got = port.read(data, size);
        if (got <= 0)
            throw std::runtime_error("our client heard nothing for 10 s");
        return got;
    }

private:
    VarnNetworkPort port;
};

// Device to client, in MiB/s: the clock runs from just before the device thread starts until the
// client has read the last byte.
double download(Client &client, const Pty &pty, qint64 count)
{
    drain(pty.master);
    const QByteArray data = letters(count);
    const Clock::time_point start = Clock::now();
    // Needs its own thread, since the write blocks once the buffers on the way are full and can go
    // on only while the client reads.
    std::thread device([&] { deviceWrites(pty.master, data); });
    std::vector<char> chunk(65536);
    qint64 got = 0;
    try {
        while (got < count)
            got += client.read(chunk.data(), qint64(chunk.size()));
    } catch (...) {
        drain(pty.master);
        // A std::thread destroyed while still joinable ends the program, so the join comes before
        // the exception is passed on.
        device.join();
        throw;
    }
    const double seconds = secondsSince(start);
    device.join();
    // For example, 16 MiB in 0.5 s gives 32 MiB/s.
    return double(count) / double(MiB) / seconds;
}

// Client to device, in MiB/s. The device takes the end time, because a client's write can return
// while the bytes are still in buffers on the way.
double upload(Client &client, const Pty &pty, qint64 count)
{
    drain(pty.master);
    const QByteArray data = letters(count);
    const Clock::time_point start = Clock::now();
    Clock::time_point end;
    // An exception that left the thread's function would end the program; it is carried over here
    // and thrown again after the join.
    std::exception_ptr failure;
    std::thread device([&] {
        try {
            end = deviceReads(pty.master, count);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    // 16 MiB goes out as 4,096 writes of 4,096 bytes; qMin shortens the last one when `count` is
    // not a multiple.
    for (qint64 at = 0; at < count; at += 4096)
        client.write(data.constData() + at, qMin<qint64>(4096, count - at));
    // `end` and `failure` are written by the device thread and may be read only after this join.
    device.join();
    if (failure)
        std::rethrow_exception(failure);
    return double(count) / double(MiB) / std::chrono::duration<double>(end - start).count();
}

// Median time in microseconds for one byte to reach the device and come back, with one byte under
// way at a time.
double roundTrip(Client &client, const Pty &pty, int trips)
{
    drain(pty.master);
    std::atomic<bool> running{true};
    std::thread device([&] { deviceEchoes(pty.master, running); });
    std::vector<double> micros;
    // Reserved up front so that storing a result does not allocate between trips.
    micros.reserve(std::size_t(trips));
    try {
        for (int i = 0; i < trips; ++i) {
            const char byte = char('a' + i % 26);
            char back = 0;
            const Clock::time_point start = Clock::now();
            client.write(&byte, 1);
            // A read that returns without a byte is simply repeated.
            while (client.read(&back, 1) != 1) {
            }
            micros.push_back(microsecondsBetween(start, Clock::now()));
        }
    } catch (...) {
        running = false;
        device.join();
        throw;
    }
    // The echoing thread sees this at its next turn, at most about 50 ms later; the join waits for
    // that, outside the timed part.
    running = false;
    device.join();
    return median(micros);
}

// A whole line of the process's output, or what came of it within `msecs`.
// Each wait ends when some bytes come, and a Python whose output is
// unbuffered (PYTHONUNBUFFERED) writes a line's text and its newline apart.
QByteArray readLineWithin(QProcess &process, int msecs)
{
    // One deadline covers the whole line, however many waits it takes.
    const QDeadlineTimer deadline(msecs);
    while (!process.canReadLine() && !deadline.hasExpired()
           && process.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1)))) {
    }
    // May be a part of a line, or nothing, when the time ran out or the process ended; callers
    // check the content.
    return process.readLine();
}

// pyserial's client in a process of its own, timing itself.
double pyserial(const QString &url, const Pty &pty, const char *what, qint64 amount)
{
    drain(pty.master);
    QProcess process;
    const Clock::time_point launched = Clock::now();
    process.start(QStringLiteral("/usr/bin/python3"),
                  {QStringLiteral(VARNPORT_BENCH_DIR "/pyserial_bench.py"), url, QLatin1String(what),
                   QString::number(amount)});
    // What the process said and how it ended, for a failed sample's message.
    const auto account = [&](const std::string &failure) {
        // A process that still runs is killed first, so that the exit status and error text read
        // below are final.
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(3000);
        }
        // The last line of a traceback names the error; the table takes one line.
        const QByteArray said = process.readAllStandardError().trimmed().split('\n').last();
        const std::string ended = process.exitStatus() == QProcess::CrashExit
            ? "killed by signal " + std::to_string(process.exitCode())
            : "exit status " + std::to_string(process.exitCode());
        return std::runtime_error(failure + " after " + std::to_string(int(secondsSince(launched) * 1000))
                                  + " ms (" + ended + (said.isEmpty() ? "" : ": " + said.toStdString())
                                  + ")");
    };
    if (!process.waitForStarted(5000))
        throw std::runtime_error("python3 did not start");
    // The process says "ready" once it is set up, which keeps the start of the interpreter and the
    // opening of the port out of the timing.
    if (!readLineWithin(process, 10000).startsWith("ready"))
        throw account("pyserial's client did not open (scripts/setup test installs python3-serial)");
    std::atomic<bool> running{true};
    const bool up = std::string(what) == "up";
    const Clock::time_point start = Clock::now();
    Clock::time_point arrived = start;
    std::string deviceFailure;
    // The device's part follows `what`: it writes for "down", reads and notes the time for "up",
    // and echoes otherwise.
    std::thread device([&] {
        try {
            if (std::string(what) == "down")
                deviceWrites(pty.master, letters(amount));
            else if (up)
                arrived = deviceReads(pty.master, amount);
            else
                deviceEchoes(pty.master, running);
        } catch (const std::exception &e) {
            deviceFailure = e.what();
        }
    });
    // Sent after the device thread was started; the client waits for this line before it begins.
    process.write("go\n");
    const QByteArray line = readLineWithin(process, 120000).trimmed();
    running = false;
    if (line.isEmpty())
        drain(pty.master);
    // `arrived` and `deviceFailure` belong to the device thread until it is joined.
    device.join();
    process.waitForFinished(10000);
    bool number = false;
    const double figure = line.toDouble(&number);
    // The answer must parse as a number; anything else, an error text or an empty line, goes into
    // the failure message together with the device's own complaint.
    if (!number) {
        throw account("pyserial's client said \"" + line.toStdString() + "\""
                      + (deviceFailure.empty() ? "" : ", " + deviceFailure));
    }
    if (!deviceFailure.empty())
        throw account(deviceFailure);
    // Its writes return before the bytes arrive: the device times them.
    if (up)
        return double(amount) / double(MiB) / std::chrono::duration<double>(arrived - start).count();
    return figure;
}

// One round of each pair, the first measure then the second; a failed pair
// marks its rows.
void sample(int rounds, Row *row, const std::function<double()> &library,
            const std::function<double()> &baseline)
{
    // Alternating the sides lets a change in the machine's load fall on both. An exception ends
    // the remaining rounds of this pair; samples already taken stay, and the reason goes into
    // `missing`.
    try {
        for (int round = 0; round < rounds; ++round) {
            row->library.push_back(library());
            row->baseline.push_back(baseline());
        }
    } catch (const std::exception &e) {
        row->missing = std::string("failed: ") + e.what();
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Usage: varnport_bench_net [rounds [groups]]; groups as digits, "13"
    // for rows 11 and 13 (default: all, 123).
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietMessages);
    // atoi gives 0 for text that is no number, and max() raises that to one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string groups = argc > 2 ? argv[2] : "123";
    const auto wanted = [&groups](char group) { return groups.find(group) != std::string::npos; };
    // A deque does not move its elements when more are appended, so the row pointers taken below
    // stay valid.
    std::deque<Row> rows;
    const auto row = [&rows](Row r) {
        rows.push_back(std::move(r));
        return &rows.back();
    };
    Row *clientDown = row(ratioAtLeast("11", "through ser2net, device → client 16 MiB, MiB/s: ours vs raw socket", 1, 0.9));
    Row *clientUp = row(ratioAtLeast("11", "through ser2net, client → device 16 MiB, MiB/s: ours vs raw socket", 1, 0.9));
    Row *clientTrip = row(ratioAtMost("11", "through ser2net, 1-byte round trip ×2,000, median µs: ours vs raw socket", 1, 1.1));
    Row *pyDown = row(untargeted("12", "through ser2net, device → client 2 MiB, MiB/s: pyserial vs raw socket", 2));
    Row *pyUp = row(untargeted("12", "through ser2net, client → device 2 MiB, MiB/s: pyserial vs raw socket", 2));
    Row *pyTrip = row(untargeted("12", "through ser2net, 1-byte round trip ×500, median µs: pyserial vs raw socket", 1));
    Row *serverDown = row(ratioAtLeast("13", "device → raw socket 16 MiB, MiB/s: our server vs ser2net", 1, 1.0));
    Row *serverUp = row(ratioAtLeast("13", "raw socket → device 16 MiB, MiB/s: our server vs ser2net", 1, 1.0));
    Row *serverTrip = row(ratioAtMost("13", "raw socket 1-byte round trip ×2,000, median µs: our server vs ser2net", 1, 1.0));

    try {
        // Declared before the servers and so destroyed after them; the groups share this one
        // terminal.
        Pty pty;
        if (wanted('1') || wanted('2')) {
            // One ser2net process serves both groups; its start is therefore not repeated per
            // sample.
            Ser2net ser2net(pty);
            const QString url = ser2net.url();
            // ser2net serves one client at a time: each sample connects anew.
            if (wanted('1')) {
                std::fprintf(stderr, "row 11: our client and a raw socket through ser2net\n");
                sample(rounds, clientDown, [&] { OurClient c(url); return download(c, pty, bulkBytes); },
                       [&] { RawClient c(url); return download(c, pty, bulkBytes); });
                sample(rounds, clientUp, [&] { OurClient c(url); return upload(c, pty, bulkBytes); },
                       [&] { RawClient c(url); return upload(c, pty, bulkBytes); });
                sample(rounds, clientTrip, [&] { OurClient c(url); return roundTrip(c, pty, roundTrips); },
                       [&] { RawClient c(url); return roundTrip(c, pty, roundTrips); });
            }
            if (wanted('2')) {
                std::fprintf(stderr, "row 12: pyserial's client and a raw socket through ser2net\n");
                sample(rounds, pyDown, [&] { return pyserial(url, pty, "down", pyserialBulkBytes); },
                       [&] { RawClient c(url); return download(c, pty, pyserialBulkBytes); });
                sample(rounds, pyUp, [&] { return pyserial(url, pty, "up", pyserialBulkBytes); },
                       [&] { RawClient c(url); return upload(c, pty, pyserialBulkBytes); });
                sample(rounds, pyTrip, [&] { return pyserial(url, pty, "rtt", pyserialRoundTrips); },
                       [&] { RawClient c(url); return roundTrip(c, pty, pyserialRoundTrips); });
            }
        }
        if (wanted('3')) {
            std::fprintf(stderr, "row 13: our server and ser2net, each read by a raw socket\n");
            // Each server serves the pseudo-terminal only while its sample runs.
            const auto ours = [&](const std::function<double(Client &)> &measure) {
                OurServer server(pty);
                RawClient c(server.url());
                return measure(c);
            };
            const auto theirs = [&](const std::function<double(Client &)> &measure) {
                Ser2net server(pty);
                RawClient c(server.url());
                return measure(c);
            };
            const auto down = [&](Client &c) { return download(c, pty, bulkBytes); };
            const auto up = [&](Client &c) { return upload(c, pty, bulkBytes); };
            const auto trip = [&](Client &c) { return roundTrip(c, pty, roundTrips); };
            sample(rounds, serverDown, [&] { return ours(down); }, [&] { return theirs(down); });
            sample(rounds, serverUp, [&] { return ours(up); }, [&] { return theirs(up); });
            sample(rounds, serverTrip, [&] { return ours(trip); }, [&] { return theirs(trip); });
        }
    } catch (const std::exception &e) {
        // Errors outside sample() land here, such as a ser2net that did not start. Rows that
        // already hold figures or a reason keep them.
        for (Row &r : rows) {
            if (r.missing.empty() && r.library.empty())
                r.missing = std::string("failed: ") + e.what();
        }
    }
    std::printf("Network rows, %d rounds, one pseudo-terminal; ser2net 4 with chardelay: false and "
                "tcp(nodelay).\nlibrary: the first named; baseline: the second.\n\n",
                rounds);
    // Rows of groups not asked for stay out of the table.
    std::deque<Row> measured;
    // The rows are moved out, so `rows` and the pointers into it are not to be used after this
    // loop.
    for (Row &r : rows) {
        if (!r.library.empty() || !r.missing.empty())
            measured.push_back(std::move(r));
    }
    std::printf("%s", formatTable(measured).c_str());
    return 0;
}
