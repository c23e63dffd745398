/*
 * Tracks handles, ports and overlapped operations and moves bytes between callers' buffers, the
 * ports' queues and the line. Received bytes fill pending reads in serviceReads(); written bytes
 * wait in outQueue until drain() or drainSome() sends them and completes the writes they belong
 * to. Operations end in complete(), which stores the result, sets the event and wakes waiters. A
 * timer thread ends timed-out and cancelled operations. This state is shared with that thread, so
 * the methods here count on the caller to hold the driver's mutex.
 */
#include "driver.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace driver {

namespace {

constexpr ULONG_PTR statusCancelled = 0xC0000120u;
// How long cancelled I/O takes to end: long enough that a caller which frees
// its OVERLAPPED without waiting for the end is caught writing into freed
// memory.
constexpr auto cancellationDelay = std::chrono::milliseconds(10);
// Other failures travel as Win32 codes wrapped in an NTSTATUS of the Win32 facility.
constexpr ULONG_PTR statusWin32Facility = 0xC0070000u;

// Error 5 becomes 0xC0070005, and errorOfStatus() turns it back. Just the low 16 bits of an error
// survive the trip.
ULONG_PTR statusOf(DWORD error)
{
    if (error == ERROR_SUCCESS)
        return 0;
    if (error == ERROR_OPERATION_ABORTED)
        return statusCancelled;
    return statusWin32Facility | (error & 0xffffu);
}

// Handshake lines fall above three quarters of the input buffer and rise again
// below one half.
bool roomInInput(const Port &p, bool current)
{
    if (p.received.size() > inputBufferSize / 4 * 3)
        return false;
    if (p.received.size() < inputBufferSize / 2)
        return true;
    // In between, the line keeps its state, so it does not flip with each byte around a single
    // limit. With a buffer of 4096 it would fall at 3073 bytes and rise at 2047.
    return current;
}

} // namespace

DWORD errorOfStatus(ULONG_PTR status)
{
    if (status == 0)
        return ERROR_SUCCESS;
    if (status == statusCancelled)
        return ERROR_OPERATION_ABORTED;
    if ((status & 0xffff0000u) == statusWin32Facility)
        return static_cast<DWORD>(status & 0xffffu);
    return ERROR_GEN_FAILURE;
}

Driver::Driver() : timer([this] { timerLoop(); }) {}

// Never destroyed: callers may still close handles while statics are torn
// down at exit, and the timer thread then simply ends with the process.
Driver &instance()
{
    static Driver *d = new Driver;
    return *d;
}

// Calls are counted whether or not they fail. With skip 2 and times 1, the first two calls pass,
// the third fails, and the entry is then removed.
bool Driver::injected(const char *function, DWORD &error)
{
    ++calls[function];
    auto it = failures.find(function);
    if (it == failures.end())
        return false;
    if (it->second.skip > 0) {
        --it->second.skip;
        return false;
    }
    error = it->second.error;
    if (--it->second.times <= 0)
        failures.erase(it);
    return true;
}

// Numbers are not given out twice, so a closed handle cannot come to name a newer object.
HANDLE Driver::add(std::shared_ptr<Object> object)
{
    const std::uintptr_t id = nextHandle;
    nextHandle += 4;
    handles.emplace(id, std::move(object));
    return reinterpret_cast<HANDLE>(id);
}

// The kind has to match, or the object stays open and the attempt is counted as invalid. Erasing
// drops the table's reference; the object lives on while others share it.
bool Driver::release(HANDLE h, Kind kind)
{
    auto it = handles.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == handles.end() || it->second->kind != kind) {
        ++invalidCloses;
        return false;
    }
    handles.erase(it);
    return true;
}

// The plain pointer is kept alive by the handle table, so use it only while the lock is held. A
// removed port leaves its handles open, but they fail here with ERROR_BAD_COMMAND.
File *Driver::commFile(HANDLE h)
{
    auto f = find<File>(h, Kind::File);
    if (!f) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (f->port->removed) {
        SetLastError(ERROR_BAD_COMMAND);
        return nullptr;
    }
    return f.get();
}

