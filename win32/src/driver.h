#ifndef VARNPORT_WIN32LAYER_DRIVER_H
#define VARNPORT_WIN32LAYER_DRIVER_H

// Shared state of the emulated driver. One mutex guards everything, including
// the callers' OVERLAPPED records and buffers that pending operations write,
// so a caller that learns of a completion through the API also sees its data.

#include "win32_emulation.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace driver {

using Clock = std::chrono::steady_clock;
using Lock = std::unique_lock<std::mutex>;

// Nominal size of the input buffer; handshaking and EV_RX80FULL refer to it,
// but the queue itself never drops bytes.
constexpr std::size_t inputBufferSize = 4096;

enum class Kind { File, Event, DeviceSet, Key };

struct Object
{
    explicit Object(Kind k) : kind(k) {}
    virtual ~Object() = default;
    const Kind kind;
};

struct Event : Object
{
    Event(bool manualReset, bool initial) : Object(Kind::Event), manual(manualReset), signaled(initial) {}
    const bool manual;
    bool signaled;
};

// One read, write or communication-event wait, pending or just started.
struct Op
{
    enum Type { Read, Write, Wait };
    Type type = Read;
    OVERLAPPED *overlapped = nullptr;
    HANDLE event = nullptr;
    char *buffer = nullptr;
    DWORD wanted = 0;
    DWORD count = 0;
    DWORD *eventsOut = nullptr;
    bool done = false;
    DWORD error = ERROR_SUCCESS;
    // Read time-outs.
    std::optional<Clock::time_point> totalDeadline;
    DWORD interval = 0;
    std::optional<Clock::time_point> lastByte;
    bool firstByteCompletes = false;
};
using OpPtr = std::shared_ptr<Op>;

struct File;

struct Port
{
    bool removed = false;
    DCB dcb{};
    COMMTIMEOUTS timeouts{};
    std::deque<char> received;
    std::string transmitted;
    std::string outQueue;
    bool held = false;
    bool xoff = false;
    bool breakOn = false;
    bool cts = false, dsr = false, ring = false, rlsd = false;
    bool dtr = false, rts = false;
    DWORD errors = 0;
    File *file = nullptr;
    // DCB members a new DCB does not change (keepDcbField).
    std::vector<std::string> keptFields;
};
using PortPtr = std::shared_ptr<Port>;

struct File : Object
{
    File(PortPtr p, DWORD desiredAccess, bool ov)
        : Object(Kind::File), port(std::move(p)), access(desiredAccess), overlapped(ov) {}
    PortPtr port;
    const DWORD access;
    const bool overlapped;
    DWORD mask = 0;
    DWORD history = 0;
    std::deque<OpPtr> reads;
    std::deque<OpPtr> writes;
    OpPtr wait;
};

struct DeviceSet : Object
{
    explicit DeviceSet(std::vector<win32emu::Device> d) : Object(Kind::DeviceSet), devices(std::move(d)) {}
    const std::vector<win32emu::Device> devices;
};

struct Key : Object
{
    Key(std::optional<std::vector<unsigned char>> value, std::optional<DWORD> reported, REGSAM sam)
        : Object(Kind::Key), portName(std::move(value)), reportedSize(reported), access(sam) {}
    const std::optional<std::vector<unsigned char>> portName;
    // What a size query of "PortName" reports, when it is not the true size.
    const std::optional<DWORD> reportedSize;
    const REGSAM access;
};

struct Driver
{
    Driver();
    Driver(const Driver &) = delete;
    Driver &operator=(const Driver &) = delete;

    std::mutex mutex;
    // Notified on every change a waiter may look for.
    std::condition_variable changed;

    std::map<std::uintptr_t, std::shared_ptr<Object>> handles;
    std::uintptr_t nextHandle = 0x100;
    std::map<std::string, PortPtr> ports;
    std::vector<win32emu::Device> devices;
    struct Failure
    {
        DWORD error;
        int times;
        int skip = 0; // calls that still succeed before the first failure
    };
    std::map<std::string, Failure> failures;
    std::map<std::string, int> calls;
    int invalidCloses = 0;
    DWORD osMajor = 10, osMinor = 0, osPlatform = VER_PLATFORM_WIN32_NT;

    // Cancelled operations and when each ends.
    std::vector<std::pair<Clock::time_point, OpPtr>> cancelled;

    std::thread timer;

    // Counts the call; true with the staged error when a failure applies.
    bool injected(const char *function, DWORD &error);
    HANDLE add(std::shared_ptr<Object> object);
    template <class T>
    std::shared_ptr<T> find(HANDLE h, Kind kind) const
    {
        auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
        if (it == handles.end() || it->second->kind != kind)
            return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    // Removes a live handle of the given kind; false (and counted) otherwise.
    bool release(HANDLE h, Kind kind);
    // The open file of a comm call, or null with the last error set.
    File *commFile(HANDLE h);
    PortPtr lookup(const std::string &name) const;
    // Control-interface lookup: throws std::invalid_argument for unknown names.
    Port &named(const std::string &name) const;

    void signal(HANDLE event);
    void reset(HANDLE event);
    void complete(Op &op, DWORD error);
    // Ends pending reads and writes and discards unsent data.
    void abortTransfers(File &f, DWORD error);
    void abortAll(File &f, DWORD error);
    // Takes an operation off its file; it ends a little later with
    // ERROR_OPERATION_ABORTED, from the timer thread, as cancelled I/O does
    // on Windows.
    void cancelLater(const OpPtr &op);
    // Pending writes hold the tail of the output queue, in their order, less
    // what of them went already: a write that ends unsent takes the rest of
    // its bytes back from there.
    void takeBackBytes(File &f, std::deque<OpPtr>::iterator write);
    // Cancels every pending operation of the file and discards unsent data.
    void cancelAll(File &f);
    // Ends at once what cancelLater() has not ended yet.
    void endCancelled();
    void closeFile(File &f);

    void raise(Port &p, DWORD events);
    void serviceReads(Port &p);
    void drain(Port &p);
    // Sends up to `bytes` from the front of the output queue whatever holds
    // it; returns what went.
    std::size_t drainSome(Port &p, std::size_t bytes);
    void applyLineControl(Port &p);
    void updateFlowLines(Port &p);

private:
    void timerLoop();
};

Driver &instance();

// Entry of every Win32 call: takes the lock, counts the call and applies a
// staged failure. Registry calls return their error instead of setting it.
struct Call
{
    explicit Call(const char *function, bool setsLastError = true)
        : d(instance()), lock(d.mutex), failed(d.injected(function, error))
    {
        if (failed && setsLastError)
            SetLastError(error);
    }
    Driver &d;
    Lock lock;
    DWORD error = ERROR_SUCCESS;
    const bool failed;
};

inline BOOL failWith(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// Win32 error of a completion status kept in OVERLAPPED::Internal.
DWORD errorOfStatus(ULONG_PTR status);
std::string portKey(const std::string &name);
bool transmitBlocked(const Port &p);
DCB defaultDcb();
// Native UTF-16 bytes of the text with its terminating NUL.
std::vector<unsigned char> utf16Bytes(const std::wstring &text);

} // namespace driver

#endif
