// Row 6 of the benchmark under Wine: the Windows backend in EventDriven mode
// on a real Win32, over the rig's pseudo-terminal, whose far end echoes,
// against a monitor written with plain Win32 calls that posts to the same Qt
// event loop. The two take turns on the one port: open, measure, close.
// Prints "sample <key> <library|baseline> <value>" lines for varnport_bench.
// Usage, through the rig's harness, which names the port in
// VARNPORT_RIG_PORT: varnport_bench_wine [rounds]

#include "bench_support.h"

#include <varnserialport.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

constexpr int writesPerSample = 500;
// Far above any real wait: what makes no progress for this long never will.
constexpr int stallBoundMs = 10000;
constexpr int stalledExitCode = 3;
const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};

void quietDebugOutput(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

void check(bool ok, const std::string &what)
{
    if (!ok)
        throw std::runtime_error(what + " failed, error " + std::to_string(GetLastError()));
}

// Ends the process with a message when the main thread stops making
// progress: a call or an event that never returns cannot be taken back, and
// the run must say what hung instead of hanging.
class Watchdog
{
public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            quitting_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    // From now on the main thread does `what`; `detail`, called on the
    // watchdog's thread, may add where it stands.
    void watch(std::string what, std::function<std::string()> detail = {})
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        what_ = std::move(what);
        detail_ = std::move(detail);
        ++generation_;
    }
    void beat() { beats_.fetch_add(1, std::memory_order_relaxed); }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        unsigned long long generation = generation_;
        unsigned long long beats = beats_;
        auto since = Clock::now();
        while (!quitting_) {
            wake_.wait_for(lock, std::chrono::milliseconds(250));
            if (generation != generation_ || beats != beats_) {
                generation = generation_;
                beats = beats_;
                since = Clock::now();
                continue;
            }
            if (what_.empty() || microsecondsBetween(since, Clock::now()) < 1000.0 * stallBoundMs)
                continue;
            const std::string detail = detail_ ? detail_() : std::string();
            std::fprintf(stderr, "varnport_bench_wine: %s: no progress for %d s%s%s\n",
                         what_.c_str(), stallBoundMs / 1000, detail.empty() ? "" : ", ",
                         detail.c_str());
            std::fflush(stderr);
            std::_Exit(stalledExitCode);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool quitting_ = false;
    std::string what_;
    std::function<std::string()> detail_;
    unsigned long long generation_ = 0;
    std::atomic<unsigned long long> beats_{0};
    std::thread thread_;
};

// What a side reports into an exchange, from handlers in the event loop: the
// bytes a readyRead() handler read (-1: the read failed), and the count a
// bytesWritten() carried.
struct Reports
{
    std::function<void(const char *data, qint64 count)> echoed;
    std::function<void(qint64 bytes)> written;
};
using Write = std::function<bool(char byte)>;
// Connects the side's events to the reports; `context` ends with the
// exchange, and with it the connections and the events still queued.
using Hook = std::function<void(QObject &context, const Reports &reports)>;

// Writes one byte, and the next once the echo of the last has been read in
// a readyRead() handler and its bytesWritten() handled, both in this
// thread's event loop. Returns the medians and p99 of both latencies.
std::vector<double> exchange(const std::string &side, Watchdog &watchdog, const Write &write,
                             const Hook &hook)
{
    std::vector<double> echoMicros;
    std::vector<double> writtenMicros;
    echoMicros.reserve(writesPerSample);
    writtenMicros.reserve(writesPerSample);
    Clock::time_point writtenAt;
    char sent = 0;
    std::atomic<int> writes{0};
    std::atomic<bool> echoDue{false};
    std::atomic<bool> writtenDue{false};
    std::string failure;
    QEventLoop loop;
    auto stop = [&](const std::string &why) {
        if (failure.empty())
            failure = why;
        loop.quit();
    };
    auto writeNext = [&] {
        if (echoDue || writtenDue)
            return;
        if (writes == writesPerSample) {
            loop.quit();
            return;
        }
        watchdog.beat();
        sent = char('a' + writes % 26);
        ++writes;
        echoDue = true;
        writtenDue = true;
        writtenAt = Clock::now();
        if (!write(sent))
            stop("write() of one byte failed");
    };
    Reports reports;
    reports.echoed = [&](const char *data, qint64 count) {
        const auto now = Clock::now();
        if (count < 0)
            stop("a read in the readyRead() handler failed");
        else if (count > 0 && (!echoDue || count != 1 || data[0] != sent))
            stop("the echo brought other bytes than the one written");
        else if (count > 0) {
            echoMicros.push_back(microsecondsBetween(writtenAt, now));
            echoDue = false;
            writeNext();
        }
    };
    reports.written = [&](qint64 bytes) {
        const auto now = Clock::now();
        // A report of nothing written answers no write.
        if (bytes > 0 && (!writtenDue || bytes != 1))
            stop("bytesWritten() reported " + std::to_string(bytes) + " bytes for one written");
        else if (bytes > 0) {
            writtenMicros.push_back(microsecondsBetween(writtenAt, now));
            writtenDue = false;
            writeNext();
        }
    };
    {
        // The watchdog must not look at this frame once it is gone.
        struct Unwatch
        {
            Watchdog &watchdog;
            const std::string &side;
            ~Unwatch() { watchdog.watch(side + ": after the exchange"); }
        } unwatch{watchdog, side};
        watchdog.watch(side + ": one byte at a time", [&] {
            std::string awaited = echoDue ? "its echoed readyRead()" : "";
            if (writtenDue)
                awaited += (awaited.empty() ? "" : " and ") + std::string("its bytesWritten()");
            return "write " + std::to_string(writes) + " of " + std::to_string(writesPerSample)
                 + (awaited.empty() ? " was answered" : " waits for " + awaited);
        });
        QObject context;
        hook(context, reports);
        QTimer::singleShot(0, &context, writeNext);
        loop.exec();
    }
    if (!failure.empty())
        throw std::runtime_error(side + ": " + failure + " (write " + std::to_string(writes) + ")");
    return {median(echoMicros), quantile(echoMicros, 0.99), median(writtenMicros),
            quantile(writtenMicros, 0.99)};
}

std::vector<double> sampleLibrary(const QString &name, Watchdog &watchdog)
{
    watchdog.watch("library: open()");
    VarnSerialPort port(name, settings, VarnSerialBase::EventDriven);
    if (!port.open(QIODevice::ReadWrite | QIODevice::Unbuffered))
        throw std::runtime_error("library: open() of " + name.toStdString() + " failed, error "
                                 + std::to_string(port.lastError()));
    std::vector<double> figures;
    try {
        figures = exchange(
            "library", watchdog, [&port](char byte) { return port.write(&byte, 1) == 1; },
            [&port](QObject &context, const Reports &reports) {
                QObject::connect(&port, &QIODevice::readyRead, &context, [&port, reports] {
                    char data[16];
                    const qint64 count = port.read(data, sizeof data);
                    reports.echoed(data, count);
                });
                QObject::connect(&port, &QIODevice::bytesWritten, &context, reports.written);
            });
    } catch (const std::exception &e) {
        watchdog.watch(std::string("library: close() after \"") + e.what() + "\"");
        port.close();
        throw;
    }
    watchdog.watch("library: close()");
    port.close();
    return figures;
}

// The baseline: an overlapped handle and a thread that waits for its
// communication events and posts each to the main thread as a queued call,
// as the library's monitor does with a queued signal. The handlers in the
// main thread read what is queued, and report the writes that have finished.
class PlainMonitor
{
public:
    explicit PlainMonitor(const QString &name)
        : handle_(CreateFileA(name.toLatin1().constData(), GENERIC_READ | GENERIC_WRITE, 0,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr)),
          waitEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        check(handle_ != INVALID_HANDLE_VALUE, "baseline: CreateFileA " + name.toStdString());
        DCB line{};
        line.DCBlength = sizeof line;
        check(GetCommState(handle_, &line), "baseline: GetCommState");
        line.BaudRate = CBR_115200;
        line.ByteSize = 8;
        line.Parity = NOPARITY;
        line.StopBits = ONESTOPBIT;
        line.fBinary = TRUE;
        line.fParity = FALSE;
        line.fOutxCtsFlow = FALSE;
        line.fOutxDsrFlow = FALSE;
        line.fRtsControl = RTS_CONTROL_DISABLE;
        line.fOutX = FALSE;
        line.fInX = FALSE;
        line.fAbortOnError = FALSE;
        check(SetCommState(handle_, &line), "baseline: SetCommState");
        COMMTIMEOUTS immediate{};
        immediate.ReadIntervalTimeout = MAXDWORD;
        check(SetCommTimeouts(handle_, &immediate), "baseline: SetCommTimeouts");
        check(SetCommMask(handle_, EV_RXCHAR | EV_TXEMPTY), "baseline: SetCommMask");
        thread_ = std::thread([this] { run(); });
    }
    ~PlainMonitor()
    {
        stopping_ = true;
        SetCommMask(handle_, 0);
        thread_.join();
        if (writing_)
            CancelIo(handle_);
        CloseHandle(handle_);
        CloseHandle(writeEvent_);
        CloseHandle(readEvent_);
        CloseHandle(waitEvent_);
    }
    PlainMonitor(const PlainMonitor &) = delete;
    PlainMonitor &operator=(const PlainMonitor &) = delete;

    // Called in the main thread for each event that names them.
    std::function<void()> onReceived;
    std::function<void()> onTransmitted;

    // Reads only what ClearCommError says is queued: on Wine an overlapped
    // read of an empty queue stays pending whatever the time-outs. -1: the
    // read failed.
    qint64 read(char *data, DWORD size)
    {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_, &errors, &status))
            return -1;
        const DWORD queued = std::min(size, status.cbInQue);
        if (queued == 0)
            return 0;
        OVERLAPPED request{};
        request.hEvent = readEvent_;
        DWORD count = 0;
        if (!ReadFile(handle_, data, queued, &count, &request)
            && !(GetLastError() == ERROR_IO_PENDING
                 && GetOverlappedResult(handle_, &request, &count, TRUE)))
            return -1;
        return count;
    }

    // One write at a time: the exchange writes again only after this one
    // was reported.
    bool write(char byte)
    {
        if (writing_)
            return false;
        byte_ = byte;
        write_ = OVERLAPPED{};
        write_.hEvent = writeEvent_;
        DWORD count = 0;
        if (WriteFile(handle_, &byte_, 1, &count, &write_)) {
            unreported_ += count;
            return true;
        }
        writing_ = GetLastError() == ERROR_IO_PENDING;
        return writing_;
    }

    // The bytes of the writes that have finished since the last call, without
    // waiting for one still in flight.
    DWORD takeWritten()
    {
        DWORD count = 0;
        if (writing_ && GetOverlappedResult(handle_, &write_, &count, FALSE)) {
            writing_ = false;
            unreported_ += count;
        }
        const DWORD written = unreported_;
        unreported_ = 0;
        return written;
    }

