// The POSIX library against plain write, poll and read on one
// pseudo-terminal pair, measured side by side in alternating rounds; its
// EventDriven rows against a plain QSocketNotifier in the same event loop.
// The Windows backend's figures come from varnport_bench_win32 beside this
// program and join the same table.

#include "bench_support.h"
#include "bench_table.h"

#include <varnserialport.h>

#include <QtCore/QAbstractEventDispatcher>
#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtCore/QtGlobal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/utsname.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace bench;

namespace {

constexpr qint64 MiB = 1024 * 1024;
// 32 MiB is 33,554,432 bytes, or 8,192 writes of `writeChunk`. The row titles in main() repeat
// these sizes and counts as text and must be changed along with them.
constexpr qint64 bulkBytes = 32 * MiB;
constexpr qint64 writeChunk = 4096;
constexpr int roundTrips = 20000;
constexpr int lineCount = 100000;
// Counts the newline: 100,000 lines of 64 bytes make a stream of 6,400,000 bytes.
constexpr int lineLength = 64;
// Used for the ports and for the baseline's poll alike, so both sides wait equally long for input.
constexpr int portTimeoutMs = 500;
// Row 5's wait. main() gives it to the shared port for that row alone and then restores
// `portTimeoutMs`.
constexpr int idleTimeoutMs = 1000;
constexpr int footprintPorts = 1000;
constexpr int arrivals = 2000;
// Reads ask for this much at a time, on both sides.
constexpr std::size_t readBlock = 64 * 1024;

// Repeated silence means the other side has stopped: the run ends instead of
// hanging.
constexpr int silencesTolerated = 10;

// Writes to stderr, since stdout carries the report.
void quietDebugOutput(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    // open() reports its progress through qDebug; warnings still matter.
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

// The far end of the line and the terminal side it serves. The baseline works
// on the terminal descriptor that openpty handed out; the ports open the same
// terminal by name, so both share one line and one set of termios settings.
// The far end does not block: a sample that fails must not leave its helper
// thread stuck on the line.
struct Line
{
    // Opens the pair and prepares the shared line: raw settings for both sides, non-blocking
    // access for the far end alone.
    Line()
    {
        char name[256] = {};
        if (openpty(&master, &terminal, name, nullptr, nullptr) != 0)
            fail("openpty");
        path = name;
        termios raw{};
        // Raw mode turns off echo, line assembly and newline translation. With echo on, what the
        // far end writes would come back to it and spoil the byte counts.
        tcgetattr(master, &raw);
        cfmakeraw(&raw);
        tcsetattr(master, TCSANOW, &raw);
        // Reads the present flags first so that O_NONBLOCK is added to them. The flag belongs to
        // the master's open file; the terminal descriptor still blocks.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Line()
    {
        ::close(master);
        ::close(terminal);
    }
    // A copy would close the same descriptors a second time.
    Line(const Line &) = delete;
    Line &operator=(const Line &) = delete;

    // Nothing of an earlier sample may reach the next one.
    void discardPending() const
    {
        // Both ends are flushed, since leftovers may wait in either direction. The samples call
        // this before they start their clocks.
        tcflush(master, TCIOFLUSH);
        tcflush(terminal, TCIOFLUSH);
    }

    int master = -1;
    // Stays open for as long as the Line lives. On Linux, reading the master fails once the last
    // descriptor of the terminal side is closed, so this also keeps the far end usable while ports
    // come and go.
    int terminal = -1;
    std::string path;
};

// The ports of the data-path rows share the line with each other and with
// the baseline's descriptor, so they do not take it for themselves.
std::unique_ptr<VarnSerialPort> openPort(const Line &line, QIODevice::OpenMode mode,
                                         VarnSerialBase::QueryMode query = VarnSerialBase::Polling)
{
    // The same settings whatever the mode, so rows differ only in how the port is read and
    // buffered. The 500 ms time-out is what makes a silent wait return.
    const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, portTimeoutMs};
    auto port = std::make_unique<VarnSerialPort>(QString::fromStdString(line.path), settings, query);
    port->setExclusiveAccess(false);
    if (!port->open(mode))
        fail("opening " + line.path);
    return port;
}

// The baseline's blocking write of a whole buffer.
void writeAll(int fd, const char *data, std::size_t size)
{
    // A short write moves on to the remaining bytes; an interrupted one is repeated with nothing
    // lost.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        data += written;
        size -= std::size_t(written);
    }
}

// The far end waits only when the line has nothing for it, and gives up after
// a few seconds without progress.
void farEndWait(int fd, short events)
{
    // An interrupted poll returns as if the line were ready. That is enough, because callers try
    // their read or write again and come back here on EAGAIN.
    pollfd request = {fd, events, 0};
    const int ready = ::poll(&request, 1, 5000);
    // Five seconds without readiness counts as a stopped partner and becomes an exception, which
    // Peer hands to the measuring thread.
    if (ready == 0)
        fail("the far end waited in vain");
    if (ready < 0 && errno != EINTR)
        fail("poll");
}

// Waits first: the far end mostly reads what has not arrived yet.
std::size_t farEndRead(int fd, char *data, std::size_t size)
{
    // Returns at least one byte or fails. EAGAIN after a wait, as an interrupted poll can cause,
    // simply starts another turn.
    for (;;) {
        farEndWait(fd, POLLIN);
        const ssize_t got = ::read(fd, data, size);
        if (got > 0)
            return std::size_t(got);
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            fail("reading at the far end");
    }
}

void farEndWrite(int fd, const char *data, std::size_t size)
{
    // The opposite order to farEndRead(): it writes first and polls only after a refused write,
    // which saves a system call per write while the line has room.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno != EAGAIN && errno != EINTR)
                fail("writing at the far end");
            farEndWait(fd, POLLOUT);
            // Nothing was taken in this case, so the same bytes are offered again.
            continue;
        }
        data += written;
        size -= std::size_t(written);
    }
}

// Reads exactly `total` bytes at the far end, in large blocks.
void drain(int fd, qint64 total)
{
    // The count may run past `total` if more is pending, because each read asks for a full block.
    // The sender must therefore write just `total` bytes, as bulkWrite() does.
    std::vector<char> block(readBlock);
    while (total > 0)
        total -= qint64(farEndRead(fd, block.data(), block.size()));
}

void echo(int fd, int count)
{
    // Ends by itself after `count` bytes, so the measuring side must send just as many. Reading
    // one byte at a time keeps an answer from being merged with the next.
    for (int i = 0; i < count; ++i) {
        char c = 0;
        farEndRead(fd, &c, 1);
        farEndWrite(fd, &c, 1);
    }
}

