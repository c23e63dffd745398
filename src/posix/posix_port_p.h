// What the units of the POSIX backend share: descriptor guards, the notices
// a port posts to its own thread, the helpers each unit offers the others,
// and the objects a port holds while open.
#ifndef VARNPORT_POSIX_PORT_P_H
#define VARNPORT_POSIX_PORT_P_H

#include "posix_varnserialport.h"
#include "chunkqueue_p.h"
#include "varnportlock_p.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QEvent>
#include <QtCore/QSocketNotifier>

#include <QtCore/QRecursiveMutex>

#include <atomic>
#include <memory>
#include <cerrno>
#include <functional>
#include <shared_mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnposix {

// Where a port name leads. An absolute path is used as it is; a relative
// name ("ttyUSB0", "serial/by-id/...") lies below the device root, /dev or
// VARNPORT_DEV_ROOT. An empty name stays empty and fails to open.
struct DeviceName
{
    QString path;
    QString root;
    // A ".." component could lead a name read from configuration to files
    // outside the root: such a name is refused, never opened.
    bool climbsOut = false;
};

// Owns a descriptor until it is handed on, so every early return closes it.
class UniqueFd
{
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd()
    {
        // The reason of the failure that closes it must outlive the close.
        const int error = errno;
        if (fd_ >= 0)
            ::close(fd_);
        errno = error;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// An EventDriven port reads at most this much per arrival, as poll(2)
// callers commonly do; a pseudo-terminal hands over far less at a time.
constexpr std::size_t arrivalChunk = 64 * 1024;

// How long flush() and close() wait for the line to take more of the kept
// output, after a time-out of 0 or less.
constexpr int defaultStallMs = 500;

// Runs an edit under the port's mutex and returns what it returns.
template <typename Edit>
bool underLock(QRecursiveMutex *mutex, Edit edit)
{
    const VarnPortLock lock(mutex);
    return edit();
}

// What other threads and an earlier thread of the port hand to the port's
// thread, through its event queue (which follows the port when it moves).
class PortNotice : public QEvent
{
public:
    enum Kind { DsrChange, AttachNotifiers, ResumeReading };

    PortNotice(Kind kind, quint64 generation, bool level = false)
        : QEvent(eventType()), kind(kind), generation(generation), level(level)
    {
    }

    static QEvent::Type eventType()
    {
        static const auto type = QEvent::Type(QEvent::registerEventType());
        return type;
    }

    const Kind kind;
    const quint64 generation;
    const bool level;
};

// A notifier that calls back, on the Qt 5 and Qt 6 signatures alike.
class DeviceNotifier : public QSocketNotifier
{
public:
    DeviceNotifier(int fd, std::function<void()> ready, QObject *parent)
        : QSocketNotifier(fd, QSocketNotifier::Read, parent), ready_(std::move(ready))
    {
    }

protected:
    bool event(QEvent *e) override
    {
        if (e->type() != QEvent::SockAct)
            return QSocketNotifier::event(e);
        ready_();
        return true;
    }

private:
    std::function<void()> ready_;
};

// Holds the device for a call that uses its descriptor outside the port's
// mutex; close() waits for every holder to leave.
class DeviceUse
{
public:
    explicit DeviceUse(std::shared_mutex &use) : lock_(use) {}

private:
    // Declared first, released last: a failure recorded under the use is
    // announced only once the use is left.
    PortLockHeld held_;
    std::shared_lock<std::shared_mutex> lock_;
};

// The most bytes an EventDriven port keeps for the driver: a write that
// would keep more fails whole, so a far end that never reads cannot grow the
// process without limit.
constexpr qint64 keptLimit = 64 * 1024 * 1024;

// posix_varnserialport.cpp
ssize_t readOnce(int fd, char *data, size_t size);

ssize_t writeOnce(int fd, const char *data, size_t size);

// device_ownership.cpp
// Opens the device read-write without creating it, without making it the
// controlling terminal, without waiting for a carrier and without handing it
// to programs we exec. Returns -1 with errno set on failure.
int openTerminal(const QString &path);

DeviceName resolveDeviceName(const QString &name);

// At most `limit` bytes of a file; /proc files tell no size beforehand.
QByteArray readBounded(const char *path, qsizetype limit);

// The process whose flock() holds the file, as /proc/locks lists it:
// "1: FLOCK  ADVISORY  WRITE 1234 00:05:123 0 EOF", the file given as the
// major and minor of its file system in hex and its inode; waiters ("->")
// hold nothing. 0 when no line tells.
qint64 flockHolder(const struct stat &file);

// A process names itself: its control characters become U+FFFD, as the
// enumerator does with what sysfs says, so the name cannot steer a terminal.
QString printable(const QByteArray &bytes);

// Why open() found the device taken: the system's word for it, the device,
// and who holds it where /proc/locks and /proc/<pid>/comm tell.
QString busyReason(const QString &path);

// The terminal side of a Unix 98 pseudo-terminal, told by its device number.
bool isPseudoTerminal(int fd);

// settings_rules.cpp
void warnUnknown(const char *setting, quint32 value);

// Every refusal of the device is said, with the system's reason.
void warnRefused(const char *what, int error);

// The character size on the line: space parity rides on one more data bit,
// which is always 0, so the stored data bits stay what the caller asked for.
tcflag_t characterSize(DataBitsType dataBits, ParityType parity);

// True when the device holds what was written but for the character size and
// the parity flag.
bool heldAllButSizeAndParity(const termios &device, const termios &written);

// True when the device keeps the bits the setters write. A driver that cannot
// run a setting may take the write and keep its old bits (a USB adapter
// without 5 or 6 data bits keeps CS8) without failing it.
bool deviceTookSettings(const termios &device, const termios &written);

// What the device has, as far as the enumerations can name it; whatever they
// cannot name stays as stored.
void storeSettingsOf(const termios &t, PortSettings &settings);

// The edits of one setting on a termios image, free of any device.
void applyBaudRate(termios &t, speed_t speed);

void applyDataBits(termios &t, tcflag_t size);

void applyParity(termios &t, tcflag_t set, tcflag_t clear);

void applyStopBits(termios &t, bool twoStopBits);


// VTIME counts tenths of a second in one byte: longer time-outs saturate
// instead of wrapping, and a negative one means no wait.
void applyTimeout(termios &t, qint32 millisec);

void applyRawMode(termios &t);

qint32 clampTimeout(long millisec);

// waits.cpp
// The wait of bytesAvailable() in milliseconds; a negative record polls.
int waitMilliseconds(const timeval &record);

// Waits for `events` on the device, for close() to signal `wake` or for
// `also` to become readable (none when negative), and returns what poll()
// returns; `closing` tells that close() ended the wait.
int waitForDevice(pollfd &device, int wake, int timeout, bool &closing, int also = -1);

// True once close() has signalled `wake`.
bool closingSignalled(int wake);

// How long the output may stand still, or take in all for close(), under a
// time-out of `timeoutMs`.
int outputStallMs(qint32 timeoutMs);

// poll()'s time-out for what is left until the deadline: -1 for none.
int pollMilliseconds(const QDeadlineTimer &deadline);

// The driver sends its queue at the line's speed: close() waits while the
// queue shrinks, giving up when it stands still for `stallMs`, and at most
// `stallMs` plus twice the time its bytes take on the line.
void waitForDriverQueue(int fd, int stallMs, qint32 rate);

// device_loss.cpp
// True when the terminal has hung up or failed.
bool hungUp(int fd);

// The errors of a terminal that went away: a USB adapter unplugged, a
// hung-up line, the far end of a pseudo-terminal closed. EIO counts only on
// a terminal that has hung up: a driver also gives it for a transfer that
// failed on a device still there.
bool meansDeviceGone(int fd, int error);

// modem_status.cpp
// The driver has a modem-status wait: the serial drivers that implement
// TIOCMIWAIT count the line changes it waits for, which a pseudo-terminal
// does not.
bool hasModemStatusWait(int fd);




// Who opened the device and whether it holds TIOCEXCL, shared by a port and
// its copies: the last of them to let go gives the terminal back, and a
// process that inherited the descriptor through fork() leaves it alone.
struct DeviceClaim
{
    const pid_t owner = ::getpid();
    std::atomic<int> holders{1};
    bool exclusive = false;
};


// Waits in TIOCMIWAIT on a thread of its own and hands each change of DSR to
// the port's thread, queued. The wait is ended by cancelling the thread,
// which is cancellable only inside it: no signal of the application's is
// used or touched, and the thread holds nothing there that unwinding could
// leave behind. A process that inherited the port through fork() has no such
// thread and leaves it be.
class DsrMonitor
{
public:
    // Null, with the reason, when the thread cannot start.
    static std::unique_ptr<DsrMonitor> start(Posix_VarnSerialPort *port, int fd,
                                             quint64 generation, int &error);
    ~DsrMonitor();
    DsrMonitor(const DsrMonitor &) = delete;
    DsrMonitor &operator=(const DsrMonitor &) = delete;

private:
    DsrMonitor(Posix_VarnSerialPort *port, int fd, quint64 generation);

    static void *main(void *self);
    void run();
    void post(bool level);

    Posix_VarnSerialPort *const port_;
    const int fd_;
    const quint64 generation_;
    const pid_t owner_ = ::getpid();
    pthread_t thread_{};
    bool started_ = false;
};

// The notifiers of an EventDriven port, made in the port's thread: one on the
// device for arrivals, and one on an epoll set that holds the device while
// output waits or is unreported, which a writer on any thread can turn on.
// The watch is deleted in its own thread, once none of its handlers runs. A
// port that lets go of it from elsewhere, or from inside a handler, keeps the
// device's number taken by the empty epoll set until then, so the arrival
// notifier never watches a number that a later open() reuses.
class EventWatch : public QObject
{
public:
    explicit EventWatch(int output) : outputSet(output) {}
    ~EventWatch() override
    {
        delete reader;
        delete writer;
        const int held = heldNumber;
        if (held >= 0)
            ::close(held);
        ::close(outputSet);
    }
    EventWatch(const EventWatch &) = delete;
    EventWatch &operator=(const EventWatch &) = delete;

    // Marks a handler of this watch under way in its thread; the last to
    // leave deletes a watch that its port let go meanwhile.
    class Running
    {
    public:
        explicit Running(EventWatch *w) : w_(w) { ++w_->running; }
        ~Running()
        {
            if (--w_->running == 0 && w_->detached)
                w_->deleteLater();
        }
        Running(const Running &) = delete;
        Running &operator=(const Running &) = delete;

    private:
        EventWatch *w_;
    };

    const int outputSet;
    QSocketNotifier *reader = nullptr;
    QSocketNotifier *writer = nullptr;
    // Touched in the watch's thread only.
    int running = 0;
    // Set when the port lets go; handlers then do nothing.
    std::atomic<bool> detached{false};
    // The device's former number, held by a duplicate of the epoll set.
    std::atomic<int> heldNumber{-1};
};

} // namespace varnposix

// What a port holds besides the members its interface declares: locks, the
// descriptors close() signals, the claim shared with copies and the
// EventDriven state, with the helpers that work on them. Kept here so that
// none of it changes the port's size or shows in its installed header.
class Posix_VarnSerialPortPrivate
{
public:
    explicit Posix_VarnSerialPortPrivate(Posix_VarnSerialPort *port) : q(port) {}

