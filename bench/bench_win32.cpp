// Row 6 of the benchmark: the Windows backend in EventDriven mode over the
// emulated Win32 layer, against a monitor written with plain Win32 calls over
// the same layer that hands its events to the same Qt event loop. Prints
// "sample <key> <library|baseline> <value>" lines for varnport_bench.

#include "bench_support.h"

#include <varnserialport.h>
#include <win32_emulation.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QSemaphore>
#include <QtCore/QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace bench;

namespace {

constexpr char libraryPort[] = "COM1";
constexpr char baselinePort[] = "COM2";
constexpr int eventsPerSample = 5000;
constexpr int footprintPorts = 1000;
const PortSettings settings = {BAUD115200, DATA_8, PAR_NONE, STOP_1, FLOW_OFF, 500};

void quietDebugOutput(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

void check(bool ok, const char *what)
{
    if (!ok)
        throw std::runtime_error(std::string(what) + " failed, error "
                                 + std::to_string(GetLastError()));
}

std::vector<double> summary(const std::vector<double> &micros)
{
    return {median(micros), quantile(micros, 0.99)};
}

void report(const char *key, const char *side, double value)
{
    std::printf("sample %s %s %.6f\n", key, side, value);
}

// The baseline: an overlapped handle and a thread that waits for its
// communication events and posts each to `context`, in the main thread, as a
// queued call: what the library's monitor does with a queued signal.
class PlainMonitor
{
public:
    PlainMonitor()
        : handle_(CreateFileA(baselinePort, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr)),
          waitEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          readEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          writeEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr))
    {
        check(handle_ != INVALID_HANDLE_VALUE, "CreateFileA");
        COMMTIMEOUTS immediate{};
        immediate.ReadIntervalTimeout = MAXDWORD;
        check(SetCommTimeouts(handle_, &immediate), "SetCommTimeouts");
        check(SetCommMask(handle_, EV_RXCHAR | EV_TXEMPTY), "SetCommMask");
        thread_ = std::thread([this] { run(); });
    }
    ~PlainMonitor()
    {
        stopping_ = true;
        SetCommMask(handle_, 0);
        thread_.join();
        CloseHandle(writeEvent_);
        CloseHandle(readEvent_);
        CloseHandle(waitEvent_);
        CloseHandle(handle_);
    }
    PlainMonitor(const PlainMonitor &) = delete;
    PlainMonitor &operator=(const PlainMonitor &) = delete;

    // Called in the main thread for each event.
    std::function<void()> onReceived;
    std::function<void()> onWritten;

    // Both return what moved; a failed call moved nothing.
    DWORD read(char *data, DWORD size)
    {
        OVERLAPPED request{};
        request.hEvent = readEvent_;
        DWORD count = 0;
        if (!ReadFile(handle_, data, size, &count, &request)
            && !(GetLastError() == ERROR_IO_PENDING
                 && GetOverlappedResult(handle_, &request, &count, TRUE)))
            return 0;
        return count;
    }

    bool write(const char *data, DWORD size)
    {
        OVERLAPPED request{};
        request.hEvent = writeEvent_;
        DWORD count = 0;
        if (!WriteFile(handle_, data, size, &count, &request)
            && !(GetLastError() == ERROR_IO_PENDING
                 && GetOverlappedResult(handle_, &request, &count, TRUE)))
            return false;
        return count == size;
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
                    if ((events & EV_TXEMPTY) && onWritten)
                        onWritten();
                },
                Qt::QueuedConnection);
        }
    }

    HANDLE handle_;
    HANDLE waitEvent_;
    HANDLE readEvent_;
    HANDLE writeEvent_;
    QObject context_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// What a handler in the event loop reports: the event it waited for came,
// and the byte it read (or false: the sample is void). Exceptions must not
// cross Qt's event loop.
using Handled = std::function<void(bool ok)>;
using Arm = std::function<void(const Handled &)>;

// Pushes one byte at a time into the emulated driver from a thread of its
// own, each after the previous one was handled; `arm` connects the handler.
std::vector<double> receive(const char *portName, const Arm &arm)
{
    std::vector<double> micros;
    micros.reserve(eventsPerSample);
    std::atomic<Clock::time_point> pushedAt{Clock::now()};
    std::atomic<bool> failed{false};
    QSemaphore turn;
    QEventLoop loop;
    arm([&](bool ok) {
        micros.push_back(microsecondsBetween(pushedAt.load(), Clock::now()));
        failed = failed || !ok;
        if (int(micros.size()) == eventsPerSample || failed)
            loop.quit();
        turn.release();
    });
    std::thread pusher([&] {
        for (int i = 0; i < eventsPerSample && !failed; ++i) {
            pushedAt = Clock::now();
            win32emu::pushReceived(portName, "x");
            turn.acquire();
        }
    });
    loop.exec();
    pusher.join();
    if (failed)
        throw std::runtime_error(std::string("no byte read on ") + portName);
    return summary(micros);
}

std::vector<double> receiveLibrary(VarnSerialPort &port)
{
    QObject context;
    return receive(libraryPort, [&](const Handled &handled) {
        QObject::connect(&port, &QIODevice::readyRead, &context, [&port, handled] {
            char byte[16];
            handled(port.read(byte, sizeof byte) == 1);
        });
    });
}