// A helper thread that reports its failure to the measuring thread.
class Peer
{
public:
    // The thread starts while the object is being built, and it keeps a pointer to the object;
    // that rules out copies.
    explicit Peer(std::function<void()> work)
        : thread_([this, work = std::move(work)] {
              try {
                  // An exception leaving a thread's function would end the program, so its text is
                  // kept for join().
                  work();
              } catch (const std::exception &e) {
                  error_ = e.what();
              }
          })
    {
    }
    // Covers the case where the measuring thread throws before it calls join(). It waits for the
    // helper but does not report its error, since the first exception is already on its way.
    ~Peer()
    {
        if (thread_.joinable())
            thread_.join();
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Throws the helper's error in the calling thread. Reading `error_` needs no lock once the
    // thread has ended. To be called once: joining a finished std::thread again throws.
    void join()
    {
        thread_.join();
        if (!error_.empty())
            throw std::runtime_error(error_);
    }

private:
    // Must stay declared before `thread_`: members are built in this order, and the thread may
    // write here as soon as it starts.
    std::string error_;
    std::thread thread_;
};

// Waits for input on the baseline's descriptor as bytesAvailable() does.
void baselineWait(int fd, int &silences)
{
    // `silences` belongs to the caller and covers a whole sample. It is not reset when input
    // comes, so the eleventh time-out in one sample fails, even if the others lay far apart.
    pollfd request = {fd, POLLIN | POLLPRI, 0};
    const int ready = ::poll(&request, 1, portTimeoutMs);
    // An interrupted poll is not counted as silence and returns to the caller, which tries again.
    if (ready < 0 && errno != EINTR)
        fail("poll");
    if (ready == 0 && ++silences > silencesTolerated)
        fail("no input on the baseline descriptor");
}

void portWaited(qint64 available, int &silences)
{
    // The same count for the library's side, fed with the result of a call that may wait. With a
    // 500 ms time-out, eleven silent waits are about 5.5 s.
    if (available <= 0 && ++silences > silencesTolerated)
        fail("no input on the port");
}

// ---- Row 1: bulk write ----------------------------------------------------

template <typename WriteChunk>
std::vector<double> bulkWrite(const Line &line, WriteChunk writeChunkOnce)
{
    line.discardPending();
    const std::vector<char> chunk(writeChunk, 'w');
    // Taken before the drainer starts, so the wall time covers the whole passage to the far end.
    const auto start = Clock::now();
    Peer drainer([&line] { drain(line.master, bulkBytes); });
    // CPU of this thread only: the drainer's work, equal for both sides, stays out of the figure.
    const double cpu = threadCpuSeconds();
    for (qint64 sent = 0; sent < bulkBytes; sent += writeChunk)
        writeChunkOnce(chunk.data());
    const double cpuSeconds = threadCpuSeconds() - cpu;
    // Joining before the wall clock is read makes the throughput count bytes received at the far
    // end, not merely bytes accepted by write(). The CPU figure above ends with the last write.
    drainer.join();
    const double seconds = secondsSince(start);
    // The order must match the target rows in main(). As an example, 32 MiB in 0.5 s with 16 ms of
    // CPU gives 64 MiB/s and 0.5 ms per MiB.
    return {double(bulkBytes) / MiB / seconds, 1000.0 * cpuSeconds / (double(bulkBytes) / MiB)};
}

// A write that takes less than the full 4 KiB is a failure here, whereas writeAll() carries on
// after a short one.
std::vector<double> bulkWriteLibrary(const Line &line, VarnSerialPort &port)
{
    return bulkWrite(line, [&port](const char *data) {
        if (port.write(data, writeChunk) != writeChunk)
            fail("port write");
    });
}

std::vector<double> bulkWriteBaseline(const Line &line)
{
    return bulkWrite(line,
                     [&line](const char *data) { writeAll(line.terminal, data, writeChunk); });
}

// ---- Row 2: bulk read -----------------------------------------------------

template <typename ReadSome>
std::vector<double> bulkRead(const Line &line, ReadSome readSome)
{
    line.discardPending();
    // Static, so 32 MiB are filled on the first call and reused; the warm-up pair takes that cost.
    static const std::vector<char> payload(bulkBytes, 'r');
    std::vector<char> block(readBlock);
    const auto start = Clock::now();
    Peer pusher([&] { farEndWrite(line.master, payload.data(), payload.size()); });
    const double cpu = threadCpuSeconds();
    // Counts the waits without input in this one sample.
    int silences = 0;
    // `readSome` may return 0 after a silent wait; the loop then just asks again until the silence
    // limit ends it.
    for (qint64 got = 0; got < bulkBytes;)
        got += readSome(block.data(), silences);
    // Both clocks stop at the last byte read, before the pusher is joined, so the end of the
    // helper thread is not timed.
    const double cpuSeconds = threadCpuSeconds() - cpu;
    const double seconds = secondsSince(start);
    pusher.join();
    return {double(bulkBytes) / MiB / seconds, 1000.0 * cpuSeconds / (double(bulkBytes) / MiB)};
}

std::vector<double> bulkReadLibrary(const Line &line, VarnSerialPort &port)
{
    return bulkRead(line, [&port](char *block, int &silences) -> qint64 {
        // This call does the waiting, as poll() does for the baseline.
        const qint64 available = port.bytesAvailable();
        portWaited(available, silences);
        if (available <= 0)
            return 0;
        // As much as the baseline asks for: read() returns what has arrived.
        const qint64 got = port.read(block, readBlock);
        if (got < 0)
            fail("port read");
        return got;
    });
}

std::vector<double> bulkReadBaseline(const Line &line)
{
    return bulkRead(line, [&line](char *block, int &silences) -> qint64 {
        baselineWait(line.terminal, silences);
        const ssize_t got = ::read(line.terminal, block, readBlock);
        if (got < 0 && errno != EINTR)
            fail("read");
        // Turns the -1 of an interrupted read into 0, so that the caller's sum cannot go
        // backwards.
        return std::max<ssize_t>(got, 0);
    });
}

// ---- Row 3: round trip ----------------------------------------------------

template <typename Exchange>
std::vector<double> roundTrip(const Line &line, Exchange exchange)
{
    line.discardPending();
    // Sized in full beforehand: the loop fills in existing elements, and no allocation falls
    // between trips.
    std::vector<double> micros(roundTrips);
    // Echoes just as many bytes as the loop below sends, and so needs no signal to stop.
    Peer echoer([&line] { echo(line.master, roundTrips); });
    int silences = 0;
    for (double &sample : micros) {
        const auto start = Clock::now();
        exchange(silences);
        sample = microsecondsBetween(start, Clock::now());
    }
    echoer.join();
    // The median and the 99th percentile, in the order of row 3's two targets; the second shows
    // the rare slow trips that the first hides.
    return {median(micros), quantile(micros, 0.99)};
}

std::vector<double> roundTripLibrary(const Line &line, VarnSerialPort &port)
{
    return roundTrip(line, [&port](int &silences) {
        char c = 'e';
        if (port.write(&c, 1) != 1)
            fail("port write");
        qint64 available;
        // The wait itself is the measured path: it ends with the echoed byte, while an empty
        // result adds to the silence count and repeats.
        while ((available = port.bytesAvailable()) <= 0)
            portWaited(available, silences);
        if (port.read(&c, 1) != 1)
            fail("port read");
    });
}

std::vector<double> roundTripBaseline(const Line &line)
{
    return roundTrip(line, [&line](int &silences) {
        char c = 'e';
        writeAll(line.terminal, &c, 1);
        ssize_t got = 0;
        // Repeats until the byte has come, since an interrupted wait or read brings none.
        while (got != 1) {
            baselineWait(line.terminal, silences);
            got = ::read(line.terminal, &c, 1);
            if (got < 0 && errno != EINTR)
                fail("read");
        }
    });
}

// ---- Row 4: lines ---------------------------------------------------------

const std::vector<char> &linePayload()
{
    // Built once, on first use, and shared by the samples of row 4.
    static const std::vector<char> payload = [] {
        std::vector<char> bytes;
        bytes.reserve(std::size_t(lineCount) * lineLength);
        for (int i = 0; i < lineCount; ++i) {
            // One more than a line, for the terminating zero that snprintf writes.
            char text[lineLength + 1];
            std::snprintf(text, sizeof text, "%-*d", lineLength - 1, i);
            text[lineLength - 1] = '\n';
            bytes.insert(bytes.end(), text, text + lineLength);
        }
        return bytes;
    }();
    return payload;
}

// ReadLines returns the complete lines it consumed on one call, and adds what
// it delivered to `bytes`, so every sample proves it saw the whole stream.
template <typename ReadLines>
std::vector<double> lines(const Line &line, ReadLines readLines)
{
    line.discardPending();
    // Fetched before the clock starts, so building the text is not timed.
    const std::vector<char> &payload = linePayload();
    const auto start = Clock::now();
    Peer pusher([&] { farEndWrite(line.master, payload.data(), payload.size()); });
    const double cpu = threadCpuSeconds();
    qint64 bytes = 0;
    int silences = 0;
    // A call may complete no line, one or many; the far end sends whole lines, so the sum reaches
    // `lineCount` just as the stream ends.
    for (int done = 0; done < lineCount;)
        done += readLines(bytes, silences);
    const double cpuSeconds = threadCpuSeconds() - cpu;
    const double seconds = secondsSince(start);
    pusher.join();
    // Counting newlines alone would miss bytes lost inside a line; the total must be 6,400,000.
    if (bytes != qint64(payload.size()))
        fail("lines arrived incomplete");
    // Lines per second, then CPU nanoseconds per line: 50 ms of CPU for 100,000 lines is 500 ns
    // each.
    return {lineCount / seconds, 1e9 * cpuSeconds / lineCount};
}

std::vector<double> linesCharBuffer(const Line &line, VarnSerialPort &port)
{
    return lines(line, [&port](qint64 &bytes, int &silences) {
        // Twice a line's length, because readLine(char *, qint64) also needs room for a
        // terminating zero after the 64 bytes.
        char text[2 * lineLength];
        const qint64 got = port.readLine(text, sizeof text);
        portWaited(got, silences);
        if (got <= 0)
            return 0;
        bytes += got;
        // A time-out can cut a line short. Its bytes are counted at once, but the line only when a
        // later call brings the newline.
        return text[got - 1] == '\n' ? 1 : 0;
    });
}

std::vector<double> linesByteArray(const Line &line, VarnSerialPort &port)
{
    return lines(line, [&port](qint64 &bytes, int &silences) {
        // Waits for input once; the loop below then takes what has been buffered.
        const qint64 available = port.bytesAvailable();
        portWaited(available, silences);
        if (available <= 0)
            return 0;
        int complete = 0;
        // Hands out lines for as long as a complete one is buffered, so a burst costs one wait.
        // The first readLine() runs without that check and may return an unfinished line, which
        // adds bytes but no line.
        do {
            const QByteArray text = port.readLine();
            bytes += text.size();
            complete += text.endsWith('\n') ? 1 : 0;
        } while (port.canReadLine());
        return complete;
    });
}

// Reads blocks and splits them at newlines, handing each line to `deliver`
// in the form the library row under comparison hands it out; a line cut by
// a block boundary is carried over in a buffer of its own.
template <typename Deliver>
std::vector<double> linesBaseline(const Line &line, Deliver deliver)
{
    std::vector<char> block(readBlock);
    // `carried` and `pending` live outside the lambda because a cut line must survive from one
    // call to the next.
    char carried[2 * lineLength];
    std::size_t pending = 0;
    return lines(line, [&](qint64 &bytes, int &silences) {
        baselineWait(line.terminal, silences);
        const ssize_t got = ::read(line.terminal, block.data(), block.size());
        if (got < 0 && errno != EINTR)
            fail("read");
        int complete = 0;
        const char *from = block.data();
        // With an interrupted read the end equals the start, and the loop below does not run.
        const char *const end = from + std::max<ssize_t>(got, 0);
        while (from < end) {
            const char *newline = static_cast<const char *>(std::memchr(from, '\n', end - from));
            // The piece runs up to and including the newline, or to the end of the block if there
            // is none.
            const std::size_t length = std::size_t((newline ? newline + 1 : end) - from);
            // Checked before the copy: the carried part and the new piece together must fit in 128
            // bytes.
            if (pending + length > sizeof carried)
                fail("line longer than expected");
            // A line that lies whole in the block is delivered in place. Copying is needed when
            // its end is missing or its start is already waiting: if a block ends 20 bytes into a
            // line, those 20 are stored and the next block's first 44 complete the 64.
            if (!newline || pending > 0) {
                std::memcpy(carried + pending, from, length);
                pending += length;
            }
            from += length;
            // The block is used up; `pending` stays set for the next call.
            if (!newline)
                break;
            // `from` has already moved past the line, hence `from - length` for its start.
            bytes += pending > 0 ? deliver(carried, pending) : deliver(from - length, length);
            pending = 0;
            ++complete;
        }
        return complete;
    });
}

std::vector<double> linesBaselineByteArray(const Line &line)
{
    return linesBaseline(line, [](const char *text, std::size_t length) {
        // Builds a QByteArray per line, so the baseline also pays for the form in which readLine()
        // returns its result.
        const QByteArray copy(text, qsizetype(length));
        return qint64(copy.size());
    });
}

std::vector<double> linesBaselineCharBuffer(const Line &line)
{
    char copy[2 * lineLength];
    return linesBaseline(line, [&copy](const char *text, std::size_t length) {
        // Copies into the caller's buffer as readLine(char *, qint64) does; keep() is given the
        // copy so that the result is used.
        std::memcpy(copy, text, length);
        keep(copy);
        return qint64(length);
    });
}

// ---- Row 5: idle wait -----------------------------------------------------

template <typename Wait>
std::vector<double> idle(const Line &line, Wait wait)
{
    line.discardPending();
    // Wall time and CPU enclose the same single wait. The first figure should stay near zero and
    // the second near the time-out.
    const auto start = Clock::now();
    const double cpu = threadCpuSeconds();
    wait();
    const double cpuSeconds = threadCpuSeconds() - cpu;
    return {1e6 * cpuSeconds, 1000.0 * secondsSince(start)};
}

std::vector<double> idleLibrary(const Line &line, VarnSerialPort &port)
{
    return idle(line, [&port] {
        // Both conditions are needed: -1 alone could be another error, and a byte count would mean
        // the line was not idle. The port must have been given `idleTimeoutMs` beforehand, as
        // main() does.
        if (port.bytesAvailable() != -1 || port.lastError() != ERR_TIMEOUT)
            fail("the idle port did not time out");
    });
}

std::vector<double> idleBaseline(const Line &line)
{
    return idle(line, [&line] {
        pollfd request = {line.terminal, POLLIN | POLLPRI, 0};
        // Zero is the one result that means the full time passed; input, an error or an
        // interruption spoils the sample.
        if (::poll(&request, 1, idleTimeoutMs) != 0)
            fail("the idle descriptor did not time out");
    });
}

// An idle open EventDriven port in the event loop for the idle time, against
// a plain notifier on the terminal: the CPU of the whole process, and how often
// the loop woke (the time-out that ends the loop wakes it once).
template <typename Watch>
std::vector<double> idleLoop(const Line &line, Watch watch)
{
    line.discardPending();
    // Keeps the port or the notifier alive until the function returns. Without the variable it
    // would be destroyed at once and an empty loop would be measured.
    const auto held = watch();
    int wakeUps = 0;
    QEventLoop loop;
    // A precise timer, as Qt's coarse ones may be off by some per cent and would change the length
    // of the wait.
    QTimer::singleShot(idleTimeoutMs, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    const QMetaObject::Connection counting = QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::awake,
        [&wakeUps] { ++wakeUps; });
    // Process CPU, unlike the thread CPU of the other rows, so that work in another thread would
    // show as well.
    const double cpu = processCpuSeconds();
    loop.exec();
    const double cpuSeconds = processCpuSeconds() - cpu;
    // The dispatcher outlives this function while the lambda refers to the local `wakeUps`, so the
    // connection must go before returning.
    QObject::disconnect(counting);
    return {1e6 * cpuSeconds, double(wakeUps)};
}

// Each sample opens a port of its own, and the opening lies before the clock starts.
std::vector<double> idleEventDrivenLibrary(const Line &line)
{
    return idleLoop(line, [&line] {
        return openPort(line, QIODevice::ReadWrite | QIODevice::Unbuffered,
                        VarnSerialBase::EventDriven);
    });
}

std::vector<double> idleEventDrivenBaseline(const Line &line)
{
    return idleLoop(line, [&line] {
        // No handler is attached: on a silent line the notifier does not fire, and the descriptor
        // is merely watched.
        return std::make_unique<QSocketNotifier>(line.terminal, QSocketNotifier::Read);
    });
}

// ---- Row 8: EventDriven arrival -------------------------------------------

// The far end writes one byte at a time and stamps it; the receiver, in this
// thread's event loop, takes the time when its handler has read the byte,
// and lets the far end send the next one.
class Arrivals
{
public:
    // Keeps a reference, so the Line must outlive this object.
    explicit Arrivals(const Line &line) : line_(line) {}