private:
    void run()
    {
        while (!stopping_) {
            DWORD events = 0;
            OVERLAPPED wait{};
            wait.hEvent = waitEvent_;
            ResetEvent(waitEvent_);
            if (!WaitCommEvent(handle_, &events, &wait)) {
                if (GetLastError() != ERROR_IO_PENDING)
                    return;
                if (WaitForSingleObject(waitEvent_, INFINITE) != WAIT_OBJECT_0)
                    return;
                DWORD transferred = 0;
                if (!GetOverlappedResult(handle_, &wait, &transferred, FALSE))
                    return;
            }
            if (stopping_)
                return;
            QMetaObject::invokeMethod(
                &context_,
                [this, events] {
                    if ((events & EV_RXCHAR) && onReceived)
                        onReceived();
                    if ((events & EV_TXEMPTY) && onTransmitted)
                        onTransmitted();
                },
                Qt::QueuedConnection);
        }
    }

    HANDLE handle_;
    HANDLE waitEvent_;
    HANDLE readEvent_;
    HANDLE writeEvent_;
    OVERLAPPED write_{};
    char byte_ = 0;
    bool writing_ = false;
    DWORD unreported_ = 0;
    QObject context_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::vector<double> sampleBaseline(const QString &name, Watchdog &watchdog)
{
    watchdog.watch("baseline: open");
    PlainMonitor monitor(name);
    std::vector<double> figures;
    try {
        figures = exchange(
            "baseline", watchdog, [&monitor](char byte) { return monitor.write(byte); },
            [&monitor](QObject &, const Reports &reports) {
                monitor.onReceived = [&monitor, reports] {
                    char data[16];
                    const qint64 count = monitor.read(data, sizeof data);
                    reports.echoed(data, count);
                };
                monitor.onTransmitted = [&monitor, reports] {
                    reports.written(monitor.takeWritten());
                };
            });
    } catch (const std::exception &e) {
        watchdog.watch(std::string("baseline: close after \"") + e.what() + "\"");
        throw;
    }
    monitor.onReceived = nullptr;
    monitor.onTransmitted = nullptr;
    watchdog.watch("baseline: close");
    return figures;
}