std::vector<double> receiveBaseline(PlainMonitor &monitor)
{
    std::vector<double> result = receive(baselinePort, [&](const Handled &handled) {
        monitor.onReceived = [&monitor, handled] {
            char byte[16];
            handled(monitor.read(byte, sizeof byte) == 1);
        };
    });
    monitor.onReceived = nullptr;
    return result;
}

// Writes one byte, and the next once bytesWritten (or the baseline's
// EV_TXEMPTY) has been handled in the event loop.
std::vector<double> transmit(const char *portName, const std::function<bool(const char *)> &write,
                             const Arm &arm)
{
    std::vector<double> micros;
    micros.reserve(eventsPerSample);
    Clock::time_point writtenAt;
    bool failed = false;
    QEventLoop loop;
    auto writeOne = [&] {
        writtenAt = Clock::now();
        failed = !write("x");
        if (failed)
            loop.quit();
    };
    arm([&](bool) {
        micros.push_back(microsecondsBetween(writtenAt, Clock::now()));
        if (win32emu::takeTransmitted(portName) != "x")
            failed = true;
        if (int(micros.size()) == eventsPerSample || failed)
            loop.quit();
        else
            writeOne();
    });
    QTimer::singleShot(0, &loop, writeOne);
    loop.exec();
    if (failed)
        throw std::runtime_error(std::string("a write went astray on ") + portName);
    return summary(micros);
}

std::vector<double> transmitLibrary(VarnSerialPort &port)
{
    QObject context;
    return transmit(
        libraryPort,
        [&port](const char *byte) { return port.write(byte, 1) == 1; },
        [&](const Handled &handled) {
            // A report of nothing written answers no write of this sample.
            QObject::connect(&port, &QIODevice::bytesWritten, &context, [handled](qint64 bytes) {
                if (bytes > 0)
                    handled(true);
            });
        });
}

std::vector<double> transmitBaseline(PlainMonitor &monitor)
{
    std::vector<double> result = transmit(
        baselinePort, [&monitor](const char *byte) { return monitor.write(byte, 1); },
        [&](const Handled &handled) { monitor.onWritten = [handled] { handled(true); }; });
    monitor.onWritten = nullptr;
    return result;
}

// Handles per open port, and the handles that 1,000 ports opened and closed
// leave. Heap bytes are not compared here: each open starts a monitor thread,
// and the C library's cache of thread stacks moves a few hundred bytes of
// thread bookkeeping in and out of the heap at its own pace.
std::unique_ptr<VarnSerialPort> openEventDriven()
{
    auto port = std::make_unique<VarnSerialPort>(QString::fromLatin1(libraryPort), settings,
                                                 VarnSerialBase::EventDriven);
    check(port->open(QIODevice::ReadWrite | QIODevice::Unbuffered), "open");
    return port;
}

std::vector<double> footprintLibrary()
{
    const int before = win32emu::liveHandles();
    std::vector<double> figures;
    {
        const auto port = openEventDriven();
        figures.push_back(win32emu::liveHandles() - before);
    }
    for (int i = 0; i < footprintPorts; ++i)
        openEventDriven()->close();
    figures.push_back(win32emu::liveHandles() - before);
    return figures;
}

std::vector<double> footprintBaseline()
{
    const int before = win32emu::liveHandles();
    auto openPlain = [] {
        HANDLE file = CreateFileA(libraryPort, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        check(file != INVALID_HANDLE_VALUE, "CreateFileA");
        check(SetCommMask(file, EV_RXCHAR | EV_TXEMPTY), "SetCommMask");
        return std::make_pair(file, CreateEventW(nullptr, TRUE, FALSE, nullptr));
    };
    std::vector<double> figures;
    {
        const auto [file, event] = openPlain();
        figures.push_back(win32emu::liveHandles() - before);
        CloseHandle(event);
        CloseHandle(file);
    }
    for (int i = 0; i < footprintPorts; ++i) {
        const auto [file, event] = openPlain();
        CloseHandle(event);
        CloseHandle(file);
    }
    figures.push_back(win32emu::liveHandles() - before);
    return figures;
}

void alternate(int rounds, const std::vector<const char *> &keys,
               const std::function<std::vector<double>()> &library,
               const std::function<std::vector<double>()> &baseline)
{
    library();
    baseline();
    for (int round = 0; round < rounds; ++round) {
        const std::vector<double> a = library();
        const std::vector<double> b = baseline();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            report(keys[i], "library", a.at(i));
            report(keys[i], "baseline", b.at(i));
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quietDebugOutput);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    try {
        win32emu::reset();
        win32emu::addPort(libraryPort);
        win32emu::addPort(baselinePort);
        {
            const auto port = openEventDriven();
            PlainMonitor monitor;
            alternate(rounds, {"rx-median", "rx-p99"}, [&] { return receiveLibrary(*port); },
                      [&] { return receiveBaseline(monitor); });
            alternate(rounds, {"tx-median", "tx-p99"}, [&] { return transmitLibrary(*port); },
                      [&] { return transmitBaseline(monitor); });
        }
        alternate(rounds, {"handles-open", "handles-left"}, footprintLibrary,
                  footprintBaseline);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "varnport_bench_win32: %s\n", e.what());
        return 1;
    }
    return 0;
}