    // Runs the event loop until every byte has been handled.
    std::vector<double> run()
    {
        line_.discardPending();
        micros_.clear();
        micros_.reserve(arrivals);
        // Byte number i goes out only after i bytes have been handled, so one byte is under way at
        // a time and a stamp belongs to just one arrival.
        Peer sender([this] {
            for (int i = 0; i < arrivals; ++i) {
                {
                    std::unique_lock<std::mutex> lock(lock_);
                    // The 5 s limit lets the sender end, with an error, when the receiver has
                    // stopped; without it run() would hang in the join.
                    if (!handledChanged_.wait_for(lock, std::chrono::seconds(5),
                                                  [&] { return handled_ == i; }))
                        fail("the receiver stopped handling bytes");
                    // Stamped before the write, under the lock that handled() takes to read it, so
                    // the receiver cannot see the stamp of the byte before.
                    sentAt_ = Clock::now();
                }
                const char c = 'a';
                // Outside the lock, because handled() may need it as soon as the byte is on the
                // line.
                farEndWrite(line_.master, &c, 1);
            }
        });
        QTimer watchdog;
        // Every 500 ms this checks for progress and ends the loop after more than 5 s without any.
        // It runs in the loop's own thread, as handled() does, so `lastHandled_` needs no lock.
        QObject::connect(&watchdog, &QTimer::timeout, &loop_, [this] {
            if (secondsSince(lastHandled_) > 5)
                loop_.quit();
        });
        watchdog.start(500);
        // Set before the loop starts, or the first check would compare with an empty time.
        lastHandled_ = Clock::now();
        loop_.exec();
        // Throws the sender's error if there is one, which tells more than the count check that
        // follows.
        sender.join();
        if (int(micros_.size()) != arrivals)
            fail("bytes were not handled");
        return {median(micros_), quantile(micros_, 0.99)};
    }