void report(const char *key, const char *side, double value)
{
    std::printf("sample %s %s %.6f\n", key, side, value);
}

// Wine names its version through an export of its ntdll; Windows has none.
std::string wineVersion()
{
    using Version = const char *(CDECL *)();
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto version = ntdll ? reinterpret_cast<Version>(reinterpret_cast<void (*)()>(
                                     GetProcAddress(ntdll, "wine_get_version")))
                               : nullptr;
    return version ? std::string("Wine ") + version() : std::string("not Wine");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietDebugOutput);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const QString rigPort = qEnvironmentVariable("VARNPORT_RIG_PORT");
    if (rigPort.isEmpty()) {
        std::fprintf(stderr, "varnport_bench_wine: run it through the rig's wine_harness, "
                             "which names the port in VARNPORT_RIG_PORT\n");
        return 2;
    }
    // Win32 opens COM10 and above only by their device path.
    const QString name = QStringLiteral("\\\\.\\") + rigPort;
    const char *keys[] = {"wine-echo-median", "wine-echo-p99", "wine-written-median",
                          "wine-written-p99"};
    std::printf("about %s, Qt %s for Windows, g++ %s; library and baseline in turn on %s, "
                "%d one-byte writes each per round\n",
                wineVersion().c_str(), qVersion(), __VERSION__, qPrintable(name), writesPerSample);
    Watchdog watchdog;
    try {
        // A warm-up pair, unrecorded: the first opens start Wine's services.
        sampleLibrary(name, watchdog);
        sampleBaseline(name, watchdog);
        for (int round = 0; round < rounds; ++round) {
            const std::vector<double> library = sampleLibrary(name, watchdog);
            const std::vector<double> baseline = sampleBaseline(name, watchdog);
            for (std::size_t i = 0; i < std::size(keys); ++i) {
                report(keys[i], "library", library.at(i));
                report(keys[i], "baseline", baseline.at(i));
            }
            // Windows' C library buffers a pipe fully, whatever setvbuf asks.
            std::fflush(stdout);
        }
    } catch (const std::exception &e) {
        watchdog.watch("exit after a failure");
        std::fprintf(stderr, "varnport_bench_wine: %s\n", e.what());
        return 1;
    }
    watchdog.watch("exit");
    return 0;
}
