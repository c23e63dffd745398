// The tests' side of the emulated driver.

#include "driver.h"

#include <algorithm>
#include <iterator>
#include <stdexcept>

using namespace driver;

namespace win32emu {

namespace {

// Lets tests set up emulated ports, play the far end of the line and inspect what the driver calls
// did. Each function makes a Control, which takes the driver's lock for the whole call; its driver
// reference is declared before the lock because the lock is built from it. Functions that change a
// port store the new state first, then service reads, raise events or drain output so that pending
// calls react. The query functions return copies or plain values, so a result is a snapshot that
// later calls do not change.
struct Control
{
    Control() : d(instance()), lock(d.mutex) {}
    Driver &d;
    Lock lock;
};

// These errors raise EV_ERR. CE_BREAK has its own event, and other error bits are recorded without
// raising one.
constexpr DWORD lineStatusErrors = CE_FRAME | CE_OVERRUN | CE_RXPARITY;

} // namespace

void reset()
{
    Control c;
    // Files are closed and cancelled operations ended while their objects still exist; clearing
    // the tables first would leave nothing to complete them on.
    for (auto &entry : c.d.handles)
        if (entry.second->kind == Kind::File)
            c.d.closeFile(static_cast<File &>(*entry.second));
    c.d.endCancelled();
    // Handle numbers keep counting so that stale handles never come back to life.
    c.d.handles.clear();
    c.d.ports.clear();
    c.d.devices.clear();
    c.d.failures.clear();
    c.d.calls.clear();
    c.d.invalidCloses = 0;
    c.d.osMajor = 10;
    c.d.osMinor = 0;
    c.d.osPlatform = VER_PLATFORM_WIN32_NT;
    // Wakes calls still blocked on other threads, so they test their conditions against the
    // emptied driver.
    c.d.changed.notify_all();
}

// Throws std::invalid_argument when the name gives no usable key or the port already exists,
// leaving the existing port as it is.
void addPort(const std::string &name)
{
    Control c;
    const std::string key = portKey(name);
    if (key.empty() || c.d.ports.count(key))
        throw std::invalid_argument("cannot add emulated port " + name);
    auto port = std::make_shared<Port>();
    port->dcb = defaultDcb();
    c.d.ports.emplace(key, std::move(port));
}

void removePort(const std::string &name)
{
    Control c;
    Port &p = c.d.named(name);
    // Pending operations end with ERROR_BAD_COMMAND, but the handle stays in the table until the
    // program closes it.
    if (p.file)
        c.d.abortAll(*p.file, ERROR_BAD_COMMAND);
    // Set before the erase, which may destroy a port that no file holds. An open file keeps its
    // port alive, and this flag ends a wait in FlushFileBuffers.
    p.removed = true;
    c.d.ports.erase(portKey(name));
}

void pushReceived(const std::string &port, const std::string &bytes)
{
    Control c;
    Port &p = c.d.named(port);
    if (bytes.empty())
        return;
    const std::size_t before = p.received.size();
    p.received.insert(p.received.end(), bytes.begin(), bytes.end());
    DWORD events = EV_RXCHAR;
    if (bytes.find(p.dcb.EvtChar) != std::string::npos)
        events |= EV_RXFLAG;
    // Four fifths, in whole numbers: a size of 4096 would give 819 * 4 = 3276. The event is raised
    // just when the count crosses the mark, so more bytes above it do not raise it again.
    const std::size_t nearlyFull = inputBufferSize / 5 * 4;
    if (before < nearlyFull && p.received.size() >= nearlyFull)
        events |= EV_RX80FULL;
    // Waiting reads take their bytes before the events go out. The fill mark was tested before
    // that, so it counts bytes a read is about to remove.
    c.d.serviceReads(p);
    c.d.raise(p, events);
}

std::string takeTransmitted(const std::string &port)
{
    Control c;
    Port &p = c.d.named(port);
    std::string bytes;
    // The swap empties the record, so a byte is returned once and the next call gives just what
    // was sent since.
    bytes.swap(p.transmitted);
    return bytes;
}

void holdTransmit(const std::string &port, bool held)
{
    Control c;
    Port &p = c.d.named(port);
    p.held = held;
    // Called for both values: after a release it sends what had piled up and can complete waiting
    // writes.
    c.d.drain(p);
}

std::size_t trickleTransmit(const std::string &port, std::size_t bytes)
{
    Control c;
    Port &p = c.d.named(port);
    return c.d.drainSome(p, bytes);
}

void setModemLines(const std::string &port, bool cts, bool dsr, bool ring, bool rlsd)
{
    Control c;
    Port &p = c.d.named(port);
    // Worked out before the new levels are stored, as it compares old with new. CTS, DSR and RLSD
    // report a change either way, ring only its start: ring going from true to false gives no
    // event.
    const DWORD events = (p.cts != cts ? EV_CTS : 0) | (p.dsr != dsr ? EV_DSR : 0) | (p.rlsd != rlsd ? EV_RLSD : 0)
                         | (ring && !p.ring ? EV_RING : 0);
    p.cts = cts;
    p.dsr = dsr;
    p.ring = ring;
    p.rlsd = rlsd;
    c.d.raise(p, events);
    // A raised CTS or DSR may end a flow control hold, so queued output is tried again.
    c.d.drain(p);
}

void raiseLineErrors(const std::string &port, DWORD ceMask)
{
    Control c;
    Port &p = c.d.named(port);
    // Errors add up until ClearCommError reads and clears them.
    p.errors |= ceMask;
    // Only transfers are aborted here; a pending event wait is left so that the event raised below
    // can complete it.
    if (p.dcb.fAbortOnError && ceMask && p.file)
        c.d.abortTransfers(*p.file, ERROR_OPERATION_ABORTED);
    c.d.raise(p, ((ceMask & lineStatusErrors) ? EV_ERR : 0) | ((ceMask & CE_BREAK) ? EV_BREAK : 0));
}

void raiseEvents(const std::string &port, DWORD evMask)
{
    Control c;
    c.d.raise(c.d.named(port), evMask);
}

void keepDcbField(const std::string &port, const std::string &field)
{
    // Must name the same members as keepField, which would ignore any other name without a sign.
    static const char *const known[] = {"BaudRate", "ByteSize", "Parity", "StopBits",
                                        "fOutxCtsFlow", "fRtsControl", "fOutX", "fInX"};
    if (std::find(std::begin(known), std::end(known), field) == std::end(known))
        throw std::invalid_argument("keepDcbField: no such DCB member " + field);
    Control c;
    c.d.named(port).keptFields.push_back(field);
}

// Replaces an earlier setting for the same function; a count of zero or less removes it.
void failNext(const std::string &function, DWORD error, int times)
{
    Control c;
    if (times > 0)
        c.d.failures[function] = Driver::Failure{error, times};
    else
        c.d.failures.erase(function);
}

// Like failNext, but lets the given number of calls succeed first: 2 successes and 1 time make the
// third call fail.
void failAfter(const std::string &function, int successes, DWORD error, int times)
{
    Control c;
    if (times > 0)
        c.d.failures[function] = Driver::Failure{error, times, successes};
    else
        c.d.failures.erase(function);
}

int callCount(const std::string &function)
{
    Control c;
    auto it = c.d.calls.find(function);
    return it == c.d.calls.end() ? 0 : it->second;
}

DCB dcb(const std::string &port)
{
    Control c;
    return c.d.named(port).dcb;
}

COMMTIMEOUTS timeouts(const std::string &port)
{
    Control c;
    return c.d.named(port).timeouts;
}

// A closed port gives 0, the same as an open one with an empty mask; isOpen tells them apart.
DWORD eventMask(const std::string &port)
{
    Control c;
    const Port &p = c.d.named(port);
    return p.file ? p.file->mask : 0;
}

bool dtr(const std::string &port)
{
    Control c;
    return c.d.named(port).dtr;
}

bool rts(const std::string &port)
{
    Control c;
    return c.d.named(port).rts;
}

bool breakOn(const std::string &port)
{
    Control c;
    return c.d.named(port).breakOn;
}

bool isOpen(const std::string &port)
{
    Control c;
    return c.d.named(port).file != nullptr;
}

bool waitPending(const std::string &port)
{
    Control c;
    const Port &p = c.d.named(port);
    return p.file && p.file->wait;
}

// Counts reads still queued. A completed or cancelled read has left the queue, and a closed port
// gives 0.
int pendingReads(const std::string &port)
{
    Control c;
    const Port &p = c.d.named(port);
    return p.file ? static_cast<int>(p.file->reads.size()) : 0;
}

int pendingWrites(const std::string &port)
{
    Control c;
    const Port &p = c.d.named(port);
    return p.file ? static_cast<int>(p.file->writes.size()) : 0;
}

void addDevice(const Device &device)
{
    Control c;
    c.d.devices.push_back(device);
}

void removeDevices()
{
    Control c;
    c.d.devices.clear();
}

void setOsVersion(DWORD major, DWORD minor, DWORD platformId)
{
    Control c;
    c.d.osMajor = major;
    c.d.osMinor = minor;
    c.d.osPlatform = platformId;
}

// Counts events as well as files, so a handle left open of either kind shows up here.
int liveHandles()
{
    Control c;
    return static_cast<int>(c.d.handles.size());
}

// The number of CloseHandle calls refused for a bad handle since the last reset, which exposes
// double closes.
int invalidCloses()
{
    Control c;
    return c.d.invalidCloses;
}

} // namespace win32emu