    void initWith(const PortSettings &settings, VarnSerialBase::QueryMode mode);
    void storeTimeout(long millisec);
    void takeDeviceOf(const Posix_VarnSerialPort &s);
    bool adoptDevice(int descriptor);
    void signalClosing();
    void releaseDevice();
    bool readCommConfig(termios &image, const char *what);
    bool writeCommConfig(int when, const char *what);
    bool commitImage(int fd, const termios &image, int when, const char *what);
    qint32 storedRate() const;
    void storeRate(qint32 rate);
    void applyRate(qint32 rate);
    void storeDeviceRate();
    int takeExclusive(int fd);
    bool releaseClaim();
    bool ownsDevice() const;
    bool holdBreak(int fd, bool set);
    bool changeBreak(bool set);
    void setModemLine(int line, bool set, const char *what);
    void closeDevice(bool report);
    qint64 finishOutput();
    void loseDevice();
    bool startEvents();
    void attachNotifiers();
    void retireWatch(bool releasing);
    void stopEvents();
    void onReadable(varnposix::EventWatch *w);
    void onWritable(varnposix::EventWatch *w);
    qint64 takeArrivals();
    qint64 takeReceived(char *data, qint64 maxSize);
    qint64 storeQueuedInput();
    qint64 storedBytes() const;
    void resumeReading();
    void signalArrivals();
    void clearArrivalSignal();
    qint64 keptBytes() const;
    qint64 keepOrWrite(const char *data, qint64 maxSize);
    void announceReadyRead();
    bool handOver();
    void reportWritten();
    void setOutputInterest(bool on);
    bool flushKept(int wake, const QDeadlineTimer &deadline);
    void deliverDsrChange(quint64 generation, bool level);

