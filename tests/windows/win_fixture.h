#ifndef WIN_FIXTURE_H
#define WIN_FIXTURE_H

// Shared pieces of the Windows backend suites, which run over the emulated
// Win32 layer.

#include <varnserialport.h>
#include <win32_emulation.h>

#include <QtTest>

#include <chrono>
#include <condition_variable>
#include <mutex>

Q_DECLARE_METATYPE(VarnSerialBase::QueryMode)

#if defined(__SANITIZE_THREAD__)
// QtCore is not built with ThreadSanitizer here, so QThread's teardown and
// QtTest's watchdog order their libc calls through QtCore's own mutexes,
// which it cannot see. What QtCore does inside libc is left unjudged; every
// access made by the port, the layer and the tests is still checked.
extern "C" __attribute__((visibility("default"))) const char *__tsan_default_options()
{
    return "ignore_noninstrumented_modules=1";
}
#endif

namespace fixture {

constexpr char port1[] = "COM1";
constexpr char port2[] = "COM2";
// The events a port object holds: one for the monitor's wait, one with which
// EventDriven writes wake the monitor, one for the read and one for the
// write in progress.
constexpr int eventsPerPort = 4;
constexpr QIODevice::OpenMode readWrite = QIODevice::ReadWrite | QIODevice::Unbuffered;

// Modem inputs of a peer that is ready to receive: the ports default to
// hardware flow control, which holds output while CTS is low.
inline void setPeerLines(const char *port, bool dsr)
{
    win32emu::setModemLines(port, true, dsr, false, false);
}

// A fresh driver with two ports and no failures; any warning nobody
// announced with QTest::ignoreMessage fails the test.
inline void startTest()
{
    win32emu::reset();
    win32emu::addPort(port1);
    win32emu::addPort(port2);
    setPeerLines(port1, false);
    setPeerLines(port2, false);
#if QT_VERSION >= QT_VERSION_CHECK(6, 3, 0)
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
#endif
}

// Every port of a test is gone by now, so each handle it made must have been
// closed, exactly once.
inline void verifyHandlesReleased()
{
    QCOMPARE(win32emu::liveHandles(), 0);
    QCOMPARE(win32emu::invalidCloses(), 0);
}

// Reaches the monitor thread object, which the backend keeps protected.
class ProbePort : public VarnSerialPort
{
public:
    using VarnSerialPort::VarnSerialPort;

    bool monitorRunning() const { return overlapThread->isRunning(); }
    qint32 storedTimeout() const { return Settings.Timeout_Millisec; }
    // Past QIODevice's open-mode test, straight to the device.
    qint64 writeRaw(const char *data, qint64 size) { return writeData(data, size); }
};

// Holds a thread (the monitor, in a slot connected directly) until the test
// lets it go, and tells the test when it has arrived.
class Gate
{
public:
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    bool waitForArrival()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [this] { return arrived_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

} // namespace fixture

#endif