    // What a handler calls once it has read `got` bytes.
    void handled(qint64 got)
    {
        if (got <= 0)
            return;
        // Taken before the lock is requested, so waiting for the lock is not part of the measured
        // time.
        const auto now = Clock::now();
        lastHandled_ = now;
        {
            const std::lock_guard<std::mutex> lock(lock_);
            // Records one sample per call, whatever `got` is; that fits because a single byte is
            // under way.
            micros_.push_back(microsecondsBetween(sentAt_, now));
            if (++handled_ == arrivals)
                loop_.quit();
        }
        // Called after the lock is released, so the sender can take it as soon as it wakes.
        handledChanged_.notify_all();
    }

private:
    const Line &line_;
    QEventLoop loop_;
    std::mutex lock_;
    std::condition_variable handledChanged_;
    // Guarded by `lock_`, since the sender's wait reads it. run() does not reset it, so an object
    // serves one run; the row's functions build a new one per sample.
    int handled_ = 0;
    // Written by the sender and read by the receiver, both under `lock_`.
    Clock::time_point sentAt_;
    Clock::time_point lastHandled_;
    std::vector<double> micros_;
};

std::unique_ptr<VarnSerialPort> openEventDriven(const Line &line)
{
    return openPort(line, QIODevice::ReadWrite | QIODevice::Unbuffered, VarnSerialBase::EventDriven);
}

std::vector<double> arrivalLibrary(const Line &line)
{
    // Opened for each sample and closed on return, so that its notifier is not active in the other
    // side's turn.
    auto port = openEventDriven(line);
    Arrivals arrivals(line);
    char block[64];
    // The block is larger than the one byte expected, so a single read empties the port.
    QObject::connect(port.get(), &QIODevice::readyRead,
                     [&] { arrivals.handled(port->read(block, sizeof block)); });
    return arrivals.run();
}

std::vector<double> arrivalBaseline(const Line &line)
{
    Arrivals arrivals(line);
    // Watches the shared terminal descriptor and exists only during this sample; left alive, it
    // would also wake the loop while the library is measured.
    QSocketNotifier notifier(line.terminal, QSocketNotifier::Read);
    char block[64];
    QObject::connect(&notifier, &QSocketNotifier::activated,
                     [&] { arrivals.handled(::read(line.terminal, block, sizeof block)); });
    return arrivals.run();
}

// ---- Row 9: EventDriven bulk read -----------------------------------------

// The far end pushes the bulk; the receiver counts what its handler takes in
// this thread's event loop and ends the loop when all of it has come.
template <typename Attach>
std::vector<double> bulkEvents(const Line &line, Attach attach)
{
    line.discardPending();
    // Filled on the first call and reused afterwards, like the payload of bulkRead().
    static const std::vector<char> payload(bulkBytes, 'r');
    QEventLoop loop;
    qint64 got = 0;
    auto lastProgress = Clock::now();
    // What a handler calls with the result of its read. Zero or an error counts as no progress, so
    // repeated failures cannot keep the watchdog quiet.
    const auto took = [&](qint64 bytes) {
        if (bytes <= 0)
            return;
        got += bytes;
        lastProgress = Clock::now();
        if (got >= bulkBytes)
            loop.quit();
    };
    // The receiver is attached before the pusher starts, so the first bytes find a handler, and
    // `held` keeps it alive while the loop runs.
    const auto held = attach(took);
    QTimer watchdog;
    // Ends a stalled loop after more than 5 s without progress; the byte count below then reports
    // the failure.
    QObject::connect(&watchdog, &QTimer::timeout, &loop, [&] {
        if (secondsSince(lastProgress) > 5)
            loop.quit();
    });
    watchdog.start(500);
    const auto start = Clock::now();
    Peer pusher([&] { farEndWrite(line.master, payload.data(), payload.size()); });
    const double cpu = threadCpuSeconds();
    loop.exec();
    const double cpuSeconds = threadCpuSeconds() - cpu;
    const double seconds = secondsSince(start);
    pusher.join();
    // Demands the exact count: surplus bytes from elsewhere would spoil the sample as much as
    // missing ones.
    if (got != bulkBytes)
        fail("the bulk arrived incomplete");
    return {double(bulkBytes) / MiB / seconds, 1000.0 * cpuSeconds / (double(bulkBytes) / MiB)};
}

std::vector<double> bulkEventsLibrary(const Line &line)
{
    return bulkEvents(line, [&line](const std::function<void(qint64)> &took) {
        auto port = openEventDriven(line);
        VarnSerialPort *p = port.get();
        // `took` is copied, because the parameter refers to a temporary std::function that is gone
        // when this function returns, while the handler lives on. The raw pointer serves for the
        // same reason: the unique_ptr itself moves to the caller.
        QObject::connect(p, &QIODevice::readyRead, [p, took] { took(p->readAll().size()); });
        return port;
    });
}

std::vector<double> bulkEventsBaseline(const Line &line)
{
    return bulkEvents(line, [&line](const std::function<void(qint64)> &took) {
        auto notifier = std::make_unique<QSocketNotifier>(line.terminal, QSocketNotifier::Read);
        // Shared ownership ties the buffer to the handler that uses it, which outlives this
        // function.
        auto block = std::make_shared<std::vector<char>>(readBlock);
        const int fd = line.terminal;
        QObject::connect(notifier.get(), &QSocketNotifier::activated, [fd, block, took] {
            took(::read(fd, block->data(), block->size()));
        });
        return notifier;
    });
}

// ---- Row 10: EventDriven reads in small pieces -----------------------------

constexpr qint64 floodBytes = 64 * MiB;
// At 2 KiB per notification the 64 MiB take at least 32,768 reads, far behind the flood; the
// unread part piles up meanwhile.
constexpr qint64 smallRead = 2048;

using Took = std::function<void(qint64)>;

// The far end floods the line while the receiver takes 2 KiB per
// notification, as a protocol parser does, and what is left once the flood
// is over; what the receiver has not taken waits in the port (or, for the
// baseline, in the driver). CPU per MiB shows what keeping the unread part
// costs; the heap left after everything was read shows whether the port
// gave its store back.
std::vector<double> piecesEvents(const Line &line, const std::function<void(const Took &)> &connect,
                                 const std::function<void(const Took &)> &takeRest)
{
    line.discardPending();
    static const std::vector<char> payload(floodBytes, 'p');
    QEventLoop loop;
    qint64 got = 0;
    auto lastProgress = Clock::now();
    // Read after the payload exists and with the caller's port already open, so neither counts as
    // memory left behind by the flood.
    const long long heapBefore = liveHeapBytes();
    const Took took = [&](qint64 bytes) {
        if (bytes <= 0)
            return;
        got += bytes;
        lastProgress = Clock::now();
        if (got >= floodBytes)
            loop.quit();
    };
    connect(took);
    // Atomic, because the pusher's thread sets it while the timer in this thread reads it.
    std::atomic<bool> pushed{false};
    QTimer finisher;
    QObject::connect(&finisher, &QTimer::timeout, &loop, [&] {
        // No new bytes means no further notification for those that still wait in the port. Once
        // the flood is over and 0.2 s have passed without progress, the rest is fetched directly.
        if (pushed && secondsSince(lastProgress) > 0.2)
            takeRest(took);
        if (secondsSince(lastProgress) > 5)
            loop.quit();
    });
    finisher.start(50);
    Peer pusher([&] {
        farEndWrite(line.master, payload.data(), payload.size());
        pushed = true;
    });
    // Covers this thread only; the pusher's writes are not part of the figure.
    const double cpu = threadCpuSeconds();
    loop.exec();
    const double cpuSeconds = threadCpuSeconds() - cpu;
    pusher.join();
    if (got != floodBytes)
        fail("the flood arrived incomplete");
    // CPU milliseconds per MiB, then the change in live heap bytes, measured while the port is
    // still open.
    return {1000.0 * cpuSeconds / (double(floodBytes) / MiB),
            double(liveHeapBytes() - heapBefore)};
}

std::vector<double> piecesLibrary(const Line &line)
{
    auto port = openEventDriven(line);
    VarnSerialPort *p = port.get();
    std::vector<char> block(smallRead);
    return piecesEvents(
        line,
        [&](const Took &took) {
            QObject::connect(p, &QIODevice::readyRead,
                             [&, took] { took(p->read(block.data(), smallRead)); });
        },
        [&](const Took &took) {
            qint64 n;
            // Reads in the same small pieces until nothing is left, so the flood's tail costs the
            // same per byte. took() ends the loop when the count is complete.
            while ((n = p->read(block.data(), smallRead)) > 0)
                took(n);
        });
}

std::vector<double> piecesBaseline(const Line &line)
{
    // The notifier keeps firing while the driver holds unread bytes, so nothing is left over and
    // the function for the rest is empty.
    QSocketNotifier notifier(line.terminal, QSocketNotifier::Read);
    std::vector<char> block(smallRead);
    return piecesEvents(
        line,
        [&](const Took &took) {
            QObject::connect(&notifier, &QSocketNotifier::activated,
                             [&, took] { took(::read(line.terminal, block.data(), smallRead)); });
        },
        [](const Took &) {});
}

// ---- Row 7: footprint -----------------------------------------------------

std::vector<double> footprintLibrary(const Line &line)
{
    const QString path = QString::fromStdString(line.path);
    const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, portTimeoutMs};