// Gives both spellings of a port one key: "\\.\com3" and "COM3" become "COM3".
std::string portKey(const std::string &name)
{
    std::string key = name.compare(0, 4, "\\\\.\\") == 0 ? name.substr(4) : name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return key;
}

PortPtr Driver::lookup(const std::string &name) const
{
    auto it = ports.find(portKey(name));
    return it == ports.end() ? nullptr : it->second;
}

Port &Driver::named(const std::string &name) const
{
    auto p = lookup(name);
    if (!p)
        throw std::invalid_argument("no emulated port named " + name);
    return *p;
}

// A handle that names no event is ignored, so complete() can call this without a check.
void Driver::signal(HANDLE event)
{
    if (auto e = find<Event>(event, Kind::Event)) {
        e->signaled = true;
        changed.notify_all();
    }
}

void Driver::reset(HANDLE event)
{
    if (auto e = find<Event>(event, Kind::Event))
        e->signaled = false;
}

// Does not take the operation out of its queue; callers do that. Waits report a count of 0, since
// their result goes through eventsOut.
void Driver::complete(Op &op, DWORD error)
{
    op.done = true;
    op.error = error;
    if (op.overlapped) {
        op.overlapped->Internal = statusOf(error);
        op.overlapped->InternalHigh = op.type == Op::Wait ? 0 : op.count;
    }
    signal(op.event);
    changed.notify_all();
}

// Ends the transfers at once, whereas cancelAll() leaves their end to the timer. Clearing the
// queue also drops unsent bytes of writes that had already completed.
void Driver::abortTransfers(File &f, DWORD error)
{
    for (auto &op : f.reads)
        complete(*op, error);
    for (auto &op : f.writes)
        complete(*op, error);
    f.reads.clear();
    f.writes.clear();
    f.port->outQueue.clear();
}

void Driver::abortAll(File &f, DWORD error)
{
    abortTransfers(f, error);
    if (f.wait)
        complete(*f.wait, error);
    f.wait.reset();
}

// The list shares ownership, so the operation outlives its removal from the file's queues. The
// wake-up makes the timer thread take the new deadline into account.
void Driver::cancelLater(const OpPtr &op)
{
    cancelled.emplace_back(Clock::now() + cancellationDelay, op);
    changed.notify_all();
}

// Finds the write's unsent bytes by counting from the queue's tail. With 10 bytes queued and
// writes of 4 and 3 pending, taking back the first gives end 7 and begin 3, and erases bytes 3 to
// 6. The write must still be in the list.
void Driver::takeBackBytes(File &f, std::deque<OpPtr>::iterator write)
{
    std::size_t after = 0;
    for (auto later = std::next(write); later != f.writes.end(); ++later)
        after += (*later)->wanted - (*later)->count;
    std::string &queue = f.port->outQueue;
    const std::size_t end = queue.size() - std::min(after, queue.size());
    const std::size_t begin = end - std::min<std::size_t>((*write)->wanted - (*write)->count, end);
    queue.erase(begin, end - begin);
}

void Driver::cancelAll(File &f)
{
    for (auto &op : f.reads)
        cancelLater(op);
    for (auto &op : f.writes)
        cancelLater(op);
    if (f.wait)
        cancelLater(f.wait);
    f.reads.clear();
    f.writes.clear();
    f.wait.reset();
    f.port->outQueue.clear();
}

// Ends cancelled operations now, without waiting for their delay.
void Driver::endCancelled()
{
    for (auto &entry : cancelled)
        complete(*entry.second, ERROR_OPERATION_ABORTED);
    cancelled.clear();
}

void Driver::closeFile(File &f)
{
    cancelAll(f);
    Port &p = *f.port;
    // The port's lines are reset only if this file is still the one the port points to.
    if (p.file == &f) {
        p.file = nullptr;
        p.dtr = p.rts = false;
        p.xoff = p.breakOn = false;
    }
}

// Events outside the mask are dropped, as are all events while no file is open. A pending wait
// takes them at once; otherwise they gather in the history.
void Driver::raise(Port &p, DWORD events)
{
    if (!p.file)
        return;
    File &f = *p.file;
    events &= f.mask;
    if (!events)
        return;
    if (f.wait) {
        *f.wait->eventsOut = events;
        complete(*f.wait, ERROR_SUCCESS);
        f.wait.reset();
    } else {
        f.history |= events;
    }
}

