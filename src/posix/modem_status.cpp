// The modem lines: DTR, RTS, lineStatus(), and the thread that waits for DSR
// changes where the driver can.

#include "posix_varnserialport.h"
#include "posix_port_p.h"
#include "varnportlock_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <cerrno>
#include <linux/serial.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Pairs one TIOCM_ bit of the kernel's modem word with the LINE_ bit that lineStatus() returns for
// it.
struct ModemLine
{
    int tiocm;
    ulong line;
};

constexpr ModemLine modemLines[] = {
    {TIOCM_CTS, LINE_CTS}, {TIOCM_DSR, LINE_DSR}, {TIOCM_RNG, LINE_RI},  {TIOCM_CAR, LINE_DCD},
    {TIOCM_DTR, LINE_DTR}, {TIOCM_RTS, LINE_RTS}, {TIOCM_ST, LINE_ST},   {TIOCM_SR, LINE_SR},
};

} // namespace

using namespace varnposix;

// The monitor is on the heap before the thread starts, because the thread gets its address and
// keeps using it. pthread_create() returns its reason rather than setting errno, so that value
// goes to the caller. On failure started_ is still false, and the destructor has no thread to
// join.
std::unique_ptr<DsrMonitor>
DsrMonitor::start(Posix_VarnSerialPort *port, int fd, quint64 generation,
                                        int &error)
{
    std::unique_ptr<DsrMonitor> monitor(new DsrMonitor(port, fd, generation));
    error = ::pthread_create(&monitor->thread_, nullptr, &DsrMonitor::main, monitor.get());
    if (error != 0)
        return nullptr;
    monitor->started_ = true;
    return monitor;
}

// Blocks until the thread has ended. A cancel that arrives while run() has cancellation disabled
// stays pending until the next wait, so a notice being posted is finished first. The port and the
// descriptor must stay valid until this returns.
DsrMonitor::~DsrMonitor()
{
    if (!started_ || ::getpid() != owner_)
        return;
    ::pthread_cancel(thread_);
    ::pthread_join(thread_, nullptr);
}

DsrMonitor::DsrMonitor(Posix_VarnSerialPort *port, int fd,
                                             quint64 generation)
    : port_(port), fd_(fd), generation_(generation)
{
}

// AddressSanitizer leaves the redzones of frames that a cancellation
// unwinds poisoned on the thread's stack; the frames that can be unwound are
// kept free of them.
__attribute__((no_sanitize_address)) void *DsrMonitor::main(void *self)
{
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    static_cast<DsrMonitor *>(self)->run();
    return nullptr;
}

__attribute__((no_sanitize_address)) void DsrMonitor::run()
{
    int word = 0;
    // The level that later changes are compared with; a failed read counts as low.
    bool level = ::ioctl(fd_, TIOCMGET, &word) == 0 && (word & TIOCM_DSR);
    for (;;) {
        int previous = 0;
        ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
        ::pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &previous);
        // ioctl() is not a cancellation point, so only the asynchronous type lets a cancel end
        // this wait.
        const int result = ::ioctl(fd_, TIOCMIWAIT, static_cast<unsigned long>(TIOCM_DSR));
        const int error = errno;
        ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, &previous);
        ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
        if (result < 0) {
            if (error == EINTR)
                continue;
            return;
        }
        if (::ioctl(fd_, TIOCMGET, &word) < 0)
            return;
        const bool now = word & TIOCM_DSR;
        // A pulse that is over before the word is read again leaves the level as it was and is not
        // posted.
        if (now == level)
            continue;
        level = now;
        post(now);
    }
}

void DsrMonitor::post(bool level)
{
    // The event queue owns the notice once it is posted. The generation tells deliverDsrChange()
    // which open it belongs to.
    auto *change = new PortNotice(PortNotice::DsrChange, generation_, level);
    announceRelease(change);
    QCoreApplication::postEvent(port_, change);
}

namespace varnposix {

bool hasModemStatusWait(int fd)
{
    serial_icounter_struct counts{};
    return ::ioctl(fd, TIOCGICOUNT, &counts) == 0;
}

} // namespace varnposix

void Posix_VarnSerialPortPrivate::deliverDsrChange(quint64 generation, bool level)
{
    {
        const VarnPortLock lock(q->mutex);
        // A notice queued under generation 3 is dropped once the port is closed or has reached
        // generation 4.
        if (!q->isOpen() || generation != openGeneration)
            return;
    }
    // Emitted after the mutex is released, so slots do not run with the port locked.
    emit q->dsrChanged(level);
}

// One line changes on its own, so a change another party makes to the other
// lines at the same moment is kept.
void Posix_VarnSerialPortPrivate::setModemLine(int line, bool set, const char *what)
{
    const VarnPortLock lock(q->mutex);
    if (!q->isOpen() || deviceLost)
        return;
    const int fd = q->Posix_File->handle();
    int word = 0;
    // A device without modem lines (a pseudo-terminal) answers no word.
    if (::ioctl(fd, TIOCMGET, &word) < 0) {
        if (meansDeviceGone(fd, errno))
            loseDevice();
        return;
    }
    // Both requests take a mask: TIOCMBIS raises the lines in it, TIOCMBIC lowers them, and the
    // others keep their state.
    if (::ioctl(fd, set ? TIOCMBIS : TIOCMBIC, &line) == 0)
        return;
    const int error = errno;
    if (meansDeviceGone(fd, error)) {
        loseDevice();
        return;
    }
    warnRefused(what, error);
    q->setLastError(ERR_IO);
}

void Posix_VarnSerialPort::setDtr(bool set)
{
    d->setModemLine(TIOCM_DTR, set, set ? "raising of DTR" : "lowering of DTR");
}

void Posix_VarnSerialPort::setRts(bool set)
{
    d->setModemLine(TIOCM_RTS, set, set ? "raising of RTS" : "lowering of RTS");
}

// A closed or lost port, or a failed read, leaves the word at 0 and so returns 0. A word with
// TIOCM_CTS and TIOCM_DTR set returns LINE_CTS | LINE_DTR.
ulong Posix_VarnSerialPort::lineStatus()
{
    ulong result = 0;
    int word = 0;
    const VarnPortLock lock(mutex);
    if (isOpen() && !d->deviceLost && ::ioctl(Posix_File->handle(), TIOCMGET, &word) < 0) {
        word = 0;
        if (meansDeviceGone(Posix_File->handle(), errno))
            d->loseDevice();
    }
    for (const ModemLine &modemLine : modemLines) {
        if (word & modemLine.tiocm)
            result |= modemLine.line;
    }
    return result;
}