    // The base for both heap figures: the one for the open port includes the constructed object.
    const long long heapBefore = liveHeapBytes();
    auto port = std::make_unique<VarnSerialPort>(path, settings);
    const long long constructed = liveHeapBytes() - heapBefore;
    // Taken after construction and before open(), so the difference is what opening alone adds.
    const int descriptorsBefore = openDescriptors();
    if (!port->open(QIODevice::ReadWrite))
        fail("opening " + line.path);
    const long long opened = liveHeapBytes() - heapBefore;
    const int descriptors = openDescriptors() - descriptorsBefore;
    // Closed before the second set of starting values is read, or its release would hide what the
    // cycles leave behind.
    port.reset();

    const long long heapAtStart = liveHeapBytes();
    const int descriptorsAtStart = openDescriptors();
    const auto start = Clock::now();
    // Constructs, opens, closes and destroys a port 1,000 times; a leak of one descriptor per
    // cycle would show as 1,000.
    for (int i = 0; i < footprintPorts; ++i) {
        VarnSerialPort cycled(path, settings);
        if (!cycled.open(QIODevice::ReadWrite))
            fail("opening " + line.path);
        cycled.close();
    }
    // Over 1,000 cycles, 50 ms in all means 50 µs per port.
    const double microsPerCycle = 1e6 * secondsSince(start) / footprintPorts;
    // Six figures in the order of row 7's targets in main(); footprintBaseline() returns the same
    // six.
    return {double(constructed),
            double(opened),
            double(descriptors),
            microsPerCycle,
            double(liveHeapBytes() - heapAtStart),
            double(openDescriptors() - descriptorsAtStart)};
}