    // The port whose protected members and signals the helpers use.
    Posix_VarnSerialPort *const q;

    // Polling readers queue on it, so one read's bytes stay together.
    QRecursiveMutex readMutex;
    // Polling writers queue on it, so one write's bytes stay together while
    // the port's mutex is free for the readers during a wait for room.
    QRecursiveMutex writeMutex;
    // Setters queue on it: one image write at a time, in the order of the
    // edits, while the port's mutex stays free during a drain.
    QRecursiveMutex configMutex;
    // Every call that uses the descriptor outside the port's mutex (a wait,
    // a drain, a break) holds it shared; close() takes it alone once it has
    // woken them, so none of them sees a number a later open() reuses.
    std::shared_mutex deviceUse;
    // An eventfd that close() signals to end the waits of readers and writers.
    std::atomic<int> wakeFd{-1};
    // Set while open() puts the stored settings into the image.
    bool applyingStoredSettings = false;
    // A speed no enumerator names exactly, in bits per second; 0 while
    // Settings.BaudRate gives the speed.
    qint32 otherRate = 0;
    // The open device, shared with copies: who opened it and whether it was
    // taken with TIOCEXCL, which outlives any one descriptor.
    std::shared_ptr<varnposix::DeviceClaim> claim;

    // EventDriven state, from open() to close(). The mode open() found; a
    // copy of the port gets none of it.
    bool eventDriven = false;
    // Counts the opens, so that what was queued for an earlier one is dropped.
    quint64 openGeneration = 0;
    varnposix::EventWatch *watch = nullptr;
    std::unique_ptr<varnposix::DsrMonitor> dsrMonitor;
    // The pseudo-terminal's lack of a modem-status wait is said once per port.
    bool dsrAbsenceSaid = false;
    // Bytes read from the device and not yet handed out, in both modes.
    std::unique_ptr<ChunkQueue> received;
    // The bytes ever stored, so that a wait tells new arrivals from old.
    quint64 arrivalsStored = 0;
    // An eventfd set when bytes are stored and cleared by a wait as it looks,
    // so that a wait wakes when the port's loop reads the device before the
    // wait does.
    int storeSignalFd = -1;
    bool storeSignalled = false;
    // Bytes Polling writes gave the driver since the last waitForBytesWritten().
    qint64 writtenSinceWait = 0;
    // Bytes write() accepted that the driver has not taken.
    std::unique_ptr<ChunkQueue> kept;
    // Bytes the driver took that bytesWritten() has not reported.
    qint64 unreported = 0;
    // Whether the output notifier should fire, and whether it is set to.
    bool outputWanted = false;
    bool outputInterest = false;
    // Set while a full read buffer keeps the arrival notifier off.
    bool readingPaused = false;
    // Set while the line is held in a break: kept bytes wait for its end.
    bool breakHeld = false;
    // Set when bytes were stored that readyRead() has not announced yet.
    bool announcePending = false;
    // Set while readyRead() or bytesWritten() is being emitted, so neither is
    // emitted from inside itself or from two threads at once.
    bool announcingReadyRead = false;
    bool announcingWritten = false;
    // Set when the event watch keeps the device's number taken.
    bool deviceNumberHeld = false;
    // Set once the device went away (unplugged, hung up): from then on every
    // call fails at once, and the notifiers rest.
    bool deviceLost = false;
    // Calls waiting in a drain of the driver's queue (a setter, a break),
    // which close() ends by discarding the output.
    std::atomic<int> drainingCalls{0};
};

#endif