void Driver::serviceReads(Port &p)
{
    if (!p.file)
        return;
    auto &reads = p.file->reads;
    while (!reads.empty() && !p.received.empty()) {
        Op &op = *reads.front();
        const std::size_t n = std::min<std::size_t>(op.wanted - op.count, p.received.size());
        std::copy_n(p.received.begin(), n, op.buffer + op.count);
        p.received.erase(p.received.begin(), p.received.begin() + static_cast<std::ptrdiff_t>(n));
        op.count += static_cast<DWORD>(n);
        op.lastByte = Clock::now();
        // A read for 10 bytes that gets 4 stays at the front, unless its first byte completes it,
        // in which case it ends with 4. Here the input is used up, so later reads have nothing to
        // take.
        if (op.count < op.wanted && !op.firstByteCompletes)
            break;
        complete(op, ERROR_SUCCESS);
        reads.pop_front();
    }
    updateFlowLines(p);
    changed.notify_all();
}

// drain() stops on any of these conditions; drainSome() does not ask.
bool transmitBlocked(const Port &p)
{
    return p.held || p.xoff || p.breakOn || (p.dcb.fOutxCtsFlow && !p.cts) || (p.dcb.fOutxDsrFlow && !p.dsr);
}

void Driver::drain(Port &p)
{
    if (!p.file || p.outQueue.empty() || transmitBlocked(p))
        return;
    p.transmitted += p.outQueue;
    p.outQueue.clear();
    for (auto &op : p.file->writes) {
        op->count = op->wanted;
        complete(*op, ERROR_SUCCESS);
    }
    p.file->writes.clear();
    updateFlowLines(p);
    raise(p, EV_TXEMPTY);
    // A flush waits for the queue to empty.
    changed.notify_all();
}

std::size_t Driver::drainSome(Port &p, std::size_t bytes)
{
    if (!p.file || p.outQueue.empty())
        return 0;
    const std::size_t sent = std::min(bytes, p.outQueue.size());
    // The pending writes hold the tail of the queue, in their order, less
    // what of the first one went already; what stands before them was taken
    // by writes that completed at once.
    std::size_t pending = 0;
    // With 10 bytes queued and 7 of them pending, 3 stand before the writes. Sending 5 then puts 2
    // into the first write.
    for (const auto &op : p.file->writes)
        pending += op->wanted - op->count;
    const std::size_t before = p.outQueue.size() - std::min(pending, p.outQueue.size());
    p.transmitted.append(p.outQueue, 0, sent);
    p.outQueue.erase(0, sent);
    std::size_t intoWrites = sent > before ? sent - before : 0;
    auto &writes = p.file->writes;
    while (!writes.empty() && intoWrites > 0) {
        Op &op = *writes.front();
        const std::size_t taken = std::min<std::size_t>(intoWrites, op.wanted - op.count);
        op.count += static_cast<DWORD>(taken);
        intoWrites -= taken;
        if (op.count < op.wanted)
            break;
        complete(op, ERROR_SUCCESS);
        writes.pop_front();
    }
    updateFlowLines(p);
    // Raised after the finished writes are completed, and not while bytes remain.
    if (p.outQueue.empty())
        raise(p, EV_TXEMPTY);
    changed.notify_all();
    return sent;
}

// Sets the fixed line states; handshake and toggle modes are left to updateFlowLines().
void Driver::applyLineControl(Port &p)
{
    if (p.dcb.fDtrControl != DTR_CONTROL_HANDSHAKE)
        p.dtr = p.dcb.fDtrControl == DTR_CONTROL_ENABLE;
    if (p.dcb.fRtsControl == RTS_CONTROL_DISABLE || p.dcb.fRtsControl == RTS_CONTROL_ENABLE)
        p.rts = p.dcb.fRtsControl == RTS_CONTROL_ENABLE;
    updateFlowLines(p);
}