// A program without the library: a descriptor in an int, opened, put in raw
// mode and closed.
std::vector<double> footprintBaseline(const Line &line)
{
    const long long heapBefore = liveHeapBytes();
    const int descriptorsBefore = openDescriptors();
    // O_NOCTTY keeps the terminal from becoming the program's controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs started later.
    const int fd = ::open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        fail("open " + line.path);
    const long long opened = liveHeapBytes() - heapBefore;
    const int descriptors = openDescriptors() - descriptorsBefore;
    ::close(fd);

    const long long heapAtStart = liveHeapBytes();
    const int descriptorsAtStart = openDescriptors();
    const auto start = Clock::now();
    for (int i = 0; i < footprintPorts; ++i) {
        const int cycled = ::open(line.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (cycled < 0)
            fail("open " + line.path);
        // The least a program must do for a raw line, so the cycle time compares with a port's
        // open() and close().
        termios settings{};
        tcgetattr(cycled, &settings);
        cfmakeraw(&settings);
        tcsetattr(cycled, TCSAFLUSH, &settings);
        ::close(cycled);
    }
    const double microsPerCycle = 1e6 * secondsSince(start) / footprintPorts;
    // The first figure is a plain zero: a descriptor held in an int takes no heap.
    return {0.0,
            double(opened),
            double(descriptors),
            microsPerCycle,
            double(liveHeapBytes() - heapAtStart),
            double(openDescriptors() - descriptorsAtStart)};
}

// ---- Running and reporting ------------------------------------------------

// One round: the library's sample, then the baseline's; each returns one
// figure per row, in the order of `targets`. A warm-up pair, unrecorded,
// takes page faults and first-use allocations out of the rounds.
void alternate(int rounds, bool warmUp, const std::vector<Row *> &targets,
               const std::function<std::vector<double>()> &library,
               const std::function<std::vector<double>()> &baseline)
{
    // One exception, from either side, ends the remaining rounds and marks each target row. The
    // benchmark itself goes on with its other rows.
    try {
        if (warmUp) {
            library();
            baseline();
        }
        for (int round = 0; round < rounds; ++round) {
            // Both samples are taken before either is recorded, so a baseline that fails does not
            // leave the library with one figure more.
            const std::vector<double> a = library();
            const std::vector<double> b = baseline();
            for (std::size_t i = 0; i < targets.size(); ++i) {
                // at() throws if a sample returns fewer figures than there are targets, and the
                // mismatch is then reported in the table.
                targets[i]->library.push_back(a.at(i));
                targets[i]->baseline.push_back(b.at(i));
            }
        }
    } catch (const std::exception &e) {
        for (Row *row : targets)
            row->missing = std::string("failed: ") + e.what();
    }
}

std::string firstLineOf(const char *path, const char *key)
{
    // A file that cannot be read gives an empty string, and the report goes on without that
    // detail.
    FILE *file = std::fopen(path, "r");
    if (!file)
        return {};
    char text[512];
    std::string result;
    while (std::fgets(text, sizeof text, file)) {
        // Compares the start of the line with `key`; the first match ends the search.
        if (std::strncmp(text, key, std::strlen(key)) == 0) {
            // Takes what follows the first colon, or the whole line if it has none.
            const char *value = std::strchr(text, ':');
            result = value ? value + 1 : text;
            break;
        }
    }
    std::fclose(file);
    result.erase(0, result.find_first_not_of(" \t"));
    // If nothing but blanks is left, find_last_not_of returns npos; adding one wraps to 0 and the
    // string is emptied.
    result.erase(result.find_last_not_of(" \t\n") + 1);
    return result;
}

void printMachine(int rounds, int fewRounds)
{
    utsname system{};
    uname(&system);
    // Pages times page size: 4,194,304 pages of 4,096 bytes are shown as 16 GiB.
    const double memory = double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE));
    // The three load averages, without the counts that follow them.
    std::string load = firstLineOf("/proc/loadavg", "");
    std::size_t end = 0;
    // Looks for the third blank. In "0.10 0.20 0.30 1/500 900" it stops at 4, 9 and 14, and the
    // first 14 characters are the three averages. With fewer blanks the search ends at npos and
    // the text stays whole.
    for (int field = 0; field < 3 && end != std::string::npos; ++field)
        end = load.find(' ', end + (field > 0 ? 1 : 0));
    load = load.substr(0, end);
    std::printf("machine: %s, %ld cores online, %.0f GiB, %s %s, load average %s\n",
                firstLineOf("/proc/cpuinfo", "model name").c_str(),
                sysconf(_SC_NPROCESSORS_ONLN), memory / double(1ULL << 30), system.sysname,
                system.release, load.c_str());
    std::printf("build: Qt %s, %s, %s\n", qVersion(),
#if defined(__clang__)
                "clang " __clang_version__,
#else
                "g++ " __VERSION__,
#endif
#if defined(__OPTIMIZE__)
                "optimised"
#else
                "not optimised"
#endif
    );
    std::printf(
        "Library, then baseline, in each of %d rounds (%d for readLine(char *, qint64) and the "
        "idle wait).\nlibrary, baseline: medians over the rounds; spread: (max - min) / median; "
        "library/baseline: median of the\nper-round ratios. The baseline drives the same "
        "pseudo-terminal with write(2), poll(2) and read(2),\nin the EventDriven rows with a "
        "QSocketNotifier and read(2) in the same event loop; ports are opened\nReadWrite | "
        "Unbuffered except the buffered one of row 4.\n\n",
        rounds, fewRounds);
}

// What a helper program's output says besides its samples: the reason of a
// "missing <reason>" line, and the text of its "about <text>" lines.
struct Remarks
{
    // Empty when the output gave no reason; a later "missing" line replaces an earlier one.
    std::string missing;
    // Collects the lines in order, each with its newline put back.
    std::string about;
};

// Reads "sample <key> <library|baseline> <value>" lines into the rows named
// by their keys.
Remarks readSamples(FILE *input, const std::map<std::string, Row *> &byKey)
{
    Remarks remarks;
    char text[512];
    while (std::fgets(text, sizeof text, input)) {
        std::string line = text;
        // Removes a carriage return as well as the newline, so that output with Windows line ends
        // reads the same.
        line.erase(line.find_last_not_of("\r\n") + 1);
        // rfind with position 0 tests the beginning of the line only.
        if (line.rfind("missing ", 0) == 0) {
            remarks.missing = line.substr(8);
            continue;
        }
        if (line.rfind("about ", 0) == 0) {
            remarks.about += line.substr(6) + "\n";
            continue;
        }
        char key[64] = {};
        char side[16] = {};
        double value = 0;
        // The widths 63 and 15 leave room for the terminating zero in both arrays. "sample rx-p99
        // library 12.5" adds 12.5 to the library's side of that row; lines that do not fit the
        // pattern are skipped.
        if (std::sscanf(line.c_str(), "sample %63s %15s %lf", key, side, &value) != 3)
            continue;
        const auto found = byKey.find(key);
        // A key without a row is ignored, so a helper may print more than the table shows.
        if (found == byKey.end())
            continue;
        Row &row = *found->second;
        (std::strcmp(side, "library") == 0 ? row.library : row.baseline).push_back(value);
    }
    return remarks;
}

void markMissing(const std::map<std::string, Row *> &byKey, const std::string &why)
{
    // Replaces a reason that a row may already have.
    for (const auto &entry : byKey)
        entry.second->missing = why;
}

// The Windows backend lives in its own program: both backends define the
// class VarnSerialPort, so they cannot share one process.
void addWindowsRows(int rounds, std::deque<Row> &rows)
{
    std::map<std::string, Row *> byKey;
    // Appends a row and files its address under the key the helper prints. Appending to a deque
    // leaves the earlier addresses valid.
    auto add = [&](const char *key, Row row) {
        rows.push_back(std::move(row));
        byKey[key] = &rows.back();
    };
    add("rx-median", libraryBelow("6", "EventDriven push → readyRead() handled, median µs", 1,
                                  200, "µs"));
    add("rx-p99", untargeted("6", "EventDriven push → readyRead() handled, p99 µs", 1));
    add("tx-median", libraryBelow("6", "EventDriven write() → bytesWritten() handled, median µs",
                                  1, 200, "µs"));
    add("tx-p99", untargeted("6", "EventDriven write() → bytesWritten() handled, p99 µs", 1));
    add("handles-open", untargeted("7", "handles per open EventDriven port (Windows)", 0));
    add("handles-left",
        untargeted("7", "handles left after 1,000 EventDriven ports opened and closed", 0));

    char self[4096] = {};
    // readlink does not end the text with a zero, so the returned length is what bounds the
    // string.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string helper = length > 0 ? std::string(self, std::size_t(length)) : std::string();
    // Replaces the program's own name: "/opt/bench/varnport_bench" leads to
    // "/opt/bench/varnport_bench_win32". The helper must therefore lie in the same directory.
    helper = helper.substr(0, helper.rfind('/') + 1) + "varnport_bench_win32";
    if (access(helper.c_str(), X_OK) != 0) {
        markMissing(byKey, "not built (no Windows backend over the emulated layer)");
        return;
    }
    // popen hands the command to a shell; the quotes keep a path with blanks together.
    const std::string command = "'" + helper + "' " + std::to_string(rounds);
    FILE *output = popen(command.c_str(), "r");
    if (!output) {
        markMissing(byKey, "could not start varnport_bench_win32");
        return;
    }
    // Reads until the helper closes its output, so the pclose() that follows waits only for its
    // end.
    readSamples(output, byKey);
    const int status = pclose(output);
    // The number shown is the wait status from pclose(), in which exit code 1 appears as 256.
    // Samples read before the failure stay in their rows.
    if (status != 0)
        markMissing(byKey, "varnport_bench_win32 failed (status " + std::to_string(status) + ")");
}

// Row 6 under Wine, against a real Win32: scripts/bench cross-builds
// varnport_bench_wine, runs it through the Wine rig's harness and leaves what
// it printed in `path`, or a line "missing <reason>" when it could not.
// Returns the file's "about" lines.
std::string addWineRows(const char *path, std::deque<Row> &rows)
{
    // These rows have the same keys as the helper's output under Wine, and the same reader fills
    // them.
    std::map<std::string, Row *> byKey;
    auto add = [&](const char *key, const char *measure) {
        rows.push_back(untargeted("6", measure, 1));
        byKey[key] = &rows.back();
    };
    add("wine-echo-median",
        "EventDriven write() → echoed readyRead() handled under Wine, median µs");
    add("wine-echo-p99", "EventDriven write() → echoed readyRead() handled under Wine, p99 µs");
    add("wine-written-median",
        "EventDriven write() → bytesWritten() handled under Wine, median µs");
    add("wine-written-p99", "EventDriven write() → bytesWritten() handled under Wine, p99 µs");

    // main() passes null when no third argument was given; the rows then say so instead of staying
    // empty.
    if (!path) {
        markMissing(byKey, "not run (scripts/bench runs it under Wine)");
        return {};
    }
    FILE *input = std::fopen(path, "r");
    if (!input) {
        markMissing(byKey, std::string("no figures from Wine: cannot read ") + path);
        return {};
    }
    const Remarks remarks = readSamples(input, byKey);
    std::fclose(input);
    // A reason in the file stands for the whole run and marks all the rows added here.
    if (!remarks.missing.empty())
        markMissing(byKey, remarks.missing);
    for (const auto &entry : byKey) {
        Row &row = *entry.second;
        // A comparison needs both sides, so a row with just one of them is marked too, unless it
        // already has a reason.
        if (row.missing.empty() && (row.library.empty() || row.baseline.empty()))
            row.missing = std::string("no figures in ") + path;
    }
    return remarks.about;
}

} // namespace