void Driver::updateFlowLines(Port &p)
{
    if (!p.file)
        return;
    if (p.dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        p.dtr = roomInInput(p, p.dtr);
    if (p.dcb.fRtsControl == RTS_CONTROL_HANDSHAKE)
        p.rts = roomInInput(p, p.rts);
    else if (p.dcb.fRtsControl == RTS_CONTROL_TOGGLE)
        p.rts = !p.outQueue.empty();
}

// Completes reads whose interval or total time-out has passed, and
// cancelled operations whose time has come.
void Driver::timerLoop()
{
    // The waits below release the mutex, which lets other threads in between passes.
    Lock lock(mutex);
    for (;;) {
        const auto now = Clock::now();
        // Collects the earliest deadline of this pass. Without one, the thread sleeps until
        // something changes.
        std::optional<Clock::time_point> next;
        for (auto it = cancelled.begin(); it != cancelled.end();) {
            if (it->first <= now) {
                complete(*it->second, ERROR_OPERATION_ABORTED);
                it = cancelled.erase(it);
                continue;
            }
            next = next ? std::min(*next, it->first) : it->first;
            ++it;
        }
        for (auto &entry : handles) {
            if (entry.second->kind != Kind::File)
                continue;
            File &file = static_cast<File &>(*entry.second);
            // A write whose time-out passes while the line holds it ends
            // with what went (trickleTransmit), as a successful write of
            // fewer bytes.
            for (auto it = file.writes.begin(); it != file.writes.end();) {
                Op &op = **it;
                if (op.totalDeadline && *op.totalDeadline <= now) {
                    // Comes before the erase because it needs the write's place in the list. Its
                    // unsent bytes would otherwise still go out after it has ended.
                    takeBackBytes(file, it);
                    complete(op, ERROR_SUCCESS);
                    it = file.writes.erase(it);
                    updateFlowLines(*file.port);
                    continue;
                }
                if (op.totalDeadline)
                    next = next ? std::min(*next, *op.totalDeadline) : *op.totalDeadline;
                ++it;
            }
            auto &reads = file.reads;
            for (auto it = reads.begin(); it != reads.end();) {
                Op &op = **it;
                std::optional<Clock::time_point> due = op.totalDeadline;
                // The interval runs from the last byte, so it does not apply until one has
                // arrived. With the total due at 100 ms, a last byte at 20 and an interval of 30,
                // the read ends at 50.
                if (op.interval && op.lastByte) {
                    const auto byInterval = *op.lastByte + std::chrono::milliseconds(op.interval);
                    due = due ? std::min(*due, byInterval) : byInterval;
                }
                if (due && *due <= now) {
                    complete(op, ERROR_SUCCESS);
                    it = reads.erase(it);
                    continue;
                }
                if (due)
                    next = next ? std::min(*next, *due) : *due;
                ++it;
            }
        }
        if (next)
            changed.wait_until(lock, *next);
        else
            changed.wait(lock);
    }
}

DCB defaultDcb()
{
    DCB d{};
    d.DCBlength = sizeof(DCB);
    d.BaudRate = CBR_9600;
    d.fBinary = TRUE;
    d.fDtrControl = DTR_CONTROL_ENABLE;
    d.fRtsControl = RTS_CONTROL_ENABLE;
    // The DTR and RTS handshake does not use these limits; roomInInput() has its own.
    d.XonLim = inputBufferSize / 2;
    d.XoffLim = inputBufferSize / 8;
    d.ByteSize = 8;
    d.Parity = NOPARITY;
    d.StopBits = ONESTOPBIT;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
}

std::vector<unsigned char> utf16Bytes(const std::wstring &text)
{
    std::u16string units;
    for (wchar_t c : text) {
        const auto code = static_cast<std::uint32_t>(c);
        // Code points beyond 16 bits become a surrogate pair: 0x1F600 less 0x10000 is 0xF600,
        // which gives 0xD83D and 0xDE00.
        if (code > 0xffff) {
            units += static_cast<char16_t>(0xd800 + ((code - 0x10000) >> 10));
            units += static_cast<char16_t>(0xdc00 + ((code - 0x10000) & 0x3ff));
        } else {
            units += static_cast<char16_t>(code);
        }
    }
    // c_str() supplies the NUL that the added unit counts, so empty text gives two bytes.
    const auto *begin = reinterpret_cast<const unsigned char *>(units.c_str());
    return std::vector<unsigned char>(begin, begin + (units.size() + 1) * sizeof(char16_t));
}

} // namespace driver