int main(int argc, char **argv)
{
    // Usage: varnport_bench [rounds [rows [wine-figures]]]; rows as digits, "123"
    // runs rows 1 to 3, "a" row 10 (default: all, 1 to 10); wine-figures: the file where
    // scripts/bench left row 6's figures from Wine.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    // The slowest rows and the one-second waits take fewer rounds.
    const int fewRounds = std::min(rounds, 3);
    // One character selects one row, which is why row 10 goes by the letter a.
    const std::string selected = argc > 2 ? argv[2] : "123456789a";
    // Tells whether a row was asked for and, if so, announces it on stderr, where progress does
    // not mix with the report.
    auto runs = [&selected](char number, const char *title) {
        if (selected.find(number) == std::string::npos)
            return false;
        std::fprintf(stderr, "row %c: %s\n", number, title);
        return true;
    };
    qInstallMessageHandler(quietDebugOutput);
    // Rows 5, 8 and 9 run this thread's event loop.
    QCoreApplication application(argc, argv);
    // Line buffering lets the header appear at once even when stdout is a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    printMachine(rounds, fewRounds);

    // A deque keeps the rows in place while more are added.
    std::deque<Row> rows;
    auto row = [&rows](Row r) {
        rows.push_back(std::move(r));
        return &rows.back();
    };

    try {
        Line line;
        // Both ports stay open through the data-path rows; `buffered` serves the QByteArray part
        // of row 4.
        auto port = openPort(line, QIODevice::ReadWrite | QIODevice::Unbuffered);
        auto buffered = openPort(line, QIODevice::ReadWrite);

        if (runs('1', "bulk write")) {
            alternate(rounds, true,
                      {row(ratioAtLeast("1", "bulk write 32 MiB in 4 KiB writes, MiB/s", 1, 0.95)),
                       row(ratioAtMost("1", "bulk write, CPU ms per MiB", 3, 1.05))},
                      [&] { return bulkWriteLibrary(line, *port); },
                      [&] { return bulkWriteBaseline(line); });
        }
        if (runs('2', "bulk read")) {
            alternate(rounds, true,
                      {row(ratioAtLeast("2", "bulk read 32 MiB, bytesAvailable() + read(), MiB/s",
                                        1, 0.95)),
                       row(ratioAtMost("2", "bulk read, CPU ms per MiB", 3, 1.05))},
                      [&] { return bulkReadLibrary(line, *port); },
                      [&] { return bulkReadBaseline(line); });
        }
        if (runs('3', "round trip")) {
            alternate(rounds, true,
                      {row(ratioAtMost("3", "round trip of 1 byte ×20,000, median µs", 1, 1.05)),
                       row(untargeted("3", "round trip, p99 µs", 1))},
                      [&] { return roundTripLibrary(line, *port); },
                      [&] { return roundTripBaseline(line); });
        }
        if (runs('4', "lines")) {
            alternate(rounds, true,
                      {row(ratioAtLeast("4", "100,000 lines, buffered port, readLine() → "
                                             "QByteArray, lines/s",
                                        0, 0.90)),
                       row(ratioAtMost("4", "buffered readLine() → QByteArray, CPU ns per line",
                                       0, 1.10))},
                      [&] { return linesByteArray(line, *buffered); },
                      [&] { return linesBaselineByteArray(line); });
            // A byte per read(2): seconds per sample, and nothing left to warm up.
            alternate(fewRounds, false,
                      {row(untargeted("4", "100,000 lines, readLine(char *, qint64), lines/s", 0)),
                       row(untargeted("4", "readLine(char *, qint64), CPU ns per line", 0))},
                      [&] { return linesCharBuffer(line, *port); },
                      [&] { return linesBaselineCharBuffer(line); });
        }
        if (runs('5', "idle wait")) {
            // The idle wait lasts as long as the port's time-out, so it is raised to match the
            // baseline's poll.
            port->setTimeout(idleTimeoutMs);
            alternate(fewRounds, true,
                      {row(libraryBelow("5", "idle bytesAvailable() with a 1 s time-out, CPU µs",
                                        1, 1000, "µs")),
                       row(untargeted("5", "idle wait, wall ms", 1))},
                      [&] { return idleLibrary(line, *port); },
                      [&] { return idleBaseline(line); });
            // Put back because the same port's other waits count on 500 ms.
            port->setTimeout(portTimeoutMs);
            alternate(fewRounds, true,
                      {row(libraryBelow("5", "idle open EventDriven port in the event loop for "
                                             "1 s, CPU µs",
                                        1, 1000, "µs")),
                       row(untargeted("5", "idle EventDriven port, event-loop wake-ups in 1 s",
                                      0))},
                      [&] { return idleEventDrivenLibrary(line); },
                      [&] { return idleEventDrivenBaseline(line); });
        }
        if (runs('8', "EventDriven arrival")) {
            alternate(rounds, true,
                      {row(ratioAtMost("8", "EventDriven byte at the far end → readyRead() "
                                            "handled, median µs",
                                       1, 1.10)),
                       row(untargeted("8", "EventDriven arrival → readyRead() handled, p99 µs",
                                      1))},
                      [&] { return arrivalLibrary(line); },
                      [&] { return arrivalBaseline(line); });
        }
        if (runs('9', "EventDriven bulk read")) {
            alternate(rounds, true,
                      {row(ratioAtLeast("9", "bulk read 32 MiB, readyRead() + readAll(), MiB/s",
                                        1, 0.95)),
                       row(untargeted("9", "readyRead() bulk read, CPU ms per MiB", 3))},
                      [&] { return bulkEventsLibrary(line); },
                      [&] { return bulkEventsBaseline(line); });
        }
        if (runs('a', "EventDriven reads in small pieces")) {
            alternate(fewRounds, true,
                      {row(ratioAtMost("10", "64 MiB flood, 2 KiB read per readyRead(), CPU ms per "
                                             "MiB",
                                       2, 1.50)),
                       row(untargeted("10", "heap bytes held after the flood was read", 0))},
                      [&] { return piecesLibrary(line); },
                      [&] { return piecesBaseline(line); });
        }
        // Row 7 opens its ports without calling setExclusiveAccess(false), and it counts heap and
        // descriptors, so the shared ports are closed first.
        port.reset();
        buffered.reset();
        if (runs('7', "footprint")) {
            alternate(rounds, true,
                      {row(untargeted("7", "heap bytes, constructed port", 0)),
                       row(untargeted("7", "heap bytes, open port", 0)),
                       row(untargeted("7", "descriptors per open port", 0)),
                       row(untargeted("7", "open() + close(), µs per port", 1)),
                       row(untargeted("7", "heap bytes left after 1,000 ports opened and closed",
                                      0)),
                       row(untargeted("7", "descriptors left after 1,000 ports", 0))},
                      [&] { return footprintLibrary(line); },
                      [&] { return footprintBaseline(line); });
        }
    } catch (const std::exception &e) {
        // Failed samples are caught in alternate(). What arrives here comes from outside them,
        // such as a line or port that did not open, and it ends the program without a table.
        std::fprintf(stderr, "benchmark stopped: %s\n", e.what());
        return 1;
    }
    std::string wineAbout;
    // Runs after the block above, when the line and its descriptors are closed again.
    if (runs('6', "Windows backend over the emulated layer, and under Wine")) {
        addWindowsRows(rounds, rows);
        wineAbout = addWineRows(argc > 3 ? argv[3] : nullptr, rows);
    }

    // Row 6's program also counts handles, which belong with row 7.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        // Compares as numbers, since as text "10" would come before "2". Rows with equal numbers
        // keep their order. Sorting moves rows about, so pointers taken earlier no longer name the
        // same row; none is used after this.
        return std::stoi(a.number) < std::stoi(b.number);
    });
    std::printf("%s", formatTable(rows).c_str());
    if (!wineAbout.empty())
        std::printf("\nRow 6 under Wine: %s", wineAbout.c_str());
    return 0;
}
